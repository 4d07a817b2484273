/*
 * Runs before Qt starts. It scans argv for --help and --no-netns without a full parser, then tries
 * to move the process into a new network namespace with its loopback interface up. ChooseNetwork
 * has three outcomes and fills a reason string; StartTool turns them into ToolStart fields and
 * exit statuses. PortFree probes a localhost port by listening on it briefly.
 */
#include "toolstart.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace toolsupport {

namespace {

struct EarlyOptions {
    bool help = false;
    bool noNetns = false;
};

EarlyOptions ScanEarlyOptions(int argc, char** argv) {
    EarlyOptions out;
    // Every argument is looked at, in any position; when both flags are given, help wins in
    // StartTool.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-netns") == 0)
            out.noNetns = true;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            out.help = true;
    }
    return out;
}

enum class Network { Private, Shared, Broken };

// Broken: in a namespace of its own whose loopback cannot be brought up;
// there is no going back to the machine's network.
Network ChooseNetwork(bool noNetns, QString* why) {
    if (noNetns) {
        *why = QStringLiteral("--no-netns given");
        return Network::Shared;
    }
    // Creating a network namespace needs privilege, so a non-root tool stays in the shared
    // network.
    if (::geteuid() != 0) {
        *why = QStringLiteral("not running as root");
        return Network::Shared;
    }
    // An X display reached over TCP would be left behind in the old network.
    const QByteArray display = qgetenv("DISPLAY");
    // Only ":N" and "unix:..." displays are reached over a socket that works across namespaces;
    // "localhost:10.0", for example, falls back to sharing.
    if (!display.startsWith(':') && !display.startsWith("unix:")) {
        *why = QStringLiteral("the X display '%1' is not a local one").arg(QString::fromLocal8Bit(display));
        return Network::Shared;
    }
    // A failed unshare leaves the process in its old namespace, so sharing is still possible.
    if (::unshare(CLONE_NEWNET) != 0) {
        *why = QStringLiteral("unshare(CLONE_NEWNET): %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return Network::Shared;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    // Copying at most IFNAMSIZ-1 bytes keeps the terminating zero from the zero-initialised ifreq.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the loopback flags, adds IFF_UP inside the comma expression, and writes them back; the
    // chain stops at the first failing call.
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                    ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    // errno is saved before close() can overwrite it.
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (!up) {
        *why = QStringLiteral("cannot bring up the loopback interface of the private network: %1")
                   .arg(QString::fromLocal8Bit(std::strerror(error)));
        // unshare already succeeded, so the process cannot fall back to the machine's network.
        return Network::Broken;
    }
    return Network::Private;
}

} // namespace

ToolStart StartTool(const char* tool, const char* usage, int argc, char** argv) {
    ToolStart out;
    const EarlyOptions early = ScanEarlyOptions(argc, argv);
    if (early.help) {
        std::fputs(usage, stdout);
        // Help exits with status 0 before the network is touched.
        out.exitStatus = 0;
        return out;
    }
    switch (ChooseNetwork(early.noNetns, &out.sharedWhy)) {
    case Network::Private:
        out.privateNetwork = true;
        break;
    case Network::Shared:
        break;
    case Network::Broken:
        // Only Broken prints its reason; for Shared the reason is left in sharedWhy for the
        // caller.
        std::fprintf(stderr, "%s: %s\n", tool, qPrintable(out.sharedWhy));
        out.exitStatus = 2;
        break;
    }
    return out;
}

bool PortFree(quint16 port) {
    QTcpServer probe;
    // The probe closes when it goes out of scope, so the port may be taken again right after this
    // returns.
    return probe.listen(QHostAddress::LocalHost, port);
}

} // namespace toolsupport
