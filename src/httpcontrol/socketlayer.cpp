#include "httpcontrol/socketlayer.h"

#include "httpcontrol/http.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QSslSocket>

#include <algorithm>
#include <utility>

namespace webling {
namespace {

using DavaDuvezi::ERROR_SECURE_CHANNEL;
using DavaDuvezi::ERROR_SOCKET_OTHER;

// A socket that knows while one of its signals is being handled: a handler
// may destroy the control, and a socket must not be deleted in the middle of
// its own emission (Qt touches it afterwards).
class LayerSocket : public QSslSocket {
public:
    using QSslSocket::QSslSocket;
    int busy = 0;
};

// Wraps a handler of a socket signal so that the socket counts as busy.
template <typename Handler> auto WhileBusy(LayerSocket* socket, Handler handler) {
    return [socket, handler](auto&&... args) {
        ++socket->busy;
        handler(std::forward<decltype(args)>(args)...);
        --socket->busy;
    };
}

qint16 SocketErrorNumber(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return 10061;
    case QAbstractSocket::RemoteHostClosedError:
        return 10054;
    case QAbstractSocket::HostNotFoundError:
        return 11001;
    case QAbstractSocket::SocketAccessError:
        return 10013;
    case QAbstractSocket::SocketResourceError:
        return 10055;
    case QAbstractSocket::SocketTimeoutError:
        return 10060;
    case QAbstractSocket::DatagramTooLargeError:
        return 10040;
    case QAbstractSocket::NetworkError:
        return 10050;
    case QAbstractSocket::AddressInUseError:
        return 10048;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return 10049;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return 10045;
    case QAbstractSocket::TemporaryError:
        return 10035;
    case QAbstractSocket::UnfinishedSocketOperationError:
        return 10036;
    case QAbstractSocket::OperationError:
        return 10022;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return ERROR_SECURE_CHANNEL;
    default:
        return ERROR_SOCKET_OTHER;
    }
}

} // namespace

SocketLayer::SocketLayer(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("Winsock1"));
}

SocketLayer::~SocketLayer() {
    // Before the sockets go, so that aborting them closes their connections.
    peerClose_.Release();
    // A socket aborts in its destructor and would report that to handlers
    // that use the state about to go away. One whose signal is being handled
    // right now (a handler destroyed the control) goes when its emission is over.
    const auto sockets = findChildren<LayerSocket*>(Qt::FindDirectChildrenOnly);
    for (LayerSocket* socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        if (socket->busy > 0) {
            socket->setParent(nullptr);
            socket->deleteLater();
        } else {
            delete socket;
        }
    }
}

void SocketLayer::Connect(const Endpoint& endpoint, bool secure) {
    Close();
    auto* socket = new LayerSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setReadBufferSize(kReadBuffer);
    socket_ = socket;
    const quint64 serial = ++serial_;
    secure_ = secure;
    established_ = false;

    connect(socket, &QAbstractSocket::connected, this,
            WhileBusy(socket, [this, socket] { OnConnected(socket); }));
    if (secure)
        connect(socket, &QSslSocket::encrypted, this,
                WhileBusy(socket, [this, socket] { OnEncrypted(socket); }));
    connect(socket, &QIODevice::bytesWritten, this,
            WhileBusy(socket, [this, socket](qint64 n) { OnBytesWritten(socket, n); }));
    connect(socket, &QIODevice::readyRead, this, WhileBusy(socket, [this, socket] { OnReadyRead(socket); }));
    connect(socket, &QAbstractSocket::disconnected, this,
            WhileBusy(socket, [this, socket] { OnDisconnected(socket); }));
    connect(socket, &QAbstractSocket::errorOccurred, this,
            WhileBusy(socket,
                      [this, socket](QAbstractSocket::SocketError error) { OnError(socket, int(error)); }));

    QMetaObject::invokeMethod(
        this,
        [this, serial, endpoint, secure] {
            if (serial_ != serial || !socket_)
                return;
            if (secure)
                socket_->connectToHostEncrypted(endpoint.host, endpoint.port);
            else
                socket_->connectToHost(endpoint.host, endpoint.port);
        },
        Qt::QueuedConnection);
}

void SocketLayer::SendData(const QByteArray& bytes) {
    if (!socket_ || failed_ || bytes.isEmpty() || socket_->state() != QAbstractSocket::ConnectedState)
        return;
    pendingSends_.push_back(bytes.size());
    socket_->write(bytes);
}

void SocketLayer::Close() {
    QSslSocket* socket = std::exchange(socket_, nullptr);
    ++serial_;
    failed_ = false;
    pendingSends_.clear();
    // First, or the second descriptor would keep the connection open.
    peerClose_.Release();
    if (!socket)
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

bool SocketLayer::IsOpen() const {
    return socket_ && !failed_;
}

void SocketLayer::OnConnected(QSslSocket* socket) {
    if (socket != socket_)
        return;
    // The probe needs the descriptor while the connection is young, before
    // Qt can give it up on a close (for TLS: before the handshake).
    peerClose_.Attach(socket->socketDescriptor());
    if (secure_)
        return;
    established_ = true;
    emit Connected();
}

void SocketLayer::OnEncrypted(QSslSocket* socket) {
    if (socket != socket_)
        return;
    established_ = true;
    emit Connected();
}

void SocketLayer::OnBytesWritten(QSslSocket* socket, qint64 written) {
    if (socket != socket_)
        return;
    const QPointer<SocketLayer> self(this);
    const quint64 serial = serial_;
    while (written > 0 && !pendingSends_.empty()) {
        const qint64 taken = std::min(written, pendingSends_.front());
        pendingSends_.front() -= taken;
        written -= taken;
        if (pendingSends_.front() == 0) {
            pendingSends_.pop_front();
            emit SendComplete();
            if (!self || serial_ != serial)
                return;
        }
    }
}

void SocketLayer::OnReadyRead(QSslSocket* socket) {
    if (socket != socket_)
        return;
    const QByteArray piece = socket->readAll();
    if (!piece.isEmpty())
        emit DataArrival(piece);
}

void SocketLayer::OnDisconnected(QSslSocket* socket) {
    if (socket != socket_)
        return;
    const QPointer<SocketLayer> self(this);
    // Read before anything below can release the probe with the socket.
    const PeerClose how = peerClose_.Query();
    // Bytes can still wait in the socket's buffer when the close is reported.
    if (socket->bytesAvailable() > 0) {
        emit DataArrival(socket->readAll());
        if (!self || socket != socket_)
            return;
    }
    if (secure_ && !established_) {
        // The server gave up during the handshake. Nothing else would end the
        // transfer when it has no time-out.
        Close();
        emit Error(ERROR_SECURE_CHANNEL, QStringLiteral("Secure connection failed: the server closed the "
                                                        "connection before encryption was established"));
        return;
    }
    emit Closed(how);
}

void SocketLayer::OnError(QSslSocket* socket, int error) {
    if (socket != socket_)
        return;
    const auto code = QAbstractSocket::SocketError(error);
    // A close by the server is the Closed event, which follows.
    if (code == QAbstractSocket::RemoteHostClosedError)
        return;
    // The socket stays as it is until the next Connect or Close drops it, and
    // what it reports from now on is not the engine's business.
    socket->disconnect(this);
    peerClose_.Release();
    failed_ = true;
    const qint16 number = SocketErrorNumber(code);
    QString description = socket->errorString();
    if (number == ERROR_SECURE_CHANNEL)
        description = QStringLiteral("Secure connection failed: ") + description;
    emit Error(number, description);
}

} // namespace webling
