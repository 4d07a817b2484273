// PortMapper against miniupnpd in network namespaces that portmap_netns.sh
// builds: this program runs in the host namespace (192.0.2.10), the router
// namespace holds 192.0.2.1 inside and 198.51.100.2 outside, and a thread of
// this program steps into the peer namespace (198.51.100.20) to dial the
// router's outer address the way a partner on the internet would.
#include "platform/portmapper.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
using Outcome = PortMapper::Outcome;

// Set by portmap_netns.sh: which daemon set-up runs now, and where the peer is.
constexpr const char* kRouterEnv = "HARLUNE_PORTMAP_ROUTER";
// Names a namespace under /run/netns that DialFromPeer enters.
constexpr const char* kPeerNsEnv = "HARLUNE_PORTMAP_PEER_NS";

// The address PortMapper must report as lanAddress for this computer.
const QString kHostLan = QStringLiteral("192.0.2.10");
// A second address on the host's link that plays another computer of the LAN.
const QString kOtherLan = QStringLiteral("192.0.2.11");
// Tests that set this as upnpRootUrl skip the router search and fetch the description directly.
const QString kRouterRootUrl = QStringLiteral("http://192.0.2.1:5000/rootDesc.xml");
// Kept as a char pointer because DialFromPeer hands it straight to inet_pton.
constexpr const char* kRouterWan = "198.51.100.2";
// A call that arrives from this address has come from the peer without its source being rewritten
// on the way.
const QHostAddress kPeer(QStringLiteral("198.51.100.20"));
// The address the daemon declares as its own outer one (ext_ip).
const QString kDeclaredExternal = QStringLiteral("1.2.3.4");
// Used both for the host's listener and for the mapping requested from the router.
constexpr quint16 kPort = 4555;
constexpr int kAnswerWaitMs = 15000;
// Limits both the peer's connect and the host's wait to accept the call and read its token.
constexpr int kDialMs = 3000;

// Connected only when the token was sent in full; Refused on ECONNREFUSED; TimedOut when the
// connect sees no answer within the wait; Failed for everything else.
enum class Dial { Connected, Refused, TimedOut, Failed };

// The fallback "?" is reached only for a value outside the four enumerators.
const char* DialName(Dial d) {
    switch (d) {
    case Dial::Connected:
        return "connected";
    case Dial::Refused:
        return "refused";
    case Dial::TimedOut:
        return "timed out";
    case Dial::Failed:
        return "failed";
    }
    return "?";
}

// Dials the router's outer address on `port` from the peer namespace and,
// once connected, sends `token`. Runs on its own thread, since entering a
// network namespace changes only the calling thread.
Dial DialFromPeer(const QByteArray& token, std::string* detail, quint16 port = kPort,
                  const char* to = kRouterWan, int waitMs = kDialMs) {
    // The thread writes result and detail by reference; the join below ends it before the caller
    // reads them.
    Dial result = Dial::Failed;
    // When the variable is unset the name is empty, so the open below fails and detail says so.
    const std::string ns = std::getenv(kPeerNsEnv) ? std::getenv(kPeerNsEnv) : "";
    std::thread t([&] {
        const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves only this thread, so the test's own thread and its Qt sockets stay in the
        // host namespace.
        if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
            *detail = std::string("cannot enter namespace ") + ns + ": " + std::strerror(errno);
            if (nsFd >= 0)
                close(nsFd);
            return;
        }
        close(nsFd);
        // A colon marks an IPv6 literal such as kHostV6; a dotted address takes the IPv4 path.
        const bool v6 = std::strchr(to, ':') != nullptr;
        // Non-blocking, so connect returns EINPROGRESS at once and poll bounds the wait to waitMs.
        const int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) {
            *detail = std::string("socket: ") + std::strerror(errno);
            return;
        }
        sockaddr_storage address{};
        socklen_t addressLength = 0;
        if (v6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(port);
            inet_pton(AF_INET6, to, &a6->sin6_addr);
            addressLength = sizeof *a6;
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(port);
            inet_pton(AF_INET, to, &a4->sin_addr);
            addressLength = sizeof *a4;
        }
        int error = 0;
        if (connect(s, reinterpret_cast<sockaddr*>(&address), addressLength) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd p{s, POLLOUT, 0};
                // poll returning 0 means no answer within waitMs, which is how a firewall that
                // drops packets shows.
                if (poll(&p, 1, waitMs) == 0) {
                    result = Dial::TimedOut;
                    close(s);
                    return;
                }
                socklen_t length = sizeof error;
                // SO_ERROR gives the connect's outcome: 0 when it completed, ECONNREFUSED when the
                // router sent a reset.
                getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
            }
        }
        if (error == 0) {
            // MSG_NOSIGNAL stops a reset peer from raising SIGPIPE; a partial send counts as
            // Failed.
            result = send(s, token.constData(), token.size(), MSG_NOSIGNAL) == token.size() ? Dial::Connected
                                                                                            : Dial::Failed;
        } else if (error == ECONNREFUSED) {
            result = Dial::Refused;
        } else {
            *detail = std::strerror(error);
        }
        close(s);
    });
    t.join();
    return result;
}

// Each subclass names the daemon set-up it needs. SetUp skips unless portmap_netns.sh is running
// exactly that one, then listens on kPort on all IPv4 addresses so forwarded calls reach
// listener_.
class RouterTest : public ::testing::Test {
protected:
    explicit RouterTest(const char* router) : router_(router) {}

    void SetUp() override {
        const char* running = std::getenv(kRouterEnv);
        if (!running || !std::getenv(kPeerNsEnv))
            GTEST_SKIP() << "runs only inside the namespaces that portmap_netns.sh sets up";
        if (router_ != running)
            GTEST_SKIP() << "this case needs the '" << router_ << "' router, not '" << running << "'";
        ASSERT_TRUE(listener_.listen(QHostAddress::AnyIPv4, kPort)) << listener_.errorString().toStdString();
    }

    // Waits for the answer to the Start just made.
    PortMapper::Result AwaitAnswer(PortMapper& mapper, QSignalSpy& spy, const char* what) {
        QElapsedTimer clock;
        clock.start();
        // A result may already be queued, so it waits only when the spy is empty. takeFirst
        // removes it, so the next call sees the next answer.
        if (spy.isEmpty() && !spy.wait(kAnswerWaitMs)) {
            ADD_FAILURE() << "no answer within " << kAnswerWaitMs << " ms";
            // On timeout this returns a default Result, so the caller's outcome checks fail on top
            // of the recorded failure.
            return {};
        }
        const auto r = spy.takeFirst().at(0).value<PortMapper::Result>();
        std::printf("%s: %s via %s in %lld ms (%s)\n", what, PortMapper::Describe(r).toUtf8().constData(),
                    r.method.isEmpty() ? "-" : r.method.toUtf8().constData(),
                    static_cast<long long>(clock.elapsed()), r.reason.toUtf8().constData());
        // The result kept by the mapper must agree with the one it signalled.
        EXPECT_EQ(mapper.LastResult().outcome, r.outcome);
        return r;
    }

    // The peer reaches this program's listener through the router.
    ::testing::AssertionResult PeerReachesHost(const QByteArray& token) {
        std::string detail;
        const Dial d = DialFromPeer(token, &detail);
        if (d != Dial::Connected)
            return ::testing::AssertionFailure() << "the peer's call " << DialName(d) << " " << detail;
        if (!listener_.hasPendingConnections() && !listener_.waitForNewConnection(kDialMs))
            return ::testing::AssertionFailure() << "the router took the call but nothing reached the host";
        std::unique_ptr<QTcpSocket> s(listener_.nextPendingConnection());
        if (QHostAddress(s->peerAddress().toIPv4Address()) != kPeer)
            return ::testing::AssertionFailure()
                   << "the call came from " << s->peerAddress().toString().toStdString();
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        // Reads until the whole token has arrived, kDialMs has passed, or no data comes within 200
        // ms.
        while (got.size() < token.size() && clock.elapsed() < kDialMs && s->waitForReadyRead(200))
            got += s->readAll();
        // Picks up bytes that arrived after the last wait.
        got += s->readAll();
        if (got != token)
            return ::testing::AssertionFailure() << "the host read '" << got.toStdString() << "'";
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult PeerIsRefused(quint16 port = kPort) {
        std::string detail;
        const Dial d = DialFromPeer("refused?", &detail, port);
        // Calls the router let through are discarded, so a later PeerReachesHost does not pick up
        // a stale one.
        while (listener_.hasPendingConnections())
            delete listener_.nextPendingConnection();
        if (d == Dial::Refused)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the peer's call " << DialName(d) << " " << detail;
    }

    // The removal runs on the worker after Stop returns; give it a moment.
    ::testing::AssertionResult PeerIsRefusedSoon() {
        ::testing::AssertionResult last = PeerIsRefused();
        // Up to 30 retries 100 ms apart, each adding its own dial time.
        for (int i = 0; i < 30 && !last; ++i) {
            QTest::qWait(100);
            last = PeerIsRefused();
        }
        return last;
    }

    std::string router_;
    QTcpServer listener_;
};

class UpnpRouter : public RouterTest {
protected:
    UpnpRouter() : RouterTest("upnp") {}
};

class NatPmpRouter : public RouterTest {
protected:
    NatPmpRouter() : RouterTest("natpmp") {}
};

class PrivateRouter : public RouterTest {
protected:
    PrivateRouter() : RouterTest("private") {}
};

TEST_F(UpnpRouter, PeerIsRefusedBeforeAnyMapping) {
    EXPECT_TRUE(PeerIsRefused());
}

// Start has no root URL here, so the mapper must find the router by searching.
TEST_F(UpnpRouter, DiscoversMapsAndGivesThePortBackOnStop) {
    PortMapper mapper; // default options: searches for the router itself
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(kPort);
    const auto r = AwaitAnswer(mapper, spy, "upnp discover");
    ASSERT_EQ(r.outcome, Outcome::Mapped) << r.reason.toStdString();
    EXPECT_EQ(r.method, QStringLiteral("UPnP"));
    EXPECT_EQ(r.routerExternal, kDeclaredExternal);
    EXPECT_EQ(r.lanAddress, kHostLan);
    EXPECT_EQ(r.port, kPort);
    // 3600 s is the lease the default options ask for.
    EXPECT_EQ(r.leaseSeconds, 3600);
    EXPECT_EQ(PortMapper::Describe(r),
              QStringLiteral("Your router now forwards port 4555 to this computer."));
    EXPECT_TRUE(mapper.IsMapped());
    EXPECT_TRUE(PeerReachesHost("through-upnp"));

    mapper.Stop();
    EXPECT_FALSE(mapper.IsMapped());
    // The removal may still be running on the worker, so this check retries.
    EXPECT_TRUE(PeerIsRefusedSoon());
    QTest::qWait(200);
    // The 200 ms wait gives a late finished signal time to show up before the spy is checked.
    EXPECT_TRUE(spy.isEmpty()) << "nothing is reported after Stop";
}

TEST_F(UpnpRouter, RehostKeepsForwardingAndDestructionGivesThePortBack) {
    auto mapper = std::make_unique<PortMapper>();
    PortMapper::Options o;
    o.upnpRootUrl = kRouterRootUrl;
    mapper->SetOptions(o);
    QSignalSpy spy(mapper.get(), &PortMapper::finished);
    mapper->Start(kPort);
    ASSERT_EQ(AwaitAnswer(*mapper, spy, "upnp first wait").outcome, Outcome::Mapped);
    EXPECT_TRUE(PeerReachesHost("first-partner"));
    // A second Start on the same port while the first mapping is still in place.
    mapper->Start(kPort);
    const auto again = AwaitAnswer(*mapper, spy, "upnp rehost");
    ASSERT_EQ(again.outcome, Outcome::Mapped) << again.reason.toStdString();
    EXPECT_TRUE(PeerReachesHost("second-partner"));

    QElapsedTimer clock;
    clock.start();
    // Destroying the mapper must release the mapping before the check below, which dials only
    // once.
    mapper.reset();
    std::printf("destructor returned after %lld ms\n", static_cast<long long>(clock.elapsed()));
    // The destructor waits for the router, so the port is closed right away.
    EXPECT_TRUE(PeerIsRefused());
}

TEST_F(UpnpRouter, RenewsTheLeaseBeforeItRunsOut) {
    PortMapper mapper;
    PortMapper::Options o;
    o.upnpRootUrl = kRouterRootUrl;
    o.leaseSeconds = 4; // the daemon drops the rule after 4 s unless renewed at 2 s
    mapper.SetOptions(o);
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(kPort);
    const auto r = AwaitAnswer(mapper, spy, "upnp short lease");
    ASSERT_EQ(r.outcome, Outcome::Mapped) << r.reason.toStdString();
    EXPECT_EQ(r.leaseSeconds, 4);
    // 7 s is longer than the 4 s lease, so the rule survives only if the mapper renewed it in
    // time.
    QTest::qWait(7000);
    EXPECT_TRUE(spy.isEmpty()) << "a renewal that works is not reported";
    EXPECT_TRUE(mapper.IsMapped());
    EXPECT_TRUE(PeerReachesHost("after-renewal"));
    mapper.Stop();
    EXPECT_TRUE(PeerIsRefusedSoon());
}

// While it lives, this program's calls to the router leave from the other
// computer's address, so the router sees that computer asking.
class SpeakAsOtherComputer {
public:
    SpeakAsOtherComputer() {
        // Routes the router's inner address through lan-h with kOtherLan as source; ok_ is false
        // if ip fails.
        ok_ = Ip({"route", "replace", "192.0.2.1/32", "dev", "lan-h", "src", kOtherLan});
    }
    // Deleting the route returns to the default source address, kHostLan.
    ~SpeakAsOtherComputer() { Ip({"route", "del", "192.0.2.1/32"}); }
    bool ok() const { return ok_; }

private:
    // Succeeds only when ip finishes within 5 s, exits normally and returns 0.
    static bool Ip(const QStringList& args) {
        QProcess ip;
        ip.start(QStringLiteral("ip"), args);
        return ip.waitForFinished(5000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
    }
    bool ok_ = false;
};

TEST_F(UpnpRouter, PortForwardedToAnotherComputerIsAConflict) {
    PortMapper::Options o;
    o.upnpRootUrl = kRouterRootUrl;
    auto other = std::make_unique<PortMapper>();
    other->SetOptions(o);
    QSignalSpy otherSpy(other.get(), &PortMapper::finished);
    {
        // The route lasts only for this block, so the mapping below is requested from kHostLan.
        SpeakAsOtherComputer as;
        ASSERT_TRUE(as.ok());
        other->Start(kPort);
        const auto taken = AwaitAnswer(*other, otherSpy, "other computer");
        ASSERT_EQ(taken.outcome, Outcome::Mapped) << taken.reason.toStdString();
        // The router recorded the other computer as the owner of kPort.
        ASSERT_EQ(taken.lanAddress, kOtherLan);
    }

    PortMapper mapper; // asks over UPnP, then NAT-PMP: both must see the port taken
    mapper.SetOptions(o);
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(kPort);
    const auto r = AwaitAnswer(mapper, spy, "port taken");
    EXPECT_EQ(r.outcome, Outcome::Conflict) << r.reason.toStdString();
    // The reason must quote UPnP error 718 and the port NAT-PMP offered instead.
    EXPECT_TRUE(r.reason.contains(QStringLiteral("718"))) << r.reason.toStdString();
    EXPECT_TRUE(r.reason.contains(QStringLiteral("instead of 4555"))) << r.reason.toStdString();
    EXPECT_EQ(
        PortMapper::Describe(r),
        QStringLiteral("Your router already forwards port 4555 to another computer; change that in your "
                       "router's settings, or let your partner host instead."));
    EXPECT_FALSE(mapper.IsMapped());

    // The outer port the NAT-PMP answer offered instead was given back.
    EXPECT_TRUE(PeerIsRefused(kPort + 1));
    {
        SpeakAsOtherComputer as; // the router lets only the owner remove a mapping
        ASSERT_TRUE(as.ok());
        // The destroyed mapper's removal request leaves from kOtherLan, so the router accepts it.
        other.reset();
    }
    // The other computer's address lives in this namespace too, so a mapping
    // left behind would let the call through.
    EXPECT_TRUE(PeerIsRefused());
}

// A device description served from this computer's own LAN address whose
// control URL leads back to this computer: the mapper must not send its
// request there (the listener on the session port would take it for a
// partner).
TEST_F(UpnpRouter, ControlUrlAtThisComputersOwnAddressIsRefused) {
    // Listening on all IPv4 addresses also covers kOtherLan, the address the second row's control
    // URL uses.
    QTcpServer other; // something else of this computer's, on its second address
    ASSERT_TRUE(other.listen(QHostAddress::AnyIPv4, 0));
    struct Row {
        const char* name;
        QString control;
        const char* reasonPart;
    } rows[] = {
        {"own address, session port", QStringLiteral("http://%1:%2/ctl").arg(kHostLan).arg(kPort),
         "points at the session port"},
        {"own second address", QStringLiteral("http://%1:%2/ctl").arg(kOtherLan).arg(other.serverPort()),
         "points at this computer itself"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A minimal device description with one WANIPConnection service whose control URL is the
        // row's.
        const QByteArray description =
            "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
            "urn:schemas-upnp-org:device:InternetGatewayDevice:1</"
            "deviceType><serviceList><service><serviceType>"
            "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>" +
            row.control.toLatin1() + "</controlURL></service></serviceList></device></root>";
        QTcpServer device;
        // The description server itself listens on this computer's own LAN address on a free port.
        ASSERT_TRUE(device.listen(QHostAddress(kHostLan), 0));
        int fetched = 0;
        QObject::connect(&device, &QTcpServer::newConnection, [&] {
            while (QTcpSocket* s = device.nextPendingConnection()) {
                ++fetched;
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, description] {
                    // The "done" property makes each socket answer once, even when the request
                    // arrives in several reads.
                    if (!s->readAll().isEmpty() && !s->property("done").toBool()) {
                        s->setProperty("done", true);
                        s->write("HTTP/1.1 200 OK\r\nContent-Length: " +
                                 QByteArray::number(description.size()) + "\r\n\r\n" + description);
                        s->disconnectFromHost();
                    }
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        PortMapper mapper;
        PortMapper::Options o;
        o.upnpRootUrl = QStringLiteral("http://%1:%2/rootDesc.xml").arg(kHostLan).arg(device.serverPort());
        // NAT-PMP is off, so the only path is UPnP and the outcome reflects the control-URL check
        // alone.
        o.useNatPmp = false;
        mapper.SetOptions(o);
        QSignalSpy spy(&mapper, &PortMapper::finished);
        mapper.Start(kPort);
        const auto r = AwaitAnswer(mapper, spy, row.name);
        EXPECT_EQ(r.outcome, Outcome::Failed) << r.reason.toStdString();
        EXPECT_TRUE(r.reason.contains(QString::fromLatin1(row.reasonPart))) << r.reason.toStdString();
        // The description was fetched exactly once; the control request must never follow.
        EXPECT_EQ(fetched, 1);
        // Gives any stray connection time to arrive before both listeners are checked.
        QTest::qWait(100);
        EXPECT_FALSE(listener_.hasPendingConnections()) << "the request reached the session's listener";
        EXPECT_FALSE(other.hasPendingConnections()) << "the request reached this computer";
    }
}

TEST_F(NatPmpRouter, FallsBackToNatPmpAndGivesThePortBackOnStop) {
    // The UPnP search finds nothing here, so a Mapped result must come from NAT-PMP.
    PortMapper mapper; // default options: the UPnP search finds nothing, NAT-PMP finds the gateway
    QSignalSpy spy(&mapper, &PortMapper::finished);
    // Shows the port is closed before the mapping, so the later reach is the mapping's doing.
    EXPECT_TRUE(PeerIsRefused());
    mapper.Start(kPort);
    const auto r = AwaitAnswer(mapper, spy, "nat-pmp fallback");
    ASSERT_EQ(r.outcome, Outcome::Mapped) << r.reason.toStdString();
    EXPECT_EQ(r.method, QStringLiteral("NAT-PMP"));
    EXPECT_EQ(r.routerExternal, kDeclaredExternal);
    EXPECT_EQ(r.lanAddress, kHostLan);
    EXPECT_GT(r.leaseSeconds, 0);
    EXPECT_TRUE(PeerReachesHost("through-nat-pmp"));

    mapper.Stop();
    EXPECT_TRUE(PeerIsRefusedSoon());
}

TEST_F(NatPmpRouter, DestructionGivesThePortBack) {
    auto mapper = std::make_unique<PortMapper>();
    PortMapper::Options o;
    // UPnP is off, so the mapping and its release both go through NAT-PMP.
    o.useUpnp = false;
    mapper->SetOptions(o);
    QSignalSpy spy(mapper.get(), &PortMapper::finished);
    mapper->Start(kPort);
    ASSERT_EQ(AwaitAnswer(*mapper, spy, "nat-pmp only").outcome, Outcome::Mapped);
    EXPECT_TRUE(PeerReachesHost("nat-pmp-partner"));
    mapper.reset();
    EXPECT_TRUE(PeerIsRefused());
}

TEST_F(PrivateRouter, ReportsThatNothingPublicCanBeForwarded) {
    PortMapper mapper;
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(kPort);
    const auto r = AwaitAnswer(mapper, spy, "router without public address");
    EXPECT_EQ(r.outcome, Outcome::PrivateExternal) << r.reason.toStdString();
    // A method is still named, because the router answered even though its outer address is
    // private.
    EXPECT_FALSE(r.method.isEmpty());
    EXPECT_EQ(r.lanAddress, kHostLan);
    EXPECT_EQ(
        PortMapper::Describe(r),
        QStringLiteral("Your router has no public address (this network is behind a second router or your "
                       "provider's NAT); partners outside cannot reach you here. Let your partner host "
                       "instead."));
    EXPECT_FALSE(mapper.IsMapped());
    EXPECT_TRUE(PeerIsRefused());
}

// The IPv6 set-up: the same layout with documentation IPv6 addresses added
// (no NAT for IPv6: the router only filters), and miniupnpd with IPv6 on.
constexpr const char* kHostV6 = "2001:db8:1::10";
constexpr const char* kPeerV6 = "2001:db8:2::20";
// Brackets around the address, as a URL needs for an IPv6 host.
const QString kRouterRootUrl6 = QStringLiteral("http://[2001:db8:1::1]:5000/rootDesc.xml");
// A call the router's firewall drops gets no answer at all; a short wait says so.
constexpr int kBlockedDialMs = 1000;

// Adds a second listener on all IPv6 addresses for calls that come through the router's pinhole.
class Ipv6Router : public RouterTest {
protected:
    Ipv6Router() : RouterTest("ipv6") {}

    void SetUp() override {
        RouterTest::SetUp();
        // When the base SetUp skipped, nothing more is set up.
        if (IsSkipped())
            return;
        ASSERT_TRUE(listener6_.listen(QHostAddress::AnyIPv6, kPort))
            << listener6_.errorString().toStdString();
    }

    ::testing::AssertionResult PeerReachesHostOverIpv6(const QByteArray& token) {
        std::string detail;
        const Dial d = DialFromPeer(token, &detail, kPort, kHostV6);
        if (d != Dial::Connected)
            return ::testing::AssertionFailure() << "the peer's IPv6 call " << DialName(d) << " " << detail;
        if (!listener6_.hasPendingConnections() && !listener6_.waitForNewConnection(kDialMs))
            return ::testing::AssertionFailure() << "the router took the call but nothing reached the host";
        std::unique_ptr<QTcpSocket> s(listener6_.nextPendingConnection());
        if (s->peerAddress() != QHostAddress(QString::fromLatin1(kPeerV6)))
            return ::testing::AssertionFailure()
                   << "the call came from " << s->peerAddress().toString().toStdString();
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        while (got.size() < token.size() && clock.elapsed() < kDialMs && s->waitForReadyRead(200))
            got += s->readAll();
        if (got != token)
            return ::testing::AssertionFailure() << "the host read '" << got.toStdString() << "'";
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult PeerIsBlockedOverIpv6() {
        std::string detail;
        // Only TimedOut counts as blocked: a firewall drop gives no answer, while a refusal would
        // mean the router let the call through.
        const Dial d = DialFromPeer("blocked?", &detail, kPort, kHostV6, kBlockedDialMs);
        while (listener6_.hasPendingConnections())
            delete listener6_.nextPendingConnection();
        if (d == Dial::TimedOut)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the peer's IPv6 call " << DialName(d) << " " << detail;
    }

    // The removal runs on the worker after Stop returns, and takes its time in
    // a sanitizer build on a busy machine: a bound, not a goal.
    static constexpr int kPinholeRemovalMs = 15000;
    ::testing::AssertionResult PeerIsBlockedOverIpv6Soon() {
        QElapsedTimer waited;
        waited.start();
        ::testing::AssertionResult last = PeerIsBlockedOverIpv6();
        // Retries every 200 ms until the call times out or kPinholeRemovalMs has passed.
        while (!last && waited.elapsed() < kPinholeRemovalMs) {
            QTest::qWait(200);
            last = PeerIsBlockedOverIpv6();
        }
        return last;
    }

    QTcpServer listener6_;
};

TEST_F(Ipv6Router, KnowsThisComputersGlobalAddress) {
    EXPECT_EQ(PortMapper::GlobalIPv6Address(), QString::fromLatin1(kHostV6));
    // Without a pinhole, the router's firewall must drop the peer's call.
    EXPECT_TRUE(PeerIsBlockedOverIpv6()) << "the router's firewall lets calls in without a pinhole";
}

TEST_F(Ipv6Router, OpensAPinholeRenewsItAndClosesItOnStop) {
    PortMapper mapper;
    PortMapper::Options o;
    o.upnpRootUrl = kRouterRootUrl;
    // Both root URLs are given, so the search is skipped for IPv4 and IPv6 alike.
    o.upnpRootUrl6 = kRouterRootUrl6;
    o.leaseSeconds = 4; // the daemon closes the pinhole after 4 s unless renewed at 2 s
    mapper.SetOptions(o);
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(kPort);
    const auto r = AwaitAnswer(mapper, spy, "ipv6 pinhole");
    EXPECT_EQ(r.outcome, Outcome::Mapped) << r.reason.toStdString();
    ASSERT_TRUE(r.pinholeOpen) << r.pinholeReason.toStdString();
    EXPECT_EQ(r.globalIpv6, QString::fromLatin1(kHostV6));
    EXPECT_EQ(r.pinholeLeaseSeconds, 4);
    EXPECT_EQ(PortMapper::DescribeIpv6(r),
              QStringLiteral("Partners with IPv6 can reach this computer at [2001:db8:1::10]:4555; your "
                             "router opened its firewall for it."));
    EXPECT_TRUE(PeerReachesHostOverIpv6("through-the-pinhole"));

    // 7 s is longer than the 4 s pinhole lease, so the pinhole survives only through renewal.
    QTest::qWait(7000);
    EXPECT_TRUE(spy.isEmpty()) << "a renewal that works is not reported";
    EXPECT_TRUE(PeerReachesHostOverIpv6("after-renewal"));

    mapper.Stop();
    // The pinhole removal runs on the worker, so this check retries.
    EXPECT_TRUE(PeerIsBlockedOverIpv6Soon());
}

TEST_F(Ipv6Router, FindsTheRouterItselfAndDestructionClosesThePinhole) {
    // No root URLs are set, so the mapper must find the router over both IPv4 and IPv6.
    auto mapper = std::make_unique<PortMapper>(); // default options: both searches
    QSignalSpy spy(mapper.get(), &PortMapper::finished);
    mapper->Start(kPort);
    const auto r = AwaitAnswer(*mapper, spy, "ipv6 discover");
    EXPECT_EQ(r.outcome, Outcome::Mapped) << r.reason.toStdString();
    ASSERT_TRUE(r.pinholeOpen) << r.pinholeReason.toStdString();
    EXPECT_EQ(r.globalIpv6, QString::fromLatin1(kHostV6));
    EXPECT_TRUE(PeerReachesHostOverIpv6("found-by-search"));
    mapper.reset();
    // The destructor waits for the router, so the pinhole is closed right away.
    EXPECT_TRUE(PeerIsBlockedOverIpv6());
}

TEST_F(Ipv6Router, NoPinholeWhenNotAskedFor) {
    PortMapper mapper;
    PortMapper::Options o;
    o.upnpRootUrl = kRouterRootUrl;
    o.upnpRootUrl6 = kRouterRootUrl6;
    // The pinhole is turned off while both root URLs stay set.
    o.usePinhole = false;
    mapper.SetOptions(o);
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(kPort);
    const auto r = AwaitAnswer(mapper, spy, "ipv6 not asked");
    EXPECT_FALSE(r.pinholeOpen);
    // The global address is reported even though no pinhole was requested.
    EXPECT_EQ(r.globalIpv6, QString::fromLatin1(kHostV6));
    EXPECT_EQ(
        PortMapper::DescribeIpv6(r),
        QStringLiteral("This computer's IPv6 address is [2001:db8:1::10]:4555; your router's firewall may "
                       "keep partners from reaching it there."));
    // With no pinhole, the firewall still drops the peer's call.
    EXPECT_TRUE(PeerIsBlockedOverIpv6());
}
} // namespace
