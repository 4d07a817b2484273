#pragma once

#include "session/wire.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <cstdint>

// A session tape: every message of one session in both directions, as the
// session engine saw it, with its time, and now and then a whole picture to
// start showing from. Integers are little-endian.
//
//   header:  "HARLTAPE", u16 version, u32 n, n bytes of UTF-8 "key=value\n"
//            lines (started, self, partner), u32 CRC-32 of all before it
//   records: u8 type, u32 time in ms since the start, u32 n, n bytes of body,
//            u32 CRC-32 of type, time, n and body
//   type 'I' a message that arrived, 'O' a message that left: the body is
//            the whole framed message, end marker included
//   type 'S' a seek point: 'I' or 'O', then a Frame keyframe payload (escaped,
//            as on the wire) holding the picture of that direction as it
//            stood after the records before it; its sequence number is that
//            picture's, so the Frames after it apply to it
// Times never go back. A reader stops at the first record that is cut short
// or damaged, and everything before it stands.
namespace tape {

inline constexpr QByteArrayView kMagic = "HARLTAPE";
inline constexpr std::uint16_t kVersion = 1;
inline constexpr QStringView kSuffix = u".harlunetape";

// The fixed bytes around a header's text and around a record's body.
inline constexpr qsizetype kHeaderFixedBytes = 8 + 2 + 4 + 4;
inline constexpr qsizetype kRecordFixedBytes = 1 + 4 + 4 + 4;
// A header holds a few short names; anything longer is a damaged tape.
inline constexpr qsizetype kMaxHeaderTextBytes = 64 * 1024;
// No message the engine takes or sends is larger than the receiver's limit,
// and a seek point is a picture no larger than a Frame; a longer record is a
// damaged length field, never read into memory.
inline constexpr qint64 kMaxRecordBody = static_cast<qint64>(wire::kMaxMessageBytes) + 1;

enum class RecordType : char { In = 'I', Out = 'O', Seek = 'S' };

struct Header {
    QDateTime started; // UTC
    QString self;      // this side's chat name when the recording started
    QString partner;   // the partner's shown name then, empty when none was known
};

// CRC-32 (the polynomial of zip and PNG), continued from `crc`.
std::uint32_t Crc32(QByteArrayView bytes, std::uint32_t crc = 0);

QByteArray EncodeHeader(const Header& header);
// Appends one record to `out`.
void AppendRecord(QByteArray& out, RecordType type, std::uint32_t timeMs, QByteArrayView body);

inline void PutU32(char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline std::uint32_t GetU32(const char* at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return v;
}

// "2026-12-13 17-05 Ann.harlunetape": the local start time to the minute and
// the partner's name, with every character a file name cannot hold (or that
// would hide it, lead it astray or break a line) replaced by "_".
QString FileName(const QDateTime& localStart, const QString& partner);

// The transcript's line when a side starts or stops recording:
// "Ann started recording this session."
QString RecordingSentence(bool started, const QString& name);

} // namespace tape
