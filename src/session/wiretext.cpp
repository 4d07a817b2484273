#include "session/wiretext.h"

#include "common/cp1252.h"

QByteArray ToWire(const QString& text) {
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
