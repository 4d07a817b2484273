#pragma once

#include "platform/winsock.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

// Dials a transit relay that both sides of a session dial out to, says which
// room it wants (the token) and which side it is, and waits until the relay
// pairs it with the other side. Then the connected socket is handed to its
// user, who runs the session over it as over a direct connection.
//
// Before the relay's answer nothing but the handshake line is sent: the relay
// closes a connection that sends early. The answer line is read byte by byte,
// so whatever the partner sent right behind the relay's "ok" stays in the
// socket for the session.
class RelayDialer : public QObject {
    Q_OBJECT
public:
    enum class Failure {
        Unreachable,    // no TCP connection to the relay (refused, no route, no answer)
        BadHandshake,   // the relay answered "bad handshake"
        Impatient,      // the relay answered "impatient"
        ClosedBeforeOk, // the relay closed the connection before pairing it
        BadAnswer,      // an answer line that is too long or unknown
        WaitLimit,      // nobody came within this dialer's own wait limit
    };
    Q_ENUM(Failure)

    // The relay's token: 32 bytes as 64 hexadecimal characters.
    static constexpr qsizetype kTokenChars = 64;
    // The side: 8 random bytes as 16 hexadecimal characters. The relay pairs
    // two connections of one token only when their sides differ.
    static constexpr qsizetype kSideBytes = 8;
    // The relay's answers are "ok", "impatient" and "bad handshake"; a longer
    // line is not a relay talking, and reading on would only store its bytes.
    static constexpr qsizetype kMaxAnswerBytes = 32;
    // The relay enforces no wait limit of its own, so a dialer that was told
    // nothing stops waiting after this long.
    static constexpr int kDefaultWaitMs = 10 * 60 * 1000;
    // A relay address that swallows the connection attempt answers nothing;
    // the system would try for minutes before calling it unreachable.
    static constexpr int kConnectMs = 10 * 1000;

    explicit RelayDialer(QObject* parent = nullptr);
    ~RelayDialer() override;

    // How long to wait, from Dial until the relay pairs, before giving up
    // with WaitLimit. Takes effect at the next Dial.
    void SetWaitLimit(int ms);
    int WaitLimit() const { return waitLimitMs_; }

    // Starts dialling `relay` ("HOST:PORT"; an IPv6 address in brackets) for
    // the room `token` (kTokenChars hexadecimal characters). Returns at once;
    // paired() or failed() follows. Returns false, emits nothing and starts
    // nothing when the address or the token is malformed (`why` says which).
    // A dial under way, or a paired socket not taken, is dropped first.
    bool Dial(const QString& relay, const QByteArray& token, QString* why = nullptr);
    // Drops the dial under way (or the paired socket not taken); emits nothing.
    void Abort();

    // This dialer's side, 2 * kSideBytes lower-case hexadecimal characters,
    // fixed for the dialer's life.
    QByteArray Side() const { return side_; }
    // The relay as given to Dial, for the words shown to the user.
    QString Relay() const { return relay_; }
    bool IsDialing() const { return socket_ && !paired_; }
    bool IsPaired() const { return socket_ && paired_; }

    // After paired(): the socket, connected to the partner through the relay,
    // with no parent and no connection to this dialer left; the caller owns it.
    // Bytes the partner sent already wait in it (BytesAvailable), so a reader
    // takes them before waiting for DataArrival; the relay may also have closed
    // it already (State()). nullptr before paired() or when taken already.
    Winsock* TakeSocket();

    // The handshake line for `token` and `side`, exactly as sent.
    static QByteArray HandshakeLine(const QByteArray& token, const QByteArray& side);
    // Splits "HOST:PORT"; false with the reason in `why` when it is not one.
    static bool ParseRelayAddress(const QString& text, QString* host, quint16* port, QString* why = nullptr);

signals:
    // The relay paired this dialer with the other side; TakeSocket() hands over
    // the connection.
    void paired();
    // The attempt ended without a partner; `text` is the line the user reads.
    void failed(RelayDialer::Failure kind, const QString& text);

private:
    void onConnected();
    void onData();
    void onClosed();
    void onError(const QString& description);
    void onConnectTimeout();
    void onWaitTimeout();
    void answer(const QByteArray& line);
    void fail(Failure kind, const QString& text);
    void drop();

    QByteArray side_;
    QString relay_;
    QByteArray token_;
    int waitLimitMs_ = kDefaultWaitMs;
    QPointer<Winsock> socket_;
    bool connected_ = false;
    bool paired_ = false;
    QByteArray line_; // the answer line read so far, without its "\n"
    QTimer connectTimer_;
    QTimer waitTimer_;
};
