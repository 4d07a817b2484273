/*
 * Parses a received header block. It finds where the headers end in the raw bytes, reads the
 * status code and text from the first line, looks up header values by loose substring matching and
 * collects Set-Cookie texts. Number parsing stops at the first non-digit and caps its value so
 * that it cannot overflow.
 */
#include "httpcontrol/response.h"

namespace webling {
namespace {

const QString kCrLf = QStringLiteral("\r\n");

QString FirstLine(const QString& header) {
    const qsizetype end = header.indexOf(kCrLf);
    // With no CR LF, the whole block counts as the first line.
    return end < 0 ? header : header.left(end);
}

QString TrimSpaces(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Only plain spaces are trimmed; tabs and other whitespace stay.
    while (begin < end && text[begin] == u' ')
        ++begin;
    while (end > begin && text[end - 1] == u' ')
        --end;
    return text.sliced(begin, end - begin).toString();
}

} // namespace

qsizetype FindHeaderEnd(QByteArrayView data, qsizetype from) {
    if (from < 0)
        from = 0;
    // A negative start is clamped to 0 before searching.
    return data.indexOf(QByteArrayView("\r\n\r\n", 4), from);
}

int GetStatusCode(const QString& header) {
    const QString line = FirstLine(header);
    qsizetype i = line.indexOf(u' ');
    // Example: in "HTTP/1.1 200 OK" the first space is at 8; after the spaces are skipped, the
    // digits "200" give 200. A line of just "HTTP/1.1" gives 404.
    if (i < 0)
        return 404;
    while (i < line.size() && line.at(i) == u' ')
        ++i;
    int status = 0;
    for (; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c < u'0' || c > u'9')
            break;
        status = status * 10 + (c.unicode() - u'0');
        // The cap stops the int from overflowing on a long run of digits; any value that reaches
        // 32001 reports 404.
        if (status >= 32001)
            return 404;
    }
    return status;
}

QString GetStatusText(const QString& header) {
    const QString line = FirstLine(header);
    const qsizetype space = line.indexOf(u' ');
    // The result keeps its leading space: "HTTP/1.1 200 OK" gives " 200 OK".
    return space < 0 ? QStringLiteral("WIERD!") : line.mid(space);
}

bool StatusAwaitsBody(int status) {
    // 201, 204 and 304 fall to the default and return false.
    switch (status) {
    case 100:
    case 200:
    case 202:
    case 300:
    case 301:
    case 302:
    case 303:
    case 307:
        return true;
    default:
        return false;
    }
}

QString GetHeaderValue(const QString& header, const QString& name) {
    qsizetype begin = 0;
    // The <= keeps a final empty segment after a trailing CR LF in the scan. Once begin passes the
    // size, the loop ends.
    while (begin <= header.size()) {
        qsizetype end = header.indexOf(kCrLf, begin);
        if (end < 0)
            end = header.size();
        const QStringView line = QStringView(header).sliced(begin, end - begin);
        // The name can match anywhere in a line, so "Length" finds "Content-Length". Example:
        // "Content-Length:  42 " splits at its first space and is trimmed to "42".
        if (line.contains(name, Qt::CaseInsensitive)) {
            const qsizetype space = line.indexOf(u' ');
            return space < 0 ? QString() : TrimSpaces(line.sliced(space));
        }
        begin = end + kCrLf.size();
    }
    return QString();
}

qint64 LeadingNumber(const QString& text) {
    qint64 value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            break;
        value = value * 10 + (c.unicode() - u'0');
        // The value is checked at each digit. While it is below 10^15, value*10+9 stays far below
        // the qint64 maximum.
        if (value >= kNumberCeiling)
            return kNumberCeiling;
    }
    return value;
}

QStringList GetSetCookieTexts(const QString& header) {
    static const QString kMarker = QStringLiteral("Set-Cookie: ");
    QStringList texts;
    qsizetype at = header.indexOf(kMarker);
    while (at >= 0) {
        const qsizetype start = at + kMarker.size();
        qsizetype end = header.indexOf(kCrLf, start);
        if (end < 0)
            end = header.size();
        // Look for the ";" within the line only, so that many cookies in one
        // block cost time in proportion to the block.
        const qsizetype semicolon = QStringView(header).sliced(start, end - start).indexOf(u';');
        if (semicolon >= 0)
            end = start + semicolon;
        texts.append(header.mid(start, end - start));
        // Searching again from at+1 finds the next marker. The marker must match exactly, in
        // letter case and with a single space.
        at = header.indexOf(kMarker, at + 1);
    }
    return texts;
}

} // namespace webling
