#pragma once

#include <QList>
#include <QNetworkInformation>
#include <QString>
#include <optional>

namespace webling {

// Flags of the connection word, with the values that Windows programs know.
enum ConnectionFlag : qint16 {
    INTERNET_CONNECTION_MODEM = 0x01,
    INTERNET_CONNECTION_LAN = 0x02,
    INTERNET_CONNECTION_PROXY = 0x04,
    INTERNET_RAS_INSTALLED = 0x10,
    INTERNET_CONNECTION_OFFLINE = 0x20,
    INTERNET_CONNECTION_CONFIGURED = 0x40,
};

// What the system tells about one network interface.
struct InterfaceState {
    QString name;
    bool upAndRunning = false;
    bool loopback = false;
    // An address that can leave the machine: neither loopback nor link-local.
    bool routableAddress = false;
};

struct ConnectionReport {
    bool connected = false;
    qint16 flags = 0;
    // The name of the interface that carries the connection; empty when none
    // is known, and then the caller's name text is left as it was.
    QString name;
};

// Decides the answer of InternetConnected from what the system knows.
// `reachability` is empty when no network-information backend could be
// loaded. A backend that knows the reachability decides "connected" (Online
// only); without one, or when it says Unknown, the control reports connected
// when some interface other than loopback is up with a routable address,
// which is the most that can be told without asking a server.
// Flags: MODEM for a cellular link, LAN otherwise, when connected; CONFIGURED
// whenever an interface with a routable address is up.
ConnectionReport DecideConnection(std::optional<QNetworkInformation::Reachability> reachability,
                                  QNetworkInformation::TransportMedium medium,
                                  const QList<InterfaceState>& interfaces);

// Asks the system: QNetworkInformation (its default backend, loaded once) and
// the list of interfaces.
ConnectionReport QueryConnection();

} // namespace webling
