/*
 * Adapts a Winsock to the ByteStream interface by forwarding its DataArrival, SendComplete and
 * Closed signals as readyRead, sent and closed, and by passing each call through to the socket.
 * socket_ is a QPointer, so once the socket is destroyed each call does nothing and returns zero,
 * an empty array or false.
 */
#include "session/socketstream.h"

SocketStream::SocketStream(Winsock* socket, QObject* parent) : ByteStream(parent), socket_(socket) {
    connect(socket, &Winsock::DataArrival, this, &ByteStream::readyRead);
    connect(socket, &Winsock::SendComplete, this, &ByteStream::sent);
    connect(socket, &Winsock::Closed, this, &ByteStream::closed);
}

qint64 SocketStream::BytesAvailable() const {
    return socket_ ? socket_->BytesAvailable() : 0;
}

QByteArray SocketStream::Read(qint64 maxBytes) {
    QByteArray out;
    if (socket_)
        socket_->GetData(out, maxBytes);
    return out;
}

void SocketStream::Write(const QByteArray& bytes) {
    if (socket_)
        socket_->SendData(bytes);
}

qint64 SocketStream::BytesToWrite() const {
    return socket_ ? socket_->BytesToWrite() : 0;
}

bool SocketStream::IsOpen() const {
    // Only the connected state counts as open, so a socket in any other state reports false.
    return socket_ && socket_->State() == Winsock::sckConnected;
}

void SocketStream::Close() {
    if (socket_)
        socket_->Close();
}

void SocketStream::CloseAfterSending() {
    if (socket_)
        socket_->CloseAfterSending();
}
