#pragma once

#include "secure/secret.h"
#include "session/bytestream.h"

#include <QPointer>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>

namespace secure {
class RecordSealer;
class RecordOpener;
namespace cpace {
class Party;
}
} // namespace secure

// What every new connection passes before the session engine sees a byte of
// it. Between two copies of this program that hold the same session code it
// runs the private handshake: each side's clear Hello, a CPace exchange keyed
// by the code, a proof from each side, and from then on every byte in both
// directions as authenticated records. A partner that offers no privacy is
// refused, or let through byte for byte when the host allows plain partners.
// Once let in, the gate is the stream the engine reads and writes.
//
// On the wire, after the TCP connection is made:
//   partner -> host   Hello "harlune/2 private", Pake base64(sid || Ya)
//   host -> partner   Hello "harlune/2 private", Pake base64(Yb || host proof)
//   partner -> host   Proof base64(partner proof), then the partner's records
//   host -> partner   (once the proof holds) the host's records
// The host says nothing before the partner has spoken, and nothing but its
// Hello and exchange message before the partner has proven the code, so a
// stranger learns no name and no feature.
class Gate : public ByteStream {
    Q_OBJECT
public:
    enum class Role { Host, Partner };
    enum class Outcome { Pending, Private, Plain, Refused };
    // Why a connection was not let in.
    enum class Refusal {
        None,
        PlainPartner,   // host: offers no privacy, and plain partners are not allowed
        WrongCode,      // host: had its one guess and did not prove the code
        Left,           // host: left before saying anything that needs an answer
        CodeRefused,    // partner: the host's proof does not match this side's code
        HostNotPrivate, // partner with a code: the host offers no privacy
        Timeout,        // the handshake did not finish in kHandshakeMs
        Malformed,      // a handshake message is not what it must be
        Closed,         // partner: the host closed the connection during the handshake
    };
    Q_ENUM(Refusal)

    struct Setup {
        Role role = Role::Host;
        // The session code in normal form; empty: this side offers no privacy.
        QString code;
        // Host: a partner without privacy is let in, byte for byte as the
        // base protocol has it.
        bool allowPlain = false;
        // Bound into the exchange besides the roles and the Hellos: the relay
        // room when the connection runs through a relay, empty when direct.
        QByteArray binding;
    };

    // An unproven connection is closed after this, so a silent one cannot
    // hold the host's place.
    static constexpr int kHandshakeMs = 10000;
    // A partner whose first message is not a private Hello within this is
    // one without privacy.
    static constexpr int kFirstWordsMs = 3000;
    // The clear messages of a handshake take a few hundred bytes; a partner
    // that sends more before its first message ends offers no privacy.
    static constexpr qsizetype kMaxClearBytes = 4096;
    // Decrypted bytes kept ahead of the engine; beyond it the records wait
    // in the socket and TCP slows the partner.
    static constexpr qsizetype kPlainAhead = 1024 * 1024;
    // Raw bytes taken from the socket at once.
    static constexpr qsizetype kRawPiece = 64 * 1024;
    static constexpr qsizetype kSidBytes = 16;
    static constexpr qsizetype kProofBytes = 32;

    Gate(ByteStream* raw, Setup setup, QObject* parent = nullptr);
    ~Gate() override;

    // Begins: a partner with a code speaks first, a partner without one is
    // let through at once, a host listens.
    void Start();

    Outcome outcome() const { return outcome_; }
    Refusal refusal() const { return refusal_; }
    // The refusal or the break, in words for the log.
    QString Reason() const { return reason_; }
    // Host: the partner got a proof to test its guess against, so a refusal
    // counts as a wrong code.
    bool GuessSpent() const { return guessSpent_; }
    ByteStream* raw() const { return raw_; }

    qint64 BytesAvailable() const override;
    QByteArray Read(qint64 maxBytes) override;
    void Write(const QByteArray& bytes) override;
    qint64 BytesToWrite() const override;
    bool IsOpen() const override;
    // A private stream ends with its closing record, so the partner can tell
    // a close from a cut.
    void Close() override;
    void CloseAfterSending() override { Close(); }

signals:
    // The outcome is no longer Pending.
    void decided();
    // An open private stream failed its checks or was cut; closed() follows.
    void brokenOff(const QString& reason);

private:
    enum class Phase { AwaitFirst, AwaitPake, AwaitProof, AwaitHostHello, AwaitHostPake, Done };

    void OnRawReadyRead();
    void OnRawSent();
    void OnRawClosed();
    void OnTimeout();
    void Advance();
    // The next complete clear message, whole (markers included), or empty.
    QByteArray TakeClearMessage();
    void HostHeardFirst(const QByteArray& message);
    void HostHeardPake(const QByteArray& message);
    void HostHeardProof(const QByteArray& message);
    void PartnerHeardHello(const QByteArray& message);
    void PartnerHeardPake(const QByteArray& message);
    // The partner offers no privacy: refused, or let through when allowed.
    void HostMetPlainPartner();
    // Derives both directions' keys and the proofs from the exchange's ISK.
    bool DeriveFrom(const secure::Secret& isk);
    void GoPrivate();
    void LetThroughPlain();
    void Refuse(Refusal refusal, const QString& reason);
    void WriteOwn(const QByteArray& bytes);
    // Moves arrived records into plain_ while it holds less than kPlainAhead.
    // False when the stream broke.
    bool Pump();
    void Break(const QString& reason);
    QByteArray ChannelId() const;

    QPointer<ByteStream> raw_;
    Setup setup_;
    Outcome outcome_ = Outcome::Pending;
    Refusal refusal_ = Refusal::None;
    QString reason_;
    Phase phase_ = Phase::Done;
    QTimer tmrHandshake_;
    QTimer tmrFirstWords_;
    QByteArray clear_; // raw bytes read while the handshake runs
    QByteArray sid_;
    QByteArray partnerHello_; // the clear Hellos as they crossed the wire
    QByteArray hostHello_;
    std::unique_ptr<secure::cpace::Party> party_;
    secure::Secret keyOut_, keyIn_, proofMine_, proofTheirs_;
    std::unique_ptr<secure::RecordSealer> sealer_;
    std::unique_ptr<secure::RecordOpener> opener_;
    QByteArray plain_; // decrypted, or (plain outcome) read before the decision
    bool guessSpent_ = false;
    bool closedByUs_ = false;
    bool finalSent_ = false;
    bool readyQueued_ = false;
    std::deque<bool> forward_; // per raw Write in order: whether its sent() is the engine's
};
