// The encrypted record stream: round trips at many sizes and splits, and
// every fault a partner or the path between can cause, each breaking the
// stream with its own reason and handing on nothing of the bad record.
#include "secure/records.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <sodium.h>

namespace {

using secure::RecordOpener;
using secure::RecordSealer;
using secure::Secret;
using Status = RecordOpener::Status;

// Each call gives a new kKeyBytes key from libsodium's random generator, so tests never share a
// key by accident.
Secret RandomKey() {
    Secret key(secure::kKeyBytes);
    randombytes_buf(key.data(), static_cast<size_t>(key.size()));
    return key;
}

// Deterministic plaintext: byte i is (31i + i/251) mod 256. The i/251 term breaks the period of
// 256 that 31i alone would have.
QByteArray Plain(qsizetype n) {
    QByteArray out(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    return out;
}

// The number of records a final Seal of `plain` bytes emits: ceil(plain / kMaxRecordPlain), or one
// for empty input because the closing record is still sent. kMaxRecordPlain + 1 bytes take two.
qsizetype RecordsFor(qsizetype plain) {
    return plain == 0 ? 1 : (plain + secure::kMaxRecordPlain - 1) / secure::kMaxRecordPlain;
}

struct Opened {
    Status status;
    QByteArray plain;
    QString reason;
};

// Feeds the whole wire in one call. With endOfStream false, the result shows what Feed alone
// decided, which the faults that must be caught before the connection ends depend on.
Opened OpenAll(const Secret& key, const QByteArray& wire, bool endOfStream = true) {
    RecordOpener opener(key);
    QByteArray plain;
    opener.Feed(wire, plain);
    if (endOfStream)
        opener.EndOfStream();
    return {opener.status(), plain, opener.Reason()};
}

// The wire size is the header, the plaintext and one kRecordOverhead per record. So the sizes
// around kMaxRecordPlain pin where a long plaintext is split: exactly kMaxRecordPlain stays one
// record, one byte more makes two.
TEST(Records, RoundTripAtManySizes) {
    for (qsizetype size :
         {qsizetype(0), qsizetype(1), qsizetype(4000), secure::kMaxRecordPlain - 1, secure::kMaxRecordPlain,
          secure::kMaxRecordPlain + 1, 3 * secure::kMaxRecordPlain, qsizetype(1024 * 1024)}) {
        const Secret key = RandomKey();
        RecordSealer sealer(key);
        const QByteArray plain = Plain(size);
        const QByteArray wire = sealer.Header() + sealer.Seal(plain, true);
        EXPECT_EQ(wire.size(), secure::kStreamHeaderBytes + size + RecordsFor(size) * secure::kRecordOverhead)
            << size;
        EXPECT_TRUE(sealer.Finished());
        const Opened opened = OpenAll(key, wire);
        EXPECT_EQ(opened.status, Status::Final) << size << ": " << opened.reason.toStdString();
        EXPECT_TRUE(opened.reason.isEmpty()) << size;
        EXPECT_EQ(opened.plain, plain) << size;
    }
}

// The four-byte big-endian length counts the plaintext plus 17 bytes: 43 + 17 = 60 = 0x3c. The
// length is readable on the wire; the plaintext must not be.
TEST(Records, TheWireCarriesNoPlaintextAndTheLengthInClear) {
    const Secret key = RandomKey();
    RecordSealer sealer(key);
    const QByteArray plain = "the quick brown fox jumps over the lazy dog";
    const QByteArray record = sealer.Seal(plain);
    ASSERT_EQ(record.size(), plain.size() + secure::kRecordOverhead);
    EXPECT_EQ(record.left(4), QByteArray::fromHex("0000003c")); // 43 + 17, big-endian
    EXPECT_FALSE(record.contains("quick"));
}

TEST(Records, ByteByByteAndInPiecesOfEverySize) {
    const Secret key = RandomKey();
    RecordSealer sealer(key);
    const QByteArray plain = Plain(2 * secure::kMaxRecordPlain + 7);
    // One statement per Seal: the order of the operands of + is not fixed.
    QByteArray wire = sealer.Header();
    wire += sealer.Seal(plain.left(100));
    wire += sealer.Seal(plain.mid(100), true);
    // Piece sizes run from one byte to past a full record, so pieces end inside length fields,
    // inside records and across record boundaries.
    for (qsizetype step : {1, 2, 3, 23, 24, 25, 1000, 16405, 16406}) {
        RecordOpener opener(key);
        QByteArray got;
        for (qsizetype at = 0; at < wire.size(); at += step) {
            // Each Feed before the last returns Open, and the one carrying the final byte returns
            // Final. The closing record is recognised as soon as it is complete, without waiting
            // for EndOfStream.
            EXPECT_EQ(opener.Feed(QByteArrayView(wire).sliced(at, std::min(step, wire.size() - at)), got),
                      at + step >= wire.size() ? Status::Final : Status::Open)
                << step << " at " << at;
            // However the bytes arrive, the opener holds no more than kMaxBuffered of them.
            ASSERT_LE(opener.Buffered(), secure::kMaxBuffered);
        }
        EXPECT_EQ(opener.EndOfStream(), Status::Final) << step;
        EXPECT_EQ(got, plain) << step;
        EXPECT_EQ(opener.Buffered(), 0);
    }
}

// Cuts the wire into three pieces at every pair i <= j, empty pieces included, and feeds them in
// order. Final must come from the closing record alone, with no EndOfStream call.
TEST(Records, ATwoRecordStreamSplitAtEveryPair) {
    const Secret key = RandomKey();
    RecordSealer sealer(key);
    QByteArray wire = sealer.Header();
    wire += sealer.Seal("hello ");
    wire += sealer.Seal("world", true);
    for (qsizetype i = 0; i <= wire.size(); ++i)
        for (qsizetype j = i; j <= wire.size(); ++j) {
            RecordOpener opener(key);
            QByteArray got;
            opener.Feed(QByteArrayView(wire).first(i), got);
            opener.Feed(QByteArrayView(wire).sliced(i, j - i), got);
            opener.Feed(QByteArrayView(wire).sliced(j), got);
            ASSERT_EQ(opener.status(), Status::Final) << i << "," << j;
            ASSERT_EQ(got, "hello world") << i << "," << j;
        }
}

// An empty non-final Seal emits nothing, while the closing Seal emits a record even with no
// plaintext. Once Finished, Seal returns empty even with the final flag. Header is called again
// after closing and must give the same header the records were sealed under, or opening below
// fails.
TEST(Records, TheSealerStopsAfterItsClosingRecord) {
    const Secret key = RandomKey();
    RecordSealer sealer(key);
    EXPECT_EQ(sealer.Header().size(), secure::kStreamHeaderBytes);
    EXPECT_TRUE(sealer.Seal("").isEmpty()); // nothing to say, nothing sent
    const QByteArray closing = sealer.Seal("", true);
    EXPECT_EQ(closing.size(), secure::kRecordOverhead);
    EXPECT_TRUE(sealer.Finished());
    EXPECT_TRUE(sealer.Seal("more").isEmpty());
    EXPECT_TRUE(sealer.Seal("more", true).isEmpty());
    const Opened opened = OpenAll(key, sealer.Header() + closing);
    EXPECT_EQ(opened.status, Status::Final);
    EXPECT_TRUE(opened.plain.isEmpty());
}

// With a 16-byte key the sealer produces neither header nor records. An opener with that key
// breaks with its own reason and hands on no plaintext.
TEST(Records, KeysOfTheWrongSizeSealAndOpenNothing) {
    const Secret shortKey(16);
    RecordSealer sealer(shortKey);
    EXPECT_TRUE(sealer.Header().isEmpty());
    EXPECT_TRUE(sealer.Seal("secret", true).isEmpty());

    const Secret key = RandomKey();
    RecordSealer good(key);
    const Opened opened = OpenAll(shortKey, good.Header() + good.Seal("secret", true));
    EXPECT_EQ(opened.status, Status::Broken);
    EXPECT_EQ(opened.reason, "the session key is unusable");
    EXPECT_TRUE(opened.plain.isEmpty());
}

// A stream of three records, "first", "second" and the closing "third".
struct Stream {
    // The header and the three records of one stream, kept apart so faults can rearrange or alter
    // them.
    QByteArray header, r1, r2, r3;
    QByteArray All() const { return header + r1 + r2 + r3; }
};

// Uses a fresh sealer on each call. Two calls under one key give streams whose records must not
// open inside each other, which one of the faults checks.
Stream MakeStream(const Secret& key) {
    RecordSealer sealer(key);
    return {sealer.Header(), sealer.Seal("first"), sealer.Seal("second"), sealer.Seal("third", true)};
}

// Takes its argument by value and returns the copy with one bit toggled. Bit 7 of byte 0 is the
// top bit of a record's big-endian length.
QByteArray Flip(QByteArray bytes, qsizetype at, int bit = 0) {
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
    return bytes;
}

// Overwrites the four-byte big-endian length field and keeps the rest of the record. 70000 is
// 0x00011170, written as 00 01 11 70.
QByteArray WithLength(const QByteArray& record, quint32 length) {
    QByteArray out = record;
    out[0] = static_cast<char>(length >> 24);
    out[1] = static_cast<char>(length >> 16);
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
    return out;
}

// Every authentication failure shares this one reason, so Reason does not tell which kind of
// change to the stream happened.
const QString kIntegrity =
    "a record failed its integrity check (altered, replayed, reordered or from another session)";

// endOfStream is false for faults that Feed must catch on its own, before any end of the
// connection is signalled.
struct Fault {
    const char* name;
    QByteArray wire;
    QByteArray plainBefore; // what the good records before the fault gave
    QString reason;
    bool endOfStream = true;
};

TEST(Records, EachFaultBreaksTheStreamWithItsReason) {
    const Secret key = RandomKey();
    const Secret otherKey = RandomKey();
    const Stream s = MakeStream(key);
    const Stream sameKeyOtherStream = MakeStream(key);
    const Stream other = MakeStream(otherKey);
    // plainBefore is the output of the good records ahead of the fault, so a bad record
    // contributes nothing. The top-bit case sets bit 31 of the length 6 + 17 = 23, giving
    // 2147483648 + 23 = 2147483671. A cut inside a length field gets the same reason as a cut
    // inside a record body.
    const Fault faults[] = {
        {"bit flipped in the header", Flip(s.header, 5) + s.r1 + s.r2 + s.r3, "", kIntegrity},
        {"length one byte longer", s.header + s.r1 + WithLength(s.r2, 6 + 17 + 1) + s.r3, "first",
         kIntegrity},
        {"length one byte shorter", s.header + s.r1 + WithLength(s.r2, 6 + 17 - 1) + s.r3, "first",
         kIntegrity},
        {"length with its top bit flipped", s.header + s.r1 + Flip(s.r2, 0, 7) + s.r3, "first",
         "a record claims 2147483671 bytes, more than the 16401 a record may hold"},
        {"bit flipped in the ciphertext", s.header + s.r1 + Flip(s.r2, 5) + s.r3, "first", kIntegrity},
        {"bit flipped in the tag", s.header + s.r1 + Flip(s.r2, s.r2.size() - 1, 6) + s.r3, "first",
         kIntegrity},
        {"a record replayed", s.header + s.r1 + s.r2 + s.r2 + s.r3, "firstsecond", kIntegrity},
        {"two records swapped", s.header + s.r1 + s.r3 + s.r2, "first", kIntegrity},
        {"a record dropped", s.header + s.r1 + s.r3, "first", kIntegrity},
        {"records of another stream under the same key", s.header + s.r1 + sameKeyOtherStream.r2, "first",
         kIntegrity},
        {"records from another key", s.header + other.r1, "", kIntegrity},
        {"a whole stream under another key", other.All(), "", kIntegrity},
        {"cut in the middle of a record", s.header + s.r1 + s.r2.left(9), "first",
         "the connection was cut in the middle of a record"},
        {"cut inside a length field", s.header + s.r1 + s.r2.left(2), "first",
         "the connection was cut in the middle of a record"},
        {"cut in the header", s.header.left(10), "",
         "the connection was cut in the middle of the partner's stream header"},
        {"the end without the closing record", s.header + s.r1 + s.r2, "firstsecond",
         "the connection ended without the partner's closing record"},
        {"nothing at all", "", "", "the connection ended without the partner's closing record"},
        {"bytes after the closing record", s.All() + "x", "firstsecondthird",
         "bytes followed the partner's closing record", false},
        {"a record after the closing record", s.All() + s.r3, "firstsecondthird",
         "bytes followed the partner's closing record", false},
        {"an oversized length", s.header + s.r1 + WithLength(s.r2, 70000), "first",
         "a record claims 70000 bytes, more than the 16401 a record may hold", false},
        {"a length below the tag's size", s.header + WithLength(s.r1, 16), "",
         "a record claims 16 bytes, fewer than the 17 every record holds", false},
    };
    // Every fault must end in Broken with exactly its reason. The plaintext must be exactly that
    // of the good records before it.
    for (const Fault& f : faults) {
        const Opened opened = OpenAll(key, f.wire, f.endOfStream);
        EXPECT_EQ(opened.status, Status::Broken) << f.name;
        EXPECT_EQ(opened.reason, f.reason) << f.name;
        EXPECT_EQ(opened.plain, f.plainBefore) << f.name;
    }
}

// The claim is judged from its four length bytes alone: the opener breaks without waiting for the
// body and keeps nothing buffered.
TEST(Records, AnOversizedClaimIsRefusedBeforeItsBytesCome) {
    const Secret key = RandomKey();
    const Stream s = MakeStream(key);
    RecordOpener opener(key);
    QByteArray plain;
    opener.Feed(s.header, plain);
    // Only the four length bytes: the opener must not wait for (or hold room
    // for) the seventy thousand they claim.
    EXPECT_EQ(opener.Feed(WithLength(s.r1, 70000).left(4), plain), Status::Broken);
    EXPECT_EQ(opener.Buffered(), 0);
    EXPECT_EQ(opener.Reason(), "a record claims 70000 bytes, more than the 16401 a record may hold");
}

// Once broken, later Feed and EndOfStream calls stay Broken and keep the first reason. The records
// after the bad one give no plaintext.
TEST(Records, ABrokenOrClosedStreamStaysSo) {
    const Secret key = RandomKey();
    const Stream s = MakeStream(key);
    {
        RecordOpener opener(key);
        QByteArray plain;
        EXPECT_EQ(opener.Feed(s.header + Flip(s.r1, 6), plain), Status::Broken);
        const QString reason = opener.Reason();
        EXPECT_EQ(opener.Feed(s.r2 + s.r3, plain), Status::Broken);
        EXPECT_EQ(opener.EndOfStream(), Status::Broken);
        EXPECT_EQ(opener.Reason(), reason);
        EXPECT_TRUE(plain.isEmpty());
    }
    {
        RecordOpener opener(key);
        QByteArray plain;
        EXPECT_EQ(opener.Feed(s.All(), plain), Status::Final);
        EXPECT_EQ(opener.EndOfStream(), Status::Final);
        // Once Final, empty input changes nothing. Only real bytes after the closing record break
        // the stream, and the plaintext already handed on stays.
        EXPECT_EQ(opener.Feed("", plain), Status::Final);
        EXPECT_TRUE(opener.Reason().isEmpty());
        EXPECT_EQ(opener.Feed("late", plain), Status::Broken);
        EXPECT_EQ(opener.Reason(), "bytes followed the partner's closing record");
        EXPECT_EQ(plain, "firstsecondthird");
    }
}

// The fuzzer's seeds are real streams under the fuzzer's fixed key (32 bytes of
// 0x5A): the first byte picks the piece size, the rest is the stream.
TEST(Records, TheFuzzSeedsAreStreamsThatClose) {
    // The same fixed key the seed writer uses, so the seeds open as real streams.
    const QByteArray fuzzKey(secure::kKeyBytes, '\x5A');
    const Secret key(reinterpret_cast<const unsigned char*>(fuzzKey.constData()), fuzzKey.size());
    // The corpus is found through HARLUNE_SOURCE_DIR. When the variable is unset, the path becomes
    // /fuzz/corpus/records and the count check below fails, printing the path searched.
    const QDir dir(qEnvironmentVariable("HARLUNE_SOURCE_DIR") + "/fuzz/corpus/records");
    const QStringList seeds = dir.entryList(QDir::Files);
    ASSERT_GE(seeds.size(), 3) << dir.path().toStdString();
    for (const QString& name : seeds) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray seed = file.readAll();
        // The shortest valid seed: the piece-size byte, a stream header, and a closing record with
        // no plaintext.
        ASSERT_GE(seed.size(), 1 + secure::kStreamHeaderBytes + secure::kRecordOverhead)
            << name.toStdString();
        // Drops the first byte, which picks the fuzzer's piece size and is not part of the stream.
        const Opened opened = OpenAll(key, seed.mid(1));
        EXPECT_EQ(opened.status, Status::Final) << name.toStdString() << ": " << opened.reason.toStdString();
    }
}

} // namespace
