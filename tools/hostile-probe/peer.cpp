/*
 * Gives a probe blocking, time-bounded control of one TCP connection to the program under test.
 * Frame builds a session message through wire::Frame. Every read in Peer goes through Take, which
 * appends new bytes to received_, keeps only the newest 1 MiB and counts every byte in
 * receivedTotal_. Send, WaitFor and Drain each loop in short waits of at most 50 ms, so their
 * timers and the connection state are checked often. StopReading switches Take off for good, so
 * later calls still run but no longer consume or count anything.
 */
#include "peer.h"

#include "session/wire.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QThread>

namespace {
// What is kept of the arrivals for WaitFor: enough for any needle.
constexpr qsizetype kKeepBytes = 1 << 20;
} // namespace

QByteArray Frame(std::string_view command, const QByteArray& payload) {
    // The payload is passed by size, not as a C string, so zero bytes inside it survive in both
    // directions.
    const std::string f = wire::Frame(command, std::string_view(payload.constData(), payload.size()));
    return QByteArray(f.data(), static_cast<qsizetype>(f.size()));
}

Peer::Peer() : sock_(std::make_unique<QTcpSocket>()) {}

Peer::Peer(std::unique_ptr<QTcpSocket> adopted) : sock_(std::move(adopted)) {}

bool Peer::Connect(quint16 port, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    // One attempt can block up to 2 s in waitForConnected, so Connect may return up to about 2.2 s
    // after timeoutMs.
    while (!t.hasExpired(timeoutMs)) {
        sock_->connectToHost(QHostAddress::LocalHost, port);
        if (sock_->waitForConnected(2000)) {
            sock_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            return true;
        }
        // Resets the failed attempt so the next connectToHost starts from the unconnected state.
        sock_->abort();
        QThread::msleep(200);
    }
    return false;
}

bool Peer::Connected() const {
    return sock_->state() == QAbstractSocket::ConnectedState;
}

void Peer::Take() {
    if (!reading_)
        return;
    const QByteArray got = sock_->readAll();
    receivedTotal_ += got.size();
    received_ += got;
    // Drops the oldest bytes: with 1 MiB plus 10 bytes held, the first 10 go, while receivedTotal_
    // still counts them.
    if (received_.size() > kKeepBytes)
        received_.remove(0, received_.size() - kKeepBytes);
}

bool Peer::Send(const QByteArray& bytes, int timeoutMs, const std::function<bool()>& giveUp) {
    if (!Connected() || sock_->write(bytes) != bytes.size())
        return false;
    QElapsedTimer t;
    t.start();
    while (sock_->bytesToWrite() > 0) {
        if (!Connected() || t.hasExpired(timeoutMs) || (giveUp && giveUp()))
            return false;
        // Reading between writes keeps the program's replies flowing while the tool writes, so
        // neither side stalls on a full buffer.
        sock_->waitForBytesWritten(50);
        Take();
    }
    return true;
}

qint64 Peer::WaitFor(const QByteArray& needle, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        Take();
        const qsizetype at = received_.indexOf(needle);
        if (at >= 0) {
            // Example: with "abcXY" held and needle "XY", at is 3, so 5 bytes are removed and 5 is
            // returned; later searches see only what followed.
            received_.remove(0, at + needle.size());
            return at + needle.size();
        }
        // The search comes before the timer check, so a needle already held is found even with
        // timeoutMs 0.
        if (t.hasExpired(timeoutMs) || !Connected())
            return -1;
        sock_->waitForReadyRead(50);
    }
}

qint64 Peer::Drain(int waitMs) {
    const qint64 before = receivedTotal_;
    // Waits only when nothing is buffered yet; after StopReading, Take adds nothing and the result
    // is 0.
    if (sock_->bytesAvailable() == 0 && Connected())
        sock_->waitForReadyRead(waitMs);
    Take();
    return receivedTotal_ - before;
}

void Peer::StopReading() {
    Take();
    reading_ = false;
    // Qt stops taking bytes from the kernel once its own buffer holds this much.
    sock_->setReadBufferSize(1);
}
