#pragma once

#include "secure/secret.h"

#include <QByteArrayView>

namespace secure {

inline constexpr qsizetype kHkdfHashBytes = 64; // SHA-512
// RFC 5869 counts output blocks in one byte, so no more than 255 blocks exist.
inline constexpr qsizetype kHkdfMaxLength = 255 * kHkdfHashBytes;

// HKDF with SHA-512 (RFC 5869), on libsodium's HMAC-SHA-512. An empty salt
// stands for 64 zero bytes, as the RFC says. A length outside 1..kHkdfMaxLength
// gives an empty Secret.
Secret HkdfSha512(QByteArrayView salt, QByteArrayView ikm, QByteArrayView info, qsizetype length);

} // namespace secure
