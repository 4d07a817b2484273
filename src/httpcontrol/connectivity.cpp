/*
 * Answers InternetConnected by gathering two kinds of system knowledge and passing them to
 * DecideConnection. QueryConnection reads reachability and transport medium from
 * QNetworkInformation when an application object exists and a backend loads, and lists the
 * interfaces. DecideConnection itself reads no system state, so it can be tried with made-up
 * inputs.
 */
#include "httpcontrol/connectivity.h"

#include <QCoreApplication>
#include <QNetworkInterface>

namespace webling {
namespace {

// Null, loopback and link-local addresses never count, and of the rest only IPv4 and IPv6 do.
bool IsRoutable(const QHostAddress& address) {
    if (address.isLoopback() || address.isLinkLocal() || address.isNull())
        return false;
    return address.protocol() == QAbstractSocket::IPv4Protocol ||
           address.protocol() == QAbstractSocket::IPv6Protocol;
}

QList<InterfaceState> ListInterfaces() {
    QList<InterfaceState> states;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& itf : interfaces) {
        InterfaceState state;
        state.name = itf.humanReadableName();
        const auto flags = itf.flags();
        state.upAndRunning =
            flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning);
        state.loopback = flags.testFlag(QNetworkInterface::IsLoopBack);
        const auto entries = itf.addressEntries();
        // One routable address among an interface's entries is enough.
        for (const QNetworkAddressEntry& entry : entries) {
            if (IsRoutable(entry.ip()))
                state.routableAddress = true;
        }
        states.append(state);
    }
    return states;
}

} // namespace

ConnectionReport DecideConnection(std::optional<QNetworkInformation::Reachability> reachability,
                                  QNetworkInformation::TransportMedium medium,
                                  const QList<InterfaceState>& interfaces) {
    ConnectionReport report;
    const InterfaceState* carrier = nullptr;
    // The first qualifying interface in list order carries the connection and gives the reported
    // name.
    for (const InterfaceState& itf : interfaces) {
        if (itf.upAndRunning && !itf.loopback && itf.routableAddress) {
            carrier = &itf;
            break;
        }
    }
    // Unknown is handled like having no backend. Example: a backend saying Disconnected while a
    // LAN interface is up gives connected false, yet CONFIGURED and the name are still set.
    if (reachability && *reachability != QNetworkInformation::Reachability::Unknown)
        report.connected = *reachability == QNetworkInformation::Reachability::Online;
    else
        report.connected = carrier != nullptr;
    if (report.connected) {
        // An Unknown medium counts as LAN.
        report.flags |= medium == QNetworkInformation::TransportMedium::Cellular ? INTERNET_CONNECTION_MODEM
                                                                                 : INTERNET_CONNECTION_LAN;
    }
    if (carrier) {
        report.flags |= INTERNET_CONNECTION_CONFIGURED;
        report.name = carrier->name;
    }
    return report;
}

ConnectionReport QueryConnection() {
    std::optional<QNetworkInformation::Reachability> reachability;
    auto medium = QNetworkInformation::TransportMedium::Unknown;
    // The backends are QObjects that live in the application; without one
    // the interface list alone decides.
    if (QCoreApplication::instance() && QNetworkInformation::loadDefaultBackend()) {
        // Loading can succeed while no instance is available; then only the interfaces decide.
        if (QNetworkInformation* info = QNetworkInformation::instance()) {
            reachability = info->reachability();
            medium = info->transportMedium();
        }
    }
    return DecideConnection(reachability, medium, ListInterfaces());
}

} // namespace webling
