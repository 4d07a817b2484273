// PortMapper without a router: the user's lines, the address checks, and how
// it behaves when nothing (or something silent) answers on the loopback
// interface. Never lets the mapper search the real network: every case names
// a loopback router.
#include "platform/portmapper.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {
using Outcome = PortMapper::Outcome;

PortMapper::Result MakeResult(Outcome outcome, const QString& external = {}, const QString& lan = {},
                              quint16 port = 4555) {
    PortMapper::Result r;
    r.outcome = outcome;
    r.routerExternal = external;
    r.lanAddress = lan;
    r.port = port;
    return r;
}

struct DescribeRow {
    const char* name;
    PortMapper::Result result;
    QString expected;
};

class DescribeTest : public ::testing::TestWithParam<DescribeRow> {};

TEST_P(DescribeTest, GivesTheUsersLine) {
    EXPECT_EQ(PortMapper::Describe(GetParam().result).toStdString(), GetParam().expected.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DescribeTest,
    ::testing::Values(
        DescribeRow{"mapped", MakeResult(Outcome::Mapped, "1.2.3.4", "192.168.1.20"),
                    "Your router now forwards port 4555 to this computer."},
        DescribeRow{"mapped_other_port", MakeResult(Outcome::Mapped, {}, {}, 4600),
                    "Your router now forwards port 4600 to this computer."},
        DescribeRow{
            "no_router_lan_known", MakeResult(Outcome::NoRouter, {}, "192.168.1.20"),
            "Your router did not answer; if your partner cannot connect, forward TCP port 4555 to this "
            "computer (192.168.1.20) in your router's settings."},
        DescribeRow{
            "no_router_lan_unknown", MakeResult(Outcome::NoRouter),
            "Your router did not answer; if your partner cannot connect, forward TCP port 4555 to this "
            "computer in your router's settings."},
        DescribeRow{
            "refused", MakeResult(Outcome::Refused, "1.2.3.4", "10.0.0.5"),
            "Your router refused to forward port 4555; if your partner cannot connect, forward TCP port "
            "4555 to this computer (10.0.0.5) in your router's settings."},
        DescribeRow{
            "conflict", MakeResult(Outcome::Conflict, "1.2.3.4", "10.0.0.5"),
            "Your router already forwards port 4555 to another computer; change that in your router's "
            "settings, or let your partner host instead."},
        DescribeRow{
            "private_named", MakeResult(Outcome::PrivateExternal, "100.64.3.9", "192.168.1.20"),
            "Your router's own address is private (this network is behind a second router or your "
            "provider's NAT); partners outside cannot reach you here. Let your partner host instead."},
        DescribeRow{
            "private_unnamed", MakeResult(Outcome::PrivateExternal, {}, "192.168.1.20"),
            "Your router has no public address (this network is behind a second router or your "
            "provider's NAT); partners outside cannot reach you here. Let your partner host instead."},
        DescribeRow{
            "failed", MakeResult(Outcome::Failed),
            "Port forwarding could not be requested; if your partner cannot connect, forward TCP port "
            "4555 to this computer in your router's settings."}),
    [](const auto& info) { return std::string(info.param.name); });

struct MismatchRow {
    const char* name;
    QString router;
    QString lookedUp;
    bool differs;
};

class MismatchTest : public ::testing::TestWithParam<MismatchRow> {};

TEST_P(MismatchTest, SpeaksOnlyWhenTheAddressesDiffer) {
    const MismatchRow& row = GetParam();
    const QString text = PortMapper::DescribeMismatch(row.router, row.lookedUp);
    if (!row.differs) {
        EXPECT_TRUE(text.isEmpty()) << text.toStdString();
        return;
    }
    EXPECT_EQ(
        text.toStdString(),
        QStringLiteral("Your router's address (%1) differs from your public address (%2), so a second "
                       "router or your provider's NAT lies beyond it; if your partner cannot connect, let "
                       "your partner host instead.")
            .arg(row.router.trimmed(), row.lookedUp.trimmed())
            .toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, MismatchTest,
    ::testing::Values(MismatchRow{"same", "81.2.69.160", "81.2.69.160", false},
                      // the looked-up page may end its body with a line break
                      MismatchRow{"same_with_crlf", "81.2.69.160", "81.2.69.160\r\n", false},
                      MismatchRow{"different", "100.64.0.7", "81.2.69.160", true},
                      MismatchRow{"different_public", "81.2.69.161", "81.2.69.160", true},
                      MismatchRow{"router_unknown", "", "81.2.69.160", false},
                      MismatchRow{"router_zero", "0.0.0.0", "81.2.69.160", false},
                      MismatchRow{"lookup_failed", "81.2.69.160", "", false},
                      MismatchRow{"lookup_not_an_address", "81.2.69.160", "<html>busy</html>", false},
                      MismatchRow{"lookup_ipv6", "81.2.69.160", "2001:db8::1", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct PublicRow {
    const char* name;
    const char* address;
    bool isPublic;
};

class PublicTest : public ::testing::TestWithParam<PublicRow> {};

TEST_P(PublicTest, TellsInternetAddressesApart) {
    EXPECT_EQ(PortMapper::IsPublicIPv4(QHostAddress(QString::fromLatin1(GetParam().address))),
              GetParam().isPublic);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, PublicTest,
    ::testing::Values(
        PublicRow{"public", "81.2.69.160", true}, PublicRow{"public_low", "1.2.3.4", true},
        PublicRow{"private_10", "10.1.2.3", false}, PublicRow{"private_172", "172.16.0.1", false},
        PublicRow{"just_past_172_range", "172.32.0.1", true}, PublicRow{"private_192", "192.168.0.1", false},
        PublicRow{"carrier_nat", "100.64.0.1", false}, PublicRow{"past_carrier_nat", "100.128.0.1", true},
        PublicRow{"loopback", "127.0.0.1", false}, PublicRow{"link_local", "169.254.1.1", false},
        PublicRow{"this_network", "0.0.0.0", false}, PublicRow{"documentation_1", "192.0.2.1", false},
        PublicRow{"documentation_2", "198.51.100.2", false},
        PublicRow{"documentation_3", "203.0.113.9", false}, PublicRow{"benchmarking", "198.19.0.1", false},
        PublicRow{"multicast", "239.255.255.250", false}, PublicRow{"broadcast", "255.255.255.255", false},
        PublicRow{"ipv6", "2001:db8::1", false}, PublicRow{"not_an_address", "router", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A port on 127.0.0.1 with nothing behind it.
quint16 ClosedPort() {
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    return probe.serverPort();
}

// A "router" that takes the connection and never says a word.
class SilentRouter : public QObject {
public:
    SilentRouter() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection())
                held.push_back(s);
        });
    }
    QString RootUrl() const {
        return QStringLiteral("http://127.0.0.1:%1/rootDesc.xml").arg(server.serverPort());
    }

    QTcpServer server;
    std::vector<QTcpSocket*> held;
};

PortMapper::Options LoopbackOptions() {
    PortMapper::Options o;
    o.upnpRootUrl = QStringLiteral("http://127.0.0.1:%1/rootDesc.xml").arg(ClosedPort());
    o.natPmpGateway = QStringLiteral("127.0.0.1");
    o.natPmpMs = 1000;
    o.answerMs = 8000;
    return o;
}

TEST(PortMapperLoopback, NothingListeningGivesNoRouterOnTheOwnersThread) {
    PortMapper mapper;
    mapper.SetOptions(LoopbackOptions());
    QSignalSpy spy(&mapper, &PortMapper::finished);
    QThread* deliveredOn = nullptr;
    QObject::connect(&mapper, &PortMapper::finished, [&] { deliveredOn = QThread::currentThread(); });
    mapper.Start(4555);
    EXPECT_EQ(spy.count(), 0) << "the answer must not come from inside Start";
    ASSERT_TRUE(spy.wait(8000));
    const auto r = spy.at(0).at(0).value<PortMapper::Result>();
    EXPECT_EQ(r.outcome, Outcome::NoRouter) << r.reason.toStdString();
    EXPECT_EQ(r.port, 4555);
    EXPECT_TRUE(r.method.isEmpty()) << r.method.toStdString();
    EXPECT_EQ(r.lanAddress, QStringLiteral("127.0.0.1")) << "the address toward the named gateway";
    EXPECT_TRUE(r.reason.contains(QStringLiteral("UPnP"))) << r.reason.toStdString();
    EXPECT_TRUE(r.reason.contains(QStringLiteral("NAT-PMP"))) << r.reason.toStdString();
    EXPECT_EQ(deliveredOn, QThread::currentThread());
    EXPECT_FALSE(mapper.IsMapped());
    EXPECT_EQ(mapper.LastResult().outcome, Outcome::NoRouter);
    QTest::qWait(200);
    EXPECT_EQ(spy.count(), 1) << "one answer per attempt";
}

TEST(PortMapperLoopback, SilentRouterIsCutOffAndDestructionStaysBounded) {
    SilentRouter router;
    auto mapper = std::make_unique<PortMapper>();
    PortMapper::Options o;
    o.upnpRootUrl = router.RootUrl();
    o.useNatPmp = false;
    o.answerMs = 1000;
    mapper->SetOptions(o);
    QSignalSpy spy(mapper.get(), &PortMapper::finished);
    QElapsedTimer clock;
    clock.start();
    mapper->Start(4555);
    ASSERT_TRUE(spy.wait(5000));
    const qint64 answeredAfter = clock.elapsed();
    const auto r = spy.at(0).at(0).value<PortMapper::Result>();
    EXPECT_EQ(r.outcome, Outcome::NoRouter);
    EXPECT_TRUE(r.reason.contains(QStringLiteral("within 1000 ms"))) << r.reason.toStdString();
    EXPECT_GE(answeredAfter, 900);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !router.held.empty(); }, 2000))
        << "the request reached the router";

    // The worker is still stuck in the library's call to the silent router.
    clock.restart();
    mapper.reset();
    const qint64 destroyedAfter = clock.elapsed();
    std::printf("destroyed in %lld ms while the router stayed silent\n",
                static_cast<long long>(destroyedAfter));
    EXPECT_LT(destroyedAfter, 4000) << "closing must not wait on a silent router";
}

TEST(PortMapperLoopback, StopSilencesTheAttemptUnderWay) {
    PortMapper mapper;
    SilentRouter router; // goes first, so the stuck worker ends with it
    PortMapper::Options o;
    o.upnpRootUrl = router.RootUrl();
    o.useNatPmp = false;
    o.answerMs = 500;
    mapper.SetOptions(o);
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(4555);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !router.held.empty(); }, 2000));
    mapper.Stop();
    QTest::qWait(1000);
    EXPECT_EQ(spy.count(), 0) << "nothing is reported for a stopped attempt";
    EXPECT_FALSE(mapper.IsMapped());
}

TEST(PortMapperLoopback, RestartReplacesTheEarlierAttempt) {
    PortMapper mapper;
    SilentRouter router; // goes first, so the stuck worker ends with it
    PortMapper::Options silent;
    silent.upnpRootUrl = router.RootUrl();
    silent.useNatPmp = false;
    silent.answerMs = 60000;
    mapper.SetOptions(silent);
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(4555);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !router.held.empty(); }, 2000));
    // A rehost with a short patience: its own deadline answers, the first
    // attempt's never does.
    PortMapper::Options quick = silent;
    quick.answerMs = 300;
    mapper.SetOptions(quick);
    mapper.Start(4556);
    ASSERT_TRUE(spy.wait(3000));
    QTest::qWait(500);
    ASSERT_EQ(spy.count(), 1);
    const auto r = spy.at(0).at(0).value<PortMapper::Result>();
    EXPECT_EQ(r.port, 4556);
    EXPECT_EQ(r.outcome, Outcome::NoRouter);
}

struct BadInputRow {
    const char* name;
    quint16 port;
    QString gateway;
    QString reasonPart;
};

class PortMapperBadInput : public ::testing::TestWithParam<BadInputRow> {};

TEST_P(PortMapperBadInput, FailsWithAClearReason) {
    const BadInputRow& row = GetParam();
    PortMapper mapper;
    PortMapper::Options o;
    o.useUpnp = false;
    o.natPmpGateway = row.gateway;
    mapper.SetOptions(o);
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(row.port);
    EXPECT_EQ(spy.count(), 0);
    ASSERT_TRUE(spy.wait(3000));
    const auto r = spy.at(0).at(0).value<PortMapper::Result>();
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_TRUE(r.reason.contains(row.reasonPart)) << r.reason.toStdString();
    EXPECT_FALSE(PortMapper::Describe(r).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PortMapperBadInput,
    ::testing::Values(BadInputRow{"port_zero", 0, QStringLiteral("127.0.0.1"), QStringLiteral("port 0")},
                      BadInputRow{"gateway_not_an_address", 4555, QStringLiteral("router.local"),
                                  QStringLiteral("\"router.local\" is not an IPv4 address")},
                      BadInputRow{"gateway_ipv6", 4555, QStringLiteral("::1"),
                                  QStringLiteral("\"::1\" is not an IPv4 address")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortMapperLoopback, StopWithoutStartAndDestructionAreQuiet) {
    QElapsedTimer clock;
    clock.start();
    {
        PortMapper mapper;
        QSignalSpy spy(&mapper, &PortMapper::finished);
        mapper.Stop();
        QTest::qWait(100);
        EXPECT_EQ(spy.count(), 0);
    }
    EXPECT_LT(clock.elapsed(), 2000);
}
} // namespace
