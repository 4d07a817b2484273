#include "relay.h"

#include <QHostAddress>

#include <algorithm>

namespace {

// Kernel buffers per socket and bytes read at a time: a few milliseconds of
// the rate, so that what waits in the relay adds little delay of its own.
constexpr int kSocketBuffer = 16 * 1024;
constexpr qint64 kChunk = 4096;
constexpr qint64 kMaxUnsent = 8 * 1024;
constexpr int kTickMs = 2;

// One direction of one connection: reads from `from` as the bucket allows and
// writes to `to`.
struct Direction {
    QTcpSocket* from = nullptr;
    QTcpSocket* to = nullptr;
    double tokens = 0;
    std::atomic<qint64>* counter = nullptr;
    std::atomic<bool>* watch = nullptr; // set: note the time of the next byte in first
    std::atomic<qint64>* first = nullptr;
};

void Shrink(QTcpSocket* s) {
    s->setReadBufferSize(kChunk);
    s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kSocketBuffer);
    s->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kSocketBuffer);
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

} // namespace

class Relay::Worker : public QObject {
public:
    // Its server and timer are its children, so that they move to the
    // relay's thread with it.
    explicit Worker(Relay* owner) : owner_(owner), server_(new QTcpServer(this)), tick_(new QTimer(this)) {
        tick_->setTimerType(Qt::PreciseTimer);
        tick_->setInterval(kTickMs);
        QObject::connect(tick_, &QTimer::timeout, this, [this] { PumpAll(); });
        QObject::connect(server_, &QTcpServer::newConnection, this, [this] { Accept(); });
    }

    bool Listen(QString* why) {
        if (!server_->listen(QHostAddress::LocalHost, owner_->listenPort_)) {
            *why = QStringLiteral("the relay cannot listen on 127.0.0.1:%1: %2")
                       .arg(owner_->listenPort_)
                       .arg(server_->errorString());
            return false;
        }
        clock_.start();
        last_ = 0;
        tick_->start();
        return true;
    }

    void Stop() {
        tick_->stop();
        server_->close();
        for (auto& pair : pairs_) {
            pair->client->abort();
            pair->target->abort();
        }
        pairs_.clear();
    }

private:
    struct Pair {
        std::unique_ptr<QTcpSocket> client;
        std::unique_ptr<QTcpSocket> target;
        Direction up;   // client to target
        Direction down; // target to client
        bool targetConnected = false;
    };

    void Accept() {
        while (QTcpSocket* s = server_->nextPendingConnection()) {
            s->setParent(nullptr);
            auto pair = std::make_unique<Pair>();
            pair->client.reset(s);
            pair->target = std::make_unique<QTcpSocket>();
            Shrink(pair->client.get());
            pair->target->setReadBufferSize(kChunk);
            pair->up = {pair->client.get(), pair->target.get(), 0,
                        &owner_->toTarget_, &owner_->watching_, &owner_->firstToTarget_};
            pair->down = {pair->target.get(), pair->client.get(), 0, &owner_->fromTarget_};
            Pair* raw = pair.get();
            QObject::connect(raw->target.get(), &QTcpSocket::connected, this, [this, raw] {
                Shrink(raw->target.get());
                raw->targetConnected = true;
                PumpAll();
            });
            for (QTcpSocket* sock : {raw->client.get(), raw->target.get()}) {
                QObject::connect(sock, &QTcpSocket::readyRead, this, [this] { PumpAll(); });
                QObject::connect(sock, &QTcpSocket::bytesWritten, this, [this] { PumpAll(); });
                // Either end leaving ends the pair; what the other end still
                // has to send is written out first.
                QObject::connect(sock, &QTcpSocket::disconnected, this, [this, raw] { Close(raw); });
                QObject::connect(sock, &QTcpSocket::errorOccurred, this, [this, raw] { Close(raw); });
            }
            raw->target->connectToHost(QHostAddress::LocalHost, owner_->targetPort_);
            owner_->connections_.fetch_add(1);
            pairs_.push_back(std::move(pair));
        }
    }

    void Close(Pair* raw) {
        // Deleting a socket inside its own signal is not allowed; later.
        QMetaObject::invokeMethod(
            this,
            [this, raw] {
                auto it = std::find_if(pairs_.begin(), pairs_.end(),
                                       [raw](const auto& p) { return p.get() == raw; });
                if (it == pairs_.end())
                    return;
                (*it)->client->disconnectFromHost();
                (*it)->target->disconnectFromHost();
                pairs_.erase(it);
            },
            Qt::QueuedConnection);
    }

    void PumpAll() {
        const qint64 now = clock_.nsecsElapsed();
        const double earned = double(now - last_) * 1e-9 * double(owner_->rate_);
        last_ = now;
        // A burst of at most 10 ms of the rate: the limit holds over any
        // stretch longer than that.
        const double burst = std::max(1500.0, double(owner_->rate_) / 100.0);
        for (auto& pair : pairs_) {
            if (!pair->targetConnected)
                continue;
            for (Direction* d : {&pair->up, &pair->down}) {
                d->tokens = std::min(burst, d->tokens + earned);
                Pump(d);
            }
        }
    }

    static void Pump(Direction* d) {
        while (d->tokens >= 1 && d->from->bytesAvailable() > 0 && d->to->bytesToWrite() < kMaxUnsent) {
            const qint64 n = std::min<qint64>({qint64(d->tokens), d->from->bytesAvailable(), kChunk});
            const QByteArray data = d->from->read(n);
            if (data.isEmpty())
                break;
            if (d->watch && d->watch->exchange(false))
                d->first->store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
            d->to->write(data);
            d->tokens -= double(data.size());
            d->counter->fetch_add(data.size());
        }
    }

    Relay* owner_;
    QTcpServer* server_;
    QTimer* tick_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    std::vector<std::unique_ptr<Pair>> pairs_;
};

Relay::Relay(quint16 listenPort, quint16 targetPort, qint64 bytesPerSecond)
    : listenPort_(listenPort), targetPort_(targetPort), rate_(bytesPerSecond) {}

Relay::~Relay() {
    if (worker_) {
        QMetaObject::invokeMethod(
            worker_, [w = worker_] { w->Stop(); }, Qt::BlockingQueuedConnection);
        // Deleted on its own thread as that thread finishes.
        worker_->deleteLater();
        worker_ = nullptr;
    }
    thread_.quit();
    thread_.wait();
}

bool Relay::Start(QString* why) {
    worker_ = new Worker(this);
    worker_->moveToThread(&thread_);
    thread_.setObjectName(QStringLiteral("relay"));
    thread_.start();
    bool ok = false;
    QMetaObject::invokeMethod(
        worker_, [w = worker_, &ok, why] { ok = w->Listen(why); }, Qt::BlockingQueuedConnection);
    return ok;
}
