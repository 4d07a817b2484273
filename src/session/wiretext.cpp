/*
 * Converts QString text to and from the one-byte-per-character wire form, builds text payloads
 * from it, and turns outside text into one display line of bounded length.
 */
#include "session/wiretext.h"

#include "common/cp1252.h"

QByteArray ToWire(const QString& text) {
    // One output byte per UTF-16 unit, so the byte count equals text.size().
    QByteArray out(text.size(), Qt::Uninitialized);
    const auto* in = reinterpret_cast<const char16_t*>(text.utf16());
    char* to = out.data();
    for (qsizetype i = 0, n = text.size(); i < n; ++i) {
        // One odd character becomes "?" and does not lose the line.
        const int b = cp1252::FromUnicode(in[i]);
        to[i] = b < 0 ? cp1252::kSubstitute : static_cast<char>(b);
    }
    return out;
}

QString FromWire(const QByteArray& bytes) {
    QString text(bytes.size(), Qt::Uninitialized);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    auto* to = reinterpret_cast<char16_t*>(text.data());
    for (qsizetype i = 0, n = bytes.size(); i < n; ++i)
        to[i] = cp1252::ToUnicode(in[i]);
    return text;
}

QByteArray TextPayload(const QString& text) {
    QByteArray bytes = ToWire(text);
    bytes.removeIf([](char c) { return c == '\x13'; });
    return bytes;
}

QString PlainLine(const QString& text, qsizetype maxChars) {
    // Copies at most maxChars + 1 characters, enough to see that a cut is needed without copying a
    // long text whole. With maxChars 64 and 100 characters, 64 are kept plus the ellipsis, or 63
    // when the 64th starts a surrogate pair.
    QString line = text.size() > maxChars ? text.left(maxChars + 1) : text;
    if (line.size() > maxChars) {
        qsizetype cut = maxChars;
        if (cut > 0 && line.at(cut - 1).isHighSurrogate())
            --cut;
        line.truncate(cut);
        line += QChar(0x2026);
    }
    for (QChar& c : line) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t') || u == 0x7F || u == 0x2028 || u == 0x2029)
            c = QLatin1Char(' ');
    }
    return line;
}

QString ShownName(const QString& name) {
    return PlainLine(name, kMaxShownNameChars);
}
