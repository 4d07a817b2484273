/*
 * Converts between Windows-1252 bytes and UTF-16 through the shared cp1252 table, one unit per
 * byte, so lengths match in both directions.
 */
#include "httpcontrol/ansi.h"

#include "common/cp1252.h"

namespace webling {

QString FromAnsi(QByteArrayView bytes) {
    // Left uninitialized because the loop writes every unit.
    QString text(bytes.size(), Qt::Uninitialized);
    auto* out = reinterpret_cast<char16_t*>(text.data());
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (qsizetype i = 0, n = bytes.size(); i < n; ++i)
        out[i] = cp1252::ToUnicode(in[i]);
    return text;
}

QByteArray ToAnsi(QStringView text) {
    QByteArray bytes(text.size(), Qt::Uninitialized);
    const char16_t* in = text.utf16();
    char* out = bytes.data();
    for (qsizetype i = 0, n = text.size(); i < n; ++i) {
        const int b = cp1252::FromUnicode(in[i]);
        out[i] = b < 0 ? cp1252::kSubstitute : static_cast<char>(b);
    }
    return bytes;
}

} // namespace webling
