// Two copies of the program tell each other what they offer beyond the base
// protocol; a partner that speaks only the base protocol gets the Hello and
// nothing else new, and is never taken for one that offered anything.
#include "session/connection.h"
#include "session/messages.h"
#include "session/wire.h"
#include "support/freeport.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using State = Connection::State;
using messages::Features;

QByteArray Q(std::string_view s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

TEST(Hello, NamesTheVersionAndTheFeaturesInPlainWords) {
    EXPECT_EQ(messages::Hello(), Q(wire::Frame("Hello", "harlune/2 frames tick")));
}

TEST(Hello, ReadsTheFeaturesItKnowsAndIgnoresTheRest) {
    const struct {
        QByteArray payload;
        Features want;
    } cases[] = {
        {"harlune/2 frames tick", {true, true}},
        {"harlune/2 tick", {false, true}},
        {"harlune/2 frames", {true, false}},
        {"harlune/2", {false, false}},
        // A later version's words are skipped; spacing does not matter.
        {"harlune/7  colour-profiles frames\tzoom  tick ", {true, true}},
        // Words count only as whole words of this program's own Hello.
        {"harlune/2 framesx ticks", {false, false}},
        {"frames tick", {false, false}},
        {"other/2 frames tick", {false, false}},
        {"", {false, false}},
        {"-", {false, false}},
        // Only the head of an endless Hello is read.
        {"harlune/2 " + QByteArray(2000, 'x') + " frames", {false, false}},
        {"harlune/2 frames " + QByteArray(100000, ' ') + "tick", {true, false}},
    };
    for (const auto& c : cases) {
        const Features got = messages::ReadHello(c.payload);
        EXPECT_EQ(got.frames, c.want.frames) << c.payload.left(60).toStdString();
        EXPECT_EQ(got.tick, c.want.tick) << c.payload.left(60).toStdString();
    }
}

TEST(Hello, TwoCopiesLearnWhatTheOtherOffersAndForgetItWhenTheConnectionEnds) {
    const quint16 hostPort = harlune_test::FreeLoopbackPort(), clientPort = harlune_test::FreeLoopbackPort();
    Connection host, client;
    QSignalSpy hostLearnt(host.engine(), &SessionEngine::partnerFeaturesChanged);
    host.Host(hostPort);
    client.ConnectTo("127.0.0.1", clientPort, hostPort, host.SessionCode());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return host.state() == State::Connected && client.state() == State::Connected; }, 5000));
    EXPECT_EQ(host.engine()->PartnerFeatures(), Features{});

    host.Greet("Hal");
    client.Greet("Cy");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return host.engine()->PartnerFeatures() == Features{true, true} &&
                   client.engine()->PartnerFeatures() == Features{true, true};
        },
        5000));
    EXPECT_EQ(hostLearnt.count(), 1);

    client.Close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.state() != State::Connected; }, 5000));
    EXPECT_EQ(host.engine()->PartnerFeatures(), Features{});
    EXPECT_EQ(client.engine()->PartnerFeatures(), Features{});
}

TEST(Hello, ABaseProtocolPartnerGetsTheNameThenTheHelloAndIsOfferedNothing) {
    const quint16 hostPort = harlune_test::FreeLoopbackPort();
    Connection host;
    host.SetAllowPlainPartners(true);
    host.Host(hostPort);
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, hostPort);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return host.state() == State::Connected; }, Gate::kFirstWordsMs + 5000));

    host.Greet("Hal");
    const QByteArray greeting =
        Q(wire::Frame("MyNick", "Hal")) + Q(wire::Frame("Hello", "harlune/2 frames tick"));
    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            got += peer.readAll();
            return got.size() >= greeting.size();
        },
        5000));
    EXPECT_EQ(got, greeting);

    // The peer speaks the base protocol: a name and a line, never a Hello.
    peer.write(Q(wire::Frame("MyNick", "Old")) + Q(wire::Frame("RegChat", "<Old> hi")));
    QSignalSpy named(&host, &Connection::partnerNamed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return named.count() == 1; }, 5000));
    EXPECT_EQ(host.engine()->PartnerFeatures(), Features{});
}

} // namespace
