#include "session/relaytoken.h"

#include "secure/hkdf.h"

namespace {

// Fixed labels: a new kind of token gets a new info string, so two versions
// never meet in one room.
constexpr QByteArrayView kSalt("harlune relay token");
constexpr QByteArrayView kInfo("v1");
// The relay's token is 32 bytes written as 64 hexadecimal characters.
constexpr qsizetype kTokenBytes = 32;

} // namespace

QByteArray RelayToken(const QByteArray& room) {
    const secure::Secret key = secure::HkdfSha512(kSalt, room, kInfo, kTokenBytes);
    return QByteArray(reinterpret_cast<const char*>(key.data()), key.size()).toHex();
}
