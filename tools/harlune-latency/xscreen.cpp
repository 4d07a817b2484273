/*
 * Checks once, in the constructor, that the X screen's pixels can be copied byte for byte into a
 * QImage, and calls Fail otherwise. Each method returns early when Ok() is false. Move and Raise
 * send one configure request and flush at once. Grab asks for one Z-pixmap image of the root
 * window and copies its rows into a Format_RGB32 picture.
 */
#include "xscreen.h"

#include <cstring>

XScreen::XScreen() {
    if (!Ok())
        return;
    const xcb_setup_t* setup = xcb_get_setup(Connection());
    const xcb_screen_t* screen = Screen();
    size_ = QSize(screen->width_in_pixels, screen->height_in_pixels);
    // Grab() copies the server's pixels as they are; that is a QImage RGB32
    // only for 32-bit pixels in little-endian order at depth 24 or 32.
    bool pixels32 = false;
    // Scans every pixmap format the server lists; any one with the root depth and 32 bits per
    // pixel sets the flag.
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == screen->root_depth && f.data->bits_per_pixel == 32)
            pixels32 = true;
    if (!pixels32 || (screen->root_depth != 24 && screen->root_depth != 32) ||
        setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        Fail(QStringLiteral("the X screen has depth %1; run the tool on a 24-bit screen "
                            "(xvfb-run -s \"-screen 0 1280x1024x24\")")
                 .arg(screen->root_depth));
}

void XScreen::Move(xcb_window_t window, QPoint to) {
    if (!Ok())
        return;
    const std::uint32_t values[] = {static_cast<std::uint32_t>(to.x()), static_cast<std::uint32_t>(to.y())};
    xcb_configure_window(Connection(), window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    // Flushed here so the move reaches the server now, not when the request buffer is next sent.
    xcb_flush(Connection());
}

void XScreen::Raise(xcb_window_t window) {
    if (!Ok())
        return;
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(Connection(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(Connection());
}

QImage XScreen::Grab(const QRect& area) {
    // The area must lie wholly on the screen: on a 1280x1024 screen, (1200, 0, 100, 10) is refused
    // here and no request is sent.
    if (!Ok() || area.isEmpty() || !QRect(QPoint(0, 0), size_).contains(area))
        return {};
    // With nullptr for the error, a refused request gives a null reply, which is checked next.
    toolsupport::XReply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        Connection(),
        xcb_get_image(Connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, Root(), static_cast<std::int16_t>(area.x()),
                      static_cast<std::int16_t>(area.y()), static_cast<std::uint16_t>(area.width()),
                      static_cast<std::uint16_t>(area.height()), ~0u),
        nullptr));
    if (!image)
        return {};
    const int length = xcb_get_image_data_length(image.get());
    // For a 100-pixel-wide area this is 400 bytes a row.
    const qsizetype stride = qsizetype(area.width()) * 4; // 32-bit pixels, rows padded to 32 bits
    // A reply too short for all rows gives a null picture rather than a read past its data.
    if (length < stride * area.height())
        return {};
    QImage out(area.size(), QImage::Format_RGB32);
    const std::uint8_t* data = xcb_get_image_data(image.get());
    // Copied row by row through scanLine, so the rows land in QImage's own row layout.
    for (int y = 0; y < area.height(); ++y)
        std::memcpy(out.scanLine(y), data + y * stride, static_cast<std::size_t>(stride));
    return out;
}
