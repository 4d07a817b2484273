/*
 * Joins a Winsock host and client over loopback: the host listens on a port the system picks,
 * closes its listener and accepts the first request, and the client dials that port.
 */
#include "joinpair.h"

#include "waituntil.h"

namespace harlune_test {

quint16 JoinPair(Winsock& host, Winsock& client, QString* why, int timeoutMs) {
    // Port 0 lets the system pick; the real port is read back after Listen.
    host.LocalPort = 0;
    if (!host.Listen()) {
        if (why)
            *why = QStringLiteral("cannot listen: ") + host.LastError();
        return 0;
    }
    const quint16 port = host.ListeningPort();
    // Close comes before Accept so the host stops listening and its socket carries only this one
    // connection.
    QObject::connect(&host, &Winsock::ConnectionRequest, &host, [&host](qintptr id) {
        host.Close();
        host.Accept(id);
    });
    client.Connect(QStringLiteral("127.0.0.1"), port);
    // Success needs both sides connected; on timeout, the reason records both states.
    if (!WaitUntil(
            [&] { return host.State() == Winsock::sckConnected && client.State() == Winsock::sckConnected; },
            timeoutMs)) {
        if (why)
            *why = QStringLiteral("not connected after %1 ms (host state %2, client state %3)")
                       .arg(timeoutMs)
                       .arg(host.State())
                       .arg(client.State());
        return 0;
    }
    return port;
}

} // namespace harlune_test
