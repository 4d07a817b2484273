/*
 * Opens an xcb connection with retries, selects the screen the display names, and interns the
 * atoms used to find a process's windows and read their captions. WindowsOf walks the window tree
 * from the root, matches _NET_WM_PID against a process id, and records each match's root-relative
 * geometry and map state. CaptionOf and GeometryOf query single windows. Every query returns
 * nothing once conn_ is null, which happens after connecting fails or after Fail.
 */
#include "xconnection.h"

#include <QThread>

#include <cstring>

namespace toolsupport {

XConnection::XConnection() {
    int screenNumber = 0;
    // A busy X server now and then refuses a new client; it takes the next try.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0)
            QThread::msleep(500);
        // A null display name means the DISPLAY variable is used, and screenNumber receives its
        // screen part.
        conn_ = xcb_connect(nullptr, &screenNumber);
        if (!xcb_connection_has_error(conn_))
            break;
        // xcb_connect returns an error connection even on failure, and that connection must still
        // be disconnected.
        xcb_disconnect(conn_);
        conn_ = nullptr;
    }
    if (!conn_) {
        error_ = QStringLiteral("cannot connect to the X display '%1'").arg(qEnvironmentVariable("DISPLAY"));
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // Steps to the screen the display named; for example, ":0.1" gives screenNumber 1 and one
    // step.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    screen_ = it.data;
    root_ = screen_->root;
    netWmPid_ = Atom("_NET_WM_PID");
    netWmName_ = Atom("_NET_WM_NAME");
    utf8String_ = Atom("UTF8_STRING");
}

XConnection::~XConnection() {
    if (conn_)
        xcb_disconnect(conn_);
}

void XConnection::Fail(QString error) {
    if (conn_)
        xcb_disconnect(conn_);
    conn_ = nullptr;
    screen_ = nullptr;
    error_ = std::move(error);
}

xcb_atom_t XConnection::Atom(const char* name) {
    // only_if_exists is 0, so the server creates the atom if it does not exist yet.
    XReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void XConnection::Collect(xcb_window_t parent, qint64 pid, int depth, std::vector<Window>* out) {
    // The server lists the children in stacking order, bottom first, which is the order WindowsOf
    // returns.
    XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, parent), nullptr));
    if (!tree)
        return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < n; ++i) {
        const xcb_window_t w = children[i];
        XReply<xcb_get_property_reply_t> prop(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, w, netWmPid_, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        if (prop && prop->format == 32 && xcb_get_property_value_length(prop.get()) == 4) {
            std::uint32_t owner = 0;
            std::memcpy(&owner, xcb_get_property_value(prop.get()), 4);
            if (owner == static_cast<std::uint32_t>(pid)) {
                XReply<xcb_get_window_attributes_reply_t> attr(
                    xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr));
                const std::optional<QRect> at = GeometryOf(w);
                if (attr && at)
                    out->push_back({w, *at, attr->map_state == XCB_MAP_STATE_VIEWABLE});
                // A matching window's children are not searched.
                continue;
            }
        }
        // A window manager puts each top-level window into a frame of its own.
        if (depth < 2)
            Collect(w, pid, depth + 1, out);
    }
}

std::vector<XConnection::Window> XConnection::WindowsOf(qint64 pid) {
    std::vector<Window> out;
    if (conn_)
        Collect(root_, pid, 0, &out);
    return out;
}

std::optional<XConnection::Caption> XConnection::CaptionOf(xcb_window_t window, int maxBytes) {
    if (!conn_)
        return std::nullopt;
    // Rounds bytes up to 32-bit words: 4096 gives 1024 words; 10 gives 3 words, so up to 12 bytes
    // are returned.
    const std::uint32_t words = static_cast<std::uint32_t>((maxBytes + 3) / 4);
    XReply<xcb_get_property_reply_t> prop(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, netWmName_, utf8String_, 0, words), nullptr));
    if (!prop)
        return std::nullopt;
    // A window without _NET_WM_NAME gives a reply whose type is NONE.
    if (prop->type == XCB_ATOM_NONE) {
        // No UTF-8 caption: fall back to the Latin-1 one.
        prop.reset(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, words), nullptr));
        if (!prop)
            return std::nullopt;
        const int len = xcb_get_property_value_length(prop.get());
        // totalBytes adds the bytes left unread to the bytes returned, so it gives the whole
        // caption length even when the text is cut.
        return Caption{QString::fromLatin1(static_cast<const char*>(xcb_get_property_value(prop.get())), len),
                       len + static_cast<qint64>(prop->bytes_after)};
    }
    const int len = xcb_get_property_value_length(prop.get());
    return Caption{QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(prop.get())), len),
                   len + static_cast<qint64>(prop->bytes_after)};
}

std::optional<QRect> XConnection::GeometryOf(xcb_window_t window) {
    if (!conn_)
        return std::nullopt;
    XReply<xcb_get_geometry_reply_t> geo(
        xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr));
    // get_geometry gives x and y relative to the parent, so the position comes from translating
    // (0,0) to the root, and only the size comes from geo.
    XReply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), nullptr));
    // A window that has gone away fails either request, and the result is then empty.
    if (!geo || !at)
        return std::nullopt;
    return QRect(at->dst_x, at->dst_y, geo->width, geo->height);
}

} // namespace toolsupport
