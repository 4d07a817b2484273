#include "wirecommands.h"

#include "session/cardcodec.h"
#include "session/wire.h"

namespace wirecmd {
namespace {
std::string_view View(const QByteArray& b) {
    return {b.constData(), static_cast<size_t>(b.size())};
}

void AppendEscaped(QByteArray& out, std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out.append("\\\\");
        } else if (c >= 0x20 && c < 0x7F) {
            out.append(static_cast<char>(c));
        } else {
            out.append("\\x");
            out.append(hex[c >> 4]);
            out.append(hex[c & 15]);
        }
    }
}
} // namespace

QByteArray DescribeStream(const QByteArray& stream) {
    wire::StreamSplitter splitter;
    splitter.Append(View(stream));
    QByteArray out;
    while (auto message = splitter.Next()) {
        const auto split = wire::SplitMessage(*message);
        if (!split) {
            // A receiver drops it; the whole message shows as its payload.
            out.append("(no-separator) ");
            out.append(QByteArray::number(static_cast<qsizetype>(message->size())));
            out.append(' ');
            AppendEscaped(out, *message);
        } else {
            AppendEscaped(out, split->command);
            out.append(' ');
            out.append(QByteArray::number(static_cast<qsizetype>(split->payload.size())));
            out.append(' ');
            AppendEscaped(out, split->payload);
        }
        out.append('\n');
    }
    if (!splitter.Pending().empty())
        out.append("incomplete " + QByteArray::number(static_cast<qsizetype>(splitter.Pending().size())) +
                   "\n");
    return out;
}

std::optional<QByteArray> PayloadOf(const QByteArray& input, QString* error) {
    auto fail = [error](const QString& why) -> std::optional<QByteArray> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // A payload begins with its eight header digits, so only the start marker
    // tells a whole message apart. Searching a bare payload for the separator
    // would cut real pictures: grey 153 is the byte 99.
    if (!input.startsWith(
            QByteArray(wire::kStartMarker.data(), static_cast<qsizetype>(wire::kStartMarker.size()))))
        return input;
    const std::string_view bytes = View(input);
    std::string_view message = bytes;
    const std::size_t end = wire::FindEndMarker(bytes);
    if (end != std::string_view::npos) {
        const std::size_t after = bytes.size() - end - wire::kEndMarker.size();
        if (after > 0)
            return fail(QStringLiteral("%1 byte%2 after the message's end marker; topng takes one message")
                            .arg(after)
                            .arg(after == 1 ? "" : "s"));
        message = bytes.substr(0, end);
    }
    const auto split = wire::SplitMessage(message);
    if (!split)
        return fail(QStringLiteral("the message has no separator after its command"));
    if (split->command != "pix") {
        QByteArray shown;
        AppendEscaped(shown, split->command);
        return fail(QStringLiteral("the input is a %1 message, not PIX").arg(QString::fromLatin1(shown)));
    }
    return QByteArray(split->payload.data(), static_cast<qsizetype>(split->payload.size()));
}

std::optional<QImage> PayloadToImage(const QByteArray& input, QString* error) {
    const auto payload = PayloadOf(input, error);
    if (!payload)
        return std::nullopt;
    const cardcodec::DecodedCard card = cardcodec::DecodeCardPayload(View(*payload));
    if (!card.ok) {
        if (error)
            *error = QString::fromStdString(card.error);
        return std::nullopt;
    }
    if (card.width == 0 || card.height == 0)
        return QImage(); // a valid empty picture
    QImage image(card.width, card.height, QImage::Format_RGB32);
    if (image.isNull()) {
        if (error)
            *error =
                QStringLiteral("not enough memory for a %1 x %2 picture").arg(card.width).arg(card.height);
        return std::nullopt;
    }
    const std::uint8_t* px = card.pixels.data();
    for (int x = 0; x < card.width; ++x) {
        for (int y = 0; y < card.height; ++y, px += 3)
            reinterpret_cast<QRgb*>(image.scanLine(y))[x] = qRgb(px[0], px[1], px[2]);
    }
    return image;
}

QByteArray ImageToPayload(const QImage& source, bool frame, QString* error) {
    if (source.width() > cardcodec::kMaxSide || source.height() > cardcodec::kMaxSide) {
        if (error)
            *error = QStringLiteral("pictures are limited to %1 pixels a side").arg(cardcodec::kMaxSide);
        return {};
    }
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    // Format_RGB32 holds 0xffRRGGBB per pixel in native byte order.
    const bool little = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
    cardcodec::ImageView view{image.constBits(), image.width(),  image.height(), image.bytesPerLine(), 4,
                              little ? 2 : 1,    little ? 1 : 2, little ? 0 : 3};
    const std::string payload = cardcodec::EncodeCardPayload(view);
    if (!frame)
        return QByteArray(payload.data(), static_cast<qsizetype>(payload.size()));
    const std::string message = wire::Frame(wire::kPix, payload);
    return QByteArray(message.data(), static_cast<qsizetype>(message.size()));
}

} // namespace wirecmd
