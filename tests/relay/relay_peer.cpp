// One side of the namespace test, run inside a namespace by relay_netns.sh.
//   relay_peer dial RELAY ROOM_HEX LINE WAIT_MS   meet at the relay, send LINE, read the partner's line
//   relay_peer connect HOST PORT WAIT_MS          try a direct TCP connection
//   relay_peer listen PORT WAIT_MS                accept direct callers for a while
// Prints what happened, one fact a line, for the test to read; exits 0 when
// the attempt succeeded.
#include "session/relaydialer.h"
#include "session/relaytoken.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// A partner's line is one short text; anything longer is not the test's partner.
constexpr qsizetype kMaxLineBytes = 1024;
// A short line leaves at once; a peer that cannot send it within this long is stuck.
constexpr int kFlushMs = 2000;

void Say(const QString& text) {
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

int Dial(const QString& relay, const QByteArray& roomHex, const QByteArray& line, int waitMs) {
    const QByteArray room = QByteArray::fromHex(roomHex);
    if (room.isEmpty() || room.toHex() != roomHex.toLower()) {
        Say(QStringLiteral("failed: the room is not hexadecimal"));
        return 2;
    }
    RelayDialer dialer;
    dialer.SetWaitLimit(waitMs);
    std::unique_ptr<Winsock> socket;
    QByteArray received;
    int status = 1;
    QObject::connect(&dialer, &RelayDialer::failed, [&](RelayDialer::Failure kind, const QString& text) {
        Say(QStringLiteral("failed %1: %2").arg(QVariant::fromValue(kind).toString(), text));
        QCoreApplication::exit(1);
    });
    QObject::connect(&dialer, &RelayDialer::paired, [&] {
        Say(QStringLiteral("paired"));
        socket.reset(dialer.TakeSocket());
        auto read = [&] {
            socket->GetData(received, kMaxLineBytes - received.size());
            const qsizetype end = received.indexOf('\n');
            if (end >= 0) {
                Say(QStringLiteral("received: ") + QString::fromUtf8(received.left(end)));
                status = 0;
                QCoreApplication::exit(0);
            } else if (received.size() >= kMaxLineBytes) {
                Say(QStringLiteral("failed: the partner's line is too long"));
                QCoreApplication::exit(1);
            }
        };
        QObject::connect(socket.get(), &Winsock::DataArrival, read);
        QObject::connect(socket.get(), &Winsock::Closed, [&] {
            Say(QStringLiteral("closed before the partner's line"));
            QCoreApplication::exit(1);
        });
        socket->SendData(line + '\n');
        read();
    });
    QString why;
    if (!dialer.Dial(relay, RelayToken(room), &why)) {
        Say(QStringLiteral("failed: ") + why);
        return 2;
    }
    const int code = QCoreApplication::exec();
    if (socket) {
        // Our line goes out before the close, which the relay passes on.
        QElapsedTimer clock;
        clock.start();
        while (socket->BytesToWrite() > 0 && clock.elapsed() < kFlushMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        socket->Close();
    }
    return code == 0 ? status : code;
}

int Connect(const QString& host, quint16 port, int waitMs) {
    QTcpSocket socket;
    socket.connectToHost(host, port);
    if (socket.waitForConnected(waitMs)) {
        Say(QStringLiteral("connected"));
        return 0;
    }
    Say(QStringLiteral("failed: ") + socket.errorString());
    return 1;
}

int Listen(quint16 port, int waitMs) {
    QTcpServer server;
    if (!server.listen(QHostAddress::Any, port)) {
        Say(QStringLiteral("failed: ") + server.errorString());
        return 1;
    }
    Say(QStringLiteral("listening"));
    int callers = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            ++callers;
            Say(QStringLiteral("accepted ") + s->peerAddress().toString());
            s->deleteLater();
        }
    });
    QTimer::singleShot(waitMs, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    Say(QStringLiteral("callers %1").arg(callers));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    if (mode == QLatin1String("dial") && args.size() == 5)
        return Dial(args[1], args[2].toLatin1(), args[3].toUtf8(), args[4].toInt());
    if (mode == QLatin1String("connect") && args.size() == 4)
        return Connect(args[1], quint16(args[2].toUInt()), args[3].toInt());
    if (mode == QLatin1String("listen") && args.size() == 3)
        return Listen(quint16(args[1].toUInt()), args[2].toInt());
    std::fprintf(stderr, "usage: relay_peer dial RELAY ROOM_HEX LINE WAIT_MS | connect HOST PORT WAIT_MS | "
                         "listen PORT WAIT_MS\n");
    return 2;
}
