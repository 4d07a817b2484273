#include "routerattacks.h"

#include "monitor.h"
#include "program.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QThread>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr qint64 kKiB = 1024;
// The fault this class looks for grew the program by about 120 MiB a second
// from the first answer on; this long shows it plainly.
constexpr qint64 kWatchMs = 15000;
// How long the program may take to find the gateway: its UPnP search comes
// first and waits about 2 s for an answer that never comes.
constexpr int kFindGatewayMs = 30000;
constexpr quint32 kHostileLifetime = 1073741824; // 2^30 s: half of it in ms fills no int
constexpr quint16 kNatPmpPort = 5351;
// The link between the program and the tool's gateway. Both ends and both
// addresses live in the tool's private network namespace and go with it.
constexpr const char* kLanLink = "hp8-lan";
constexpr const char* kGatewayLink = "hp8-gw";
constexpr const char* kLanAddress = "10.77.0.2";
constexpr const char* kGatewayAddress = "10.77.0.1";

void Progress(const QString& line) {
    std::fprintf(stderr, "  %s\n", qPrintable(line));
    std::fflush(stderr);
}

// Only the namespace the tool made for itself at start-up may get a gateway
// of its own: one that the tool's parent is not in, and that holds nothing
// but the loopback interface yet.
bool InPrivateNetwork() {
    auto link = [](const QByteArray& path) {
        char target[64] = {};
        const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
        return n > 0 ? QByteArray(target, n) : QByteArray();
    };
    const QByteArray mine = link("/proc/self/ns/net");
    const QByteArray parent = link("/proc/" + QByteArray::number(::getppid()) + "/ns/net");
    if (mine.isEmpty() || parent.isEmpty() || mine == parent)
        return false;
    const auto interfaces = QNetworkInterface::allInterfaces();
    return std::all_of(interfaces.begin(), interfaces.end(),
                       [](const QNetworkInterface& i) { return i.type() == QNetworkInterface::Loopback; });
}

bool Ip(const QStringList& args, QString* why) {
    QProcess ip;
    ip.setProcessChannelMode(QProcess::MergedChannels);
    ip.start(QStringLiteral("ip"), args);
    if (!ip.waitForFinished(5000) || ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0) {
        *why = QStringLiteral("ip %1: %2")
                   .arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(ip.readAll()).trimmed());
        return false;
    }
    return true;
}

// A veth pair with the gateway's address on one end and the program's on
// the other, and the default route through it, so that the program finds
// the tool as its router.
class GatewayLink {
public:
    bool Make(QString* why) {
        made_ = Ip({"link", "add", kLanLink, "type", "veth", "peer", "name", kGatewayLink}, why);
        return made_ && Ip({"addr", "add", QStringLiteral("%1/24").arg(kLanAddress), "dev", kLanLink}, why) &&
               Ip({"addr", "add", QStringLiteral("%1/24").arg(kGatewayAddress), "dev", kGatewayLink}, why) &&
               Ip({"link", "set", kLanLink, "up"}, why) && Ip({"link", "set", kGatewayLink, "up"}, why) &&
               Ip({"route", "add", "default", "via", kGatewayAddress, "dev", kLanLink}, why);
    }
    ~GatewayLink() {
        QString ignored;
        if (made_)
            Ip({"link", "del", kLanLink}, &ignored); // takes the peer and the route along
    }

private:
    bool made_ = false;
};

// Answers NAT-PMP on the gateway's address from a thread of its own:
// the outer address for an address request, and for every mapping request
// the port asked for with the hostile lifetime.
class HostileGateway {
public:
    ~HostileGateway() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool Start(QString* why) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kNatPmpPort);
        inet_pton(AF_INET, kGatewayAddress, &at.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            *why = QStringLiteral("cannot listen for NAT-PMP on %1:%2: %3")
                       .arg(kGatewayAddress)
                       .arg(kNatPmpPort)
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    qint64 FirstMappingAnswerMs() const { return firstMappingAnswerMs_.load(); }
    int Requests() const { return requests_.load(); }
    int MappingRequests() const { return mappingRequests_.load(); }

private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            unsigned char in[64];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 2 || in[0] != 0)
                continue;
            ++requests_;
            unsigned char out[16] = {};
            out[1] = static_cast<unsigned char>(0x80 | in[1]);
            qToBigEndian<quint32>(1000, out + 4); // seconds since the gateway started
            size_t length = 12;
            if (in[1] == 0) {
                qToBigEndian<quint32>(0x51024500, out + 8); // 81.2.69.0: an outer address that looks public
            } else if (n >= 12) {
                const quint16 inner = qFromBigEndian<quint16>(in + 4);
                const quint32 asked = qFromBigEndian<quint32>(in + 8);
                qToBigEndian<quint16>(inner, out + 8);
                qToBigEndian<quint16>(asked ? inner : 0, out + 10);
                qToBigEndian<quint32>(asked ? kHostileLifetime : 0, out + 12);
                length = 16;
                if (asked) {
                    ++mappingRequests_;
                    qint64 none = -1;
                    firstMappingAnswerMs_.compare_exchange_strong(none, NowMs());
                }
            } else {
                continue;
            }
            ::sendto(fd_, out, length, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> mappingRequests_{0};
    std::atomic<qint64> firstMappingAnswerMs_{-1};
};

bool Fail(Outcome* out, const QString& why) {
    out->setupError = why;
    Progress(QStringLiteral("setup failed: ") + why);
    return false;
}

} // namespace

void NatPmpExtremeLifetime(const ProbeOptions& options, Outcome* out) {
    if (!InPrivateNetwork()) {
        Fail(out, QStringLiteral("needs the private network namespace (run as root, without --no-netns)"));
        return;
    }
    QString why;
    GatewayLink link;
    if (!link.Make(&why)) {
        Fail(out, why);
        return;
    }
    HostileGateway gateway;
    if (!gateway.Start(&why)) {
        Fail(out, why);
        return;
    }

    Program program(options.program);
    if (options.keep)
        program.KeepFolder();
    if (!program.Start({}, &why)) {
        Fail(out, why);
        return;
    }
    Monitor monitor(program.Pid(), program.SettingsFile());
    if (!monitor.Start(&why)) {
        Fail(out, why);
        program.Stop();
        return;
    }
    auto stopAll = [&] {
        monitor.Stop();
        program.Stop();
    };
    const qint64 launched = NowMs();
    while (!monitor.AnsweredSince(launched) && NowMs() - launched < 5000)
        QThread::msleep(20);
    if (!monitor.AnsweredSince(launched)) {
        Fail(out, QStringLiteral("the program's window answers no ping"));
        stopAll();
        return;
    }
    if (!program.Host(&why)) {
        Fail(out, why);
        stopAll();
        return;
    }
    const qint64 hosting = NowMs();
    while (gateway.FirstMappingAnswerMs() < 0 && NowMs() - hosting < kFindGatewayMs && program.Running())
        QThread::msleep(50);
    const qint64 attackStart = gateway.FirstMappingAnswerMs();
    if (attackStart < 0) {
        Fail(out, QStringLiteral("the program asked the gateway for no mapping within %1 s (%2 requests)")
                      .arg(kFindGatewayMs / 1000)
                      .arg(gateway.Requests()));
        stopAll();
        return;
    }
    Progress(QStringLiteral("attack begins: the gateway granted a lifetime of %1 s").arg(kHostileLifetime));

    auto alive = [&] { return monitor.ExitedAtMs() < 0 && program.Running(); };
    qint64 nextReport = attackStart + 5000;
    while (alive() && NowMs() - attackStart < kWatchMs) {
        QThread::msleep(50);
        const qint64 now = NowMs();
        if (now >= nextReport) {
            Progress(QStringLiteral("%1 s: RSS %2 MiB, %3 mapping requests so far")
                         .arg((now - attackStart) / 1000)
                         .arg(monitor.LastRssKiB() / kKiB)
                         .arg(gateway.MappingRequests()));
            nextReport = now + 5000;
        }
    }

    const qint64 end = NowMs();
    out->endKiB = alive() ? Monitor::StatusKiB(program.Pid(), "VmRSS") : -1;
    out->crashed = !alive();
    monitor.Stop();
    out->peakKiB = monitor.PeakRssKiB();
    out->stallMs = monitor.LongestGap(attackStart, end);
    out->attackMs = end - attackStart;
    if (out->crashed)
        out->end = program.EndDescription();
    out->notes << QStringLiteral("%1 mapping requests in %2 s")
                      .arg(gateway.MappingRequests())
                      .arg(out->attackMs / 1000);
    if (options.keep)
        out->notes << QStringLiteral("folder %1").arg(program.Folder());
    Progress(QStringLiteral("peak %1 MiB, longest stall %2 ms").arg(out->peakKiB / kKiB).arg(out->stallMs));
    program.Stop();
}
