#include "session/connection.h"

#include "session/logging.h"
#include "session/messages.h"
#include "session/wiretext.h"

#include <utility>

Connection::Connection(QObject* parent) : QObject(parent) {
    Winsock1 = new Winsock(this);
    stream_ = new SocketStream(Winsock1, this);
    engine_ = new SessionEngine(stream_, this);
    tmrRehost.setInterval(kRehostDelayMs);
    tmrRehost.setSingleShot(true);
    // The pause before waiting again is part of what the user sees; coarse timers fire up to 5% early.
    tmrRehost.setTimerType(Qt::PreciseTimer);
    connect(&tmrRehost, &QTimer::timeout, this, [this] { Listen(true); });

    connect(Winsock1, &Winsock::ConnectionRequest, this, &Connection::OnConnectionRequest);
    connect(Winsock1, &Winsock::Connected, this, &Connection::OnConnected);
    connect(Winsock1, &Winsock::Closed, this, &Connection::OnPartnerClosed);
    connect(Winsock1, &Winsock::Error, this, &Connection::OnSocketError);
    connect(engine_, &SessionEngine::protocolViolation, this, [this](const QString& reason) {
        emit protocolViolation(reason);
        OnPartnerClosed();
    });
    engine_->Bind(messages::kBindMyNick, [this](const QByteArray& payload) { OnPartnerName(payload); });
    engine_->Bind(messages::kBindHello, [this](const QByteArray& payload) {
        const messages::Features features = messages::ReadHello(payload);
        qCInfo(lcSession) << "the partner offers: frames" << features.frames << "tick" << features.tick;
        engine_->SetPartnerFeatures(features);
    });
}

Connection::~Connection() {
    tmrRehost.stop();
    Winsock1->Close();
}

void Connection::SetState(State state) {
    if (state_ == state)
        return;
    state_ = state;
    emit stateChanged(state);
}

void Connection::ConnectTo(const QString& address, quint16 localPort, quint16 hostPort) {
    host_ = false;
    connectingTo_ = address;
    SetState(State::Connecting);
    if (address.trimmed().isEmpty()) {
        emit failed(QStringLiteral("There is no address to connect to. Press Cancel and enter your partner's "
                                   "address, for example 127.0.0.1."));
        return;
    }
    Winsock1->LocalPort = localPort;
    // A connection from the fixed port that is still winding down would keep
    // it busy; any free port reaches the host just as well.
    fromFixedPort_ = Winsock1->Bind();
    if (!fromFixedPort_)
        Winsock1->Close();
    insideConnect_ = true;
    Winsock1->Connect(address, hostPort);
    insideConnect_ = false;
    if (retryFromAnyPort_) {
        // The last connection from the fixed port to this host may still be
        // winding down on this computer, so the same pair of ports cannot be
        // used yet; another local port can.
        retryFromAnyPort_ = false;
        fromFixedPort_ = false;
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
    tmrRehost.stop();
    Winsock1->Close();
    Winsock1->LocalPort = port_;
    if (Winsock1->Listen()) {
        SetState(State::Waiting);
        return;
    }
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
    // Whatever a partner calls itself, the program shows and keeps a short
    // line of plain text.
    if (payload.size() > kMaxShownNameChars)
        qCInfo(lcSession) << "the partner's name of" << payload.size() << "bytes is shown cut to"
                          << kMaxShownNameChars << "characters";
    emit partnerNamed(ShownName(messages::ReadMyNick(payload, kMaxShownNameChars)));
}

void Connection::Greet(const QString& nick) {
    engine_->QueueSend(messages::MyNick(nick));
    // Another copy of this program learns what it may use; any other partner
    // drops the Hello as a command it does not know.
    engine_->QueueSend(messages::Hello());
}

void Connection::Close() {
    tmrRehost.stop();
    Winsock1->Close();
    // Whoever comes next has offered nothing yet.
    engine_->SetPartnerFeatures({});
    SetState(State::Idle);
}

void Connection::OnConnectionRequest(qintptr requestId) {
    if (Winsock1->State() != Winsock::sckClosed)
        Winsock1->Close();
    if (!Winsock1->Accept(requestId)) {
        // The caller left before it could be taken; nothing listens now, so
        // wait for the next one.
        qCInfo(lcSession) << "a caller left before it could be taken; waiting again";
        Listen(true);
        return;
    }
    OnConnected();
}

void Connection::OnConnected() {
    engine_->ConnectionMade();
    SetState(State::Connected);
    // After those who listen for the state have had their turn, which may
    // have ended the connection again.
    if (nick_ && state_ == State::Connected)
        Greet(nick_());
}

void Connection::OnPartnerClosed() {
    engine_->ConnectionEnded();
    if (!host_) {
        Winsock1->Close();
        emit partnerLeft();
        SetState(State::Idle);
        return;
    }
    emit partnerLeft();
    Winsock1->Close();
    SetState(State::Rehosting);
    tmrRehost.start();
}

void Connection::OnSocketError(int number, const QString& description) {
    // Only a connection being set up reports here, also from within the
    // connect call itself; a broken connection ends with the partner's close.
    if (state_ != State::Connecting)
        return;
    qCInfo(lcSession) << "connecting to" << connectingTo_ << "failed:" << description;
    const auto error = static_cast<QAbstractSocket::SocketError>(number);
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
    emit failed(text);
}
