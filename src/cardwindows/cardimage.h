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

// The header's width and height when the payload's first eight bytes are
// digits; false otherwise.
bool PeekCardSize(const QByteArray& payload, qint64& width, qint64& height);
