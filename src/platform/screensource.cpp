/*
 * Captures come either from a fixed Format_RGB32 picture or from the live screens. One
 * DesktopScreenSource for the whole process sits in a function-local static, created on first need
 * by hScreenDC or TakeScreenSource. Grab turns down empty rectangles, then copies from the picture
 * when one is set and otherwise grabs the screens. Both paths start from a black canvas where the
 * area is not fully covered, and paste what exists with CopyRows, which assumes 4 bytes per pixel.
 */
#include "platform/screensource.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstring>
#include <memory>

namespace {

// A function-local static is created on the first call and destroyed at exit; TakeScreenSource
// fills it and hScreenDC reads it.
std::unique_ptr<DesktopScreenSource>& TheSource() {
    static std::unique_ptr<DesktopScreenSource> source;
    return source;
}

QImage BlackImage(const QSize& size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    return image;
}

// Copies the part `from` of src into dst with its top-left corner at `at`,
// row by row; both are RGB32, `from` lies inside src and fits dst there.
void CopyRows(QImage& dst, const QImage& src, const QRect& from, QPoint at) {
    // RGB32 has 4 bytes per pixel, so a part 100 pixels wide copies 400 bytes per row, and the x
    // offsets use the same factor.
    const std::size_t rowBytes = static_cast<std::size_t>(from.width()) * 4;
    for (int y = 0; y < from.height(); ++y) {
        uchar* to = dst.scanLine(at.y() + y) + static_cast<std::ptrdiff_t>(at.x()) * 4;
        std::memcpy(to, src.constScanLine(from.y() + y) + static_cast<std::ptrdiff_t>(from.x()) * 4,
                    rowBytes);
    }
}

// Example: on a screen with device pixel ratio 2, a 100x50 area comes back as 200x100 pixels and
// is scaled down to 100x50.
QImage AsRgb32(QImage image, const QSize& logicalSize) {
    // A scaled screen hands back device pixels; the caller wants one pixel per
    // unit of window geometry.
    if (image.size() != logicalSize)
        image = image.scaled(logicalSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (image.format() != QImage::Format_RGB32)
        image = image.convertToFormat(QImage::Format_RGB32);
    // With ratio 1.0 the image's pixel size is also its logical size, matching what was asked for.
    image.setDevicePixelRatio(1.0);
    return image;
}

} // namespace

QImage CopyArea(const QImage& picture, const QRect& area) {
    if (picture.isNull() || area.width() <= 0 || area.height() <= 0)
        return {};
    // Example: picture 100x100 and area (90,90,20,20) give part (90,90,10,10), pasted at (0,0),
    // with the rest of the 20x20 left black; area (-5,0,10,10) gives part (0,0,5,10), pasted at
    // (5,0).
    const QRect part = area.intersected(picture.rect());
    if (part == area)
        return picture.copy(area);
    QImage out = BlackImage(area.size());
    if (!part.isEmpty())
        CopyRows(out, picture, part, part.topLeft() - area.topLeft());
    return out;
}

DesktopScreenSource::DesktopScreenSource(const QImage& picture) {
    SetPicture(picture);
}

void DesktopScreenSource::SetPicture(const QImage& picture) {
    picture_ = picture.isNull() ? QImage() : picture.convertToFormat(QImage::Format_RGB32);
}

QImage DesktopScreenSource::Grab(const QRect& screenRect) const {
    if (screenRect.width() <= 0 || screenRect.height() <= 0)
        return {};
    return IsPicture() ? CopyArea(picture_, screenRect) : GrabScreens(screenRect);
}

// grabWindow(0, ...) takes coordinates relative to its screen, so each screen's geometry origin is
// subtracted from desktop coordinates.
QImage DesktopScreenSource::GrabScreens(const QRect& screenRect) const {
    const QList<QScreen*> screens = QGuiApplication::screens();
    // The usual case, the whole rectangle on one screen, needs no composing.
    for (QScreen* screen : screens) {
        const QRect g = screen->geometry();
        if (g.contains(screenRect)) {
            const QPixmap shot = screen->grabWindow(0, screenRect.x() - g.x(), screenRect.y() - g.y(),
                                                    screenRect.width(), screenRect.height());
            // A failed single-screen grab falls through to composing, which tries every screen
            // again and leaves failed parts black.
            if (shot.isNull())
                break;
            return AsRgb32(shot.toImage(), screenRect.size());
        }
    }
    QImage out = BlackImage(screenRect.size());
    for (QScreen* screen : screens) {
        const QRect g = screen->geometry();
        const QRect part = screenRect.intersected(g);
        if (part.isEmpty())
            continue;
        const QPixmap shot =
            screen->grabWindow(0, part.x() - g.x(), part.y() - g.y(), part.width(), part.height());
        if (shot.isNull())
            continue;
        // Each piece is scaled to its own part's size, so screens with different scale factors
        // join at logical size.
        const QImage piece = AsRgb32(shot.toImage(), part.size());
        CopyRows(out, piece, piece.rect(), part.topLeft() - screenRect.topLeft());
    }
    return out;
}

// Creates the source lazily, so callers never need TakeScreenSource to have run first.
DesktopScreenSource* hScreenDC() {
    if (!TheSource())
        TakeScreenSource();
    return TheSource().get();
}

void TakeScreenSource() {
    if (!TheSource())
        TheSource() = std::make_unique<DesktopScreenSource>();
}

void UseScreenPictureForTesting(const QImage& picture) {
    // SetPicture converts the image to RGB32; a null image sends Grab back to the live screens.
    hScreenDC()->SetPicture(picture);
}
