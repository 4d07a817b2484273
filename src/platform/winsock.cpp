/*
 * Wraps a QTcpServer and a single active QTcpSocket behind the session code's interface. Listen
 * creates the server. Each incoming caller is parked in pending_ under a fresh id and announced by
 * ConnectionRequest. A receiver has to claim it with Accept or AcceptInto while that signal is
 * being delivered; otherwise it is aborted right after. The adopted socket's signals are forwarded
 * as Connected, DataArrival, SendComplete, Closed and Error. Close and CloseAfterSending first cut
 * those connections, so tearing down raises nothing.
 */
#include "platform/winsock.h"

#include <QTimer>

#include <algorithm>

Winsock::Winsock(QObject* parent) : QObject(parent) {}

// Close disposes of the active socket and the listener; dropPending then refuses callers that were
// never taken.
Winsock::~Winsock() {
    Close();
    dropPending();
}

// A successful bind leaves the socket in BoundState, which Connect checks so that the connection
// leaves from LocalPort.
bool Winsock::Bind() {
    if (!socket_) {
        auto* s = new QTcpSocket(this);
        adopt(s);
    }
    bound_ = socket_->bind(QHostAddress::Any, static_cast<quint16>(LocalPort),
                           QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
    if (!bound_)
        lastError_ = socket_->errorString();
    return bound_;
}

bool Winsock::Listen() {
    // Any open connection or earlier listener is dropped first.
    Close();
    server_ = new QTcpServer(this);
    connect(server_, &QTcpServer::newConnection, this, &Winsock::onNewConnection);
    if (!server_->listen(QHostAddress::Any, static_cast<quint16>(LocalPort))) {
        lastError_ = server_->errorString();
        // A failed listener is deleted at once and server_ left null, so State reports closed.
        delete server_;
        server_ = nullptr;
        return false;
    }
    return true;
}

void Winsock::Connect(const QString& remoteHost, quint16 remotePort) {
    // Any socket not in BoundState is closed and replaced by a fresh, unbound one.
    if (!socket_ || socket_->state() != QAbstractSocket::BoundState) {
        if (socket_)
            Close();
        adopt(new QTcpSocket(this));
    }
    socket_->connectToHost(remoteHost, remotePort);
}

bool Winsock::Accept(qintptr requestId) {
    auto it = pending_.find(requestId);
    // The QPointer is null when the caller's socket was already deleted, which counts as gone.
    if (it == pending_.end() || !it->second)
        return false;
    QTcpSocket* s = it->second;
    // Erasing the entry before dropPending keeps that call from aborting the socket just taken;
    // every other waiting caller is refused.
    pending_.erase(it);
    if (socket_)
        Close();
    adopt(s);
    dropPending();
    // The socket is adopted even when this returns false because the caller has already
    // disconnected.
    return s->state() == QAbstractSocket::ConnectedState;
}

void Winsock::Close() {
    if (server_) {
        server_->close();
        server_->deleteLater();
        server_ = nullptr;
    }
    if (socket_) {
        // While closing_ is set, onSocketError and onDisconnected return without raising an event.
        closing_ = true;
        socket_->disconnect(this);
        socket_->abort();
        // deleteLater defers destruction to the event loop, so a socket whose signal is being
        // delivered is not destroyed under it.
        socket_->deleteLater();
        socket_ = nullptr;
        closing_ = false;
    }
    bound_ = false;
    // Clearing unsent_ means no SendComplete is raised for data of the closed connection.
    unsent_.clear();
}

void Winsock::CloseAfterSending() {
    if (socket_ && socket_->state() == QAbstractSocket::ConnectedState) {
        QTcpSocket* s = socket_;
        s->disconnect(this);
        socket_ = nullptr;
        // Into the system's buffer now: it goes out even if this object goes first.
        s->flush();
        // It lives on by itself until its bytes are out or the linger ends.
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        // Using s as the timer's context cancels the timeout if s was already deleted after
        // disconnecting.
        QTimer::singleShot(kLingerMs, s, [s] {
            s->abort();
            s->deleteLater();
        });
        // disconnectFromHost closes only once pending writes are out, and then emits disconnected,
        // which deletes the socket.
        s->disconnectFromHost();
    }
    // socket_ is already null here, so Close only tears down the listener and resets state,
    // leaving the lingering socket alone.
    Close();
}

bool Winsock::AcceptInto(qintptr requestId, Winsock* other) {
    auto it = pending_.find(requestId);
    if (it == pending_.end() || !it->second || other == this)
        return false;
    QTcpSocket* s = it->second;
    pending_.erase(it);
    // Unlike Accept, this object's listener and its other waiting callers stay untouched.
    other->Close();
    other->adopt(s);
    return s->state() == QAbstractSocket::ConnectedState;
}

int Winsock::State() const {
    // A live listener takes precedence over any socket state.
    if (server_ && server_->isListening())
        return sckListening;
    if (!socket_)
        return sckClosed;
    switch (socket_->state()) {
    case QAbstractSocket::ConnectedState:
        return sckConnected;
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        return sckConnecting;
    case QAbstractSocket::ClosingState:
        return sckClosing;
    // BoundState and UnconnectedState both read as closed.
    default:
        return sckClosed;
    }
}

QString Winsock::RemoteHostIP() const {
    if (!socket_)
        return {};
    QHostAddress a = socket_->peerAddress();
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : a.toString();
}

quint16 Winsock::RemotePort() const {
    return socket_ ? socket_->peerPort() : 0;
}

void Winsock::SendData(const QByteArray& data) {
    if (!socket_ || data.isEmpty())
        return;
    // One entry per call, holding its size, so SendComplete fires once per SendData.
    unsent_.push_back(data.size());
    socket_->write(data);
}

void Winsock::GetData(QByteArray& out, qint64 maxBytes) {
    if (!socket_)
        return;
    out.append(maxBytes < 0 ? socket_->readAll() : socket_->read(maxBytes));
}

qint64 Winsock::BytesAvailable() const {
    return socket_ ? socket_->bytesAvailable() : 0;
}

qint64 Winsock::BytesToWrite() const {
    return socket_ ? socket_->bytesToWrite() : 0;
}

void Winsock::adopt(QTcpSocket* socket) {
    socket_ = socket;
    socket_->setParent(this);
    // Every adopted socket, accepted or outgoing, gets the same read-ahead limit.
    socket_->setReadBufferSize(kReadAhead);
    unsent_.clear();
    connect(socket_, &QTcpSocket::connected, this, &Winsock::Connected);
    connect(socket_, &QTcpSocket::readyRead, this, [this] {
        // DataArrival carries the total waiting, not just the bytes that are new.
        if (socket_)
            emit DataArrival(socket_->bytesAvailable());
    });
    connect(socket_, &QTcpSocket::bytesWritten, this, &Winsock::onBytesWritten);
    connect(socket_, &QTcpSocket::errorOccurred, this, &Winsock::onSocketError);
    connect(socket_, &QTcpSocket::disconnected, this, &Winsock::onDisconnected);
}

void Winsock::onNewConnection() {
    while (server_ && server_->hasPendingConnections()) {
        QTcpSocket* s = server_->nextPendingConnection();
        // Kept outside the server, so closing the listener does not drop it.
        s->setParent(this);
        // Ids only grow, so one object never reuses an id.
        const qintptr id = nextRequestId_++;
        pending_[id] = s;
        emit ConnectionRequest(id);
        // Nobody took it: refuse the caller.
        auto it = pending_.find(id);
        if (it != pending_.end()) {
            if (it->second) {
                it->second->abort();
                it->second->deleteLater();
            }
            pending_.erase(it);
        }
    }
}

void Winsock::onBytesWritten(qint64 bytes) {
    // Example: SendData of 3 and then 5 bytes gives {3,5}; bytesWritten(4) finishes the first
    // (SendComplete) and leaves {4}; a further bytesWritten(4) finishes the second.
    while (bytes > 0 && !unsent_.empty()) {
        const qint64 take = std::min(bytes, unsent_.front());
        unsent_.front() -= take;
        bytes -= take;
        if (unsent_.front() == 0) {
            unsent_.pop_front();
            emit SendComplete();
        }
    }
}

void Winsock::onSocketError(QAbstractSocket::SocketError error) {
    // A partner's close is reported once, as Closed from onDisconnected, not also as an error.
    if (closing_ || error == QAbstractSocket::RemoteHostClosedError)
        return;
    lastError_ = socket_ ? socket_->errorString() : QString();
    emit Error(static_cast<int>(error), lastError_);
}

void Winsock::onDisconnected() {
    if (closing_)
        return;
    emit Closed();
}

void Winsock::dropPending() {
    // Null QPointers, sockets already deleted elsewhere, are skipped.
    for (auto& [id, s] : pending_) {
        if (s) {
            s->abort();
            s->deleteLater();
        }
    }
    pending_.clear();
}
