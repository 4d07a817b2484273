#pragma once

#include <QByteArray>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <string_view>

// One complete session message.
QByteArray Frame(std::string_view command, const QByteArray& payload);

// The far end of a session or an HTTP exchange, with blocking calls bounded
// in time. What arrives is counted; it is kept only until it was looked at.
class Peer {
public:
    Peer();
    explicit Peer(std::unique_ptr<QTcpSocket> adopted);

    // Connects to 127.0.0.1:port, trying again while nobody listens yet.
    bool Connect(quint16 port, int timeoutMs);
    bool Connected() const;
    QTcpSocket& Socket() { return *sock_; }

    // Hands the bytes to the socket and waits until the kernel took them.
    // Stops early when `giveUp` answers true; false when not all were taken.
    bool Send(const QByteArray& bytes, int timeoutMs, const std::function<bool()>& giveUp = {});
    // Reads until what arrived holds needle, then drops it with everything
    // before it; the count of bytes dropped, or -1 when it did not come.
    qint64 WaitFor(const QByteArray& needle, int timeoutMs);
    // Reads whatever is there within waitMs; the byte count.
    qint64 Drain(int waitMs);
    // From now on reads nothing more: the program's bytes pile up in the
    // kernel's buffers and then in the program.
    void StopReading();

    qint64 ReceivedTotal() const { return receivedTotal_; }
    QByteArray& Received() { return received_; }

private:
    void Take();

    std::unique_ptr<QTcpSocket> sock_;
    QByteArray received_;
    qint64 receivedTotal_ = 0;
    bool reading_ = true;
};
