// PortMapper without a router: the user's lines, the address checks, and how
// it behaves when nothing (or something silent) answers on the loopback
// interface. Never lets the mapper search the real network: every case names
// a loopback router.
#include "platform/portmapper.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {
using Outcome = PortMapper::Outcome;

// Fills only the fields the describing functions read. The port defaults to 4555, so most rows
// show 4555 unless they pass another port.
PortMapper::Result MakeResult(Outcome outcome, const QString& external = {}, const QString& lan = {},
                              quint16 port = 4555) {
    PortMapper::Result r;
    r.outcome = outcome;
    r.routerExternal = external;
    r.lanAddress = lan;
    r.port = port;
    return r;
}

// One case for Describe: a name gtest uses as the case's suffix, the result to describe, and the
// exact sentence expected.
struct DescribeRow {
    const char* name;
    PortMapper::Result result;
    QString expected;
};

class DescribeTest : public ::testing::TestWithParam<DescribeRow> {};

// Compares as std::string so that a failing case prints both sentences in full.
TEST_P(DescribeTest, GivesTheUsersLine) {
    EXPECT_EQ(PortMapper::Describe(GetParam().result).toStdString(), GetParam().expected.toStdString());
}

// The rows show the rules Describe keeps. A mapped line names only the port and ignores both
// addresses. The LAN address shows in parentheses only when it is known. Conflict and a private
// router address advise letting the partner host instead of forwarding by hand. Each name comes
// from the row through the trailing lambda.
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

// One case for DescribeMismatch: the router's reported external address, the text a public-address
// lookup gave back, and whether a warning is expected.
struct MismatchRow {
    const char* name;
    QString router;
    QString lookedUp;
    bool differs;
};

class MismatchTest : public ::testing::TestWithParam<MismatchRow> {};

// An empty string means no warning. The expected warning is built from the trimmed inputs, so a
// trailing CRLF on the lookup never shows in the sentence.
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

// Reused by the IPv6 suite, where isPublic means global scope.
struct PublicRow {
    const char* name;
    const char* address;
    bool isPublic;
};

class PublicTest : public ::testing::TestWithParam<PublicRow> {};

// The string goes through QHostAddress first. A text that does not parse, such as "router",
// reaches the check as a null address and must come out not public.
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

class GlobalIpv6Test : public ::testing::TestWithParam<PublicRow> {};

TEST_P(GlobalIpv6Test, TellsGlobalScopeApart) {
    EXPECT_EQ(PortMapper::IsGlobalIPv6(QHostAddress(QString::fromLatin1(GetParam().address))),
              GetParam().isPublic);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, GlobalIpv6Test,
    ::testing::Values(
        PublicRow{"global", "2a00:1450:4001:80b::200e", true},
        PublicRow{"documentation", "2001:db8::1", true}, PublicRow{"unspecified", "::", false},
        PublicRow{"loopback", "::1", false}, PublicRow{"link_local", "fe80::1", false},
        PublicRow{"link_local_scoped", "fe80::1%lo", false}, PublicRow{"site_local", "fec0::1", false},
        PublicRow{"unique_local_fc", "fc00::1", false}, PublicRow{"unique_local_fd", "fd12:3456::1", false},
        PublicRow{"multicast", "ff02::c", false}, PublicRow{"ipv4_mapped", "::ffff:81.2.69.160", false},
        PublicRow{"ipv4", "81.2.69.160", false}, PublicRow{"not_an_address", "router", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks one result through three states. With no globalIpv6 the line is empty. With an address but
// no pinhole there is a firewall warning. Once pinholeOpen is set, there is a reachable line.
TEST(DescribeIpv6Test, SaysWherePartnersReachThisComputer) {
    PortMapper::Result r;
    r.port = 4555;
    // A default Result has no globalIpv6, so this also checks that DescribeIpv6 yields a null
    // QString rather than a sentence with an empty address.
    EXPECT_EQ(PortMapper::DescribeIpv6(r), QString()) << "no global IPv6 address, no line";
    r.globalIpv6 = QStringLiteral("2001:db8::7");
    EXPECT_EQ(
        PortMapper::DescribeIpv6(r),
        QStringLiteral("This computer's IPv6 address is [2001:db8::7]:4555; your router's firewall may keep "
                       "partners from reaching it there."));
    // With pinholeOpen set and pinholeLeaseSeconds still at its default, the sentence stops after
    // the address and names no firewall opening.
    r.pinholeOpen = true;
    EXPECT_EQ(PortMapper::DescribeIpv6(r), QStringLiteral("Partners with IPv6 can reach this computer at "
                                                          "[2001:db8::7]:4555."));
    // A nonzero lease adds the clause saying the router opened its firewall. Here 3600 s gives the
    // longer sentence.
    r.pinholeLeaseSeconds = 3600;
    EXPECT_EQ(PortMapper::DescribeIpv6(r),
              QStringLiteral("Partners with IPv6 can reach this computer at [2001:db8::7]:4555; your router "
                             "opened its firewall for it."));
}

// A port on 127.0.0.1 with nothing behind it.
quint16 ClosedPort() {
    // Listening on port 0 lets the OS pick a free port. The server is destroyed on return, so the
    // port is left with nothing behind it and a connection to it is refused.
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    // The port is read before the probe goes out of scope. Afterwards serverPort would no longer
    // report it.
    return probe.serverPort();
}

// A "router" that takes the connection and never says a word.
class SilentRouter : public QObject {
public:
    // Every accepted socket is kept in held and never read from or written to. The mapper's HTTP
    // request therefore waits on a connection that stays open but silent until the router is
    // destroyed.
    SilentRouter() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        // Drains every pending connection per signal, since several can queue before the slot
        // runs. The sockets stay children of the QTcpServer, so they close when the router is
        // destroyed.
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection())
                held.push_back(s);
        });
    }
    // Uses the same path shape as the other fake devices, so only the silence differs from a real
    // description fetch.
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

// Checks the whole contract of a failed attempt. The answer is delivered asynchronously and on the
// thread that owns the mapper, it carries no method, and the reason names both protocols tried. It
// is reported once, and LastResult keeps it.
TEST(PortMapperLoopback, NothingListeningGivesNoRouterOnTheOwnersThread) {
    PortMapper mapper;
    mapper.SetOptions(LoopbackOptions());
    QSignalSpy spy(&mapper, &PortMapper::finished);
    QThread* deliveredOn = nullptr;
    // This lambda has no context object, so it runs in whichever thread emits. Recording the
    // thread here catches an emit made from a worker thread.
    QObject::connect(&mapper, &PortMapper::finished, [&] { deliveredOn = QThread::currentThread(); });
    mapper.Start(4555);
    // Start must return before finished is emitted, so a caller can connect or spy after Start and
    // still see the answer.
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
    // The extra 200 ms would let a second, late emit arrive before the count is checked.
    QTest::qWait(200);
    EXPECT_EQ(spy.count(), 1) << "one answer per attempt";
}

// With NAT-PMP off and a UPnP device that never answers, only the mapper's own 1000 ms deadline
// can end the attempt. The test then checks that destroying the mapper does not wait for the
// blocked worker.
TEST(PortMapperLoopback, SilentRouterIsCutOffAndDestructionStaysBounded) {
    SilentRouter router;
    auto mapper = std::make_unique<PortMapper>();
    PortMapper::Options o;
    o.upnpRootUrl = router.RootUrl();
    o.useNatPmp = false;
    // One second, so the reason must quote "within 1000 ms" and the answer cannot come
    // meaningfully earlier.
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
    // 900 rather than 1000 allows for timer granularity while still ruling out an answer long
    // before the deadline.
    EXPECT_GE(answeredAfter, 900);
    // Confirms the request actually reached the silent router. Otherwise the deadline would be
    // answering for a connection that never happened.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !router.held.empty(); }, 2000))
        << "the request reached the router";

    // The worker is still stuck in the library's call to the silent router.
    clock.restart();
    // Destroying the mapper while the worker is blocked must return within the 4000 ms bound
    // checked below. The printed time helps when the bound is near.
    mapper.reset();
    const qint64 destroyedAfter = clock.elapsed();
    std::printf("destroyed in %lld ms while the router stayed silent\n",
                static_cast<long long>(destroyedAfter));
    EXPECT_LT(destroyedAfter, 4000) << "closing must not wait on a silent router";
}

// After Stop, the attempt's deadline, here 500 ms, passes without any finished emit. Waiting 1000
// ms gives the deadline twice its time to fire if Stop had not silenced it.
TEST(PortMapperLoopback, StopSilencesTheAttemptUnderWay) {
    PortMapper mapper;
    // Locals are destroyed in reverse order, so the router is destroyed before the mapper. Its
    // held sockets close and the worker's blocked call returns before the mapper's destructor
    // runs.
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

// The first attempt has a 60000 ms deadline and a silent router, so it can never answer within the
// test. Any finished signal must come from the second Start, with its 300 ms deadline and port
// 4556.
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
    // The extra 500 ms gives a leftover answer from the first attempt time to show up before
    // exactly one emit is required.
    QTest::qWait(500);
    ASSERT_EQ(spy.count(), 1);
    const auto r = spy.at(0).at(0).value<PortMapper::Result>();
    EXPECT_EQ(r.port, 4556);
    EXPECT_EQ(r.outcome, Outcome::NoRouter);
}

// One malformed input: the port to map, the NAT-PMP gateway text, and a fragment the failure
// reason must contain.
struct BadInputRow {
    const char* name;
    quint16 port;
    QString gateway;
    QString reasonPart;
};

class PortMapperBadInput : public ::testing::TestWithParam<BadInputRow> {};

// UPnP is off, so only the NAT-PMP gateway text and the port are checked. Even these immediate
// refusals must be emitted after Start returns, and Describe must still give the user a sentence
// for them.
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

// Port 0 fails on the port. A host name or an IPv6 literal fails because the NAT-PMP gateway must
// be a literal IPv4 address, and the reason quotes the rejected text.
INSTANTIATE_TEST_SUITE_P(
    Rows, PortMapperBadInput,
    ::testing::Values(BadInputRow{"port_zero", 0, QStringLiteral("127.0.0.1"), QStringLiteral("port 0")},
                      BadInputRow{"gateway_not_an_address", 4555, QStringLiteral("router.local"),
                                  QStringLiteral("\"router.local\" is not an IPv4 address")},
                      BadInputRow{"gateway_ipv6", 4555, QStringLiteral("::1"),
                                  QStringLiteral("\"::1\" is not an IPv4 address")}),
    [](const auto& info) { return std::string(info.param.name); });

// A mapper that never started must emit nothing on Stop and must be destroyed at once. The 2000 ms
// bound covers the 100 ms wait plus construction and destruction.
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

// ---- A NAT-PMP gateway of the test's own, on a loopback address of its own
// (all of 127/8 is this computer), so that nothing else on the machine that
// speaks to 127.0.0.1:5351 ever meets it.
class FakeNatPmpGateway : public QObject {
public:
    // Picks a random 127.x.y.z on the NAT-PMP port and retries up to 20 times if a bind fails.
    // Callers must check Bound before using Address.
    explicit FakeNatPmpGateway(quint32 lifetime) : lifetime_(lifetime) {
        for (int attempt = 0; attempt < 20 && !bound_; ++attempt) {
            // bounded(1, 0xffff) gives 1 to 0xfffe for the middle two octets, which is never zero,
            // so the address is never 127.0.0.z. The last octet comes from 2 to 254. For example,
            // 0x0102 and 5 give 127.1.2.5.
            const quint32 a = 0x7f000000u | (QRandomGenerator::global()->bounded(1, 0xffff) << 8) |
                              QRandomGenerator::global()->bounded(2, 255);
            bound_ = socket_.bind(QHostAddress(a), kNatPmpPort);
            if (bound_)
                address_ = QHostAddress(a).toString();
        }
        // Replies are sent from the readyRead handler on the test's event loop, so the gateway
        // only answers while the test is waiting in the event loop.
        connect(&socket_, &QUdpSocket::readyRead, this, [this] { Answer(); });
    }
    bool Bound() const { return bound_; }
    QString Address() const { return address_; }
    int MappingRequests() const { return mappingRequests_; }

private:
    static constexpr quint16 kNatPmpPort = 5351;

    // Handles every queued datagram per signal. A request whose first byte is not 0, or that is
    // shorter than 2 bytes, is dropped without a reply.
    void Answer() {
        while (socket_.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 fromPort = 0;
            QByteArray in(static_cast<int>(socket_.pendingDatagramSize()), '\0');
            socket_.readDatagram(in.data(), in.size(), &from, &fromPort);
            // in[0] is the version byte and must be 0. in[1] is the opcode the reply echoes.
            if (in.size() < 2 || in[0] != 0)
                continue;
            // Opcode 0, the external address query, gets a 12-byte reply. Every other opcode gets
            // 16 bytes, with room for the ports and a lifetime. Bytes 0 and 2 to 3 stay zero,
            // which is version 0 and success.
            QByteArray out(in[1] == 0 ? 12 : 16, '\0');
            // Sets the high bit on the echoed opcode, so a reply to opcode 1 carries 0x81.
            out[1] = static_cast<char>(0x80 | in[1]);
            qToBigEndian<quint32>(1000, out.data() + 4); // seconds since the gateway started
            if (in[1] == 0) {
                qToBigEndian<quint32>(QHostAddress(QStringLiteral("81.2.69.160")).toIPv4Address(),
                                      out.data() + 8);
            } else if (in.size() >= 12) {
                // Bytes 4 to 5 hold the internal port, 6 to 7 the suggested external port, and 8
                // to 11 the requested lifetime, all big-endian. This is why requests shorter than
                // 12 bytes are skipped.
                const quint16 inner = qFromBigEndian<quint16>(in.constData() + 4);
                const quint16 outer = qFromBigEndian<quint16>(in.constData() + 6);
                const quint32 asked = qFromBigEndian<quint32>(in.constData() + 8);
                // Only requests with a nonzero lifetime count as mapping requests, so the rehost
                // and renewal counts ignore zero-lifetime requests.
                if (asked != 0)
                    ++mappingRequests_;
                qToBigEndian<quint16>(inner, out.data() + 8);
                // When the request suggests no external port, the internal port is echoed back. A
                // zero-lifetime request gets port 0 and lifetime 0 back.
                qToBigEndian<quint16>(asked == 0 ? 0 : (outer ? outer : inner), out.data() + 10);
                qToBigEndian<quint32>(asked == 0 ? 0 : lifetime_, out.data() + 12);
            } else {
                continue;
            }
            socket_.writeDatagram(out, from, fromPort);
        }
    }

    // Lifetime granted to every nonzero request, whatever was asked for. This lets the test feed
    // the mapper 0, 1 or 0xffffffff seconds.
    quint32 lifetime_;
    QUdpSocket socket_;
    bool bound_ = false;
    QString address_;
    int mappingRequests_ = 0;
};

// NAT-PMP only, against the given gateway, with a 1000 ms wait for the gateway inside an 8000 ms
// overall deadline.
PortMapper::Options NatPmpOnly(const QString& gateway) {
    PortMapper::Options o;
    o.useUpnp = false;
    o.natPmpGateway = gateway;
    o.natPmpMs = 1000;
    o.answerMs = 8000;
    return o; // leaseSeconds: the default 3600
}

// One granted lifetime with the outcome, the lease and the renewal interval the mapper is expected
// to settle on.
struct LifetimeRow {
    const char* name;
    quint32 lifetime;
    Outcome outcome;
    int leaseSeconds;      // what the mapper counts on
    int renewalIntervalMs; // -1: no renewal planned
};

class NatPmpLifetime : public ::testing::TestWithParam<LifetimeRow> {};

TEST_P(NatPmpLifetime, KeepsTheRenewalIntervalSaneAndTheQueueBounded) {
    const LifetimeRow& row = GetParam();
    FakeNatPmpGateway gateway(row.lifetime);
    ASSERT_TRUE(gateway.Bound()) << "no free loopback address for the gateway";
    PortMapper mapper;
    mapper.SetOptions(NatPmpOnly(gateway.Address()));
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(4555);
    ASSERT_TRUE(spy.wait(8000));
    const auto r = spy.at(0).at(0).value<PortMapper::Result>();
    EXPECT_EQ(r.outcome, row.outcome) << r.reason.toStdString();
    EXPECT_EQ(r.method, QStringLiteral("NAT-PMP"));
    if (row.outcome == Outcome::Mapped)
        EXPECT_EQ(r.leaseSeconds, row.leaseSeconds);
    else
        EXPECT_TRUE(r.reason.contains(QStringLiteral("lifetime of 0 s"))) << r.reason.toStdString();
    // -1 means no renewal is scheduled, as for a refused mapping.
    EXPECT_EQ(mapper.RenewalIntervalMs(), row.renewalIntervalMs);

    // Watch a while: no renewal may come sooner than its interval, and the
    // worker's queue never holds more than the one request due.
    const int before = gateway.MappingRequests();
    // 1500 ms is shorter than every planned interval here, the smallest being 2000 ms.
    constexpr int kWatchMs = 1500;
    int mostQueued = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kWatchMs) {
        // Sampled between event-loop waits, so the worst depth seen is a lower bound, not an exact
        // peak.
        mostQueued = std::max(mostQueued, mapper.QueuedRequests());
        QTest::qWait(10);
    }
    EXPECT_LE(mostQueued, 1);
    const int renewals = gateway.MappingRequests() - before;
    // Integer division: 1500 / 2000 and 1500 / 60000 are both 0. Every row here therefore allows
    // no renewal during the watch.
    const int allowed = row.renewalIntervalMs > 0 ? kWatchMs / row.renewalIntervalMs : 0;
    EXPECT_LE(renewals, allowed) << "renewals asked for while watching";
    EXPECT_EQ(spy.count(), 1);
}

// The lease is half the renewal interval times 2000, so the interval is half the lease. 120 s
// gives 60000 ms. 1 s is raised to a 4 s lease and a 2000 ms interval. Every grant above the 3600
// s asked for, up to 0xffffffff, is held to 3600 s and 1800000 ms, so it never wraps into a signed
// int.
INSTANTIATE_TEST_SUITE_P(
    Lifetimes, NatPmpLifetime,
    ::testing::Values(LifetimeRow{"zero", 0, Outcome::Refused, 0, -1},
                      // the floor: renewals no faster than every 2 s
                      LifetimeRow{"one_second", 1, Outcome::Mapped, 4, 2000},
                      LifetimeRow{"two_minutes", 120, Outcome::Mapped, 120, 60000},
                      // never more than the 3600 s asked for
                      LifetimeRow{"two_to_the_30", 1073741824u, Outcome::Mapped, 3600, 1800000},
                      LifetimeRow{"int_max", 0x7fffffffu, Outcome::Mapped, 3600, 1800000},
                      LifetimeRow{"four_billion", 4000000000u, Outcome::Mapped, 3600, 1800000},
                      LifetimeRow{"uint_max", 0xffffffffu, Outcome::Mapped, 3600, 1800000}),
    [](const auto& info) { return std::string(info.param.name); });

// Once a lease is running, starting again on the same port must report Mapped from the held lease,
// still asynchronously, without a new request to the gateway. A different port must produce a
// fresh request.
TEST(PortMapperNatPmp, RehostWhileTheLeaseRunsReportsTheMappingWithoutAskingAgain) {
    FakeNatPmpGateway gateway(3600);
    ASSERT_TRUE(gateway.Bound());
    PortMapper mapper;
    mapper.SetOptions(NatPmpOnly(gateway.Address()));
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(4555);
    ASSERT_TRUE(spy.wait(8000));
    ASSERT_EQ(spy.at(0).at(0).value<PortMapper::Result>().outcome, Outcome::Mapped);
    // One nonzero-lifetime request so far. Every later check compares against this count.
    ASSERT_EQ(gateway.MappingRequests(), 1);
    constexpr int kRehosts = 5;
    for (int i = 0; i < kRehosts; ++i) {
        mapper.Start(4555);
        // Before Start's answer arrives, the count is still the earlier total: 1 for the first
        // mapping plus i rehosts.
        EXPECT_EQ(spy.count(), 1 + i) << "the answer must not come from inside Start";
        ASSERT_TRUE(spy.wait(3000)) << "rehost " << i;
        const auto again = spy.at(1 + i).at(0).value<PortMapper::Result>();
        EXPECT_EQ(again.outcome, Outcome::Mapped);
        EXPECT_EQ(again.port, 4555);
        EXPECT_EQ(again.method, QStringLiteral("NAT-PMP"));
    }
    // Five rehosts and still only one request means each was answered from the current lease.
    EXPECT_EQ(gateway.MappingRequests(), 1) << "a rehost asked the router again";
    EXPECT_TRUE(mapper.IsMapped());

    // Another port is a new mapping.
    mapper.Start(4556);
    // The spy's last entry belongs to the new port. A second counted request at the gateway proves
    // it was a new mapping.
    ASSERT_TRUE(spy.wait(8000));
    EXPECT_EQ(spy.last().at(0).value<PortMapper::Result>().port, 4556);
    EXPECT_EQ(gateway.MappingRequests(), 2);
}

// ---- A UPnP device of the test's own on 127.0.0.1, answering its
// description in one of several ways.
class DeviceServer : public QObject {
public:
    // Description serves the given XML once and closes. The three Huge modes stream 200 MiB with a
    // Content-Length, until close, or chunked. Drip trickles a 4000-byte body one byte every 50
    // ms.
    enum class Mode { Description, HugeWithLength, HugeUntilClosed, HugeChunked, Drip };

    // Accepted sockets become children of the device, so they are deleted with it. open_ tracks
    // those not yet disconnected, and connections_ counts every connection ever accepted.
    DeviceServer(Mode mode, QByteArray description = {}) : mode_(mode), description_(std::move(description)) {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                s->setParent(this);
                ++connections_;
                open_.push_back(s);
                // Removing on disconnected is how OpenConnections shows whether the mapper has
                // dropped its side.
                connect(s, &QTcpSocket::disconnected, this, [this, s] { std::erase(open_, s); });
                connect(s, &QTcpSocket::readyRead, this, [this, s] { OnRequest(s); });
            }
        });
    }
    quint16 Port() const { return server_.serverPort(); }
    QString RootUrl() const { return QStringLiteral("http://127.0.0.1:%1/rootDesc.xml").arg(Port()); }
    int Connections() const { return connections_; }
    int OpenConnections() const { return static_cast<int>(open_.size()); }
    qint64 Written() const { return written_; }

private:
    static constexpr qint64 kHugeBytes = 200LL * 1024 * 1024;
    static constexpr int kPieceBytes = 64 * 1024;

    // Collects the request in a dynamic property until the blank line after the headers, then
    // answers once. Bytes after that are read and discarded, so readyRead does not keep firing
    // with unread data.
    void OnRequest(QTcpSocket* s) {
        if (s->property("answered").toBool()) {
            s->readAll();
            return;
        }
        // Appending to the stored bytes handles a request split over several reads.
        QByteArray request = s->property("request").toByteArray() + s->readAll();
        s->setProperty("request", request);
        if (!request.contains("\r\n\r\n"))
            return;
        s->setProperty("answered", true);
        switch (mode_) {
        case Mode::Description:
            s->write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                     QByteArray::number(description_.size()) + "\r\nConnection: close\r\n\r\n" +
                     description_);
            // Connection close plus a disconnect after the write marks the end of the body for the
            // client as well as the length.
            s->disconnectFromHost();
            return;
        case Mode::HugeWithLength:
            s->write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                     QByteArray::number(kHugeBytes) + "\r\n\r\n");
            break;
        case Mode::HugeUntilClosed:
            s->write("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n");
            break;
        case Mode::HugeChunked:
            s->write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n");
            break;
        // At 50 ms per byte, 4000 bytes would take 200 s, far past the 3000 ms limit the test
        // expects.
        case Mode::Drip: {
            // A size a description may have, one byte at a time.
            s->write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4000\r\n\r\n");
            auto* timer = new QTimer(s);
            // written_ counts drip bytes too, which lets the destruction test wait until the drip
            // has started.
            connect(timer, &QTimer::timeout, s, [this, s] { written_ += s->write("<"); });
            timer->start(50);
            return;
        }
        }
        // Each bytesWritten refills the buffer, so the huge body streams for as long as the client
        // keeps reading.
        connect(s, &QTcpSocket::bytesWritten, s, [this, s] { Feed(s); });
        Feed(s);
    }

    // Keeps a megabyte or so in flight until the whole body went out.
    void Feed(QTcpSocket* s) {
        // Shared 64 KiB piece of 'x' bytes, built once and reused for every write.
        static const QByteArray piece(kPieceBytes, 'x');
        // Stops when the socket leaves the connected state, when 1 MiB is already queued, or when
        // 200 MiB are counted. A client that stops reading therefore holds the device at about 1
        // MiB buffered.
        while (s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() < 1024 * 1024 &&
               written_ < kHugeBytes) {
            if (mode_ == Mode::HugeChunked)
                s->write(QByteArray::number(kPieceBytes, 16) + "\r\n" + piece + "\r\n");
            else
                s->write(piece);
            // Counts payload only. Chunk headers such as "10000\r\n" are not included, so the 64
            // MiB check compares body bytes.
            written_ += kPieceBytes;
        }
    }

    Mode mode_;
    QByteArray description_;
    QTcpServer server_;
    int connections_ = 0;
    // Sockets still connected. Pointers are removed on disconnected and deleted with the device as
    // their parent.
    std::vector<QTcpSocket*> open_;
    // Payload bytes sent so far, whether streamed or dripped.
    qint64 written_ = 0;
};

// A minimal gateway description with one WANIPConnection service. controlUrl is inserted verbatim,
// unescaped, so each test row decides exactly what control URL the mapper parses.
QByteArray GatewayDescription(const QByteArray& controlUrl) {
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1"
           "</major><minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:"
           "InternetGatewayDevice:1</deviceType><deviceList><device><deviceType>urn:schemas-upnp-org:device:"
           "WANDevice:1</deviceType><deviceList><device><deviceType>urn:schemas-upnp-org:device:"
           "WANConnectionDevice:1</"
           "deviceType><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
           "WANIPConnection:1</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
           "<controlURL>" +
           controlUrl +
           "</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>"
           "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
}

// UPnP only. The overall deadline of 20000 ms is longer than every wait in these tests, so a
// failure carries the mapper's specific reason, not the generic timeout.
PortMapper::Options UpnpOnly(const QString& rootUrl) {
    PortMapper::Options o;
    o.upnpRootUrl = rootUrl;
    o.useNatPmp = false;
    o.answerMs = 20000; // the mapper's own reason must come first
    return o;
}

// A control URL to plant in the description, and the fragment expected in the refusal.
struct ControlRow {
    const char* name;
    const char* controlUrl; // %S: the session port, %O: another port listened on
    const char* reasonPart;
};

class HostileControlUrl : public ::testing::TestWithParam<ControlRow> {};

// The description is served normally but names a control URL on this computer. The mapper must
// fail before connecting to it: neither local listener may receive a connection, and the device
// sees only the description fetch.
TEST_P(HostileControlUrl, IsRefusedWithoutSpeakingToIt) {
    const ControlRow& row = GetParam();
    // Its port is passed to Start, so the mapper treats it as the port the session listens on.
    QTcpServer session; // plays this program's own listener
    QTcpServer other;
    ASSERT_TRUE(session.listen(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    // Substitutes the real listening ports, so "%S" becomes the session port and "%O" the
    // unrelated listener's port.
    const QByteArray control = QByteArray(row.controlUrl)
                                   .replace("%S", QByteArray::number(session.serverPort()))
                                   .replace("%O", QByteArray::number(other.serverPort()));
    DeviceServer device(DeviceServer::Mode::Description, GatewayDescription(control));
    PortMapper mapper;
    mapper.SetOptions(UpnpOnly(device.RootUrl()));
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(session.serverPort());
    ASSERT_TRUE(spy.wait(10000));
    const auto r = spy.at(0).at(0).value<PortMapper::Result>();
    EXPECT_EQ(r.outcome, Outcome::Failed) << r.reason.toStdString();
    EXPECT_TRUE(r.reason.contains(QString::fromLatin1(row.reasonPart))) << r.reason.toStdString();
    // The reason must quote the control URL as written in the description, before any resolution.
    EXPECT_TRUE(r.reason.contains(QString::fromLatin1(control))) << r.reason.toStdString();
    EXPECT_FALSE(mapper.IsMapped());
    QTest::qWait(100);
    // A connection that had reached either listener would still be pending after 100 ms, since
    // nothing here accepts it.
    EXPECT_FALSE(session.hasPendingConnections()) << "the request reached the session's own listener";
    EXPECT_FALSE(other.hasPendingConnections()) << "the request reached this computer";
    // One connection means the description fetch only. A second would be a SOAP request to the
    // control URL.
    EXPECT_EQ(device.Connections(), 1) << "only the description was fetched";
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HostileControlUrl,
    ::testing::Values(
        ControlRow{"session_port", "http://127.0.0.1:%S/", "points at the session port"},
        ControlRow{"session_port_elsewhere_in_loopback", "http://127.9.9.9:%S/ctl",
                   "points at the session port"},
        ControlRow{"loopback_other_port", "http://127.0.0.1:%O/ctl", "points at this computer itself"},
        ControlRow{"loopback_range", "http://127.9.9.9:%O/ctl", "points at this computer itself"},
        // resolved against the description's own URL, which is this computer
        ControlRow{"relative", "/ctl", "points at this computer itself"},
        ControlRow{"any_address", "http://0.0.0.0:%O/ctl", "points at this computer itself"},
        ControlRow{"ipv6_loopback", "http://[::1]:%O/ctl", "points at this computer itself"},
        ControlRow{"ipv4_mapped_loopback", "http://[::ffff:127.0.0.1]:%O/ctl",
                   "points at this computer itself"},
        ControlRow{"host_name", "http://localhost:%O/ctl", "names no address"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same session-port rule applies to the root description URL itself. It is refused before any
// fetch, so the session listener never sees a connection.
TEST(PortMapperUpnp, DescriptionUrlAtTheSessionPortIsRefused) {
    QTcpServer session;
    ASSERT_TRUE(session.listen(QHostAddress::LocalHost, 0));
    PortMapper mapper;
    // The description URL is built on the session's own port, which is also passed to Start.
    mapper.SetOptions(UpnpOnly(QStringLiteral("http://127.0.0.1:%1/rootDesc.xml").arg(session.serverPort())));
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(session.serverPort());
    ASSERT_TRUE(spy.wait(10000));
    const auto r = spy.at(0).at(0).value<PortMapper::Result>();
    EXPECT_EQ(r.outcome, Outcome::Failed) << r.reason.toStdString();
    EXPECT_TRUE(r.reason.contains(QStringLiteral("points at the session port"))) << r.reason.toStdString();
    QTest::qWait(100);
    EXPECT_FALSE(session.hasPendingConnections());
}

// A misbehaving device mode with the fragment its refusal must contain.
struct OversizeRow {
    const char* name;
    DeviceServer::Mode mode;
    const char* reason; // what the refusal says
};

// Descriptions far larger than any router's, and one dripped so slowly that
// it would hold the worker for as long as the device liked.
class OversizedDescription : public ::testing::TestWithParam<OversizeRow> {};

// The mapper is expected to give up on the description and report NoRouter with a size or time
// limit in the reason. It must also close its connection and keep the device from sending on.
TEST_P(OversizedDescription, IsRefusedAfterAFewKiBOrSeconds) {
    DeviceServer device(GetParam().mode);
    PortMapper mapper;
    mapper.SetOptions(UpnpOnly(device.RootUrl()));
    QSignalSpy spy(&mapper, &PortMapper::finished);
    mapper.Start(4555);
    ASSERT_TRUE(spy.wait(15000));
    const auto r = spy.at(0).at(0).value<PortMapper::Result>();
    EXPECT_EQ(r.outcome, Outcome::NoRouter) << r.reason.toStdString();
    EXPECT_TRUE(r.reason.contains(QLatin1String(GetParam().reason))) << r.reason.toStdString();
    // The mapper must drop the connection itself. The device never closes in these modes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return device.OpenConnections() == 0; }, 5000))
        << "the mapper still holds the connection";
    // 64 MiB is under a third of the 200 MiB body. Of that, up to about 1 MiB can sit in the
    // device's own buffer.
    EXPECT_LT(device.Written(), 64LL * 1024 * 1024) << "the device was let to send on";
}

// The byte limit is 65536 however the body is framed. The drip hits a 3000 ms time limit instead.
INSTANTIATE_TEST_SUITE_P(
    Answers, OversizedDescription,
    ::testing::Values(
        OversizeRow{"content_length_200_MB", DeviceServer::Mode::HugeWithLength,
                    "answered more than 65536 bytes"},
        OversizeRow{"until_closed", DeviceServer::Mode::HugeUntilClosed, "answered more than 65536 bytes"},
        OversizeRow{"chunked", DeviceServer::Mode::HugeChunked, "answered more than 65536 bytes"},
        OversizeRow{"dripped", DeviceServer::Mode::Drip, "did not answer in full within 3000 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

// Destroys the mapper while its worker is in the middle of reading a dripped description.
// Destruction must not wait for the drip, and the connection must close soon after.
TEST(PortMapperUpnp, DestructionWhileADeviceDripsDropsTheRequestAtOnce) {
    DeviceServer device(DeviceServer::Mode::Drip);
    auto mapper = std::make_unique<PortMapper>();
    mapper->SetOptions(UpnpOnly(device.RootUrl()));
    mapper->Start(4555);
    // At one byte per 50 ms, three bytes take about 150 ms. This ensures the read is under way
    // before destruction.
    ASSERT_TRUE(QTest::qWaitFor([&] { return device.Written() >= 3; }, 5000)) << "the device never dripped";
    QElapsedTimer clock;
    clock.start();
    // The printed duration shows how close destruction came to the 1000 ms bound.
    mapper.reset();
    const qint64 destroyedAfter = clock.elapsed();
    std::printf("destroyed in %lld ms while the device dripped\n", static_cast<long long>(destroyedAfter));
    // The 1000 ms bound is far shorter than the remaining drip, so meeting it shows destruction
    // did not wait for the body.
    EXPECT_LT(destroyedAfter, 1000) << "closing waited on the device";
    // A worker left running would keep reading the drip.
    EXPECT_TRUE(QTest::qWaitFor([&] { return device.OpenConnections() == 0; }, 2000))
        << "the request lives on after the mapper";
}
} // namespace
