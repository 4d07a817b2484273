// One side of a session without any window: two Connections over real TCP
// on 127.0.0.1 play host and client, a stranger knocks, partners leave, and
// every failure names its reason.
#include "session/connection.h"
#include "session/messages.h"
#include "session/wire.h"
#include "support/freeport.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using State = Connection::State;

// Records every state a connection passes through.
struct States {
    explicit States(Connection* c) {
        QObject::connect(c, &Connection::stateChanged, [this](State s) { seen.push_back(s); });
    }
    std::vector<State> seen;
};

class Lifecycle : public ::testing::Test {
protected:
    quint16 hostPort = harlune_test::FreeLoopbackPort();
    quint16 clientPort = harlune_test::FreeLoopbackPort();
};

TEST_F(Lifecycle, HostAndClientConnectGreetAndTheHostWaitsAgainAfterThePause) {
    Connection host, client;
    States hostStates(&host), clientStates(&client);
    QSignalSpy hostNamed(&host, &Connection::partnerNamed);
    QSignalSpy hostLeft(&host, &Connection::partnerLeft);

    host.Host(hostPort);
    EXPECT_EQ(host.state(), State::Waiting);
    EXPECT_TRUE(host.IsHost());
    const QString firstCode = host.SessionCode();
    ASSERT_FALSE(firstCode.isEmpty());
    client.ConnectTo("127.0.0.1", clientPort, hostPort, firstCode);
    EXPECT_EQ(client.state(), State::Connecting);
    EXPECT_FALSE(client.IsHost());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return host.state() == State::Connected && client.state() == State::Connected; }, 5000));
    EXPECT_TRUE(host.IsPrivate());
    EXPECT_TRUE(client.IsPrivate());
    EXPECT_EQ(host.RemoteHostIP(), "127.0.0.1");
    EXPECT_EQ(client.socket()->RemotePort(), hostPort);

    // Names cross through the engines.
    client.engine()->QueueSend(messages::MyNick("Cy"));
    client.engine()->SendNextChunk();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hostNamed.count() == 1; }, 5000));
    EXPECT_EQ(hostNamed.at(0).at(0).toByteArray(), "Cy");

    // Nobody else gets in while a partner is there.
    Winsock stranger;
    QSignalSpy refused(&stranger, &Winsock::Error);
    stranger.Connect("127.0.0.1", hostPort);
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused.count() > 0; }, 5000));
    EXPECT_EQ(host.state(), State::Connected);

    // The client leaves: the host pauses, then waits on the same port again.
    client.Close();
    EXPECT_EQ(client.state(), State::Idle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.state() == State::Rehosting; }, 5000));
    EXPECT_EQ(hostLeft.count(), 1);
    QElapsedTimer pause;
    pause.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.state() == State::Waiting; }, 5000));
    EXPECT_GE(pause.elapsed(), Connection::kRehostDelayMs - 50);
    EXPECT_EQ(host.socket()->State(), Winsock::sckListening);
    EXPECT_EQ(hostStates.seen,
              (std::vector<State>{State::Waiting, State::Connected, State::Rehosting, State::Waiting}));
    EXPECT_EQ(clientStates.seen, (std::vector<State>{State::Connecting, State::Connected, State::Idle}));

    // A second partner is taken the same way.
    // ... with a new code: the first was used up.
    EXPECT_NE(host.SessionCode(), firstCode);
    Connection second;
    second.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), hostPort, host.SessionCode());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return host.state() == State::Connected && second.state() == State::Connected; }, 5000));
}

TEST_F(Lifecycle, AClientWhoseHostLeavesIsDone) {
    Connection host, client;
    host.Host(hostPort);
    client.ConnectTo("127.0.0.1", clientPort, hostPort, host.SessionCode());
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.state() == State::Connected; }, 5000));
    QSignalSpy left(&client, &Connection::partnerLeft);
    host.Close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.state() == State::Idle; }, 5000));
    EXPECT_EQ(left.count(), 1);
    EXPECT_EQ(client.socket()->State(), Winsock::sckClosed);
    QTest::qWait(Connection::kRehostDelayMs + 200);
    EXPECT_EQ(client.state(), State::Idle) << "a client never waits again";
}

TEST_F(Lifecycle, FailuresNameTheirReasonAndLeaveTheStateForCancel) {
    const struct {
        QString address;
        const char* says;
    } cases[] = {{"", "There is no address"},
                 {"  ", "There is no address"},
                 {"127.0.0.1", "refused the connection"},
                 {"no-such-host.invalid", "could not be found"}};
    for (const auto& c : cases) {
        Connection client;
        QSignalSpy failed(&client, &Connection::failed);
        client.ConnectTo(c.address, clientPort, hostPort); // nobody listens on hostPort
        ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, 10000)) << c.address.toStdString();
        EXPECT_TRUE(failed.at(0).at(0).toString().contains(c.says))
            << failed.at(0).at(0).toString().toStdString();
        EXPECT_EQ(client.state(), State::Connecting) << "the panel stays until the user cancels";
        client.Close();
        EXPECT_EQ(client.state(), State::Idle);
    }

    // A port that someone else holds.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, hostPort));
    Connection host;
    QSignalSpy failed(&host, &Connection::failed);
    host.Host(hostPort);
    ASSERT_EQ(failed.count(), 1);
    EXPECT_TRUE(failed.at(0).at(0).toString().contains("already in use"))
        << failed.at(0).at(0).toString().toStdString();
    EXPECT_EQ(host.state(), State::CannotWait);
}

TEST_F(Lifecycle, ABusyLocalClientPortStillConnects) {
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, clientPort));
    Connection host, client;
    host.Host(hostPort);
    client.ConnectTo("127.0.0.1", clientPort, hostPort, host.SessionCode());
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.state() == State::Connected; }, 5000));
    EXPECT_NE(client.socket()->RemotePort(), 0);
}

TEST_F(Lifecycle, TheSamePairOfPortsStillInUseIsAvoided) {
    // Another connection already joins the client's own port to the host's,
    // as the last one from this computer may while it winds down: the
    // connect call itself fails, and the client goes out from another port.
    // The host here is a silent base-protocol one, which a client without a
    // code counts as connected after kPlainSettleMs.
    QTcpServer partner;
    ASSERT_TRUE(partner.listen(QHostAddress::LocalHost, hostPort));
    QTcpSocket earlier;
    ASSERT_TRUE(earlier.bind(QHostAddress::Any, clientPort,
                             QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint));
    earlier.connectToHost("127.0.0.1", hostPort);
    ASSERT_TRUE(earlier.waitForConnected(5000));
    Connection client;
    QSignalSpy failed(&client, &Connection::failed);
    client.ConnectTo("127.0.0.1", clientPort, hostPort);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.state() == State::Connected; }, 10000))
        << (failed.isEmpty() ? std::string() : failed.at(0).at(0).toString().toStdString());
    EXPECT_TRUE(failed.isEmpty());
}

TEST_F(Lifecycle, APartnerThatNeverEndsAMessageIsCutOffAndLeaves) {
    Connection host;
    host.engine()->setMaxMessageSize(100 * 1000);
    QSignalSpy violation(&host, &Connection::protocolViolation);
    QSignalSpy left(&host, &Connection::partnerLeft);
    host.SetAllowPlainPartners(true);
    host.Host(hostPort);
    Winsock partner;
    QObject::connect(&partner, &Winsock::Connected, [&] { partner.SendData(QByteArray(300 * 1000, 'z')); });
    partner.Connect("127.0.0.1", hostPort);
    ASSERT_TRUE(QTest::qWaitFor([&] { return violation.count() == 1; }, 5000));
    EXPECT_EQ(left.count(), 1);
    EXPECT_EQ(host.state(), State::Rehosting);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.state() == State::Waiting; }, 5000));
}

TEST_F(Lifecycle, ANewPartnerIsGreetedWithTheNameOfThatMomentAndItsNameComesShown) {
    Connection host;
    QString nick = "Hal";
    host.SetNickSource([&] { return nick; });
    QSignalSpy named(&host, &Connection::partnerNamed);
    host.SetAllowPlainPartners(true);
    host.Host(hostPort);
    nick = "Hank";
    // A silent base-protocol partner is let in once it has been silent for
    // the first words' time.
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, hostPort);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return host.state() == State::Connected; }, Gate::kFirstWordsMs + 5000));

    const std::string greeting =
        wire::Frame("MyNick", "Hank") + wire::Frame("Hello", "harlune/2 frames tick");
    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            got += peer.readAll();
            return got.size() >= static_cast<qsizetype>(greeting.size());
        },
        5000));
    EXPECT_EQ(got.toStdString(), greeting);

    // A name of many lines and letters arrives as one short line.
    const std::string sent = wire::Frame("MyNick", "Old\r\n" + std::string(200, 'x'));
    peer.write(sent.data(), static_cast<qint64>(sent.size()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return named.count() == 1; }, 5000));
    const QString name = named.at(0).at(0).toString();
    EXPECT_EQ(name.size(), 64 + 1);
    EXPECT_TRUE(name.startsWith("Old  xxx"));
    EXPECT_TRUE(name.endsWith(QChar(0x2026)));
}

} // namespace
