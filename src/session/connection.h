#pragma once

#include "platform/winsock.h"
#include "session/gate.h"
#include "session/sessionengine.h"
#include "session/socketstream.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class RelayDialer;
#include <memory>
#include <vector>

// One side of a session, without any window: it builds and owns the stack of
// the connection (socket, byte stream, session engine) and the pause before a
// host waits again, greets each new partner, and tells its state and failures
// as signals. A host waits on its port; a client connects from its
// own port to the host's. When the partner leaves, a client is done and a host
// waits for the next partner after a short pause.
//
// Every connection passes a Gate first. A host shows a session code, keeps
// listening while callers prove it (up to kMaxUnproven at once) and lets in
// the first that does; a partner given the code proves it, and one without a
// code speaks the base protocol. A host refuses partners without privacy
// unless plain partners are allowed.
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
    // Callers whose handshake is under way at once; a caller beyond them is
    // closed at once and may try again when one of them is done.
    static constexpr int kMaxUnproven = 4;
    // Wrong codes one code withstands before it is retired for a new one.
    static constexpr int kMaxRefusedTries = 20;
    // A partner without a code whose host says nothing for this long is
    // taken to speak the base protocol and the session counts as made.
    static constexpr int kPlainSettleMs = 3000;
    // A partner with a relay in its invitation tries the direct path alone
    // for this long, then the relay as well.
    static constexpr int kRelayHeadStartMs = 1500;
    // How long a partner waits at the relay for the host; the host is there
    // already when the invitation is fresh.
    static constexpr int kPartnerRelayWaitMs = 20000;
    // A host waits at the relay this long per dial (the relay keeps no limit
    // of its own), then dials again.
    static constexpr int kHostRelayWaitMs = 10 * 60 * 1000;
    // Pauses before a host dials the relay again: after the relay dropped it
    // or a wait ran out, and after the relay could not be used at all.
    static constexpr int kRelayRedialMs = 1000;
    static constexpr int kRelayRetryMs = 30000;

    explicit Connection(QObject* parent = nullptr);
    ~Connection() override;

    // The wire end of the session (a waiting host's listener), for tests
    // that look at it; windows listen to the signals.
    Winsock* socket() const;
    SessionEngine* engine() const { return engine_; }
    State state() const { return state_; }
    bool IsHost() const { return host_; }
    QString RemoteHostIP() const { return socket()->RemoteHostIP(); }
    // The session in place runs through the private handshake's records.
    bool IsPrivate() const;

    // Host: the code a partner must prove; a new one for every wait, empty
    // while none is running.
    QString SessionCode() const { return code_; }
    // Host: wrong codes tried on the current code.
    int RefusedTries() const { return refusedTries_; }
    // Host: callers whose handshake is under way.
    int UnprovenCallers() const { return static_cast<int>(callers_.size()); }
    // Host: let in partners that offer no privacy, byte for byte as the base
    // protocol has it.
    void SetAllowPlainPartners(bool allow) { allowPlain_ = allow; }
    // Host: also waits at this transit relay ("HOST:PORT"); empty: nowhere else.
    void SetRelay(const QString& relay) { relay_ = relay.trimmed(); }
    // Host: the relay and the room there that a partner needs (the room is
    // new for every wait); empty without a relay.
    QString Relay() const { return relay_; }
    QByteArray RelayRoom() const { return relay_.isEmpty() ? QByteArray() : room_; }

    // Where the chat name comes from that each new partner is greeted with,
    // asked at the moment the connection is made. Without one the connection
    // greets nobody by itself and its user calls Greet.
    void SetNickSource(std::function<QString()> nick);

    // Client: connects from localPort (or, when that is still winding down from
    // an earlier connection, any free port) to address:hostPort.
    // With a code the connection is private or none at all.
    // With a relay and its room (from an invitation) the relay is tried too,
    // after kRelayHeadStartMs; the first path that proves the code wins.
    void ConnectTo(const QString& address, quint16 localPort, quint16 hostPort, const QString& code = {},
                   const QString& relay = {}, const QByteArray& room = {});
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
    // Once a session is made: whether it is private.
    void privacyKnown(bool isPrivate);
    // Once a session is made where a relay was in play: which path it took,
    // "Connected directly" or "Connected through the relay HOST:PORT".
    void pathKnown(const QString& line);
    // An open private session failed its checks or was cut; partnerLeft follows.
    void brokenOff(const QString& reason);
    // Host: the code to show changed (a new wait, a retired code).
    void sessionCodeChanged(const QString& code);
    // Host: one line about the waiting (a refused caller, a retired code).
    void waitingNews(const QString& line);
    // Host: wrong codes tried on the current code.
    void refusedTriesChanged(int tries);
    // Partner: the host wants a code this side lacks, or refused the one it
    // gave; the connection is Idle, the user should enter the code.
    void codeNeeded(const QString& text, bool codeWasWrong);

private:
    // One connection on its way in, and then the session's own: the socket,
    // its stream and the gate, owned together.
    struct Line;

    void SetState(State state);
    Line* Current() const { return current_.get(); }
    std::unique_ptr<Line> MakeLine(Winsock* socket, Gate::Setup setup);
    void OnGateDecided(Line* line);
    void LetIn(Line* line);
    void OnClientRefused(Gate::Refusal refusal, bool relayed);
    void DropCallers();
    void NewCode();
    void OnHostHello(const messages::Features& features);
    void PlainPartnerSettled();
    // The relay: a host waits there too, a partner dials it after the head start.
    void DialRelay();
    void OnRelayPaired();
    void OnRelayFailed(int kind, const QString& text);
    void StopRelay();
    // A client's path failed; with the other path still open it only notes why.
    void ClientPathFailed(bool relayPath, const QString& text);
    // The direct attempt has had its time and the relay failed: it ends too.
    void GiveUpDirect();
    // Waits on port_; `again` after a partner left or a caller could not be taken.
    void Listen(bool again);
    void OnConnectionRequest(qintptr requestId);
    void OnConnected();
    void OnPartnerClosed();
    void OnSocketError(int number, const QString& description);
    void OnPartnerName(const QByteArray& payload);

    Winsock* Winsock1; // a client's socket, a host's listener
    SessionEngine* engine_;
    std::unique_ptr<Line> current_;              // the session's line, or a client's line being made
    std::vector<std::unique_ptr<Line>> callers_; // a host's callers being proven
    QString code_;                               // a host's code, a client's code to prove
    int refusedTries_ = 0;
    bool allowPlain_ = false;
    bool hostAsksCode_ = false; // a client without a code heard a host that wants one
    QTimer tmrPlainSettle;
    QString relay_;                   // HOST:PORT, or empty
    QByteArray room_;                 // the room at the relay
    RelayDialer* dialer_ = nullptr;   // a dial under way
    std::unique_ptr<Line> relayLine_; // a client's relayed line being proven
    QTimer tmrRelay;                  // head start (client), redial pause (host)
    QTimer tmrDirectDeadline;         // a client's direct attempt after its relay path failed
    QElapsedTimer directStarted_;     // when a client's direct attempt began
    QString directFailure_;           // why a client's direct path failed, while the relay is tried
    QString relayFailure_;            // why its relay path failed, while the direct one is tried
    std::function<QString()> nick_;
    State state_ = State::Idle;
    bool host_ = false;
    quint16 port_ = 0;
    QString connectingTo_;          // the address a client tries, for failure texts
    bool fromFixedPort_ = false;    // the attempt goes out from the client's own port
    bool insideConnect_ = false;    // the socket is in its connect call
    bool binding_ = false;          // the socket is in its bind call
    bool retryFromAnyPort_ = false; // that call failed at once: try another local port
};
