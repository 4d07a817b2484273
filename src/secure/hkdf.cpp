#include "secure/hkdf.h"

#include "secure/logging.h"
#include "secure/sodium.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace secure {
namespace {

const unsigned char* Bytes(QByteArrayView v) {
    return reinterpret_cast<const unsigned char*>(v.data());
}

// Wipes an HMAC state when it goes out of scope, whichever way that happens.
struct HmacState {
    crypto_auth_hmacsha512_state state;
    HmacState(const unsigned char* key, size_t keyBytes) {
        // libsodium wants a pointer even for an empty key (an empty salt).
        static const unsigned char kNoKey = 0;
        crypto_auth_hmacsha512_init(&state, key != nullptr ? key : &kNoKey, keyBytes);
    }
    ~HmacState() { sodium_memzero(&state, sizeof state); }
    void Update(const unsigned char* bytes, size_t n) { crypto_auth_hmacsha512_update(&state, bytes, n); }
    void Final(unsigned char* out) { crypto_auth_hmacsha512_final(&state, out); }
};

} // namespace

Secret HkdfSha512(QByteArrayView salt, QByteArrayView ikm, QByteArrayView info, qsizetype length) {
    EnsureSodium();
    if (length < 1 || length > kHkdfMaxLength) {
        qCWarning(lcSecure) << "HKDF asked for" << length << "bytes; it gives 1 to" << kHkdfMaxLength;
        return {};
    }
    // Extract. HMAC pads its key with zeros to the block size, so an empty
    // salt and 64 zero bytes are the same key, as the RFC asks.
    Secret prk(kHkdfHashBytes);
    {
        HmacState extract(Bytes(salt), static_cast<size_t>(salt.size()));
        extract.Update(Bytes(ikm), static_cast<size_t>(ikm.size()));
        extract.Final(prk.data());
    }
    // Expand: T(i) = HMAC(PRK, T(i-1) || info || i).
    Secret out(length);
    Secret block(kHkdfHashBytes);
    qsizetype done = 0;
    for (unsigned counter = 1; done < length; ++counter) {
        HmacState expand(prk.data(), static_cast<size_t>(prk.size()));
        if (counter > 1)
            expand.Update(block.data(), static_cast<size_t>(block.size()));
        expand.Update(Bytes(info), static_cast<size_t>(info.size()));
        const unsigned char c = static_cast<unsigned char>(counter);
        expand.Update(&c, 1);
        expand.Final(block.data());
        const qsizetype n = std::min(kHkdfHashBytes, length - done);
        std::memcpy(out.data() + done, block.data(), static_cast<size_t>(n));
        done += n;
    }
    return out;
}

} // namespace secure
