/*
 * Turns a PIX payload into a QImage for the window. The header alone is read first, so a picture
 * announcing more than maxPixels is refused before anything is allocated. The whole payload is
 * then inspected against what it announces, and only then are its pixels expanded straight into
 * the image's rows.
 */
#include "session/cardimage.h"

#include "session/cardcodec.h"

#include <string_view>

namespace {
// Borrows the payload's bytes; the view is valid only while payload lives unchanged.
std::string_view View(const QByteArray& payload) {
    return {payload.constData(), static_cast<size_t>(payload.size())};
}
} // namespace

qint64 AnnouncedPixels(const QByteArray& payload) {
    cardcodec::CardHeader header;
    if (!cardcodec::ReadHeader(View(payload), header))
        return -1;
    return qint64(header.width) * header.height;
}

CardImage DecodeCardImage(const QByteArray& payload, qint64 maxPixels) {
    CardImage out;
    const std::string_view bytes = View(payload);
    // A header that cannot be read falls through, and InspectCardPayload then refuses it with its
    // own reason.
    if (cardcodec::CardHeader announced;
        cardcodec::ReadHeader(bytes, announced) && qint64(announced.width) * announced.height > maxPixels) {
        out.reason = QStringLiteral("card picture of %1 x %2 pixels is larger than this window shows")
                         .arg(announced.width)
                         .arg(announced.height);
        return out;
    }
    const cardcodec::CardHeader card = cardcodec::InspectCardPayload(bytes);
    if (!card.ok) {
        out.reason = QString::fromStdString(card.error);
        return out;
    }
    out.size = QSize(card.width, card.height);
    // A side of 0 is accepted: size is set, image stays null and reason empty.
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
