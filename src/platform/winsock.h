#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <deque>
#include <map>

// One TCP endpoint with the members the session code is written against: a
// listener that hands over its first caller, or an outgoing connection.
// Events are signals delivered on the thread of the owning event loop.
class Winsock : public QObject {
    Q_OBJECT
public:
    enum StateValue {
        sckClosed = 0,
        sckListening = 2,
        sckConnecting = 6,
        sckConnected = 7,
        sckClosing = 8,
        sckError = 9,
    };

    explicit Winsock(QObject* parent = nullptr);
    ~Winsock() override;

    // Local port for the next Bind, Listen or Connect.
    qint32 LocalPort = 0;

    // Binds the outgoing socket to LocalPort with address reuse, so a client
    // can come back on the same port right after a close. False when the port
    // is taken; LastError() says why.
    bool Bind();
    // Starts listening on LocalPort. False when the port is taken.
    bool Listen();
    // Starts connecting and returns at once; Connected or Error follows.
    void Connect(const QString& remoteHost, quint16 remotePort);
    // Takes over the caller that raised ConnectionRequest(requestId). Works
    // after Close() of the listener, which is how a host stops listening.
    bool Accept(qintptr requestId);
    // Closes whatever is open; raises no event.
    void Close();
    // Closes like Close, but a connection first sends what it holds, for at
    // most kLingerMs; raises no event.
    void CloseAfterSending();
    static constexpr int kLingerMs = 2000;
    // Hands the caller that raised ConnectionRequest(requestId) to `other`,
    // which owns it from then on; this one keeps listening. False when the
    // caller left already.
    bool AcceptInto(qintptr requestId, Winsock* other);

    int State() const;
    QString RemoteHostIP() const;
    quint16 RemotePort() const;
    QString LastError() const { return lastError_; }
    // The port actually listened on; differs from LocalPort when that was 0.
    quint16 ListeningPort() const { return server_ ? server_->serverPort() : 0; }

    // Queues bytes for sending; SendComplete follows once all of them left.
    void SendData(const QByteArray& data);
    // Appends the bytes that arrived and were not fetched before, at most
    // `maxBytes` of them (all with a negative limit). What is left waits in
    // the socket, and TCP slows a partner once that is full.
    void GetData(QByteArray& out, qint64 maxBytes = -1);
    qint64 BytesAvailable() const;
    // Bytes handed over by SendData and not yet written to the network.
    qint64 BytesToWrite() const;

    // What the socket reads ahead of its reader; beyond it the partner waits,
    // so a reader that takes its time holds back a flood instead of storing it.
    static constexpr qint64 kReadAhead = 1024 * 1024;

signals:
    void ConnectionRequest(qintptr requestId);
    void Connected();
    void DataArrival(qint64 bytesTotal);
    void SendComplete();
    void Closed(); // the partner closed the connection
    void Error(int number, const QString& description);

private:
    void adopt(QTcpSocket* socket);
    void onNewConnection();
    void onBytesWritten(qint64 bytes);
    void onSocketError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void dropPending();

    QTcpServer* server_ = nullptr;
    QTcpSocket* socket_ = nullptr;
    bool bound_ = false;
    bool closing_ = false;
    std::map<qintptr, QPointer<QTcpSocket>> pending_;
    qintptr nextRequestId_ = 1;
    std::deque<qint64> unsent_; // bytes still to be written, one entry per SendData
    QString lastError_;
};
