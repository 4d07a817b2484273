/*
 * Writes the tape format: a CRC-32 over bytes, the encoded header, framed records appended to a
 * buffer, and the tape's file name and transcript sentence. EncodeHeader and AppendRecord each end
 * with a little-endian CRC over everything they wrote, which the reader checks before it trusts a
 * length or a key.
 */
#include "session/tapeformat.h"

#include <array>

namespace tape {
namespace {

// Builds the 256-entry lookup table at compile time, one entry per byte value, by stepping each
// value through eight single-bit shifts.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// A partner's name in a file name is kept short enough that the whole name
// stays within the 255 bytes most file systems allow.
constexpr qsizetype kMaxNameInFileName = 80;

} // namespace

std::uint32_t Crc32(QByteArrayView bytes, std::uint32_t crc) {
    // Inverting on entry and on exit lets a caller pass an earlier result as crc and go on over
    // more bytes, so Crc32(b, Crc32(a)) equals the CRC of a followed by b.
    crc = ~crc;
    for (const char ch : bytes)
        crc = kCrcTable[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

QByteArray EncodeHeader(const Header& header) {
    QByteArray text;
    text += "started=" + header.started.toUTC().toString(Qt::ISODateWithMs).toUtf8() + '\n';
    // A name is one line of text; a line break in one could forge a key.
    auto line = [&text](const char* key, const QString& value) {
        QString v = value;
        v.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
        // Each value is cut to a quarter of kMaxHeaderTextBytes in UTF-8 bytes, so two names and
        // the time stay under the limit the reader enforces.
        text += QByteArray(key) + '=' + v.toUtf8().left(kMaxHeaderTextBytes / 4) + '\n';
    };
    line("self", header.self);
    line("partner", header.partner);
    QByteArray out;
    out.reserve(kHeaderFixedBytes + text.size());
    out += kMagic.toByteArray();
    out += static_cast<char>(kVersion & 0xFF);
    out += static_cast<char>(kVersion >> 8);
    char n[4];
    PutU32(n, static_cast<std::uint32_t>(text.size()));
    out.append(n, 4);
    out += text;
    PutU32(n, Crc32(out));
    out.append(n, 4);
    return out;
}

void AppendRecord(QByteArray& out, RecordType type, std::uint32_t timeMs, QByteArrayView body) {
    const qsizetype start = out.size();
    // The 9-byte head (type, time and body length) is written in place, and then the body and a
    // CRC over head and body follow, 13 bytes in all around each body.
    out.resize(start + 9);
    char* head = out.data() + start;
    head[0] = static_cast<char>(type);
    PutU32(head + 1, timeMs);
    PutU32(head + 5, static_cast<std::uint32_t>(body.size()));
    out.append(body.data(), body.size());
    char crc[4];
    PutU32(crc, Crc32(QByteArrayView(out).sliced(start)));
    out.append(crc, 4);
}

QString FileName(const QDateTime& localStart, const QString& partner) {
    QString name = partner.left(kMaxNameInFileName);
    for (QChar& c : name) {
        // Separators and characters other systems refuse, control characters,
        // and anything that is not a plain printable character.
        if (c.unicode() < 0x20 || c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') ||
            c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('"') ||
            c == QLatin1Char('<') || c == QLatin1Char('>') || c == QLatin1Char('|') || !c.isPrint() ||
            c.isSurrogate())
            c = QLatin1Char('_');
    }
    name = name.trimmed();
    // Trimming after the replacement can leave nothing, for example a name of only spaces, and
    // then "Partner" is used.
    if (name.isEmpty())
        name = QStringLiteral("Partner");
    return localStart.toString(QStringLiteral("yyyy-MM-dd HH-mm ")) + name + kSuffix.toString();
}

QString RecordingSentence(bool started, const QString& name) {
    return name + (started ? QStringLiteral(" started recording this session.")
                           : QStringLiteral(" stopped recording this session."));
}

} // namespace tape
