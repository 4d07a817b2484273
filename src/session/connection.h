#pragma once

#include "platform/winsock.h"
#include "session/sessionengine.h"
#include "session/socketstream.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// One side of a session, without any window: it builds and owns the stack of
// the connection (socket, byte stream, session engine) and the pause before a
// host waits again, greets each new partner, and tells its state and failures
// as signals. A host waits on its port; a client connects from its
// own port to the host's. When the partner leaves, a client is done and a host
// waits for the next partner after a short pause.
class Connection : public QObject {
    Q_OBJECT
public:
    enum class State {
        Idle,       // nothing open
        Connecting, // a client's attempt is under way
        Waiting,    // a host listens for a partner
        Connected,  // a partner is there
        Rehosting,  // a host's partner left; it waits again after kRehostDelayMs
        CannotWait, // a host could not have its port; failed() said why, Cancel ends it
    };
    Q_ENUM(State)

    static constexpr int kRehostDelayMs = 750;

    explicit Connection(QObject* parent = nullptr);
    ~Connection() override;

    // The wire end, for tests that look at it; windows listen to the signals.
    Winsock* socket() const { return Winsock1; }
    SessionEngine* engine() const { return engine_; }
    State state() const { return state_; }
    bool IsHost() const { return host_; }
    QString RemoteHostIP() const { return Winsock1->RemoteHostIP(); }

    // Where the chat name comes from that each new partner is greeted with,
    // asked at the moment the connection is made. Without one the connection
    // greets nobody by itself and its user calls Greet.
    void SetNickSource(std::function<QString()> nick);

    // Client: connects from localPort (or, when that is still winding down from
    // an earlier connection, any free port) to address:hostPort.
    void ConnectTo(const QString& address, quint16 localPort, quint16 hostPort);
    // Host: waits for a partner on port.
    void Host(quint16 port);
    // The first words to a new partner: this side's chat name, then what it
    // offers beyond the base protocol.
    void Greet(const QString& nick);
    // Ends whatever is open, for good; raises nothing.
    void Close();

    QTimer tmrRehost;

signals:
    void stateChanged(Connection::State state);
    // A connection could not be made or a host cannot wait; the reason in words
    // for the user. The state stays, so the user can cancel.
    void failed(const QString& reason);
    // The partner sent more than a message may hold and was cut off.
    void protocolViolation(const QString& reason);
    // The partner's chat name as it is shown: one line of plain text, cut to
    // kMaxShownNameChars.
    void partnerNamed(const QString& name);
    // The partner is gone; a client is Idle after this, a host Rehosting.
    void partnerLeft();

private:
    void SetState(State state);
    // Waits on port_; `again` after a partner left or a caller could not be taken.
    void Listen(bool again);
    void OnConnectionRequest(qintptr requestId);
    void OnConnected();
    void OnPartnerClosed();
    void OnSocketError(int number, const QString& description);
    void OnPartnerName(const QByteArray& payload);

    Winsock* Winsock1;
    SocketStream* stream_;
    SessionEngine* engine_;
    std::function<QString()> nick_;
    State state_ = State::Idle;
    bool host_ = false;
    quint16 port_ = 0;
    QString connectingTo_;          // the address a client tries, for failure texts
    bool fromFixedPort_ = false;    // the attempt goes out from the client's own port
    bool insideConnect_ = false;    // the socket is in its connect call
    bool retryFromAnyPort_ = false; // that call failed at once: try another local port
};
