// The gate every connection passes, without sockets: a host Gate and a
// partner Gate each over a MemoryStream, and the test carrying the bytes
// between them, so that it can read, cut, hold back and edit every one.
#include "session/gate.h"
#include "session/memorystream.h"
#include "session/messages.h"
#include "session/wire.h"

#include "secure/codewords.h"
#include "secure/cpace.h"
#include "secure/records.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Outcome = Gate::Outcome;
using Refusal = Gate::Refusal;
using Alter = std::function<QByteArray(const QByteArray&)>;

QByteArray Q(std::string_view s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

QByteArray Framed(std::string_view command, const QByteArray& payload) {
    return Q(
        wire::Frame(command, std::string_view(payload.constData(), static_cast<size_t>(payload.size()))));
}

QByteArray Hex(const char* hex) {
    return QByteArray::fromHex(hex);
}

// From the draft's test vectors: a valid ristretto255 encoding, and one that
// does not decode.
const QByteArray kValidPoint = Hex("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c");
const QByteArray kUndecodable = Hex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c");

// The invalid points every exchange must stop at.
struct BadPoint {
    const char* name;
    QByteArray y;
};
const BadPoint kBadPoints[] = {
    {"does not decode", kUndecodable},
    {"the identity", QByteArray(secure::cpace::kPointBytes, '\0')},
    {"not canonical (all ones)", QByteArray(secure::cpace::kPointBytes, '\xff')},
    {"a valid point with the top bit set",
     QByteArray(kValidPoint).replace(31, 1, QByteArray(1, static_cast<char>(kValidPoint[31] | 0x80)))},
};

// Lets queued signals and invocations run, as the next turns of the loop would.
void Turn() {
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QString OtherCode(const QString& code) {
    QString other;
    do
        other = secure::codewords::NewCode();
    while (other == code);
    return other;
}

// The message that starts at `from` in `bytes`, markers included, or empty.
QByteArray MessageAt(const QByteArray& bytes, qsizetype from) {
    const qsizetype end = bytes.indexOf(Q(wire::kEndMarker), from);
    if (end < 0 || !bytes.mid(from).startsWith(Q(wire::kStartMarker)))
        return {};
    return bytes.mid(from, end + wire::kEndMarker.size() - from);
}

// Two gates and the wire between them, which the test carries by hand.
struct GatePair {
    GatePair(const QString& hostCode, const QString& partnerCode, bool allowPlain = false)
        : host(&hostRaw, {Gate::Role::Host, hostCode, allowPlain, {}}),
          partner(&partnerRaw, {Gate::Role::Partner, partnerCode, false, {}}) {}

    void Start() {
        host.Start();
        partner.Start();
    }

    // Carries what each side wrote to the other, edited on the way if asked,
    // until neither writes more; a side that closed its end is seen to close
    // by the other once its last bytes are across.
    void Carry(const Alter& up = {}, const Alter& down = {}) {
        for (int round = 0; round < 32; ++round) {
            Turn();
            QByteArray toH = partnerRaw.TakeWritten();
            QByteArray toP = hostRaw.TakeWritten();
            if (up && !toH.isEmpty())
                toH = up(toH);
            if (down && !toP.isEmpty())
                toP = down(toP);
            toHost += toH;
            toPartner += toP;
            if (!toH.isEmpty())
                hostRaw.Feed(toH);
            if (!toP.isEmpty())
                partnerRaw.Feed(toP);
            Turn();
            const bool closing = !closeCarried && (!hostRaw.IsOpen() || !partnerRaw.IsOpen());
            if (closing && hostRaw.Written().isEmpty() && partnerRaw.Written().isEmpty()) {
                closeCarried = true;
                if (!partnerRaw.IsOpen())
                    hostRaw.PartnerCloses();
                else
                    partnerRaw.PartnerCloses();
                Turn();
            }
            if (toH.isEmpty() && toP.isEmpty() && !closing)
                return;
        }
    }

    MemoryStream hostRaw, partnerRaw;
    Gate host, partner;
    QByteArray toHost, toPartner; // every byte carried, as it arrived
    bool closeCarried = false;
};

// Everything a gate lets through to its reader, read as the engine does:
// whenever it says there is more.
struct Reader {
    explicit Reader(Gate* gate) : gate(gate) {
        QObject::connect(gate, &ByteStream::readyRead, &context,
                         [this] { got += this->gate->Read(1 << 20); });
    }
    QByteArray All() {
        got += gate->Read(1 << 20);
        return got;
    }
    Gate* gate;
    QByteArray got;
    QObject context;
};

TEST(GateHandshake, TheRightCodeMakesBothSidesPrivateAndWordsCrossBothWays) {
    const QString code = secure::codewords::NewCode();
    GatePair p(code, code);
    QSignalSpy hostDecided(&p.host, &Gate::decided), partnerDecided(&p.partner, &Gate::decided);
    p.Start();
    p.Carry();
    ASSERT_EQ(p.host.outcome(), Outcome::Private) << p.host.Reason().toStdString();
    ASSERT_EQ(p.partner.outcome(), Outcome::Private) << p.partner.Reason().toStdString();
    EXPECT_EQ(hostDecided.count(), 1);
    EXPECT_EQ(partnerDecided.count(), 1);
    EXPECT_EQ(p.host.refusal(), Refusal::None);
    EXPECT_TRUE(p.host.IsOpen());
    EXPECT_TRUE(p.partner.IsOpen());

    Reader atHost(&p.host), atPartner(&p.partner);
    const QByteArray up = Q(wire::Frame("MyNick", "Cyrilla")) + Q(wire::Frame("RegChat", "<Cyrilla> hello"));
    const QByteArray down = Q(wire::Frame("MyNick", "Halvard")) + QByteArray(40000, 'x');
    p.partner.Write(up);
    p.host.Write(down);
    p.Carry();
    EXPECT_EQ(atHost.All(), up);
    EXPECT_EQ(atPartner.All(), down);
    // Neither name crossed in clear.
    EXPECT_FALSE(p.toHost.contains("Cyrilla"));
    EXPECT_FALSE(p.toPartner.contains("Halvard"));
    EXPECT_FALSE(p.toHost.contains("RegChat"));
}

TEST(GateHandshake, AWrongCodeIsRefusedOnBothSidesAndCountsAsASpentGuess) {
    const QString code = secure::codewords::NewCode();
    GatePair p(code, OtherCode(code));
    p.Start();
    p.Carry();
    EXPECT_EQ(p.partner.outcome(), Outcome::Refused);
    EXPECT_EQ(p.partner.refusal(), Refusal::CodeRefused) << p.partner.Reason().toStdString();
    EXPECT_EQ(p.host.outcome(), Outcome::Refused);
    EXPECT_EQ(p.host.refusal(), Refusal::WrongCode) << p.host.Reason().toStdString();
    EXPECT_TRUE(p.host.GuessSpent());
    // The partner never proves anything for a code the host did not take.
    EXPECT_FALSE(p.toHost.contains("Proof"));
    EXPECT_FALSE(p.host.IsOpen());
    EXPECT_FALSE(p.partner.IsOpen());
    EXPECT_EQ(p.host.Read(100), QByteArray());
}

TEST(GateHandshake, TheHostSaysNothingFirstAndThenOnlyItsHelloAndExchangeBeforeTheProof) {
    const QString code = secure::codewords::NewCode();
    for (const bool rightCode : {true, false}) {
        SCOPED_TRACE(rightCode ? "right code" : "wrong code");
        GatePair p(code, rightCode ? code : OtherCode(code));
        p.host.Start();
        Turn();
        EXPECT_TRUE(p.hostRaw.Written().isEmpty());

        p.partner.Start();
        p.Carry();
        const QByteArray hello = MessageAt(p.toPartner, 0);
        EXPECT_EQ(hello, messages::PrivateHello());
        EXPECT_EQ(hello, Framed("Hello", "harlune/2 private"));
        const QByteArray pake = MessageAt(p.toPartner, hello.size());
        const QByteArray pakeHead = Q(wire::kStartMarker) + "Pake" + Q(wire::kSeparator);
        ASSERT_TRUE(pake.startsWith(pakeHead)) << pake.toHex().toStdString();
        const QByteArray value = pake.mid(pakeHead.size(), pake.size() - pakeHead.size() - 4);
        EXPECT_TRUE(messages::ReadHandshakeValue(value, secure::cpace::kPointBytes + Gate::kProofBytes));
        const QByteArray clear = hello + pake;
        if (rightCode) {
            // After them come the stream header and records only.
            EXPECT_EQ(p.toPartner.size(), clear.size() + secure::kStreamHeaderBytes);
        } else {
            EXPECT_EQ(p.toPartner, clear);
        }
        for (const char* word : {"frames", "tick", "MyNick", "RegChat"})
            EXPECT_FALSE(p.toPartner.contains(word)) << word;
    }
}

// Each side's clear Hello is part of the exchange, so a word changed in
// transit leaves the two sides with different keys and the proof fails.
TEST(GateHandshake, AnEditedClearHelloMakesTheProofFail) {
    const struct {
        const char* name;
        bool partnersHello;
        QByteArray from, to;
    } cases[] = {
        {"partner's version", true, "harlune/2 private", "harlune/3 private"},
        {"partner's words", true, "harlune/2 private", "harlune/2 private tick"},
        {"host's version", false, "harlune/2 private", "harlune/3 private"},
        {"host's spacing", false, "harlune/2 private", "harlune/2  private"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString code = secure::codewords::NewCode();
        GatePair p(code, code);
        bool edited = false;
        const Alter edit = [&](const QByteArray& bytes) {
            if (edited || !bytes.contains(c.from))
                return bytes;
            edited = true;
            return QByteArray(bytes).replace(c.from, c.to);
        };
        p.Start();
        p.Carry(c.partnersHello ? edit : Alter(), c.partnersHello ? Alter() : edit);
        ASSERT_TRUE(edited);
        EXPECT_EQ(p.partner.outcome(), Outcome::Refused);
        EXPECT_EQ(p.partner.refusal(), Refusal::CodeRefused) << p.partner.Reason().toStdString();
        EXPECT_EQ(p.host.outcome(), Outcome::Refused);
        EXPECT_EQ(p.host.refusal(), Refusal::WrongCode) << p.host.Reason().toStdString();
    }
}

// A partner that speaks first without a private Hello offers no privacy.
TEST(GateHandshake, APlainPartnerIsRefusedOrLetThroughByteForByte) {
    const QByteArray nickAndLine =
        Q(wire::Frame("MyNick", "Old")) + Q(wire::Frame("RegChat", "<Old> hi")) + QByteArray("\xA9\xA9");
    const QByteArray flood(100000, 'z'); // never ends a message
    const struct {
        const char* name;
        QByteArray first;
        int pieces;
        bool allowPlain;
    } cases[] = {
        {"a name and a line, refused", nickAndLine, 1, false},
        {"a name and a line in pieces, refused", nickAndLine, 7, false},
        {"a base protocol Hello, refused", messages::Hello(), 1, false},
        {"a flood without an end, refused", flood, 3, false},
        {"a name and a line, let through", nickAndLine, 1, true},
        {"a name and a line in pieces, let through", nickAndLine, 7, true},
        {"a copy of this program without a code, let through", messages::MyNick("Cy") + messages::Hello(), 2,
         true},
        {"a flood without an end, let through", flood, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream raw;
        Gate host(&raw, {Gate::Role::Host, secure::codewords::NewCode(), c.allowPlain, {}});
        Reader reader(&host);
        host.Start();
        const qsizetype piece = (c.first.size() + c.pieces - 1) / c.pieces;
        for (qsizetype at = 0; at < c.first.size(); at += piece) {
            raw.Feed(c.first.mid(at, piece));
            Turn();
        }
        if (c.allowPlain) {
            ASSERT_EQ(host.outcome(), Outcome::Plain);
            EXPECT_EQ(reader.All(), c.first);
            EXPECT_TRUE(raw.Written().isEmpty());
            EXPECT_TRUE(host.IsOpen());
            // The engine's words go out as they are.
            host.Write("plain words");
            EXPECT_EQ(raw.Written(), "plain words");
        } else {
            EXPECT_EQ(host.outcome(), Outcome::Refused);
            EXPECT_EQ(host.refusal(), Refusal::PlainPartner);
            EXPECT_FALSE(host.GuessSpent());
            // Only the Hello that tells a copy of this program to bring a code.
            EXPECT_EQ(raw.Written(), messages::PrivateHello());
            EXPECT_FALSE(raw.IsOpen());
            EXPECT_EQ(reader.All(), QByteArray());
        }
    }
}

TEST(GateHandshake, APartnerThatSaysNothingIsTakenForAPlainOne) {
    MemoryStream raw;
    Gate host(&raw, {Gate::Role::Host, secure::codewords::NewCode(), false, {}});
    host.Start();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return host.outcome() != Outcome::Pending; }, Gate::kFirstWordsMs + 3000));
    EXPECT_EQ(host.refusal(), Refusal::PlainPartner);
    EXPECT_EQ(raw.Written(), messages::PrivateHello());
}

// A partner holding a code sends nothing but its first message to a host
// that does not answer with privacy.
TEST(GateHandshake, APartnerWithACodeRefusesAHostWithoutPrivacy) {
    const struct {
        const char* name;
        QByteArray reply;
    } cases[] = {
        {"the host's name", messages::MyNick("Halvard")},
        {"a name and the base Hello", messages::MyNick("Halvard") + messages::Hello()},
        {"the base Hello first", messages::Hello()},
        {"a Hello of another program", Framed("Hello", "other/1 private")},
        {"a Pake with no Hello", Framed("Pake", QByteArray(64, 'A').toBase64())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream raw;
        Gate partner(&raw, {Gate::Role::Partner, secure::codewords::NewCode(), false, {}});
        partner.Start();
        const QByteArray first = raw.TakeWritten();
        EXPECT_TRUE(first.startsWith(messages::PrivateHello()));
        raw.Feed(c.reply);
        Turn();
        EXPECT_EQ(partner.outcome(), Outcome::Refused);
        EXPECT_EQ(partner.refusal(), Refusal::HostNotPrivate) << partner.Reason().toStdString();
        EXPECT_TRUE(raw.Written().isEmpty());
        EXPECT_FALSE(raw.IsOpen());
    }
}

TEST(GateHandshake, AHostThatClosesDuringTheHandshakeIsNamedAsSuch) {
    MemoryStream raw;
    Gate partner(&raw, {Gate::Role::Partner, secure::codewords::NewCode(), false, {}});
    partner.Start();
    raw.Feed(messages::PrivateHello());
    raw.PartnerCloses();
    EXPECT_EQ(partner.refusal(), Refusal::Closed);
}

QByteArray B64(const QByteArray& bytes) {
    return bytes.toBase64();
}

// The partner's exchange message, as the test plays the partner.
TEST(GateValues, AHostRefusesAMalformedExchangeMessage) {
    const QByteArray sid(Gate::kSidBytes, 's');
    struct Case {
        std::string name;
        QByteArray message;
    };
    std::vector<Case> cases = {
        {"a value one byte short", Framed("Pake", B64(sid + kValidPoint.left(31)))},
        {"a value one byte long", Framed("Pake", B64(sid + kValidPoint + 'x'))},
        {"no value", Framed("Pake", "")},
        {"a character outside base 64", Framed("Pake", B64(sid + kValidPoint).replace(10, 1, "*"))},
        {"base 64 for URLs",
         Framed("Pake", B64(sid + QByteArray(32, '\xfb')).replace('+', '-').replace('/', '_'))},
        {"padding inside", Framed("Pake", B64(sid + kValidPoint).replace(20, 1, "="))},
        {"a chat line in its place", messages::RegChat("Cy", "hi")},
        {"a second Hello", messages::PrivateHello()},
        {"a proof in its place", Framed("Proof", B64(QByteArray(Gate::kProofBytes, 'p')))},
    };
    for (const BadPoint& bad : kBadPoints)
        cases.push_back({std::string("a point that ") + bad.name, Framed("Pake", B64(sid + bad.y))});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream raw;
        Gate host(&raw, {Gate::Role::Host, secure::codewords::NewCode(), false, {}});
        host.Start();
        raw.Feed(messages::PrivateHello() + c.message);
        Turn();
        EXPECT_EQ(host.outcome(), Outcome::Refused);
        EXPECT_EQ(host.refusal(), Refusal::Malformed) << host.Reason().toStdString();
        // Nothing was learnt, so nothing was answered and no guess was spent.
        EXPECT_FALSE(host.GuessSpent());
        EXPECT_TRUE(raw.Written().isEmpty());
    }
}

// A handshake message that never ends is refused as soon as the gate holds
// kMaxClearBytes of it, whoever sends it and however the bytes arrive.
TEST(GateValues, AnEndlessHandshakeMessageIsRefusedAtOnce) {
    const QByteArray endless(Gate::kMaxClearBytes + 10, 'A');
    for (const bool host : {true, false}) {
        for (const int pieces : {1, 2}) {
            SCOPED_TRACE(host ? "the host" : "the partner");
            SCOPED_TRACE(pieces);
            MemoryStream raw;
            Gate gate(
                &raw,
                {host ? Gate::Role::Host : Gate::Role::Partner, secure::codewords::NewCode(), false, {}});
            gate.Start();
            raw.TakeWritten();
            const QByteArray bytes = messages::PrivateHello() + endless;
            const qsizetype cut = pieces == 1 ? bytes.size() : messages::PrivateHello().size();
            raw.Feed(bytes.left(cut));
            if (cut < bytes.size())
                raw.Feed(bytes.mid(cut));
            Turn();
            EXPECT_EQ(gate.outcome(), Outcome::Refused);
            EXPECT_EQ(gate.refusal(), Refusal::Malformed) << gate.Reason().toStdString();
            EXPECT_TRUE(raw.Written().isEmpty());
        }
    }
}

// The partner's proof, replaced in transit after a real exchange: the host
// has answered, so every failure counts as a wrong code.
TEST(GateValues, AHostTakesAnyBadProofForAWrongCode) {
    const struct {
        const char* name;
        QByteArray proof;
    } cases[] = {
        {"a proof of random bytes", Framed("Proof", B64(QByteArray(Gate::kProofBytes, '\x5a')))},
        {"a proof one byte short", Framed("Proof", B64(QByteArray(Gate::kProofBytes - 1, '\x5a')))},
        {"a proof one byte long", Framed("Proof", B64(QByteArray(Gate::kProofBytes + 1, '\x5a')))},
        {"a proof in base 64 for URLs",
         Framed("Proof", B64(QByteArray(Gate::kProofBytes, '\xfb')).replace('+', '-'))},
        {"a proof not in the canonical form",
         Framed("Proof", B64(QByteArray(Gate::kProofBytes, '\0')).replace(42, 1, "B"))},
        {"a chat line in its place", messages::RegChat("Cy", "hi")},
        {"a second exchange message", Framed("Pake", B64(QByteArray(48, 's')))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString code = secure::codewords::NewCode();
        GatePair p(code, code);
        const Alter swapProof = [&](const QByteArray& bytes) {
            const QByteArray proof = MessageAt(bytes, 0);
            if (!proof.contains("Proof"))
                return bytes;
            return c.proof + bytes.mid(proof.size());
        };
        p.Start();
        p.Carry(swapProof);
        EXPECT_EQ(p.host.outcome(), Outcome::Refused);
        EXPECT_EQ(p.host.refusal(), Refusal::WrongCode) << p.host.Reason().toStdString();
        EXPECT_TRUE(p.host.GuessSpent());
        // The host never sent its own stream.
        EXPECT_EQ(p.toPartner.size(), MessageAt(p.toPartner, 0).size() +
                                          MessageAt(p.toPartner, MessageAt(p.toPartner, 0).size()).size());
    }
}

// The host's answer, as the test plays the host.
TEST(GateValues, APartnerRefusesAMalformedAnswer) {
    const QByteArray proof(Gate::kProofBytes, 'p');
    struct Case {
        std::string name;
        QByteArray message;
        Refusal want;
    };
    std::vector<Case> cases = {
        {"a value one byte short", Framed("Pake", B64(kValidPoint + proof.left(31))), Refusal::Malformed},
        {"a value one byte long", Framed("Pake", B64(kValidPoint + proof + 'x')), Refusal::Malformed},
        {"a character outside base 64", Framed("Pake", B64(kValidPoint + proof).replace(5, 1, "!")),
         Refusal::Malformed},
        {"a proof in its place", Framed("Proof", B64(proof)), Refusal::Malformed},
        {"a chat line in its place", messages::RegChat("Hal", "hi"), Refusal::Malformed},
        // A valid point with a proof that does not follow from it.
        {"a valid point and a made-up proof", Framed("Pake", B64(kValidPoint + proof)), Refusal::CodeRefused},
    };
    for (const BadPoint& bad : kBadPoints)
        cases.push_back({std::string("a point that ") + bad.name, Framed("Pake", B64(bad.y + proof)),
                         Refusal::Malformed});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream raw;
        Gate partner(&raw, {Gate::Role::Partner, secure::codewords::NewCode(), false, {}});
        partner.Start();
        raw.TakeWritten();
        raw.Feed(messages::PrivateHello() + c.message);
        Turn();
        EXPECT_EQ(partner.outcome(), Outcome::Refused);
        EXPECT_EQ(partner.refusal(), c.want) << partner.Reason().toStdString();
        // No proof of its own goes to a host that did not prove the code.
        EXPECT_TRUE(raw.Written().isEmpty());
    }
}

// The partner's proof, its stream header and its first record may come in
// one read or cut anywhere; the host opens exactly the record either way.
TEST(GateRecords, TheProofAndTheFirstRecordSplitAtEveryByte) {
    const QString code = secure::codewords::NewCode();
    const QByteArray first = messages::MyNick("Cyrilla") + messages::Hello();
    // A fresh handshake up to the partner's proof and first record, held back.
    const auto handshake = [&](GatePair& p) {
        p.Start();
        Turn();
        p.hostRaw.Feed(p.partnerRaw.TakeWritten());
        Turn();
        p.partnerRaw.Feed(p.hostRaw.TakeWritten());
        Turn();
        p.partner.Write(first);
        return p.partnerRaw.TakeWritten();
    };
    qsizetype total = 0;
    {
        GatePair p(code, code);
        const QByteArray all = handshake(p);
        ASSERT_EQ(p.partner.outcome(), Outcome::Private);
        total = all.size();
        ASSERT_EQ(total, MessageAt(all, 0).size() + secure::kStreamHeaderBytes + secure::kRecordOverhead +
                             first.size());
    }
    for (qsizetype k = 0; k <= total; ++k) {
        for (const bool turnBetween : {false, true}) {
            GatePair p(code, code);
            const QByteArray all = handshake(p);
            ASSERT_EQ(all.size(), total);
            Reader reader(&p.host);
            p.hostRaw.Feed(all.left(k));
            if (turnBetween)
                Turn();
            p.hostRaw.Feed(all.mid(k));
            Turn();
            ASSERT_EQ(p.host.outcome(), Outcome::Private)
                << "cut at " << k << ": " << p.host.Reason().toStdString();
            ASSERT_EQ(reader.All(), first) << "cut at " << k << (turnBetween ? ", a turn between" : "");
        }
    }
}

// Faults in a private stream after the switch: each breaks the session off
// with its own reason, and a bad record's words never reach the engine. A
// good first record has come before every fault.
TEST(GateRecords, AFaultyStreamBreaksOffWithItsReason) {
    const QByteArray p1 = "first words", p2 = "second words", p3 = "third words";
    struct Stream {
        QByteArray r1, r2, r3, fin;
    };
    const auto flip = [](QByteArray r, qsizetype at) {
        r[at] = static_cast<char>(r[at] ^ 0x04);
        return r;
    };
    const char* const kIntegrity = "failed its integrity check";
    const struct {
        const char* name;
        std::function<QByteArray(const Stream&)> fault;
        bool rawCloses;
        QByteArray delivered;
        const char* reason;
    } cases[] = {
        {"a bit flipped in a record", [&](const Stream& s) { return flip(s.r2, 12); }, false, p1, kIntegrity},
        {"a bit flipped in a length field's last byte", [&](const Stream& s) { return flip(s.r2, 3); }, false,
         p1, "record"},
        {"a record replayed", [](const Stream& s) { return s.r1; }, false, p1, kIntegrity},
        {"two records reordered", [](const Stream& s) { return s.r3 + s.r2; }, false, p1, kIntegrity},
        {"a record dropped", [](const Stream& s) { return s.r3; }, false, p1, kIntegrity},
        {"cut in the middle of a record", [](const Stream& s) { return s.r2.left(s.r2.size() / 2); }, true,
         p1, "cut in the middle of a record"},
        {"a length field larger than any record",
         [](const Stream&) { return Hex("00100000") + QByteArray(64, 'x'); }, false, p1,
         "more than the 16401"},
        {"a length field smaller than any record", [](const Stream&) { return Hex("00000003") + "abc"; },
         false, p1, "fewer than the 17"},
        {"the stream ends without its closing record", [](const Stream& s) { return s.r2; }, true, p1 + p2,
         "ended without the partner's closing record"},
        {"bytes after the closing record", [](const Stream& s) { return s.r2 + s.r3 + s.fin + "x"; }, false,
         p1, "followed the partner's closing record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString code = secure::codewords::NewCode();
        GatePair p(code, code);
        p.Start();
        p.Carry();
        ASSERT_EQ(p.host.outcome(), Outcome::Private);
        Stream s;
        for (auto [plain, record] : {std::pair{&p1, &s.r1}, {&p2, &s.r2}, {&p3, &s.r3}}) {
            p.partner.Write(*plain);
            *record = p.partnerRaw.TakeWritten();
            ASSERT_EQ(record->size(), plain->size() + secure::kRecordOverhead);
        }
        p.partner.Close();
        s.fin = p.partnerRaw.TakeWritten();
        ASSERT_EQ(s.fin.size(), secure::kRecordOverhead);

        Reader reader(&p.host);
        QSignalSpy broken(&p.host, &Gate::brokenOff), closed(&p.host, &ByteStream::closed);
        p.hostRaw.Feed(s.r1);
        Turn();
        ASSERT_EQ(reader.All(), p1);
        p.hostRaw.Feed(c.fault(s));
        Turn();
        if (c.rawCloses) {
            EXPECT_EQ(broken.count(), 0);
            p.hostRaw.PartnerCloses();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return broken.count() > 0; }, 2000));
        Turn();
        EXPECT_EQ(broken.count(), 1);
        const QString reason = broken.at(0).at(0).toString();
        EXPECT_TRUE(reason.contains(QLatin1String(c.reason))) << reason.toStdString();
        EXPECT_EQ(closed.count(), 1);
        EXPECT_EQ(reader.All(), c.delivered);
        EXPECT_FALSE(p.host.IsOpen());
    }
}

// A reader that does not keep up leaves the records in the stream below,
// where TCP would slow the partner; the gate opens no more than kPlainAhead
// (and one raw piece) ahead of it, and everything arrives in order.
TEST(GateRecords, AnOpenStreamKeepsNoMoreThanItsLimitAheadOfTheReader) {
    const QString code = secure::codewords::NewCode();
    GatePair p(code, code);
    p.Start();
    p.Carry();
    ASSERT_EQ(p.host.outcome(), Outcome::Private);
    QByteArray sent;
    for (int i = 0; sent.size() < 3 * Gate::kPlainAhead; ++i)
        sent +=
            QByteArray::number(i).rightJustified(8, '.') + QByteArray(4000, static_cast<char>('a' + i % 26));
    p.partner.Write(sent);
    const QByteArray sealed = p.partnerRaw.TakeWritten();
    p.hostRaw.Feed(sealed);
    Turn();
    EXPECT_LE(p.host.BytesAvailable(), Gate::kPlainAhead + Gate::kRawPiece);
    EXPECT_GE(p.host.BytesAvailable(), Gate::kPlainAhead);
    EXPECT_GT(p.hostRaw.BytesAvailable(), sealed.size() - 2 * (Gate::kPlainAhead + Gate::kRawPiece));

    // Read in small bites, as a slow engine would; the rest follows.
    QByteArray got;
    while (got.size() < sent.size()) {
        const QByteArray bite = p.host.Read(100000);
        ASSERT_FALSE(bite.isEmpty()) << "after " << got.size();
        got += bite;
        EXPECT_LE(p.host.BytesAvailable(), Gate::kPlainAhead + Gate::kRawPiece);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(p.hostRaw.BytesAvailable(), 0);
}

TEST(GateRecords, ACleanCloseEndsWithTheClosingRecordAndNoBreak) {
    for (const bool hostCloses : {false, true}) {
        SCOPED_TRACE(hostCloses ? "the host closes" : "the partner closes");
        const QString code = secure::codewords::NewCode();
        GatePair p(code, code);
        p.Start();
        p.Carry();
        ASSERT_EQ(p.host.outcome(), Outcome::Private);
        Gate& closer = hostCloses ? p.host : p.partner;
        Gate& other = hostCloses ? p.partner : p.host;
        Reader reader(&other);
        QSignalSpy broken(&other, &Gate::brokenOff), closed(&other, &ByteStream::closed);
        closer.Write("last words");
        closer.Close();
        EXPECT_FALSE(closer.IsOpen());
        p.Carry();
        ASSERT_TRUE(p.closeCarried);
        ASSERT_TRUE(QTest::qWaitFor([&] { return closed.count() > 0; }, 2000));
        Turn();
        EXPECT_EQ(broken.count(), 0);
        EXPECT_EQ(closed.count(), 1);
        EXPECT_EQ(reader.All(), "last words");
        // The last record carried is the closing one, empty and tagged.
        const QByteArray& carried = hostCloses ? p.toPartner : p.toHost;
        EXPECT_TRUE(carried.right(secure::kRecordOverhead).startsWith(Hex("00000011")));
    }
}

} // namespace
