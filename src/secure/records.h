#pragma once

#include "secure/secret.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <sodium.h>

// One direction of an encrypted byte stream: the 24-byte
// crypto_secretstream_xchacha20poly1305 header, then records of a 4-byte
// big-endian length || the secretstream output (17 bytes more than the
// plaintext), the 4 length bytes given to secretstream as additional data.
// secretstream numbers its records itself, so a record that is altered,
// replayed, reordered, dropped or from another stream fails to open.
namespace secure {

inline constexpr qsizetype kKeyBytes = 32;
inline constexpr qsizetype kStreamHeaderBytes = 24;
inline constexpr qsizetype kRecordLengthBytes = 4;
inline constexpr qsizetype kRecordTagBytes = 17;
// Larger plaintext is split over several records, so that a reader holds at
// most one record of this size before it can check and hand it on.
inline constexpr qsizetype kMaxRecordPlain = 16 * 1024;
inline constexpr qsizetype kRecordOverhead = kRecordLengthBytes + kRecordTagBytes;
// What a length field may claim (16401): a larger claim is refused before
// anything is held for it.
inline constexpr qsizetype kMaxRecordBody = kMaxRecordPlain + kRecordTagBytes;
// The most a RecordOpener holds waiting for the rest of a record.
inline constexpr qsizetype kMaxBuffered = kMaxRecordPlain + kRecordOverhead;

static_assert(kKeyBytes == crypto_secretstream_xchacha20poly1305_KEYBYTES);
static_assert(kStreamHeaderBytes == crypto_secretstream_xchacha20poly1305_HEADERBYTES);
static_assert(kRecordTagBytes == crypto_secretstream_xchacha20poly1305_ABYTES);

class RecordSealer {
public:
    // key: kKeyBytes. With a key of another size the sealer seals nothing
    // (Header() and Seal() give empty arrays) and says so in the log.
    explicit RecordSealer(const Secret& key);
    ~RecordSealer(); // wipes the state
    // A copy would encrypt twice under the same nonces.
    RecordSealer(const RecordSealer&) = delete;
    RecordSealer& operator=(const RecordSealer&) = delete;

    // Goes first on the wire, once.
    QByteArray Header() const { return header_; }
    // One or more records holding `plain` (split at kMaxRecordPlain); with
    // final, the last record is tagged FINAL (an empty `plain` with final gives
    // one empty FINAL record; an empty `plain` without it gives nothing).
    // Nothing is sealed after a FINAL: Seal() then gives an empty array.
    QByteArray Seal(QByteArrayView plain, bool final = false);
    // Whether the FINAL record has been sealed.
    bool Finished() const { return finished_; }

private:
    crypto_secretstream_xchacha20poly1305_state state_;
    QByteArray header_;
    bool usable_ = false;
    bool finished_ = false;
};

class RecordOpener {
public:
    enum class Status { Open, Final, Broken };

    // key: kKeyBytes; with another size the first bytes fed break the stream.
    explicit RecordOpener(const Secret& key);
    ~RecordOpener(); // wipes the state and the key
    RecordOpener(const RecordOpener&) = delete;
    RecordOpener& operator=(const RecordOpener&) = delete;

    // Takes arrived bytes (any split: the header and records may come byte by
    // byte or many at once); appends the plaintext of every complete, authentic
    // record to `plain`. Holds at most one incomplete record (kMaxBuffered).
    // Stops for good at the first fault (Broken, Reason() says which) or after
    // the FINAL record (Final; any byte after it is a fault: Broken).
    Status Feed(QByteArrayView bytes, QByteArray& plain);
    // The stream below ended: Final stays Final; otherwise Broken, with a
    // reason that tells a cut in the middle of a record from an end without
    // the closing record.
    Status EndOfStream();
    Status status() const { return status_; }
    // Empty unless Broken; one short English sentence for the user's
    // transcript, naming no secret.
    QString Reason() const { return reason_; }
    // Bytes held waiting for the rest of the header or of a record.
    qsizetype Buffered() const { return buffer_.size(); }

private:
    // Checks a record's length field; breaks the stream on a bad one.
    bool AcceptLength(qsizetype body);
    // Opens one whole record (length field first) onto `plain`.
    void OpenRecord(const unsigned char* record, qsizetype body, QByteArray& plain);
    Status Break(const QString& reason);

    Secret key_; // until the header has come
    crypto_secretstream_xchacha20poly1305_state state_;
    bool headerDone_ = false;
    QByteArray buffer_;
    Status status_ = Status::Open;
    QString reason_;
};

} // namespace secure
