#pragma once

#include "secure/secret.h"

#include <QByteArray>
#include <QByteArrayView>

#include <initializer_list>

// CPace over ristretto255 with SHA-512, as the IRTF CFRG draft "CPace"
// (draft-irtf-cfrg-cpace-21) defines it: a balanced PAKE, so that a partner
// who holds the short session code gets one guess per connection and a
// captured exchange lets nobody test codes offline.
namespace secure::cpace {

inline constexpr qsizetype kPointBytes = 32;
inline constexpr qsizetype kScalarBytes = 32;
inline constexpr qsizetype kIskBytes = 64;

// The draft's lv_cat: each part prefixed with its length in LEB128.
QByteArray LvCat(std::initializer_list<QByteArrayView> parts);
// The generator string: lv_cat("CPaceRistretto255", PRS, zero padding, CI, sid),
// the padding filling SHA-512's first 128-byte block so that the PRS's length
// does not show in the time the hash takes.
QByteArray GeneratorString(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid);
// g = crypto_core_ristretto255_from_hash(SHA-512(generator string)), encoded.
QByteArray Generator(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid);

// One side of one exchange. The scalar is random, uniform in 1..L-1, unless
// given (test vectors only: a given scalar that is not kScalarBytes long leaves
// the party without a message). The generator is wiped once the message is
// made, the scalar when the party goes.
class Party {
public:
    Party(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid);
    Party(QByteArrayView prs, QByteArrayView ci, QByteArrayView sid, QByteArrayView scalarForTests);
    ~Party();
    Party(const Party&) = delete;
    Party& operator=(const Party&) = delete;

    // This side's Y = y*g, kPointBytes.
    QByteArray Message() const { return message_; }
    // K = y * peerY; an empty Secret when peerY does not decode, is not
    // kPointBytes long, or K is the identity: the exchange must stop then.
    Secret SharedPoint(QByteArrayView peerY) const;
    // ISK = SHA-512(lv_cat("CPaceRistretto255_ISK", sid, K) || lv_cat(Ya, ADa) || lv_cat(Yb, ADb)),
    // the draft's initiator-responder transcript; `initiator` says whether this
    // side is A. An empty Secret where SharedPoint gives one.
    Secret Isk(QByteArrayView peerY, QByteArrayView ownAd, QByteArrayView peerAd, bool initiator) const;

private:
    void Start(QByteArrayView prs, QByteArrayView ci);

    Secret scalar_;
    QByteArray sid_;
    QByteArray message_;
};

} // namespace secure::cpace
