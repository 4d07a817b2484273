#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

namespace webling {

// Index (0-based) of the first CR LF CR LF at or after `from`, or -1.
qsizetype FindHeaderEnd(QByteArrayView data, qsizetype from = 0);

// The status of a header block: the number after the first space of the first
// line; 404 when the line has no space or the number is 32001 or more, 0 when
// no digit follows the space.
int GetStatusCode(const QString& header);

// The first line from its first space on, or "WIERD!" when it has no space.
QString GetStatusText(const QString& header);

// The statuses after which the response body is read.
bool StatusAwaitsBody(int status);

// The value of the first line (the status line included) that contains `name`
// in any letter case: the text from the line's first space on, trimmed of
// spaces. Empty when no line contains the name or the line has no space.
QString GetHeaderValue(const QString& header, const QString& name);

// The decimal number at the start of the text; 0 when it does not begin with a
// digit. Saturates at kNumberCeiling instead of overflowing.
inline constexpr qint64 kNumberCeiling = Q_INT64_C(1000000000000000);
qint64 LeadingNumber(const QString& text);

// The cookie text of every "Set-Cookie: " in the header block, in order: what
// follows it up to the first ";" or the end of its line.
QStringList GetSetCookieTexts(const QString& header);

} // namespace webling
