#include "xscreen.h"

#include <QThread>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

} // namespace

XScreen::XScreen() {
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
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    root_ = it.data->root;
    size_ = QSize(it.data->width_in_pixels, it.data->height_in_pixels);
    // Grab() copies the server's pixels as they are; that is a QImage RGB32
    // only for 32-bit pixels in little-endian order at depth 24 or 32.
    bool pixels32 = false;
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == it.data->root_depth && f.data->bits_per_pixel == 32)
            pixels32 = true;
    if (!pixels32 || (it.data->root_depth != 24 && it.data->root_depth != 32) ||
        setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        error_ = QStringLiteral("the X screen has depth %1; run the tool on a 24-bit screen "
                                "(xvfb-run -s \"-screen 0 1280x1024x24\")")
                     .arg(it.data->root_depth);
        xcb_disconnect(conn_);
        conn_ = nullptr;
        return;
    }
    netWmPid_ = Atom("_NET_WM_PID");
    netWmName_ = Atom("_NET_WM_NAME");
    utf8String_ = Atom("UTF8_STRING");
}

XScreen::~XScreen() {
    if (conn_)
        xcb_disconnect(conn_);
}

xcb_atom_t XScreen::Atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void XScreen::Collect(xcb_window_t parent, qint64 pid, int depth, std::vector<Window>* out) {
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
                const std::optional<QRect> at = GeometryOf(w);
                if (attr && at)
                    out->push_back({w, *at, attr->map_state == XCB_MAP_STATE_VIEWABLE});
                continue;
            }
        }
        // A window manager puts each top-level window into a frame of its own.
        if (depth < 2)
            Collect(w, pid, depth + 1, out);
    }
}

std::vector<XScreen::Window> XScreen::WindowsOf(qint64 pid) {
    std::vector<Window> out;
    if (conn_)
        Collect(root_, pid, 0, &out);
    return out;
}

QString XScreen::CaptionOf(xcb_window_t window) {
    if (!conn_)
        return {};
    Reply<xcb_get_property_reply_t> prop(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, netWmName_, utf8String_, 0, 1024), nullptr));
    if (!prop || prop->type == XCB_ATOM_NONE)
        return {};
    return QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(prop.get())),
                             xcb_get_property_value_length(prop.get()));
}

std::optional<QRect> XScreen::GeometryOf(xcb_window_t window) {
    if (!conn_)
        return std::nullopt;
    Reply<xcb_get_geometry_reply_t> geo(
        xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr));
    Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), nullptr));
    if (!geo || !at)
        return std::nullopt;
    return QRect(at->dst_x, at->dst_y, geo->width, geo->height);
}

void XScreen::Move(xcb_window_t window, QPoint to) {
    if (!conn_)
        return;
    const std::uint32_t values[] = {static_cast<std::uint32_t>(to.x()), static_cast<std::uint32_t>(to.y())};
    xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(conn_);
}

void XScreen::Raise(xcb_window_t window) {
    if (!conn_)
        return;
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(conn_);
}

QImage XScreen::Grab(const QRect& area) {
    if (!conn_ || area.isEmpty() || !QRect(QPoint(0, 0), size_).contains(area))
        return {};
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(area.x()),
                      static_cast<std::int16_t>(area.y()), static_cast<std::uint16_t>(area.width()),
                      static_cast<std::uint16_t>(area.height()), ~0u),
        nullptr));
    if (!image)
        return {};
    const int length = xcb_get_image_data_length(image.get());
    const qsizetype stride = qsizetype(area.width()) * 4; // 32-bit pixels, rows padded to 32 bits
    if (length < stride * area.height())
        return {};
    QImage out(area.size(), QImage::Format_RGB32);
    const std::uint8_t* data = xcb_get_image_data(image.get());
    for (int y = 0; y < area.height(); ++y)
        std::memcpy(out.scanLine(y), data + y * stride, static_cast<std::size_t>(stride));
    return out;
}
