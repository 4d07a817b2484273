#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

namespace wirecmd {

// One line per complete message, "COMMAND LENGTH PAYLOAD": the command as a
// receiver matches it, the payload's byte count, and the payload with bytes
// outside 0x20..0x7E and the backslash as \xhh. Bytes left without an end
// marker give a last line "incomplete N".
QByteArray DescribeStream(const QByteArray& stream);

// The card payload of the input: a whole PIX message when the input begins
// with the start marker (its end marker may be missing, nothing may follow
// it), otherwise a bare payload taken as it is. On refusal returns nothing
// and sets the reason.
std::optional<QByteArray> PayloadOf(const QByteArray& input, QString* error);

// Decodes a payload into a picture of its reduced colours; on failure returns
// nothing and sets the reason.
std::optional<QImage> PayloadToImage(const QByteArray& input, QString* error);

// Encodes a picture as a card payload; with frame set, as a whole PIX message.
QByteArray ImageToPayload(const QImage& image, bool frame, QString* error);

} // namespace wirecmd
