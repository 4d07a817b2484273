#pragma once

#include "httpcontrol/peerclose.h"
#include "httpcontrol/urlroutines.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <deque>

class QSslSocket;

namespace webling {

// The control's child Winsock1: one TCP connection at a time, plain or over
// TLS, and everything that connection does reported as an event, always for
// the connection in progress only. The engine knows the connection through
// these events alone, so a test or a fuzzer can raise them itself and drive
// the whole engine, the close path included, without a network.
//
// A handler of any event may close the layer, connect it again or destroy the
// control that owns it; the layer then raises nothing more of what it was
// handling.
class SocketLayer : public QObject {
    Q_OBJECT

public:
    // Qt reads at most this much ahead of the engine, so a flooding server
    // cannot make the socket buffer grow while the engine is busy.
    static constexpr qint64 kReadBuffer = 1024 * 1024;

    explicit SocketLayer(QObject* parent = nullptr);
    ~SocketLayer() override;

    SocketLayer(const SocketLayer&) = delete;
    SocketLayer& operator=(const SocketLayer&) = delete;

    // Drops any connection and starts a new one. The attempt begins from the
    // event loop: a failure the system reports at once still arrives as an
    // Error after the caller has returned, and a connection closed before
    // then never reaches the server.
    void Connect(const Endpoint& endpoint, bool secure);

    // Hands the bytes to the connection; SendComplete follows once all of
    // them are written. Without an established connection nothing is sent.
    void SendData(const QByteArray& bytes);

    // Drops the connection at once (abort). Nothing is raised for it.
    void Close();

    // A connection is under way: from Connect until Close or an Error.
    bool IsOpen() const;

signals:
    // The connection is made, and for TLS encrypted.
    void Connected();
    // Every byte of one SendData has been written.
    void SendComplete();
    // Bytes from the server, in the order they came.
    void DataArrival(const QByteArray& data);
    // The server ended the connection; all it sent has arrived before this.
    void Closed(webling::PeerClose how);
    // The connection failed: the Winsock number of the failure (or the
    // control's own 30005 for TLS, 30006 for one without a number) and Qt's
    // text. Nothing more of this connection is reported.
    void Error(qint16 number, const QString& description);

private:
    void OnConnected(QSslSocket* socket);
    void OnEncrypted(QSslSocket* socket);
    void OnBytesWritten(QSslSocket* socket, qint64 written);
    void OnReadyRead(QSslSocket* socket);
    void OnDisconnected(QSslSocket* socket);
    void OnError(QSslSocket* socket, int error);

    QSslSocket* socket_ = nullptr;
    quint64 serial_ = 0;       // changes with every Connect and Close
    bool secure_ = false;      // the connection is to be encrypted
    bool established_ = false; // connected, and for a secure one encrypted
    bool failed_ = false;      // an Error ended the connection
    // Tells a reset from an orderly close when the server ends the connection.
    PeerCloseProbe peerClose_;
    std::deque<qint64> pendingSends_; // bytes of each SendData not yet written
};

} // namespace webling
