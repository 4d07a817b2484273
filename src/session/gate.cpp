/*
 * Stands between a raw byte stream and the session engine, and decides before any engine traffic
 * passes whether the connection goes private, plain or refused. Incoming bytes collect in clear_
 * up to kMaxClearBytes. Advance cuts whole messages at the end marker and hands each to the
 * handler for the current phase_, and those handlers run a CPace exchange keyed by the session
 * code. Once both proofs match, GoPrivate seals and opens records with keys drawn by HKDF. After
 * the decision, Read, Write and BytesAvailable either pass through records or go straight to the
 * raw stream, and two timers bound how long the handshake may take.
 */
#include "session/gate.h"

#include "secure/cpace.h"
#include "secure/hkdf.h"
#include "secure/records.h"
#include "session/logging.h"
#include "session/messages.h"
#include "session/wire.h"

#include <sodium.h>

namespace {

// The length of each direction's record key drawn from the exchanged secret.
constexpr qsizetype kKeyBytes = 32;

// Gives a secret's bytes as a QByteArray, so that a proof can go into a message.
QByteArray Bytes(const secure::Secret& secret) {
    return secret.view().toByteArray();
}

// The command of a whole clear message, lower case, or empty.
std::string CommandOf(const QByteArray& message) {
    const std::string_view bytes(message.constData(), static_cast<size_t>(message.size()));
    // Callers pass a whole message from TakeClearMessage, which ends in the end marker; that
    // marker is cut off before splitting.
    const std::string_view body = bytes.substr(0, bytes.size() - wire::kEndMarker.size());
    const auto split = wire::SplitMessage(body);
    return split ? split->command : std::string();
}

// The payload of a whole clear message, cut like CommandOf, or empty when the message does not
// split.
QByteArray PayloadOf(const QByteArray& message) {
    const std::string_view bytes(message.constData(), static_cast<size_t>(message.size()));
    const std::string_view body = bytes.substr(0, bytes.size() - wire::kEndMarker.size());
    const auto split = wire::SplitMessage(body);
    return split ? QByteArray(split->payload.data(), static_cast<qsizetype>(split->payload.size()))
                 : QByteArray();
}

// Only a Hello whose privacy flag is set counts; any other command, or a Hello without the flag,
// is false.
bool IsPrivateHello(const QByteArray& message) {
    return CommandOf(message) == messages::kBindHello && messages::ReadHello(PayloadOf(message)).privacy;
}

} // namespace

// The handshake timer bounds the whole exchange. The first-words timer lets a host decide that a
// silent partner speaks plainly. Nothing is read before Start.
Gate::Gate(ByteStream* raw, Setup setup, QObject* parent)
    : ByteStream(parent), raw_(raw), setup_(std::move(setup)) {
    tmrHandshake_.setSingleShot(true);
    tmrHandshake_.setInterval(kHandshakeMs);
    connect(&tmrHandshake_, &QTimer::timeout, this, &Gate::OnTimeout);
    tmrFirstWords_.setSingleShot(true);
    tmrFirstWords_.setInterval(kFirstWordsMs);
    connect(&tmrFirstWords_, &QTimer::timeout, this, [this] {
        // The timer may fire after a decision or a later phase; only a host still waiting for the
        // first message treats silence as a plain partner.
        if (outcome_ == Outcome::Pending && phase_ == Phase::AwaitFirst)
            HostMetPlainPartner();
    });
    connect(raw, &ByteStream::readyRead, this, &Gate::OnRawReadyRead);
    connect(raw, &ByteStream::sent, this, &Gate::OnRawSent);
    connect(raw, &ByteStream::closed, this, &Gate::OnRawClosed);
}

Gate::~Gate() = default;

// Both sides must build the same value, or their CPace secrets differ and the proofs fail.
QByteArray Gate::ChannelId() const {
    // The roles are fixed by who dialled; binding them keeps a message of one
    // side from being played back as the other's.
    return secure::cpace::LvCat({"harlune/2", "initiator:partner", "responder:host", setup_.binding});
}

void Gate::Start() {
    // Bytes that came before Start raised their readyRead already, so they are read here.
    if (setup_.role == Role::Host) {
        phase_ = Phase::AwaitFirst;
        tmrFirstWords_.start();
        tmrHandshake_.start();
        if (raw_ && raw_->BytesAvailable() > 0)
            OnRawReadyRead();
        return;
    }
    if (setup_.code.isEmpty()) {
        // Without a code this side speaks as it always did; whether the host
        // wanted a code shows in the host's own Hello.
        LetThroughPlain();
        return;
    }
    // The partner picks a random session id and sends it with its CPace message, so that the host
    // can build a matching Party.
    sid_.resize(kSidBytes);
    randombytes_buf(sid_.data(), static_cast<size_t>(sid_.size()));
    party_ = std::make_unique<secure::cpace::Party>(setup_.code.toUtf8(), ChannelId(), sid_);
    partnerHello_ = messages::PrivateHello();
    phase_ = Phase::AwaitHostHello;
    tmrHandshake_.start();
    WriteOwn(partnerHello_ + messages::Pake(sid_ + party_->Message()));
}

// OnRawSent pops one entry per sent signal; false marks the gate's own writes so they are not
// reported to the engine.
void Gate::WriteOwn(const QByteArray& bytes) {
    if (!raw_)
        return;
    forward_.push_back(false);
    raw_->Write(bytes);
}

void Gate::OnRawSent() {
    // A sent signal with no write recorded is ignored.
    if (forward_.empty())
        return;
    const bool engines = forward_.front();
    forward_.pop_front();
    if (engines)
        emit sent();
}

void Gate::OnRawReadyRead() {
    if (!raw_)
        return;
    switch (outcome_) {
    case Outcome::Pending:
        // Only as much as a handshake can need; the rest waits in the socket.
        // A message taken off the front makes room for more of what already
        // came, which raises no new signal.
        do {
            // Reading is capped at kMaxClearBytes in all; Advance removes whole messages, and the
            // loop then takes more of what already waits.
            const qint64 room = kMaxClearBytes - clear_.size();
            if (room > 0)
                clear_.append(raw_->Read(room));
            Advance();
        } while (outcome_ == Outcome::Pending && raw_ && raw_->BytesAvailable() > 0 &&
                 clear_.size() < kMaxClearBytes);
        break;
    // readyRead is raised only when records opened into new plain bytes and nothing broke.
    case Outcome::Private: {
        const qsizetype before = plain_.size();
        if (Pump() && plain_.size() > before)
            emit readyRead();
        break;
    }
    // Plain bytes stay in the raw stream until the engine reads them through Read.
    case Outcome::Plain:
        emit readyRead();
        break;
    case Outcome::Refused:
        break;
    }
}

// Returns one message with its end marker and removes it from clear_; returns empty while no end
// marker has arrived.
QByteArray Gate::TakeClearMessage() {
    const std::string_view buffer(clear_.constData(), static_cast<size_t>(clear_.size()));
    const size_t end = wire::FindEndMarker(buffer);
    if (end == std::string_view::npos)
        return {};
    const qsizetype size = static_cast<qsizetype>(end + wire::kEndMarker.size());
    QByteArray message = clear_.left(size);
    clear_.remove(0, size);
    return message;
}

// A handler may change phase_ or the outcome, so each message goes to the handler of the phase
// that is current when it is taken.
void Gate::Advance() {
    while (outcome_ == Outcome::Pending) {
        const QByteArray message = TakeClearMessage();
        if (message.isEmpty()) {
            // A full buffer with no end marker means a host's first partner speaks something other
            // than this handshake; in any later phase it is a malformed message.
            if (clear_.size() >= kMaxClearBytes) {
                if (phase_ == Phase::AwaitFirst)
                    HostMetPlainPartner();
                else
                    Refuse(Refusal::Malformed,
                           QStringLiteral("a handshake message was longer than any can be"));
            }
            return;
        }
        switch (phase_) {
        case Phase::AwaitFirst:
            HostHeardFirst(message);
            break;
        case Phase::AwaitPake:
            HostHeardPake(message);
            break;
        case Phase::AwaitProof:
            HostHeardProof(message);
            break;
        case Phase::AwaitHostHello:
            PartnerHeardHello(message);
            break;
        case Phase::AwaitHostPake:
            PartnerHeardPake(message);
            break;
        case Phase::Done:
            return;
        }
    }
}

void Gate::HostHeardFirst(const QByteArray& message) {
    tmrFirstWords_.stop();
    if (!IsPrivateHello(message)) {
        // What was read goes to the engine as it came, should the partner be let in.
        clear_.prepend(message);
        HostMetPlainPartner();
        return;
    }
    // A private Hello with no code on this side is refused.
    if (setup_.code.isEmpty()) {
        Refuse(Refusal::Malformed,
               QStringLiteral("the partner asked for privacy and this side holds no code"));
        return;
    }
    partnerHello_ = message;
    phase_ = Phase::AwaitPake;
}

void Gate::HostHeardPake(const QByteArray& message) {
    // The payload must be exactly the session id followed by the partner's point.
    const auto value =
        CommandOf(message) == messages::kBindPake
            ? messages::ReadHandshakeValue(PayloadOf(message), kSidBytes + secure::cpace::kPointBytes)
            : std::nullopt;
    if (!value) {
        Refuse(Refusal::Malformed, QStringLiteral("the partner's exchange message is malformed"));
        return;
    }
    sid_ = value->left(kSidBytes);
    const QByteArray ya = value->mid(kSidBytes);
    party_ = std::make_unique<secure::cpace::Party>(setup_.code.toUtf8(), ChannelId(), sid_);
    hostHello_ = messages::PrivateHello();
    // The host passes false and the partner true, with the two Hellos in swapped argument order,
    // so both reach the same secret.
    const secure::Secret isk = party_->Isk(ya, hostHello_, partnerHello_, false);
    if (isk.isEmpty() || !DeriveFrom(isk)) {
        Refuse(Refusal::Malformed, QStringLiteral("the partner's exchange value is not a valid point"));
        return;
    }
    // From here the partner can test its one guess against the proof.
    guessSpent_ = true;
    phase_ = Phase::AwaitProof;
    // The host's Hello, its CPace message and its proof leave in one write.
    WriteOwn(hostHello_ + messages::Pake(party_->Message() + Bytes(proofMine_)));
    party_.reset();
}

void Gate::HostHeardProof(const QByteArray& message) {
    const auto value = CommandOf(message) == messages::kBindProof
                           ? messages::ReadHandshakeValue(PayloadOf(message), kProofBytes)
                           : std::nullopt;
    if (!value) {
        Refuse(Refusal::WrongCode, QStringLiteral("the partner sent no proof of the code"));
        return;
    }
    // A missing or mismatched proof is reported as a wrong code, not as malformed.
    if (!proofTheirs_.Equals(*value)) {
        Refuse(Refusal::WrongCode, QStringLiteral("the partner's proof does not match the session code"));
        return;
    }
    // Records follow the proof at once; what already came of them goes first.
    GoPrivate();
}

void Gate::PartnerHeardHello(const QByteArray& message) {
    if (!IsPrivateHello(message)) {
        Refuse(Refusal::HostNotPrivate, QStringLiteral("the host offers no private session"));
        return;
    }
    hostHello_ = message;
    phase_ = Phase::AwaitHostPake;
}

void Gate::PartnerHeardPake(const QByteArray& message) {
    const auto value =
        CommandOf(message) == messages::kBindPake
            ? messages::ReadHandshakeValue(PayloadOf(message), secure::cpace::kPointBytes + kProofBytes)
            : std::nullopt;
    if (!value) {
        Refuse(Refusal::Malformed, QStringLiteral("the host's exchange message is malformed"));
        return;
    }
    const secure::Secret isk =
        party_->Isk(value->left(secure::cpace::kPointBytes), partnerHello_, hostHello_, true);
    party_.reset();
    if (isk.isEmpty() || !DeriveFrom(isk)) {
        Refuse(Refusal::Malformed, QStringLiteral("the host's exchange value is not a valid point"));
        return;
    }
    // The host's proof is checked before the partner's own is written, so a host that fails the
    // check never receives the partner's proof.
    if (!proofTheirs_.Equals(value->mid(secure::cpace::kPointBytes))) {
        Refuse(Refusal::CodeRefused, QStringLiteral("the host's proof does not match the session code"));
        return;
    }
    WriteOwn(messages::Proof(Bytes(proofMine_)));
    GoPrivate();
}

// Four outputs with distinct labels and an empty salt. Each side picks them by role: the host
// sends with the host-to-partner key, which the partner takes as keyIn_, and the same crossing
// holds for the proofs. Returns false on any empty output and leaves the members unchanged.
bool Gate::DeriveFrom(const secure::Secret& isk) {
    const bool host = setup_.role == Role::Host;
    secure::Secret hostProof = secure::HkdfSha512({}, isk.view(), "harlune/2 host proof", kProofBytes);
    secure::Secret partnerProof = secure::HkdfSha512({}, isk.view(), "harlune/2 partner proof", kProofBytes);
    secure::Secret toHost = secure::HkdfSha512({}, isk.view(), "harlune/2 partner to host", kKeyBytes);
    secure::Secret toPartner = secure::HkdfSha512({}, isk.view(), "harlune/2 host to partner", kKeyBytes);
    if (hostProof.isEmpty() || partnerProof.isEmpty() || toHost.isEmpty() || toPartner.isEmpty())
        return false;
    proofMine_ = host ? std::move(hostProof) : std::move(partnerProof);
    proofTheirs_ = host ? std::move(partnerProof) : std::move(hostProof);
    keyOut_ = host ? std::move(toPartner) : std::move(toHost);
    keyIn_ = host ? std::move(toHost) : std::move(toPartner);
    return true;
}

// The keys move into the sealer and opener and are cleared. The sealer's header goes out as the
// gate's own write, before the outcome turns private.
void Gate::GoPrivate() {
    tmrHandshake_.stop();
    phase_ = Phase::Done;
    sealer_ = std::make_unique<secure::RecordSealer>(keyOut_);
    opener_ = std::make_unique<secure::RecordOpener>(keyIn_);
    keyOut_.clear();
    keyIn_.clear();
    proofMine_.clear();
    proofTheirs_.clear();
    WriteOwn(sealer_->Header());
    outcome_ = Outcome::Private;
    qCInfo(lcSession) << "the connection is private";
    emit decided();
    // Records that came with the proof are read once the engine listens.
    if (!clear_.isEmpty() || (raw_ && raw_->BytesAvailable() > 0))
        QMetaObject::invokeMethod(this, &Gate::OnRawReadyRead, Qt::QueuedConnection);
}

// Without allowPlain, the host answers with its own private Hello before refusing.
void Gate::HostMetPlainPartner() {
    if (setup_.allowPlain) {
        LetThroughPlain();
        return;
    }
    // A copy of this program learns from the Hello that a code is wanted; a
    // base-protocol partner drops it as unknown.
    WriteOwn(messages::PrivateHello());
    Refuse(Refusal::PlainPartner, QStringLiteral("the partner offers no privacy"));
}

// Bytes buffered during the wait become plain_, which Read serves before the raw stream.
void Gate::LetThroughPlain() {
    tmrHandshake_.stop();
    tmrFirstWords_.stop();
    phase_ = Phase::Done;
    plain_ = clear_;
    clear_.clear();
    outcome_ = Outcome::Plain;
    qCInfo(lcSession) << "the connection is not private";
    emit decided();
    if (!plain_.isEmpty() || (raw_ && raw_->BytesAvailable() > 0))
        QMetaObject::invokeMethod(
            this, [this] { OnRawReadyRead(); }, Qt::QueuedConnection);
}

// Clears every secret and the buffer, and closes only after pending writes, so a Hello written
// just before still leaves.
void Gate::Refuse(Refusal refusal, const QString& reason) {
    tmrHandshake_.stop();
    tmrFirstWords_.stop();
    phase_ = Phase::Done;
    party_.reset();
    keyOut_.clear();
    keyIn_.clear();
    proofMine_.clear();
    proofTheirs_.clear();
    clear_.clear();
    refusal_ = refusal;
    reason_ = reason;
    outcome_ = Outcome::Refused;
    qCInfo(lcSession) << "connection refused:" << reason;
    closedByUs_ = true;
    if (raw_)
        raw_->CloseAfterSending();
    emit decided();
}

// The refusal reason depends on whether the partner has already been able to test a guess.
void Gate::OnTimeout() {
    if (outcome_ != Outcome::Pending)
        return;
    if (guessSpent_)
        Refuse(Refusal::WrongCode, QStringLiteral("the partner did not prove the code in time"));
    else
        Refuse(Refusal::Timeout, QStringLiteral("the handshake did not finish in time"));
}

// During the handshake the refusal reason depends on the role and on guessSpent_.
void Gate::OnRawClosed() {
    switch (outcome_) {
    case Outcome::Pending:
        if (setup_.role == Role::Partner)
            Refuse(Refusal::Closed, QStringLiteral("the host closed the connection during the handshake"));
        else if (guessSpent_)
            Refuse(Refusal::WrongCode, QStringLiteral("the partner left without proving the code"));
        else
            Refuse(Refusal::Left, QStringLiteral("the partner left during the handshake"));
        return;
    case Outcome::Private: {
        // Whatever the partner still sent is opened now, past kPlainAhead:
        // the socket holds no more than its read buffer. Its end decides
        // whether this was a close or a cut.
        if (!clear_.isEmpty() && !Pump())
            return;
        // Everything left is read without the kPlainAhead bound.
        while (raw_ && raw_->BytesAvailable() > 0) {
            if (opener_->Feed(raw_->Read(kRawPiece), plain_) == secure::RecordOpener::Status::Broken) {
                Break(opener_->Reason());
                return;
            }
        }
        // Only a final record counts as a close; any other end is treated as a cut.
        if (opener_->EndOfStream() != secure::RecordOpener::Status::Final) {
            Break(opener_->Reason());
            return;
        }
        if (!plain_.isEmpty())
            emit readyRead();
        emit closed();
        return;
    }
    case Outcome::Plain:
        emit closed();
        return;
    case Outcome::Refused:
        return;
    }
}

// Returns false once the stream broke. It reads kRawPiece at a time until plain_ reaches
// kPlainAhead, so opened bytes wait in the socket rather than in memory.
bool Gate::Pump() {
    if (!opener_)
        return true;
    // Bytes that came in the same read as the proof are records too.
    if (!clear_.isEmpty()) {
        // clear_ is emptied before the feed, so a later Pump never feeds the same bytes twice.
        const QByteArray first = std::exchange(clear_, {});
        if (opener_->Feed(first, plain_) == secure::RecordOpener::Status::Broken) {
            Break(opener_->Reason());
            return false;
        }
    }
    while (raw_ && plain_.size() < kPlainAhead && raw_->BytesAvailable() > 0) {
        const QByteArray piece = raw_->Read(kRawPiece);
        if (piece.isEmpty())
            break;
        if (opener_->Feed(piece, plain_) == secure::RecordOpener::Status::Broken) {
            Break(opener_->Reason());
            return false;
        }
    }
    return true;
}

// The plain bytes are dropped and the raw stream closed at once.
void Gate::Break(const QString& reason) {
    qCInfo(lcSession) << "the private connection broke off:" << reason;
    plain_.clear();
    closedByUs_ = true;
    if (raw_)
        raw_->Close();
    // Told on the next turn: the break may be found inside the engine's own read.
    QMetaObject::invokeMethod(
        this,
        [this, reason] {
            emit brokenOff(reason);
            emit closed();
        },
        Qt::QueuedConnection);
}

// Nothing is readable while the decision is pending or after a refusal.
qint64 Gate::BytesAvailable() const {
    switch (outcome_) {
    case Outcome::Private:
        return plain_.size();
    case Outcome::Plain:
        return plain_.size() + (raw_ ? raw_->BytesAvailable() : 0);
    default:
        return 0;
    }
}

QByteArray Gate::Read(qint64 maxBytes) {
    // Buffered plain bytes come first, then the raw stream fills the rest of maxBytes.
    if (outcome_ == Outcome::Plain) {
        QByteArray out = plain_.left(maxBytes);
        plain_.remove(0, out.size());
        if (out.size() < maxBytes && raw_)
            out.append(raw_->Read(maxBytes - out.size()));
        return out;
    }
    if (outcome_ != Outcome::Private)
        return {};
    // Records are opened first only when plain_ holds less than was asked for; after taking the
    // bytes, Pump refills behind the reader.
    if (plain_.size() < maxBytes && !Pump())
        return {};
    QByteArray out = plain_.left(maxBytes);
    plain_.remove(0, out.size());
    // Refill behind the reader, and tell it on the next turn if there is more.
    if (!Pump())
        return out;
    // readyQueued_ keeps at most one queued notification at a time.
    if (!plain_.isEmpty() && !readyQueued_) {
        readyQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                readyQueued_ = false;
                if (!plain_.isEmpty())
                    emit readyRead();
            },
            Qt::QueuedConnection);
    }
    return out;
}

void Gate::Write(const QByteArray& bytes) {
    if (!raw_ || bytes.isEmpty())
        return;
    switch (outcome_) {
    case Outcome::Private:
        // Once the final record has been written, later writes are dropped.
        if (finalSent_)
            return;
        forward_.push_back(true);
        raw_->Write(sealer_->Seal(bytes));
        return;
    case Outcome::Plain:
        forward_.push_back(true);
        raw_->Write(bytes);
        return;
    default:
        // Nobody writes through a gate that has not let the partner in.
        qCWarning(lcSession) << "dropped" << bytes.size() << "bytes written before the partner was let in";
        return;
    }
}

qint64 Gate::BytesToWrite() const {
    return raw_ ? raw_->BytesToWrite() : 0;
}

// A gate is open only after it decided to pass traffic and before either side closed.
bool Gate::IsOpen() const {
    return raw_ && raw_->IsOpen() && !closedByUs_ &&
           (outcome_ == Outcome::Private || outcome_ == Outcome::Plain);
}

void Gate::Close() {
    if (closedByUs_ || !raw_)
        return;
    closedByUs_ = true;
    tmrHandshake_.stop();
    tmrFirstWords_.stop();
    // A private stream first sends an empty final record, so the partner's EndOfStream reads Final
    // instead of a cut.
    if (outcome_ == Outcome::Private && !finalSent_) {
        finalSent_ = true;
        WriteOwn(sealer_->Seal({}, true));
        raw_->CloseAfterSending();
        return;
    }
    raw_->Close();
}
