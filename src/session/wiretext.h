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

// Text from outside as one line of plain text: line breaks and other control
// characters show as blanks; past maxChars it is cut and ends with "…".
QString PlainLine(const QString& text, qsizetype maxChars);
// A name someone else chose, as the program shows and stores it.
inline constexpr qsizetype kMaxShownNameChars = 64;
QString ShownName(const QString& name);
