/*
 * Seals and opens one direction of the record stream. RecordSealer starts a push state whose
 * header goes out first; Seal then splits plaintext into records, each prefixed with a 4-byte
 * big-endian length that secretstream also authenticates as additional data. RecordOpener accepts
 * arrivals split anywhere. It gathers the header, starts the pull state and drops the key. It then
 * reads length fields and opens whole records where they lie, or buffers one record until it is
 * complete. Every fault goes through Break and leaves the opener Broken for good; a FINAL tag
 * leaves it Final, and any byte after that breaks it.
 */
#include "secure/records.h"

#include "secure/logging.h"
#include "secure/sodium.h"

#include <algorithm>

namespace secure {
namespace {

const unsigned char* Bytes(const char* p) {
    return reinterpret_cast<const unsigned char*>(p);
}

// Writes the low 32 bits, most significant first. Callers pass at most kMaxRecordBody, so nothing
// is lost: 16401 is 0x4011 and becomes 00 00 40 11.
void PutLength(unsigned char* out, qsizetype body) {
    const auto v = static_cast<quint32>(body);
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

// The result can reach 2^32-1; callers pass it to AcceptLength before they hold anything for it.
qsizetype GetLength(const unsigned char* in) {
    return static_cast<qsizetype>((quint32(in[0]) << 24) | (quint32(in[1]) << 16) | (quint32(in[2]) << 8) |
                                  quint32(in[3]));
}

} // namespace

RecordSealer::RecordSealer(const Secret& key) {
    EnsureSodium();
    // Zeroed first, so a sealer refused its key still holds a defined state for the destructor to
    // wipe.
    sodium_memzero(&state_, sizeof state_);
    if (key.size() != kKeyBytes) {
        qCWarning(lcSecure) << "records: a sealing key has" << key.size() << "bytes, not" << kKeyBytes;
        return;
    }
    // The header is made only with a usable key, so Header() stays empty otherwise.
    header_.resize(kStreamHeaderBytes);
    crypto_secretstream_xchacha20poly1305_init_push(&state_, reinterpret_cast<unsigned char*>(header_.data()),
                                                    key.data());
    usable_ = true;
}

RecordSealer::~RecordSealer() {
    sodium_memzero(&state_, sizeof state_);
}

QByteArray RecordSealer::Seal(QByteArrayView plain, bool final) {
    if (!usable_ || finished_) {
        qCWarning(lcSecure) << "records: nothing is sealed"
                            << (usable_ ? "after the closing record" : "without a key");
        return {};
    }
    // An empty non-final call seals no record and uses none of the stream's record numbers.
    if (plain.isEmpty() && !final)
        return {};
    // Rounds up to whole records: 40000 bytes give (40000+16383)/16384 = 3 records of 16384, 16384
    // and 7232 bytes, so 40000 + 3*21 = 40063 bytes out. An empty final plain gives one 21-byte
    // record.
    const qsizetype records = plain.isEmpty() ? 1 : (plain.size() + kMaxRecordPlain - 1) / kMaxRecordPlain;
    QByteArray out(plain.size() + records * kRecordOverhead, Qt::Uninitialized);
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    const auto* from = Bytes(plain.data());
    qsizetype left = plain.size();
    for (qsizetype i = 0; i < records; ++i) {
        const qsizetype n = std::min(left, kMaxRecordPlain);
        const bool last = i + 1 == records;
        // Only the last record of a final call is FINAL, so the reader meets FINAL at the stream's
        // end alone.
        const unsigned char tag = final && last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
                                                : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
        // The length field is written before the push because the push reads it as additional
        // data. It counts ciphertext and tag (n+17), not its own 4 bytes.
        PutLength(to, n + kRecordTagBytes);
        unsigned long long written = 0;
        crypto_secretstream_xchacha20poly1305_push(&state_, to + kRecordLengthBytes, &written, from,
                                                   static_cast<unsigned long long>(n), to, kRecordLengthBytes,
                                                   tag);
        to += kRecordOverhead + n;
        from += n;
        left -= n;
    }
    // Set after sealing, so a non-final call leaves a later Seal possible.
    finished_ = final;
    return out;
}

// The key is cloned, so the caller's Secret may go, and it is held only until the header has
// arrived.
RecordOpener::RecordOpener(const Secret& key) : key_(key.Clone()) {
    EnsureSodium();
    sodium_memzero(&state_, sizeof state_);
}

RecordOpener::~RecordOpener() {
    sodium_memzero(&state_, sizeof state_);
}

// Dropping buffer and key here means nothing pending survives; every later Feed returns at once.
RecordOpener::Status RecordOpener::Break(const QString& reason) {
    status_ = Status::Broken;
    reason_ = reason;
    buffer_.clear();
    key_.clear();
    qCInfo(lcSecure) << "records: the stream is broken:" << reason;
    return status_;
}

// Accepts 17..16401. A record below 17 bytes cannot hold the tag, and a claim above 16401 is
// refused before anything is buffered for it.
bool RecordOpener::AcceptLength(qsizetype body) {
    if (body > kMaxRecordBody) {
        Break(QStringLiteral("a record claims %1 bytes, more than the %2 a record may hold")
                  .arg(body)
                  .arg(kMaxRecordBody));
        return false;
    }
    if (body < kRecordTagBytes) {
        Break(QStringLiteral("a record claims %1 bytes, fewer than the %2 every record holds")
                  .arg(body)
                  .arg(kRecordTagBytes));
        return false;
    }
    return true;
}

void RecordOpener::OpenRecord(const unsigned char* record, qsizetype body, QByteArray& plain) {
    const qsizetype before = plain.size();
    // Grows plain by the plaintext size, body minus the 17 tag bytes.
    plain.resize(before + body - kRecordTagBytes);
    unsigned long long opened = 0;
    unsigned char tag = 0;
    // secretstream checks the tag before it decrypts, so a forged record
    // writes nothing.
    if (crypto_secretstream_xchacha20poly1305_pull(
            &state_, reinterpret_cast<unsigned char*>(plain.data()) + before, &opened, &tag,
            record + kRecordLengthBytes, static_cast<unsigned long long>(body), record,
            kRecordLengthBytes) != 0) {
        // Shrinks plain back to its size before this record was appended.
        plain.resize(before);
        Break(QStringLiteral(
            "a record failed its integrity check (altered, replayed, reordered or from another "
            "session)"));
        return;
    }
    // The closing record's plaintext is kept. Final also ends Feed's loop, so any bytes still left
    // are refused after it.
    if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) {
        status_ = Status::Final;
        qCInfo(lcSecure) << "records: the partner's closing record arrived";
    } else if (tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) {
        // Authentic, yet marked in a way this program never marks a record:
        // hand nothing of it on.
        sodium_memzero(plain.data() + before, static_cast<size_t>(plain.size() - before));
        plain.resize(before);
        Break(QStringLiteral("a record carried a marker this program never sends"));
    }
}

RecordOpener::Status RecordOpener::Feed(QByteArrayView bytes, QByteArray& plain) {
    if (status_ == Status::Broken)
        return status_;
    if (status_ == Status::Final) {
        if (!bytes.isEmpty())
            Break(QStringLiteral("bytes followed the partner's closing record"));
        return status_;
    }
    const auto* p = Bytes(bytes.data());
    qsizetype left = bytes.size();
    if (!headerDone_) {
        // Gathers the header across arrivals: 10 bytes, then 20, take 10 and then 14, which leaves
        // 6 for the record loop.
        const qsizetype take = std::min(left, kStreamHeaderBytes - buffer_.size());
        buffer_.append(reinterpret_cast<const char*>(p), take);
        p += take;
        left -= take;
        if (buffer_.size() < kStreamHeaderBytes)
            return status_;
        // The key size is checked only once a whole header is in.
        if (key_.size() != kKeyBytes)
            return Break(QStringLiteral("the session key is unusable"));
        crypto_secretstream_xchacha20poly1305_init_pull(&state_, Bytes(buffer_.constData()), key_.data());
        // Dropped as soon as the pull state holds what it needs.
        key_.clear();
        headerDone_ = true;
        buffer_.clear();
    }
    while (status_ == Status::Open && left > 0) {
        // This path runs only with no partial record buffered. If the record is not all there,
        // control falls through and buffering starts with its length field.
        if (buffer_.isEmpty() && left >= kRecordLengthBytes) {
            // The common case: whole records in the arrival, opened where they lie.
            const qsizetype body = GetLength(p);
            if (!AcceptLength(body))
                return status_;
            if (left >= kRecordLengthBytes + body) {
                OpenRecord(p, body, plain);
                p += kRecordLengthBytes + body;
                left -= kRecordLengthBytes + body;
                continue;
            }
        }
        // The length field may itself be split; it is checked as soon as it is whole. The reserve
        // then sizes the buffer for this one record.
        if (buffer_.size() < kRecordLengthBytes) {
            const qsizetype take = std::min(left, kRecordLengthBytes - buffer_.size());
            buffer_.append(reinterpret_cast<const char*>(p), take);
            p += take;
            left -= take;
            if (buffer_.size() < kRecordLengthBytes)
                break;
            if (!AcceptLength(GetLength(Bytes(buffer_.constData()))))
                return status_;
            buffer_.reserve(kRecordLengthBytes + GetLength(Bytes(buffer_.constData())));
        }
        const qsizetype body = GetLength(Bytes(buffer_.constData()));
        // Takes no further than the end of this record; the rest of the arrival is left for the
        // next round.
        const qsizetype take = std::min(left, kRecordLengthBytes + body - buffer_.size());
        buffer_.append(reinterpret_cast<const char*>(p), take);
        p += take;
        left -= take;
        if (buffer_.size() == kRecordLengthBytes + body) {
            OpenRecord(Bytes(buffer_.constData()), body, plain);
            buffer_.clear();
        }
    }
    // The loop stops at Final, so leftover bytes here came after the closing record.
    if (status_ == Status::Final && left > 0)
        Break(QStringLiteral("bytes followed the partner's closing record"));
    return status_;
}

// Only an Open stream changes here. The checks give three reasons: an empty buffer before the
// header counts as an end without the closing record.
RecordOpener::Status RecordOpener::EndOfStream() {
    if (status_ != Status::Open)
        return status_;
    if (!headerDone_ && !buffer_.isEmpty())
        return Break(QStringLiteral("the connection was cut in the middle of the partner's stream header"));
    if (!buffer_.isEmpty())
        return Break(QStringLiteral("the connection was cut in the middle of a record"));
    return Break(QStringLiteral("the connection ended without the partner's closing record"));
}

} // namespace secure
