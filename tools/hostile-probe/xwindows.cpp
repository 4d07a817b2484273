#include "xwindows.h"

#include <QThread>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Tells apart our pings from any other client message on the root window.
constexpr std::uint32_t kPingMagic = 0x48505042; // "HPPB"

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

} // namespace

XDisplay::XDisplay() {
    int screenNumber = 0;
    // A busy X server now and then refuses a new client; it takes the next try.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0)
            QThread::msleep(500);
        conn_ = xcb_connect(nullptr, &screenNumber);
        if (!xcb_connection_has_error(conn_))
            break;
        xcb_disconnect(conn_);
        conn_ = nullptr;
    }
    if (!conn_) {
        error_ = QStringLiteral("cannot connect to the X display '%1'").arg(qEnvironmentVariable("DISPLAY"));
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    root_ = it.data->root;
    netWmPid_ = Atom("_NET_WM_PID");
    netWmName_ = Atom("_NET_WM_NAME");
    utf8String_ = Atom("UTF8_STRING");
    wmProtocols_ = Atom("WM_PROTOCOLS");
    netWmPing_ = Atom("_NET_WM_PING");
    // A toolkit sends its ping answer to the root window for whoever selected
    // structure or substructure events there.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn_);
}

XDisplay::~XDisplay() {
    if (conn_)
        xcb_disconnect(conn_);
}

int XDisplay::Fd() const {
    return conn_ ? xcb_get_file_descriptor(conn_) : -1;
}

xcb_atom_t XDisplay::Atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void XDisplay::Collect(xcb_window_t parent, qint64 pid, int depth, std::vector<Window>* out) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, parent), nullptr));
    if (!tree)
        return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < n; ++i) {
        const xcb_window_t w = children[i];
        Reply<xcb_get_property_reply_t> prop(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, w, netWmPid_, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        if (prop && prop->format == 32 && xcb_get_property_value_length(prop.get()) == 4) {
            std::uint32_t owner = 0;
            std::memcpy(&owner, xcb_get_property_value(prop.get()), 4);
            if (owner == static_cast<std::uint32_t>(pid)) {
                Reply<xcb_get_window_attributes_reply_t> attr(
                    xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr));
                Reply<xcb_get_geometry_reply_t> geo(
                    xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr));
                Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
                    conn_, xcb_translate_coordinates(conn_, w, root_, 0, 0), nullptr));
                if (attr && geo && at) {
                    out->push_back({w, QRect(at->dst_x, at->dst_y, geo->width, geo->height),
                                    attr->map_state == XCB_MAP_STATE_VIEWABLE});
                }
                continue;
            }
        }
        // A window manager puts each top-level window into a frame of its own.
        if (depth < 2)
            Collect(w, pid, depth + 1, out);
    }
}

std::vector<XDisplay::Window> XDisplay::WindowsOf(qint64 pid) {
    std::vector<Window> out;
    if (conn_)
        Collect(root_, pid, 0, &out);
    return out;
}

std::optional<XDisplay::Caption> XDisplay::CaptionOf(xcb_window_t window, int maxBytes) {
    if (!conn_)
        return std::nullopt;
    const std::uint32_t words = static_cast<std::uint32_t>((maxBytes + 3) / 4);
    Reply<xcb_get_property_reply_t> prop(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, netWmName_, utf8String_, 0, words), nullptr));
    if (!prop)
        return std::nullopt;
    if (prop->type == XCB_ATOM_NONE) {
        // No UTF-8 caption: fall back to the Latin-1 one.
        prop.reset(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, words), nullptr));
        if (!prop)
            return std::nullopt;
        const int len = xcb_get_property_value_length(prop.get());
        return Caption{QString::fromLatin1(static_cast<const char*>(xcb_get_property_value(prop.get())), len),
                       len + static_cast<qint64>(prop->bytes_after)};
    }
    const int len = xcb_get_property_value_length(prop.get());
    return Caption{QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(prop.get())), len),
                   len + static_cast<qint64>(prop->bytes_after)};
}

void XDisplay::SendPing(xcb_window_t window, std::uint32_t sequence) {
    if (!conn_)
        return;
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = wmProtocols_;
    ev.data.data32[0] = netWmPing_;
    ev.data.data32[1] = sequence; // the timestamp field; echoed unchanged
    ev.data.data32[2] = window;
    ev.data.data32[3] = sequence;
    ev.data.data32[4] = kPingMagic;
    xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(conn_);
}

XDisplay::Pending XDisplay::Poll() {
    Pending out;
    if (!conn_)
        return out;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_)) {
        Reply<xcb_generic_event_t> ev(raw);
        const std::uint8_t type = ev->response_type & 0x7F;
        if (type == 0) {
            const auto* err = reinterpret_cast<const xcb_generic_error_t*>(ev.get());
            if (err->error_code == XCB_WINDOW)
                out.windowError = true;
        } else if (type == XCB_CLIENT_MESSAGE) {
            const auto* cm = reinterpret_cast<const xcb_client_message_event_t*>(ev.get());
            if (cm->format == 32 && cm->type == wmProtocols_ && cm->data.data32[0] == netWmPing_ &&
                cm->data.data32[4] == kPingMagic)
                out.pongs.push_back(cm->data.data32[3]);
        }
    }
    return out;
}
