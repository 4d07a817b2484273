/*
 * Opens a TCP connection to a transit relay and waits to be paired with a partner: on connecting
 * it sends one handshake line with the token and a random side, then reads the relay's one-line
 * answer. "ok" sets paired_ and emits paired(), after which TakeSocket hands over the socket with
 * the partner's first bytes still unread. Any other answer, a close, a socket error or a timer
 * ends the attempt through fail(), which clears all state with drop() and emits failed() with a
 * kind and a sentence for the user. Two single-shot timers bound reaching the relay and the whole
 * wait.
 */
#include "session/relaydialer.h"

#include "session/logging.h"

#include <QRandomGenerator>
#include <QUrl>

#include <array>

namespace {

constexpr QByteArrayView kOk("ok");
constexpr QByteArrayView kImpatient("impatient");
constexpr QByteArrayView kBadHandshake("bad handshake");

bool IsLowerHex(QByteArrayView text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// What the relay said, fit for a line the user reads: printable ASCII only.
QString Printable(const QByteArray& bytes) {
    QString out;
    // Control bytes, DEL and every byte of 0x80 or above become '?', whether char is signed or
    // not.
    for (const char c : bytes)
        out += (c >= 0x20 && c < 0x7f) ? QLatin1Char(c) : QLatin1Char('?');
    return out;
}

// Whole minutes are named as minutes, anything else as seconds with at most three significant
// digits: 60000 gives "1 minute", 120000 "2 minutes", 1500 "1.5 s" and 90000 "90 s".
QString Duration(int ms) {
    if (ms >= 60000 && ms % 60000 == 0)
        return ms == 60000 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(ms / 60000);
    return QStringLiteral("%1 s").arg(ms / 1000.0, 0, 'g', 3);
}

bool Fail(QString* why, const QString& text) {
    if (why)
        *why = text;
    return false;
}

} // namespace

RelayDialer::RelayDialer(QObject* parent) : QObject(parent) {
    // Random bytes come in 32-bit words, so the array is kSideBytes rounded up to whole words and
    // only the first kSideBytes bytes are used; hex makes the side twice as many lower-case
    // characters.
    std::array<quint32, (kSideBytes + 3) / 4> random{};
    QRandomGenerator::system()->fillRange(random.data(), random.size());
    side_ = QByteArray(reinterpret_cast<const char*>(random.data()), kSideBytes).toHex();
    connectTimer_.setSingleShot(true);
    waitTimer_.setSingleShot(true);
    connect(&connectTimer_, &QTimer::timeout, this, &RelayDialer::onConnectTimeout);
    connect(&waitTimer_, &QTimer::timeout, this, &RelayDialer::onWaitTimeout);
}

RelayDialer::~RelayDialer() {
    drop();
}

void RelayDialer::SetWaitLimit(int ms) {
    // Kept at 1 ms or more, so the wait timer never gets a zero or negative interval.
    waitLimitMs_ = qMax(1, ms);
}

QByteArray RelayDialer::HandshakeLine(const QByteArray& token, const QByteArray& side) {
    return "please relay " + token + " for side " + side + '\n';
}

bool RelayDialer::ParseRelayAddress(const QString& text, QString* host, quint16* port, QString* why) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return Fail(why, QStringLiteral("No relay is set."));
    // A host name is at most 253 characters and a port 5 digits; with
    // brackets and the colon nothing longer is an address.
    constexpr qsizetype kMaxAddressChars = 253 + 2 + 1 + 5;
    if (trimmed.size() > kMaxAddressChars)
        return Fail(why, QStringLiteral("The relay's address is too long to be one."));
    const QUrl url(QStringLiteral("tcp://") + trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty() || !url.userInfo().isEmpty() ||
        url.hasQuery() || url.hasFragment())
        return Fail(why, QStringLiteral("The relay's address is not HOST:PORT: %1").arg(trimmed));
    const int p = url.port(0);
    if (p <= 0 || p > 65535)
        return Fail(why, QStringLiteral("The relay's address has no port number: %1").arg(trimmed));
    if (host)
        *host = url.host();
    if (port)
        *port = static_cast<quint16>(p);
    return true;
}

bool RelayDialer::Dial(const QString& relay, const QByteArray& token, QString* why) {
    QString host;
    quint16 port = 0;
    // Both inputs are checked before drop(), so a refused Dial leaves an attempt already running
    // untouched.
    if (!ParseRelayAddress(relay, &host, &port, why))
        return false;
    if (token.size() != kTokenChars || !IsLowerHex(token))
        return Fail(
            why, QStringLiteral("A relay token is %1 lower-case hexadecimal characters.").arg(kTokenChars));
    drop();
    relay_ = relay.trimmed();
    token_ = token;
    socket_ = new Winsock(this);
    connect(socket_, &Winsock::Connected, this, &RelayDialer::onConnected);
    connect(socket_, &Winsock::DataArrival, this, &RelayDialer::onData);
    connect(socket_, &Winsock::Closed, this, &RelayDialer::onClosed);
    connect(socket_, &Winsock::Error, this,
            [this](int, const QString& description) { onError(description); });
    // A wait limit shorter than the connect limit ends the attempt first.
    if (kConnectMs < waitLimitMs_)
        connectTimer_.start(kConnectMs);
    waitTimer_.start(waitLimitMs_);
    socket_->Connect(host, port);
    return true;
}

void RelayDialer::Abort() {
    drop();
}

Winsock* RelayDialer::TakeSocket() {
    // Only a paired socket is handed over. Cutting its connections and unparenting it means the
    // dialer no longer reacts to it or deletes it, and the bytes after the relay's "ok" line are
    // still waiting in it.
    if (!socket_ || !paired_)
        return nullptr;
    Winsock* s = socket_;
    s->disconnect(this);
    s->setParent(nullptr);
    socket_ = nullptr;
    paired_ = false;
    return s;
}

void RelayDialer::onConnected() {
    // The wait timer keeps running until the answer comes.
    connectTimer_.stop();
    connected_ = true;
    socket_->SendData(HandshakeLine(token_, side_));
}

void RelayDialer::onData() {
    // One byte at a time up to the end of the answer line: what follows "ok\n"
    // is the partner's and must stay in the socket.
    while (socket_ && !paired_ && socket_->BytesAvailable() > 0) {
        QByteArray byte;
        socket_->GetData(byte, 1);
        if (byte.isEmpty())
            return;
        if (byte[0] == '\n') {
            answer(line_);
            return;
        }
        // line_ keeps what has arrived across calls, so an answer split over several packets is
        // put together here.
        line_ += byte;
        // An answer that reaches kMaxAnswerBytes without a newline ends the attempt, which keeps
        // line_ bounded.
        if (line_.size() >= kMaxAnswerBytes) {
            qCInfo(lcSession) << "relay" << relay_ << "answer refused: longer than" << kMaxAnswerBytes
                              << "bytes";
            fail(Failure::BadAnswer, QStringLiteral("The relay %1 answered with a line longer than any relay "
                                                    "answer (%2 bytes without an end).")
                                         .arg(relay_)
                                         .arg(kMaxAnswerBytes));
            return;
        }
    }
}

void RelayDialer::answer(const QByteArray& line) {
    // Answers are matched whole and case-sensitively, without the newline; anything else is logged
    // in hex and reported as printable text.
    if (line == kOk) {
        connectTimer_.stop();
        waitTimer_.stop();
        paired_ = true;
        line_.clear();
        emit paired();
    } else if (line == kBadHandshake) {
        fail(Failure::BadHandshake,
             QStringLiteral("The relay %1 refused the handshake (bad handshake); it may "
                            "not be a transit relay of the kind Harlune uses.")
                 .arg(relay_));
    } else if (line == kImpatient) {
        fail(
            Failure::Impatient,
            QStringLiteral("The relay %1 ended the attempt: it saw data before the partner came (impatient).")
                .arg(relay_));
    } else {
        qCInfo(lcSession) << "relay" << relay_ << "answer refused: unknown" << line.toHex();
        fail(Failure::BadAnswer, QStringLiteral("The relay %1 answered something no relay says: \"%2\".")
                                     .arg(relay_, Printable(line)));
    }
}

void RelayDialer::onClosed() {
    // The relay's last words may have come with its close.
    QPointer<RelayDialer> self(this);
    onData();
    if (!self || !socket_ || paired_)
        return;
    fail(Failure::ClosedBeforeOk,
         QStringLiteral("The relay %1 closed the connection before a partner came.").arg(relay_));
}

void RelayDialer::onError(const QString& description) {
    // Errors after pairing are ignored; before it, connected_ tells a dropped connection from one
    // never made.
    if (!socket_ || paired_)
        return;
    if (connected_) {
        fail(Failure::ClosedBeforeOk,
             QStringLiteral("The relay %1 dropped the connection before a partner came: %2")
                 .arg(relay_, description));
    } else {
        fail(Failure::Unreachable, QStringLiteral("Cannot reach the relay %1: %2").arg(relay_, description));
    }
}

void RelayDialer::onConnectTimeout() {
    // A connect timeout after the connection was made is ignored, because the wait timer still
    // bounds the rest.
    if (!socket_ || connected_)
        return;
    fail(Failure::Unreachable,
         QStringLiteral("Cannot reach the relay %1: no answer within %2.").arg(relay_, Duration(kConnectMs)));
}

void RelayDialer::onWaitTimeout() {
    if (!socket_ || paired_)
        return;
    if (!connected_) {
        fail(Failure::Unreachable, QStringLiteral("Cannot reach the relay %1: no answer within %2.")
                                       .arg(relay_, Duration(waitLimitMs_)));
        return;
    }
    fail(Failure::WaitLimit,
         QStringLiteral("Nobody came to the relay %1 within %2.").arg(relay_, Duration(waitLimitMs_)));
}

void RelayDialer::fail(Failure kind, const QString& text) {
    qCInfo(lcSession) << "relay" << relay_ << "attempt ended:" << text;
    // State is cleared before failed() is emitted, so a handler can start a new Dial at once.
    drop();
    emit failed(kind, text);
}

void RelayDialer::drop() {
    connectTimer_.stop();
    waitTimer_.stop();
    if (socket_) {
        // Signals are cut before Close, so a Closed or Error raised by closing does not come back
        // into this dialer. The socket is deleted on a later event-loop turn, since drop can run
        // inside one of its own signals.
        socket_->disconnect(this);
        socket_->Close();
        socket_->deleteLater();
        socket_ = nullptr;
    }
    connected_ = false;
    paired_ = false;
    line_.clear();
}
