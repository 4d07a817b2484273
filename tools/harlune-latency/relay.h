#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

// A TCP relay on 127.0.0.1 that forwards each direction at no more than a
// set rate: a token bucket decides how much it reads, and its buffers are
// small, so a sender that outruns the rate is held back by TCP itself rather
// than by a queue in here. Runs on a thread of its own, so that the tool's
// polling never delays a byte.
class Relay {
public:
    Relay(quint16 listenPort, quint16 targetPort, qint64 bytesPerSecond);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool Start(QString* why);

    // Connections accepted so far, and the bytes forwarded each way.
    int Connections() const { return connections_.load(); }
    qint64 BytesToTarget() const { return toTarget_.load(); }
    qint64 BytesFromTarget() const { return fromTarget_.load(); }

    // Notes the steady clock (nanoseconds) of the first byte forwarded to the
    // target after this call; FirstByteToTarget() gives it, or -1 while none.
    void WatchForByteToTarget() {
        firstToTarget_.store(-1);
        watching_.store(true);
    }
    qint64 FirstByteToTarget() const { return firstToTarget_.load(); }

private:
    class Worker;
    quint16 listenPort_;
    quint16 targetPort_;
    qint64 rate_;
    QThread thread_;
    Worker* worker_ = nullptr; // lives on thread_
    std::atomic<int> connections_{0};
    std::atomic<qint64> toTarget_{0};
    std::atomic<qint64> fromTarget_{0};
    std::atomic<bool> watching_{false};
    std::atomic<qint64> firstToTarget_{-1};
};
