#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

namespace wirecmd {

// One line per complete message: command, payload length, payload with
// non-printable bytes as \xHH. Bytes after the last end marker are reported.
QByteArray DescribeStream(const QByteArray& stream);

// Accepts a bare card payload or a whole PIX message (markers included).
QByteArray PayloadOf(const QByteArray& input);

// Decodes a payload into a picture of its reduced colours; on failure returns
// nothing and sets the reason.
std::optional<QImage> PayloadToImage(const QByteArray& input, QString* error);

// Encodes a picture as a card payload; with frame set, as a whole PIX message.
QByteArray ImageToPayload(const QImage& image, bool frame, QString* error);

} // namespace wirecmd
