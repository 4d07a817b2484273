#pragma once

#include <QByteArray>
#include <QString>

#include <string_view>

// Text on the wire is Windows-1252, one byte per character. Conversion happens
// only where text meets the user: characters the code page lacks become "?".
QByteArray ToWire(const QString& text);
QString FromWire(const QByteArray& bytes);

// Text as a payload: Windows-1252, with the byte 19 dropped, since text is not
// escaped and an "®®®" followed by it would end the message early.
QByteArray TextPayload(const QString& text);
