#include "platform/screensource.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstring>
#include <memory>

namespace {

std::unique_ptr<ScreenSource>& TheSource() {
    static std::unique_ptr<ScreenSource> source;
    return source;
}

QImage BlackImage(const QSize& size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    return image;
}

// Copies src into dst with its top-left corner at `at`, row by row; both are
// RGB32 and src lies wholly inside dst.
void CopyRows(QImage& dst, const QImage& src, QPoint at) {
    const std::size_t rowBytes = static_cast<std::size_t>(src.width()) * 4;
    for (int y = 0; y < src.height(); ++y) {
        uchar* to = dst.scanLine(at.y() + y) + static_cast<std::ptrdiff_t>(at.x()) * 4;
        std::memcpy(to, src.constScanLine(y), rowBytes);
    }
}

QImage AsRgb32(QImage image, const QSize& logicalSize) {
    // A scaled screen hands back device pixels; the caller wants one pixel per
    // unit of window geometry.
    if (image.size() != logicalSize)
        image = image.scaled(logicalSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (image.format() != QImage::Format_RGB32)
        image = image.convertToFormat(QImage::Format_RGB32);
    image.setDevicePixelRatio(1.0);
    return image;
}

} // namespace

ScreenSource::ScreenSource(QImage picture)
    : picture_(picture.isNull() ? QImage() : picture.convertToFormat(QImage::Format_RGB32)) {}

QImage ScreenSource::Grab(const QRect& screenRect) const {
    if (screenRect.width() <= 0 || screenRect.height() <= 0)
        return {};
    return IsPicture() ? GrabPicture(screenRect) : GrabScreens(screenRect);
}

QImage ScreenSource::GrabPicture(const QRect& screenRect) const {
    const QRect part = screenRect.intersected(picture_.rect());
    if (part == screenRect)
        return picture_.copy(screenRect);
    QImage out = BlackImage(screenRect.size());
    if (!part.isEmpty())
        CopyRows(out, picture_.copy(part), part.topLeft() - screenRect.topLeft());
    return out;
}

QImage ScreenSource::GrabScreens(const QRect& screenRect) const {
    const QList<QScreen*> screens = QGuiApplication::screens();
    // The usual case, the whole rectangle on one screen, needs no composing.
    for (QScreen* screen : screens) {
        const QRect g = screen->geometry();
        if (g.contains(screenRect)) {
            const QPixmap shot = screen->grabWindow(0, screenRect.x() - g.x(), screenRect.y() - g.y(),
                                                    screenRect.width(), screenRect.height());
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
        const QImage piece = AsRgb32(shot.toImage(), part.size());
        CopyRows(out, piece, part.topLeft() - screenRect.topLeft());
    }
    return out;
}

ScreenSource* hScreenDC() {
    if (!TheSource())
        TakeScreenSource();
    return TheSource().get();
}

void TakeScreenSource() {
    if (!TheSource())
        TheSource() = std::make_unique<ScreenSource>();
}

void UseScreenPictureForTesting(const QImage& picture) {
    TheSource() =
        picture.isNull() ? std::make_unique<ScreenSource>() : std::make_unique<ScreenSource>(picture);
}
