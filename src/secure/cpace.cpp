#include "secure/cpace.h"

#include "secure/logging.h"
#include "secure/sodium.h"

#include <sodium.h>

#include <algorithm>

namespace secure::cpace {
namespace {

constexpr char kDsi[] = "CPaceRistretto255";
constexpr char kDsiIsk[] = "CPaceRistretto255_ISK";
// SHA-512's input block: the generator string pads its first block to this.
constexpr qsizetype kHashBlockBytes = 128;

const unsigned char* Bytes(QByteArrayView v) {
    return reinterpret_cast<const unsigned char*>(v.data());
}

void AppendLeb128(QByteArray& out, qsizetype value) {
    auto n = static_cast<quint64>(value);
    do {
        const auto low = static_cast<char>(n & 0x7F);
        n >>= 7;
        out.append(n != 0 ? static_cast<char>(low | 0x80) : low);
    } while (n != 0);
}

qsizetype PrependedLength(qsizetype size) {
    qsizetype n = 1;
    for (auto v = static_cast<quint64>(size) >> 7; v != 0; v >>= 7)
        ++n;
    return n + size;
}

// Overwrites a buffer this file built and alone holds (so writing it does not
// detach a copy) before it is freed.
void Wipe(QByteArray& bytes) {
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

// The generator into a Secret, so that the password-derived point is wiped.
Secret GeneratorPoint(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid) {
    QByteArray text = GeneratorString(prs, ci, sid);
    Secret hash(crypto_hash_sha512_BYTES);
    crypto_hash_sha512(hash.data(), Bytes(text), static_cast<unsigned long long>(text.size()));
    Wipe(text);
    Secret g(kPointBytes);
    crypto_core_ristretto255_from_hash(g.data(), hash.data());
    return g;
}

} // namespace

QByteArray LvCat(std::initializer_list<QByteArrayView> parts) {
    qsizetype total = 0;
    for (QByteArrayView part : parts)
        total += PrependedLength(part.size());
    QByteArray out;
    out.reserve(total);
    for (QByteArrayView part : parts) {
        AppendLeb128(out, part.size());
        out.append(part);
    }
    return out;
}

QByteArray GeneratorString(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid) {
    const QByteArrayView dsi(kDsi);
    const qsizetype zpad = std::max<qsizetype>(0, kHashBlockBytes - 1 - PrependedLength(prs.size()) -
                                                      PrependedLength(dsi.size()));
    const QByteArray zeros(zpad, '\0');
    return LvCat({dsi, prs, zeros, ci, sid});
}

QByteArray Generator(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid) {
    EnsureSodium();
    const Secret g = GeneratorPoint(prs, ci, sid);
    return g.view().toByteArray();
}

Party::Party(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid)
    : scalar_(kScalarBytes), sid_(sid.toByteArray()) {
    EnsureSodium();
    crypto_core_ristretto255_scalar_random(scalar_.data());
    Start(prs, ci);
}

Party::Party(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid, QByteArrayView scalarForTests)
    : sid_(sid.toByteArray()) {
    EnsureSodium();
    if (scalarForTests.size() != kScalarBytes) {
        qCWarning(lcSecure) << "CPace: a given scalar has" << scalarForTests.size() << "bytes, not"
                            << kScalarBytes;
        return;
    }
    scalar_ = Secret(Bytes(scalarForTests), kScalarBytes);
    Start(prs, ci);
}

Party::~Party() = default; // scalar_ wipes itself

void Party::Start(QByteArrayView prs, QByteArrayView ci) {
    const Secret g = GeneratorPoint(prs, ci, sid_);
    QByteArray y(kPointBytes, '\0');
    // Fails only for a scalar that is a multiple of the group order, which the
    // random one never is.
    if (crypto_scalarmult_ristretto255(reinterpret_cast<unsigned char*>(y.data()), scalar_.data(),
                                       g.data()) != 0) {
        qCWarning(lcSecure) << "CPace: the scalar gives no message";
        scalar_.clear();
        return;
    }
    message_ = y;
}

Secret Party::SharedPoint(QByteArrayView peerY) const {
    if (scalar_.isEmpty())
        return {};
    if (peerY.size() != kPointBytes) {
        qCInfo(lcSecure) << "CPace: the partner's message has" << peerY.size() << "bytes, not" << kPointBytes;
        return {};
    }
    // A canonical encoding is below p < 2^255, so its top bit is clear;
    // libsodium 1.0.18 masks that bit off instead of refusing it, which would
    // give one point two encodings.
    if ((static_cast<unsigned char>(peerY[kPointBytes - 1]) & 0x80) != 0) {
        qCInfo(lcSecure) << "CPace: the partner's message is not a canonical encoding";
        return {};
    }
    Secret k(kPointBytes);
    // libsodium refuses the other encodings that are not a canonical
    // ristretto255 point, and a result that is the identity: both are the
    // draft's abort.
    if (crypto_scalarmult_ristretto255(k.data(), scalar_.data(), Bytes(peerY)) != 0) {
        qCInfo(lcSecure) << "CPace: the partner's message is not a usable point";
        return {};
    }
    return k;
}

Secret Party::Isk(QByteArrayView peerY, QByteArrayView ownAd, QByteArrayView peerAd, bool initiator) const {
    const Secret k = SharedPoint(peerY);
    if (k.isEmpty())
        return {};
    const QByteArrayView ya = initiator ? QByteArrayView(message_) : peerY;
    const QByteArrayView ada = initiator ? ownAd : peerAd;
    const QByteArrayView yb = initiator ? peerY : QByteArrayView(message_);
    const QByteArrayView adb = initiator ? peerAd : ownAd;
    QByteArray prefix = LvCat({QByteArrayView(kDsiIsk), sid_, k.view()});
    const QByteArray transcript = LvCat({ya, ada}) + LvCat({yb, adb});
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, Bytes(prefix), static_cast<unsigned long long>(prefix.size()));
    crypto_hash_sha512_update(&state, Bytes(transcript), static_cast<unsigned long long>(transcript.size()));
    Secret isk(kIskBytes);
    crypto_hash_sha512_final(&state, isk.data());
    sodium_memzero(&state, sizeof state);
    Wipe(prefix);
    return isk;
}

} // namespace secure::cpace
