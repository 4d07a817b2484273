/*
 * Turns a PIX payload into a picture: a quick peek at the header's digits refuses oversized
 * pictures first, then the codec inspects the header and expands the pixels straight into an RGB32
 * image.
 */
#include "cardwindows/cardimage.h"

#include "session/cardcodec.h"

#include <string_view>

bool PeekCardSize(const QByteArray& payload, qint64& width, qint64& height) {
    if (payload.size() < 8)
        return false;
    qint64 v[2] = {0, 0};
    for (int i = 0; i < 8; ++i) {
        const char c = payload[i];
        if (c < '0' || c > '9')
            return false;
        // Digits 0-3 build the width and digits 4-7 the height, so "01200034" gives 120 x 34.
        v[i / 4] = v[i / 4] * 10 + (c - '0');
    }
    width = v[0];
    height = v[1];
    return true;
}

CardImage DecodeCardImage(const QByteArray& payload, qint64 maxPixels) {
    CardImage out;
    qint64 w = 0, h = 0;
    // Checked before the codec, so an oversized picture is refused without allocating; a payload
    // that fails the peek is left to the codec.
    if (PeekCardSize(payload, w, h) && w * h > maxPixels) {
        out.reason =
            QStringLiteral("card picture of %1 x %2 pixels is larger than this window shows").arg(w).arg(h);
        return out;
    }
    const std::string_view bytes(payload.constData(), static_cast<size_t>(payload.size()));
    const cardcodec::CardHeader card = cardcodec::InspectCardPayload(bytes);
    if (!card.ok) {
        out.reason = QString::fromStdString(card.error);
        return out;
    }
    out.size = QSize(card.width, card.height);
    // A zero side gives an ok result with a null image.
    if (card.width == 0 || card.height == 0)
        return out;
    out.image = QImage(card.width, card.height, QImage::Format_RGB32);
    if (out.image.isNull()) {
        out.reason =
            QStringLiteral("no memory for a card picture of %1 x %2 pixels").arg(card.width).arg(card.height);
        return out;
    }
    // Straight into the picture: the pixels never exist twice.
    cardcodec::ExpandCardPixels(bytes, card, reinterpret_cast<std::uint32_t*>(out.image.bits()),
                                out.image.bytesPerLine() / 4);
    return out;
}
