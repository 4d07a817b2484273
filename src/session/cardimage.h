#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

// A PIX payload turned into the picture it carries, away from any window:
// the window only paints what comes out.
struct CardImage {
    QImage image;   // Format_RGB32; null for a refused payload or a 0-pixel picture
    QSize size;     // as the header announces it, also when a side is 0
    QString reason; // why the payload was refused; empty when it was not
    bool ok() const { return reason.isEmpty(); }
};

// Refuses payloads whose header announces more than maxPixels, or that hold
// less than they announce, before anything is allocated for them.
CardImage DecodeCardImage(const QByteArray& payload, qint64 maxPixels);

// The pixels the header announces, or -1 when the payload does not begin
// with eight digits.
qint64 AnnouncedPixels(const QByteArray& payload);
