/*
 * Runs one side of a session over its sockets: a host listens on Winsock1 and also waits at a
 * relay, and a client dials the host directly and, when it has a relay and room, through the relay
 * as well. Each accepted caller, relay pairing or client attempt is wrapped in a Line whose Gate
 * decides it. The first Line whose gate decides anything but Refused becomes current_, and LetIn
 * hands its gate to the SessionEngine as the stream. For a client, ClientPathFailed collects why
 * each path failed and emits failed only once neither path is alive. When the partner closes, a
 * client goes Idle and a host goes Rehosting until tmrRehost calls Listen(true).
 */
#include "session/connection.h"

#include "session/logging.h"
#include "session/messages.h"
#include "session/wiretext.h"

#include "secure/codewords.h"
#include "session/invitation.h"
#include "session/relaydialer.h"
#include "session/relaytoken.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

// Only Winsock1 is not owned, so that the Connection keeps its listener or client socket across
// many lines; accepted and relayed sockets are owned and go with their Line.
struct Connection::Line {
    // The address is read once here, so refusal texts can still name the caller after its socket
    // is gone; relayed lines overwrite it with the relay's name.
    Line(Connection* owner, Winsock* socket, bool ownsSocket, Gate::Setup setup)
        : socket(socket), ownsSocket(ownsSocket), raw(new SocketStream(socket, owner)),
          gate(new Gate(raw, std::move(setup), owner)), address(socket->RemoteHostIP()) {}
    // Lines go while their own signals run, so their parts go on the next turn.
    ~Line() {
        // Disconnecting before Close means closing the gate can no longer reach Connection's
        // slots, such as OnPartnerClosed, while the Line that holds it is being destroyed.
        gate->disconnect();
        gate->Close();
        gate->deleteLater();
        raw->disconnect();
        raw->deleteLater();
        if (ownsSocket && socket) {
            socket->disconnect();
            socket->Close();
            socket->deleteLater();
        }
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // A QPointer reads null rather than dangling if the socket is deleted elsewhere; socket() and
    // the destructor both check it.
    QPointer<Winsock> socket;
    bool ownsSocket;
    bool relayed = false; // runs through the relay
    SocketStream* raw;
    Gate* gate;
    QString address;
};

Connection::Connection(QObject* parent) : QObject(parent) {
    Winsock1 = new Winsock(this);
    // The engine has no stream until LetIn gives it a decided gate; Listen, Close and
    // OnPartnerClosed set it back to none.
    engine_ = new SessionEngine(static_cast<ByteStream*>(nullptr), this);
    tmrRehost.setInterval(kRehostDelayMs);
    tmrRehost.setSingleShot(true);
    // The pause before waiting again is part of what the user sees; coarse timers fire up to 5% early.
    tmrRehost.setTimerType(Qt::PreciseTimer);
    // Listen(true) is passed, so a port that is lost between partners is reported as being unable
    // to wait for the next partner.
    connect(&tmrRehost, &QTimer::timeout, this, [this] { Listen(true); });
    tmrPlainSettle.setInterval(kPlainSettleMs);
    tmrPlainSettle.setSingleShot(true);
    connect(&tmrPlainSettle, &QTimer::timeout, this, &Connection::PlainPartnerSettled);
    tmrRelay.setSingleShot(true);
    connect(&tmrRelay, &QTimer::timeout, this, &Connection::DialRelay);
    tmrDirectDeadline.setSingleShot(true);
    connect(&tmrDirectDeadline, &QTimer::timeout, this, &Connection::GiveUpDirect);

    connect(Winsock1, &Winsock::ConnectionRequest, this, &Connection::OnConnectionRequest);
    connect(Winsock1, &Winsock::Connected, this, &Connection::OnConnected);
    connect(Winsock1, &Winsock::Error, this, &Connection::OnSocketError);
    // A violation ends the connection along the same path as the partner closing, so a host waits
    // again and a client goes Idle.
    connect(engine_, &SessionEngine::protocolViolation, this, [this](const QString& reason) {
        emit protocolViolation(reason);
        OnPartnerClosed();
    });
    engine_->Bind(messages::kBindMyNick, [this](const QByteArray& payload) { OnPartnerName(payload); });
    // Features are recorded for every partner. Only a client still Connecting also uses the Hello
    // to decide whether a session without a code is made.
    engine_->Bind(messages::kBindHello, [this](const QByteArray& payload) {
        const messages::Features features = messages::ReadHello(payload);
        qCInfo(lcSession) << "the partner offers: frames" << features.frames << "tick" << features.tick
                          << "privacy" << features.privacy;
        engine_->SetPartnerFeatures(features);
        if (!host_ && state_ == State::Connecting)
            OnHostHello(features);
    });
}

Connection::~Connection() {
    tmrRehost.stop();
    callers_.clear();
    current_.reset();
    Winsock1->Close();
}

Winsock* Connection::socket() const {
    // The current line's socket when there is one; otherwise Winsock1, which is a waiting host's
    // listener.
    return current_ && current_->socket ? current_->socket.data() : Winsock1;
}

bool Connection::IsPrivate() const {
    return state_ == State::Connected && current_ && current_->gate->outcome() == Gate::Outcome::Private;
}

std::unique_ptr<Connection::Line> Connection::MakeLine(Winsock* socket, Gate::Setup setup) {
    // The raw pointer in the lambda does not outlive the Line: ~Line disconnects the gate before
    // deleting it, so decided can never arrive for a destroyed Line.
    auto line = std::make_unique<Line>(this, socket, socket != Winsock1, std::move(setup));
    Line* raw = line.get();
    connect(line->gate, &Gate::decided, this, [this, raw] { OnGateDecided(raw); });
    return line;
}

void Connection::NewCode() {
    // A new code starts its own count of wrong tries, so the count that retired the old code does
    // not carry over.
    code_ = secure::codewords::NewCode();
    refusedTries_ = 0;
    emit sessionCodeChanged(code_);
    emit refusedTriesChanged(0);
}

void Connection::DropCallers() {
    callers_.clear();
}

void Connection::SetState(State state) {
    if (state_ == state)
        return;
    state_ = state;
    emit stateChanged(state);
}

void Connection::ConnectTo(const QString& address, quint16 localPort, quint16 hostPort, const QString& code,
                           const QString& relay, const QByteArray& room) {
    host_ = false;
    connectingTo_ = address;
    code_ = code;
    hostAsksCode_ = false;
    StopRelay();
    current_.reset();
    relayLine_.reset();
    directFailure_.clear();
    relayFailure_.clear();
    // The relay only ever carries a private session.
    const bool withRelay = !code.isEmpty() && !relay.trimmed().isEmpty() && !room.isEmpty();
    relay_ = withRelay ? relay.trimmed() : QString();
    room_ = withRelay ? room : QByteArray();
    SetState(State::Connecting);
    directStarted_.start();
    if (withRelay)
        tmrRelay.start(kRelayHeadStartMs);
    if (address.trimmed().isEmpty()) {
        emit failed(QStringLiteral("There is no address to connect to. Press Cancel and enter your partner's "
                                   "address, for example 127.0.0.1."));
        return;
    }
    Winsock1->LocalPort = localPort;
    // A connection from the fixed port that is still winding down would keep
    // it busy; any free port reaches the host just as well.
    // A port that is taken is no failure: any other port will do.
    binding_ = true;
    fromFixedPort_ = Winsock1->Bind();
    binding_ = false;
    // Closing after a failed Bind leaves the socket unbound, so Connect picks any free local port.
    if (!fromFixedPort_)
        Winsock1->Close();
    // OnSocketError may run inside this call. While insideConnect_ is set, a fast failure from the
    // fixed port only sets retryFromAnyPort_ instead of failing the attempt.
    insideConnect_ = true;
    Winsock1->Connect(address, hostPort);
    insideConnect_ = false;
    if (retryFromAnyPort_) {
        // The last connection from the fixed port to this host may still be
        // winding down on this computer, so the same pair of ports cannot be
        // used yet; another local port can.
        retryFromAnyPort_ = false;
        fromFixedPort_ = false;
        // The retry goes out from a free port: Close drops the fixed-port binding, and
        // fromFixedPort_ is false, so a second failure is reported as usual.
        Winsock1->Close();
        Winsock1->Connect(address, hostPort);
    }
}

void Connection::Host(quint16 port) {
    host_ = true;
    port_ = port;
    Listen(false);
}

void Connection::Listen(bool again) {
    // Everything from the last wait or session is torn down first: callers, the current line, the
    // engine's stream, the listener and any relay dial.
    tmrRehost.stop();
    DropCallers();
    current_.reset();
    engine_->SetStream(nullptr);
    Winsock1->Close();
    Winsock1->LocalPort = port_;
    StopRelay();
    if (Winsock1->Listen()) {
        // A code (and a room at the relay) is good for one wait only.
        NewCode();
        // The room is Invitation::kRoomBytes of fresh randomness, drawn together with the new code
        // on each successful listen.
        room_.resize(Invitation::kRoomBytes);
        randombytes_buf(room_.data(), static_cast<size_t>(room_.size()));
        SetState(State::Waiting);
        // The state is checked again because listeners to stateChanged may already have closed the
        // connection.
        if (!relay_.isEmpty() && state_ == State::Waiting)
            DialRelay();
        return;
    }
    // Without a listener there is no code to show; CannotWait holds until the user cancels.
    code_.clear();
    SetState(State::CannotWait);
    if (again)
        emit failed(
            QStringLiteral("Cannot wait for the next partner: port %1 is in use (%2). Press Cancel to "
                           "return to the connect screen.")
                .arg(port_)
                .arg(Winsock1->LastError()));
    else
        emit failed(
            QStringLiteral("Cannot wait for a partner: port %1 is already in use on this computer (%2). "
                           "Close the other program that uses it, then press Cancel and try again.")
                .arg(port_)
                .arg(Winsock1->LastError()));
}

void Connection::SetNickSource(std::function<QString()> nick) {
    nick_ = std::move(nick);
}

void Connection::OnPartnerName(const QByteArray& payload) {
    // A host's name is the first sure sign that a session without a code is made.
    if (!host_ && state_ == State::Connecting)
        PlainPartnerSettled();
    // Whatever a partner calls itself, the program shows and keeps a short
    // line of plain text.
    if (payload.size() > kMaxShownNameChars)
        qCInfo(lcSession) << "the partner's name of" << payload.size() << "bytes is shown cut to"
                          << kMaxShownNameChars << "characters";
    // ReadMyNick cuts the payload to kMaxShownNameChars, and ShownName turns what is left into a
    // single line of plain text.
    emit partnerNamed(ShownName(messages::ReadMyNick(payload, kMaxShownNameChars)));
}

void Connection::Greet(const QString& nick) {
    engine_->QueueSend(messages::MyNick(nick));
    // Another copy of this program learns what it may use; any other partner
    // drops the Hello as a command it does not know.
    engine_->QueueSend(messages::Hello());
}

void Connection::Close() {
    // Every timer and path is stopped before the state changes, so no timer or relay callback can
    // revive a connection that has been closed.
    tmrRehost.stop();
    tmrPlainSettle.stop();
    StopRelay();
    relayLine_.reset();
    DropCallers();
    current_.reset();
    engine_->SetStream(nullptr);
    Winsock1->Close();
    code_.clear();
    // Whoever comes next has offered nothing yet.
    engine_->SetPartnerFeatures({});
    SetState(State::Idle);
}

void Connection::OnConnectionRequest(qintptr requestId) {
    // Not taken: the listener refuses the caller.
    if (static_cast<int>(callers_.size()) >= kMaxUnproven) {
        qCInfo(lcSession) << "a caller was turned away:" << kMaxUnproven << "handshakes are under way";
        return;
    }
    auto* socket = new Winsock(this);
    if (!Winsock1->AcceptInto(requestId, socket)) {
        qCInfo(lcSession) << "a caller left before it could be taken";
        delete socket;
        return;
    }
    // A host's direct callers carry its code and the plain-partner setting, and have no room; only
    // relayed lines bind a room.
    callers_.push_back(MakeLine(socket, {Gate::Role::Host, code_, allowPlain_, {}}));
    callers_.back()->gate->Start();
}

void Connection::OnConnected() {
    // A client's connection is made; the gate decides whether it is a session.
    current_ = MakeLine(Winsock1, {Gate::Role::Partner, code_, false, {}});
    current_->gate->Start();
}

void Connection::OnGateDecided(Line* line) {
    const Gate::Outcome outcome = line->gate->outcome();
    if (!host_) {
        // Lines that are neither current_ nor relayLine_ are stale decisions from paths already
        // abandoned, and they are ignored.
        const bool relayed = line == relayLine_.get();
        if (line != current_.get() && !relayed)
            return;
        if (outcome != Gate::Outcome::Refused) {
            // The first path to prove the code is the session; the other goes.
            if (relayed) {
                current_ = std::move(relayLine_);
                Winsock1->Close();
            }
            relayLine_.reset();
            StopRelay();
            LetIn(current_.get());
            return;
        }
        OnClientRefused(line->gate->refusal(), relayed);
        return;
    }
    const auto it = std::find_if(callers_.begin(), callers_.end(),
                                 [line](const std::unique_ptr<Line>& l) { return l.get() == line; });
    if (it == callers_.end())
        return;
    // The caller leaves callers_ before anything else happens, so a refused one is destroyed when
    // this function returns, and an accepted one is no longer among the callers that LetIn drops.
    std::unique_ptr<Line> caller = std::move(*it);
    callers_.erase(it);
    if (outcome != Gate::Outcome::Refused) {
        current_ = std::move(caller);
        LetIn(current_.get());
        return;
    }
    switch (caller->gate->refusal()) {
    case Gate::Refusal::WrongCode:
        ++refusedTries_;
        emit refusedTriesChanged(refusedTries_);
        // With kMaxRefusedTries at 20, the 20th wrong code retires the code; NewCode shows a new
        // one and resets the count to 0.
        if (refusedTries_ >= kMaxRefusedTries) {
            NewCode();
            emit waitingNews(
                QStringLiteral("%1 wrong codes were tried, so that code no longer works: give your "
                               "partner the new one.")
                    .arg(kMaxRefusedTries));
        }
        break;
    case Gate::Refusal::PlainPartner:
        emit waitingNews(
            QStringLiteral("A partner without a session code was refused (%1).").arg(caller->address));
        break;
    default:
        break;
    }
}

void Connection::OnClientRefused(Gate::Refusal refusal, bool relayed) {
    const QString address =
        relayed ? QStringLiteral("The partner at the relay %1").arg(relay_) : connectingTo_;
    QString text;
    switch (refusal) {
    case Gate::Refusal::CodeRefused:
        // A refused code ends both paths through Close, because the other path would meet the same
        // refusal; codeNeeded is true so the user knows the code was wrong.
        Close();
        emit codeNeeded(
            QStringLiteral("The host refused the session code. Ask your partner for the code shown "
                           "in their window."),
            true);
        return;
    case Gate::Refusal::HostNotPrivate:
        text = QStringLiteral("%1 does not offer a private session, so nothing was sent to it. Your "
                              "partner's Harlune may be old, or the address may be wrong. Press Cancel.")
                   .arg(address);
        break;
    case Gate::Refusal::Timeout:
        text = QStringLiteral("%1 did not finish the private handshake within %2 seconds. Press Cancel and "
                              "try again.")
                   .arg(address)
                   .arg(Gate::kHandshakeMs / 1000);
        break;
    case Gate::Refusal::Closed:
        text = relayed ? QStringLiteral("The relay %1 dropped the connection during the private handshake. "
                                        "Press Cancel and try again.")
                             .arg(relay_)
                       : QStringLiteral("%1 closed the connection during the private handshake. Press Cancel "
                                        "and try again.")
                             .arg(address);
        break;
    default:
        text = QStringLiteral("%1 answered the private handshake with something Harlune does not "
                              "understand. Press Cancel.")
                   .arg(address);
        break;
    }
    // Nothing of that path stays open; the other path may still come through.
    if (relayed) {
        relayLine_.reset();
    } else {
        current_.reset();
        Winsock1->Close();
    }
    ClientPathFailed(relayed, text);
}

void Connection::ClientPathFailed(bool relayPath, const QString& text) {
    (relayPath ? relayFailure_ : directFailure_) = text;
    // If the direct connect is still pending with no line yet, it gets the rest of the relay's
    // budget: relay failing 5000 ms in leaves it 15000 ms before GiveUpDirect.
    if (relayPath && Winsock1->State() == Winsock::sckConnecting && !current_) {
        // A direct attempt that a firewall swallows would keep the user
        // waiting for minutes; it gets as long as the relay had, no more.
        const qint64 left = kPartnerRelayWaitMs - directStarted_.elapsed();
        if (left > 0) {
            tmrDirectDeadline.start(static_cast<int>(left));
            return;
        }
        GiveUpDirect();
        return;
    }
    // A direct failure during the head start dials the relay at once instead of waiting out the
    // rest of kRelayHeadStartMs.
    if (!relayPath && tmrRelay.isActive()) {
        // No need to give the direct path its head start any longer.
        tmrRelay.stop();
        DialRelay();
    }
    const bool relayAlive = dialer_ || relayLine_ || tmrRelay.isActive();
    const bool directAlive = current_ || Winsock1->State() == Winsock::sckConnecting;
    // A failed relay path waits on a live direct path, and a failed direct path waits on a live
    // relay path; only when the other is dead too is failed emitted.
    if (relayPath ? directAlive : relayAlive)
        return;
    QStringList reasons;
    // The direct reason comes first; an empty reason, from a path that was never tried, is left
    // out.
    for (const QString& reason : {directFailure_, relayFailure_})
        if (!reason.isEmpty())
            reasons << reason;
    emit failed(reasons.join(QLatin1Char('\n')));
}

void Connection::GiveUpDirect() {
    tmrDirectDeadline.stop();
    // The deadline can fire after the direct path connected or the attempt ended; in those cases
    // nothing is closed.
    if (host_ || state_ != State::Connecting || current_ || Winsock1->State() != Winsock::sckConnecting)
        return;
    Winsock1->Close();
    ClientPathFailed(false,
                     QStringLiteral("%1 did not answer. Check the address and your partner's firewall, then "
                                    "press Cancel and try again.")
                         .arg(connectingTo_));
}

void Connection::DialRelay() {
    StopRelay();
    // A host dials only while Waiting and a client only while Connecting, so late timers do
    // nothing after a session is made or closed.
    if (relay_.isEmpty() || (host_ ? state_ != State::Waiting : state_ != State::Connecting))
        return;
    dialer_ = new RelayDialer(this);
    // A host sits at the relay for up to ten minutes per dial and then redials; a partner waits
    // only kPartnerRelayWaitMs.
    dialer_->SetWaitLimit(host_ ? kHostRelayWaitMs : kPartnerRelayWaitMs);
    connect(dialer_, &RelayDialer::paired, this, &Connection::OnRelayPaired);
    connect(dialer_, &RelayDialer::failed, this, [this](RelayDialer::Failure kind, const QString& text) {
        OnRelayFailed(static_cast<int>(kind), text);
    });
    QString why;
    if (dialer_->Dial(relay_, RelayToken(room_), &why))
        return;
    delete dialer_;
    dialer_ = nullptr;
    const QString text = QStringLiteral("The relay \"%1\" cannot be used: %2").arg(relay_, why);
    // A host that cannot use the relay keeps waiting on its port and only reports it; for a client
    // this ends the relay path.
    if (host_)
        emit waitingNews(text);
    else
        ClientPathFailed(true, text);
}

void Connection::StopRelay() {
    tmrRelay.stop();
    tmrDirectDeadline.stop();
    if (dialer_) {
        // Disconnecting first keeps Abort from reporting a failure back into OnRelayFailed.
        dialer_->disconnect(this);
        dialer_->Abort();
        dialer_->deleteLater();
        dialer_ = nullptr;
    }
}

void Connection::OnRelayPaired() {
    // The socket is taken before StopRelay, which deletes the dialer later and would otherwise
    // take the socket with it.
    Winsock* socket = dialer_ ? dialer_->TakeSocket() : nullptr;
    StopRelay();
    if (!socket)
        return;
    socket->setParent(this);
    // A host takes the pairing only while Waiting and under kMaxUnproven; a client only while
    // Connecting without a relayed line already.
    const bool wanted = host_ ? state_ == State::Waiting && static_cast<int>(callers_.size()) < kMaxUnproven
                              : state_ == State::Connecting && !relayLine_;
    if (!wanted) {
        socket->Close();
        socket->deleteLater();
        if (host_ && state_ == State::Waiting)
            tmrRelay.start(kRelayRedialMs);
        return;
    }
    // The room is bound into the exchange: a line from another room cannot prove the code.
    std::unique_ptr<Line> line =
        MakeLine(socket, {host_ ? Gate::Role::Host : Gate::Role::Partner, code_, false, room_});
    line->relayed = true;
    line->address = QStringLiteral("the relay ") + relay_;
    // The gate is kept aside because the line is moved away; it starts only once the line sits
    // where OnGateDecided will look for it.
    Gate* gate = line->gate;
    if (host_) {
        callers_.push_back(std::move(line));
        // The relay pairs one partner per connection: the next one needs a new wait.
        DialRelay();
    } else {
        relayLine_ = std::move(line);
    }
    gate->Start();
}

void Connection::OnRelayFailed(int kind, const QString& text) {
    StopRelay();
    const auto failure = static_cast<RelayDialer::Failure>(kind);
    if (!host_) {
        if (state_ == State::Connecting)
            ClientPathFailed(true, text);
        return;
    }
    if (state_ != State::Waiting)
        return;
    switch (failure) {
    case RelayDialer::Failure::WaitLimit:
        tmrRelay.start(kRelayRedialMs);
        break;
    case RelayDialer::Failure::ClosedBeforeOk:
        emit waitingNews(text + QStringLiteral(" Waiting there again."));
        tmrRelay.start(kRelayRedialMs);
        break;
    default:
        emit waitingNews(
            text + QStringLiteral(" Harlune tries the relay again in %1 seconds.").arg(kRelayRetryMs / 1000));
        tmrRelay.start(kRelayRetryMs);
        break;
    }
}

void Connection::LetIn(Line* line) {
    if (host_) {
        // The first partner who proves the code has the session; nobody else waits.
        Winsock1->Close();
        DropCallers();
        code_.clear();
    }
    StopRelay();
    // The decided gate is the session's stream from here on, and its close is the partner leaving.
    connect(line->gate, &ByteStream::closed, this, &Connection::OnPartnerClosed);
    if (line->relayed)
        connect(line->gate, &Gate::brokenOff, this, [this](const QString& reason) {
            emit brokenOff(QStringLiteral("the relay %1 dropped the session (%2)").arg(relay_, reason));
        });
    else
        connect(line->gate, &Gate::brokenOff, this, &Connection::brokenOff);
    engine_->SetStream(line->gate);
    engine_->ConnectionMade();
    const bool plainClient = !host_ && line->gate->outcome() == Gate::Outcome::Plain;
    // A plain client's gate is in the base protocol, where no handshake says the host is really
    // there, so Connected waits for PlainPartnerSettled.
    if (plainClient) {
        // Greets as the base protocol has it; the session counts as made once
        // the host answers with its name, or after kPlainSettleMs of silence.
        tmrPlainSettle.start();
        if (nick_)
            Greet(nick_());
        return;
    }
    SetState(State::Connected);
    // Listeners to stateChanged may have closed the connection already, and then nothing more is
    // said.
    if (state_ != State::Connected)
        return;
    emit privacyKnown(line->gate->outcome() == Gate::Outcome::Private);
    // The path is reported only where a relay was in play, and therefore could have been taken.
    if (!relay_.isEmpty())
        emit pathKnown(line->relayed ? QStringLiteral("Connected through the relay ") + relay_
                                     : QStringLiteral("Connected directly"));
    // After those who listen for the state have had their turn, which may
    // have ended the connection again.
    if (nick_ && state_ == State::Connected)
        Greet(nick_());
}

void Connection::OnHostHello(const messages::Features& features) {
    if (features.privacy) {
        // The host wants a code and closes next; the user is asked for it then.
        hostAsksCode_ = true;
        return;
    }
    PlainPartnerSettled();
}

void Connection::PlainPartnerSettled() {
    // The partner's name, a Hello without privacy and tmrPlainSettle can each lead here; the first
    // settles the session and the guard turns away the rest.
    if (host_ || state_ != State::Connecting || !current_ ||
        current_->gate->outcome() != Gate::Outcome::Plain)
        return;
    tmrPlainSettle.stop();
    if (hostAsksCode_) {
        Close();
        emit codeNeeded(QStringLiteral("This host asks for a session code."), false);
        return;
    }
    SetState(State::Connected);
    if (state_ == State::Connected)
        emit privacyKnown(false);
}

void Connection::OnPartnerClosed() {
    // The engine is told first, while its stream is still the closing gate, and only then is the
    // stream removed.
    engine_->ConnectionEnded();
    engine_->SetStream(nullptr);
    tmrPlainSettle.stop();
    const bool wasConnected = state_ == State::Connected;
    current_.reset();
    if (!host_) {
        Winsock1->Close();
        // A client that never reached Connected asks the user for a code: either the host wanted
        // one, or it closed before the session began.
        if (!wasConnected) {
            SetState(State::Idle);
            if (hostAsksCode_)
                emit codeNeeded(QStringLiteral("This host asks for a session code."), false);
            else
                emit codeNeeded(
                    QStringLiteral("%1 closed the connection before the session began.").arg(connectingTo_),
                    false);
            return;
        }
        emit partnerLeft();
        SetState(State::Idle);
        return;
    }
    emit partnerLeft();
    SetState(State::Rehosting);
    // The host waits again after kRehostDelayMs via Listen(true), with a new code and room.
    tmrRehost.start();
}

void Connection::OnSocketError(int number, const QString& description) {
    // Only a connection being set up reports here, also from within the
    // connect call itself; a broken connection ends with the partner's close.
    if (state_ != State::Connecting || current_ || binding_)
        return;
    qCInfo(lcSession) << "connecting to" << connectingTo_ << "failed:" << description;
    const auto error = static_cast<QAbstractSocket::SocketError>(number);
    // A fast failure from the fixed port, other than refused or not found, may be the last
    // connection still winding down; ConnectTo retries once from any port.
    if (insideConnect_ && fromFixedPort_ && error != QAbstractSocket::ConnectionRefusedError &&
        error != QAbstractSocket::HostNotFoundError) {
        retryFromAnyPort_ = true;
        return;
    }
    QString text;
    switch (error) {
    case QAbstractSocket::HostNotFoundError:
        text = QStringLiteral(
                   "The address \"%1\" could not be found. Check the address, then press Cancel and try "
                   "again.")
                   .arg(connectingTo_);
        break;
    case QAbstractSocket::ConnectionRefusedError:
        text = QStringLiteral(
                   "%1 refused the connection: nobody is waiting there. Ask your partner to press Ready "
                   "first, then press Cancel and try again.")
                   .arg(connectingTo_);
        break;
    case QAbstractSocket::SocketTimeoutError:
        text = QStringLiteral(
                   "%1 did not answer. Check the address and your partner's firewall, then press Cancel "
                   "and try again.")
                   .arg(connectingTo_);
        break;
    default:
        text = QStringLiteral("Could not connect to %1: %2. Press Cancel and try again.")
                   .arg(connectingTo_, description);
        break;
    }
    // The socket is closed before the failure is recorded, so directAlive in ClientPathFailed
    // counts this path as dead.
    Winsock1->Close();
    ClientPathFailed(false, text);
}
