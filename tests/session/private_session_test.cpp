// Private sessions between two Connections over real TCP on 127.0.0.1: the
// session code proven or refused, wrong tries counted and the code retired,
// callers without a code, hosts without privacy, and a relay in the middle
// that forwards, records and edits the bytes, or plays each side to the other
// with a guessed code.
#include "session/connection.h"
#include "session/messages.h"
#include "session/socketstream.h"
#include "session/wire.h"
#include "support/freeport.h"

#include "secure/codewords.h"
#include "secure/records.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

using State = Connection::State;

QByteArray Q(std::string_view s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

QString OtherCode(const QString& code) {
    QString other;
    do
        other = secure::codewords::NewCode();
    while (other == code);
    return other;
}

// Above the gate's own timers, so that a wait never ends before the program
// would have decided.
constexpr int kDecideMs = Gate::kHandshakeMs + 5000;
constexpr int kSettleMs = Gate::kFirstWordsMs + 5000;

// The client's codeNeeded signals, as text and whether the code was wrong.
struct CodeNeeded {
    explicit CodeNeeded(Connection* c) : spy(c, &Connection::codeNeeded) {}
    QString Text(int i = 0) const { return spy.at(i).at(0).toString(); }
    bool Wrong(int i = 0) const { return spy.at(i).at(1).toBool(); }
    QSignalSpy spy;
};

// A waiting host on a free port of its own.
struct Host {
    Host() {
        connection.SetNickSource([] { return QStringLiteral("Halvard-Tutor"); });
        connection.Host(port);
    }
    quint16 port = harlune_test::FreeLoopbackPort();
    Connection connection;
};

// Tries `code` on the host from a new client and waits until the client is
// refused and the host has counted it.
void TryWrongCode(Connection& host, quint16 hostPort, const QString& code, int triesAfter) {
    Connection client;
    CodeNeeded needed(&client);
    client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), hostPort, code);
    ASSERT_TRUE(QTest::qWaitFor([&] { return needed.spy.count() == 1; }, kDecideMs));
    EXPECT_TRUE(needed.Wrong());
    EXPECT_EQ(client.state(), State::Idle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.RefusedTries() == triesAfter; }, kDecideMs))
        << "tries " << host.RefusedTries() << ", want " << triesAfter;
}

TEST(PrivateSession, AWrongCodeIsRefusedAndCountedAndTheRightOneStillWorks) {
    Host h;
    Connection& host = h.connection;
    const QString code = host.SessionCode();
    ASSERT_FALSE(code.isEmpty());
    QSignalSpy tries(&host, &Connection::refusedTriesChanged);

    Connection client;
    client.SetNickSource([] { return QStringLiteral("Cyrilla-Student"); });
    CodeNeeded needed(&client);
    client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), h.port, OtherCode(code));
    ASSERT_TRUE(QTest::qWaitFor([&] { return needed.spy.count() == 1; }, kDecideMs));
    EXPECT_TRUE(needed.Text().startsWith("The host refused the session code."))
        << needed.Text().toStdString();
    EXPECT_TRUE(needed.Wrong());
    EXPECT_EQ(client.state(), State::Idle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.RefusedTries() == 1; }, kDecideMs));
    EXPECT_EQ(host.state(), State::Waiting);
    EXPECT_EQ(host.SessionCode(), code);
    ASSERT_EQ(tries.count(), 1);
    EXPECT_EQ(tries.at(0).at(0).toInt(), 1);

    QSignalSpy named(&host, &Connection::partnerNamed);
    client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), h.port, code);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return host.state() == State::Connected && client.state() == State::Connected; }, kDecideMs));
    EXPECT_TRUE(host.IsPrivate());
    EXPECT_TRUE(client.IsPrivate());
    ASSERT_TRUE(QTest::qWaitFor([&] { return named.count() == 1; }, 5000));
    EXPECT_EQ(named.at(0).at(0).toString(), "Cyrilla-Student");
    EXPECT_EQ(needed.spy.count(), 1);
}

TEST(PrivateSession, TwentyWrongTriesRetireTheCode) {
    Host h;
    Connection& host = h.connection;
    const QString first = host.SessionCode();
    QSignalSpy news(&host, &Connection::waitingNews), codes(&host, &Connection::sessionCodeChanged);
    for (int i = 1; i < Connection::kMaxRefusedTries; ++i) {
        TryWrongCode(host, h.port, OtherCode(first), i);
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(host.SessionCode(), first);
    EXPECT_EQ(news.count(), 0);
    EXPECT_EQ(codes.count(), 0);

    // The last try retires the code: a new one, and the count starts again.
    TryWrongCode(host, h.port, OtherCode(first), 0);
    ASSERT_FALSE(HasFatalFailure());
    const QString second = host.SessionCode();
    EXPECT_NE(second, first);
    EXPECT_FALSE(second.isEmpty());
    ASSERT_EQ(codes.count(), 1);
    EXPECT_EQ(codes.at(0).at(0).toString(), second);
    ASSERT_EQ(news.count(), 1);
    EXPECT_TRUE(news.at(0).at(0).toString().startsWith("20 wrong codes were tried"))
        << news.at(0).at(0).toString().toStdString();
    EXPECT_EQ(host.state(), State::Waiting);

    // The old code is just another wrong one now; the new one works.
    TryWrongCode(host, h.port, first, 1);
    ASSERT_FALSE(HasFatalFailure());
    Connection client;
    client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), h.port, second);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return host.state() == State::Connected && client.state() == State::Connected; }, kDecideMs));
    EXPECT_TRUE(client.IsPrivate());
}

// A caller that connects and says nothing does not keep the partner out,
// and goes once the partner is in.
TEST(PrivateSession, ASilentCallerIsHeldWhileThePartnerGetsInAndClosedThen) {
    Host h;
    Connection& host = h.connection;
    QTcpSocket silent;
    QSignalSpy silentGone(&silent, &QTcpSocket::disconnected);
    silent.connectToHost(QHostAddress::LocalHost, h.port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.UnprovenCallers() == 1; }, 5000));

    Connection client;
    client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), h.port, host.SessionCode());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return host.state() == State::Connected && client.state() == State::Connected; }, kDecideMs));
    EXPECT_EQ(host.UnprovenCallers(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return silentGone.count() == 1; }, 5000));
    // It learnt nothing, not even that a code is wanted.
    EXPECT_EQ(silent.readAll(), QByteArray());
    EXPECT_EQ(host.RefusedTries(), 0);
    EXPECT_TRUE(host.IsPrivate());
}

TEST(PrivateSession, FourCallersAreProvenAtOnceAndAFifthIsTurnedAway) {
    Host h;
    Connection& host = h.connection;
    std::vector<std::unique_ptr<QTcpSocket>> callers;
    for (int i = 0; i < Connection::kMaxUnproven; ++i) {
        callers.push_back(std::make_unique<QTcpSocket>());
        callers.back()->connectToHost(QHostAddress::LocalHost, h.port);
        ASSERT_TRUE(QTest::qWaitFor([&] { return host.UnprovenCallers() == i + 1; }, 5000));
    }
    QTcpSocket fifth;
    QSignalSpy fifthGone(&fifth, &QTcpSocket::disconnected);
    fifth.connectToHost(QHostAddress::LocalHost, h.port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fifthGone.count() == 1; }, 5000));
    EXPECT_EQ(fifth.readAll(), QByteArray());
    EXPECT_EQ(host.UnprovenCallers(), Connection::kMaxUnproven);
    for (const auto& caller : callers)
        EXPECT_EQ(caller->state(), QAbstractSocket::ConnectedState);

    // One of them leaves, and the partner takes its place.
    callers.front()->abort();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return host.UnprovenCallers() == Connection::kMaxUnproven - 1; }, 5000));
    Connection client;
    client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), h.port, host.SessionCode());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return host.state() == State::Connected && client.state() == State::Connected; }, kDecideMs));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::all_of(callers.begin() + 1, callers.end(), [](const std::unique_ptr<QTcpSocket>& c) {
                return c->state() == QAbstractSocket::UnconnectedState;
            });
        },
        5000));
    EXPECT_EQ(host.RefusedTries(), 0);
}

// A caller that has the host's proof to test its guess against and then
// falls silent has spent a guess; one that stopped before has not. Both go
// when the handshake's time is up.
TEST(PrivateSession, ACallerThatFallsSilentAfterTheExchangeCountsAsAWrongTry) {
    Host h;
    Connection& host = h.connection;
    // A valid ristretto255 point from the draft's vectors stands in for the caller's share.
    const QByteArray share =
        QByteArray(Gate::kSidBytes, 's') +
        QByteArray::fromHex("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c");
    QTcpSocket guesser, quitter;
    QSignalSpy guesserGone(&guesser, &QTcpSocket::disconnected),
        quitterGone(&quitter, &QTcpSocket::disconnected);
    guesser.connectToHost(QHostAddress::LocalHost, h.port);
    quitter.connectToHost(QHostAddress::LocalHost, h.port);
    ASSERT_TRUE(guesser.waitForConnected(5000));
    ASSERT_TRUE(quitter.waitForConnected(5000));
    guesser.write(messages::PrivateHello() + messages::Pake(share));
    quitter.write(messages::PrivateHello());
    QByteArray answer;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            answer += guesser.readAll();
            return answer.count(Q(wire::kEndMarker)) == 2;
        },
        5000));
    EXPECT_TRUE(answer.startsWith(messages::PrivateHello()));
    EXPECT_EQ(host.RefusedTries(), 0);
    EXPECT_EQ(host.UnprovenCallers(), 2);

    ASSERT_TRUE(QTest::qWaitFor([&] { return guesserGone.count() == 1 && quitterGone.count() == 1; },
                                Gate::kHandshakeMs + 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.UnprovenCallers() == 0; }, 5000));
    EXPECT_EQ(host.RefusedTries(), 1);
    EXPECT_EQ(quitter.readAll(), QByteArray());
    EXPECT_EQ(host.state(), State::Waiting);
}

TEST(PrivateSession, ABaseProtocolPartnerIsRefusedWithOnlyThePrivateHello) {
    Host h;
    Connection& host = h.connection;
    QSignalSpy news(&host, &Connection::waitingNews);
    QTcpSocket peer;
    QSignalSpy gone(&peer, &QTcpSocket::disconnected);
    peer.connectToHost(QHostAddress::LocalHost, h.port);
    ASSERT_TRUE(peer.waitForConnected(5000));
    peer.write(Q(wire::Frame("MyNick", "Old")) + Q(wire::Frame("RegChat", "<Old> hi")));
    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            got += peer.readAll();
            return gone.count() == 1;
        },
        kSettleMs));
    got += peer.readAll();
    EXPECT_EQ(got, Q(wire::Frame("Hello", "harlune/2 private")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return news.count() == 1; }, 5000));
    EXPECT_EQ(news.at(0).at(0).toString(), "A partner without a session code was refused (127.0.0.1).");
    EXPECT_EQ(host.state(), State::Waiting);
    EXPECT_EQ(host.RefusedTries(), 0);
}

// A copy of this program without a code learns from the host's Hello that
// one is wanted.
TEST(PrivateSession, AClientWithoutACodeIsAskedForOne) {
    Host h;
    Connection& host = h.connection;
    QSignalSpy news(&host, &Connection::waitingNews);
    Connection client;
    client.SetNickSource([] { return QStringLiteral("Cyrilla-Student"); });
    CodeNeeded needed(&client);
    QSignalSpy privacy(&client, &Connection::privacyKnown);
    client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), h.port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return needed.spy.count() == 1; }, kSettleMs));
    EXPECT_EQ(needed.Text(), "This host asks for a session code.");
    EXPECT_FALSE(needed.Wrong());
    EXPECT_EQ(client.state(), State::Idle);
    EXPECT_EQ(privacy.count(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return news.count() == 1; }, 5000));
    EXPECT_EQ(news.at(0).at(0).toString(), "A partner without a session code was refused (127.0.0.1).");
    EXPECT_EQ(host.state(), State::Waiting);
    EXPECT_EQ(host.RefusedTries(), 0);
}

// A host that greets in the base protocol gets nothing from a partner that
// holds a code: not its name, not its features.
TEST(PrivateSession, APartnerWithACodeRefusesAHostWithoutPrivacy) {
    QTcpServer rawHost;
    ASSERT_TRUE(rawHost.listen(QHostAddress::LocalHost));
    QTcpSocket* taken = nullptr;
    QObject::connect(&rawHost, &QTcpServer::newConnection, [&] {
        taken = rawHost.nextPendingConnection();
        taken->write(Q(wire::Frame("MyNick", "Raw host")) + Q(wire::Frame("Hello", "harlune/2 frames tick")));
    });
    Connection client;
    client.SetNickSource([] { return QStringLiteral("Cyrilla-Student"); });
    QSignalSpy failed(&client, &Connection::failed);
    client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), rawHost.serverPort(),
                     secure::codewords::NewCode());
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, kDecideMs));
    EXPECT_TRUE(failed.at(0).at(0).toString().contains("does not offer a private session"))
        << failed.at(0).at(0).toString().toStdString();
    // The state stays for the user's Cancel.
    EXPECT_EQ(client.state(), State::Connecting);
    ASSERT_NE(taken, nullptr);
    QByteArray heard;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            heard += taken->readAll();
            return taken->state() == QAbstractSocket::UnconnectedState;
        },
        5000));
    heard += taken->readAll();
    EXPECT_TRUE(heard.startsWith(Q(wire::Frame("Hello", "harlune/2 private")))) << heard.toStdString();
    EXPECT_TRUE(heard.contains("Pake"));
    EXPECT_FALSE(heard.contains("MyNick"));
    EXPECT_FALSE(heard.contains("Cyrilla"));
    EXPECT_FALSE(heard.contains("frames"));
}

TEST(PrivateSession, BothSidesLearnWhetherTheSessionIsPrivate) {
    const struct {
        const char* name;
        bool allowPlain, clientHasCode, isPrivate;
    } cases[] = {
        {"a code", false, true, true},
        {"a code where plain partners are allowed", true, true, true},
        {"no code where plain partners are allowed", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection host, client;
        host.SetNickSource([] { return QStringLiteral("Halvard-Tutor"); });
        client.SetNickSource([] { return QStringLiteral("Cyrilla-Student"); });
        host.SetAllowPlainPartners(c.allowPlain);
        const quint16 port = harlune_test::FreeLoopbackPort();
        host.Host(port);
        QSignalSpy hostKnows(&host, &Connection::privacyKnown),
            clientKnows(&client, &Connection::privacyKnown);
        QSignalSpy clientNamed(&client, &Connection::partnerNamed);
        client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), port,
                         c.clientHasCode ? host.SessionCode() : QString());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return host.state() == State::Connected && client.state() == State::Connected &&
                       hostKnows.count() == 1 && clientKnows.count() == 1;
            },
            kSettleMs));
        EXPECT_EQ(hostKnows.at(0).at(0).toBool(), c.isPrivate);
        EXPECT_EQ(clientKnows.at(0).at(0).toBool(), c.isPrivate);
        EXPECT_EQ(host.IsPrivate(), c.isPrivate);
        EXPECT_EQ(client.IsPrivate(), c.isPrivate);
        ASSERT_TRUE(QTest::qWaitFor([&] { return clientNamed.count() == 1; }, 5000));
        EXPECT_EQ(clientNamed.at(0).at(0).toString(), "Halvard-Tutor");
    }
}

// Whoever leaves a private session ends it with the closing record, so the
// other side sees a partner leave, not a session broken off.
TEST(PrivateSession, LeavingEndsTheSessionCleanlyOnTheOtherSide) {
    for (const bool hostLeaves : {false, true}) {
        SCOPED_TRACE(hostLeaves ? "the host leaves" : "the client leaves");
        Host h;
        Connection& host = h.connection;
        Connection client;
        client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), h.port, host.SessionCode());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return host.state() == State::Connected && client.state() == State::Connected; },
            kDecideMs));
        Connection& leaver = hostLeaves ? host : client;
        Connection& stayer = hostLeaves ? client : host;
        QSignalSpy left(&stayer, &Connection::partnerLeft), broken(&stayer, &Connection::brokenOff);
        leaver.Close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return left.count() == 1; }, 5000));
        EXPECT_EQ(broken.count(), 0) << (broken.isEmpty() ? "" : broken.at(0).at(0).toString().toStdString());
        EXPECT_EQ(stayer.state(), hostLeaves ? State::Idle : State::Rehosting);
    }
}

// Sits between a client and the host: takes one caller, dials the host and
// forwards both ways, recording what it forwarded. A hook may hold back or
// edit what is on its way; it gets the bytes not yet forwarded and returns
// those to forward now.
class Relay {
public:
    using Hook = std::function<QByteArray(QByteArray& held)>;

    explicit Relay(quint16 hostPort) : hostPort_(hostPort) {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { Take(); });
    }
    quint16 port() const { return server_.serverPort(); }

    Hook up, down; // up: client to host
    QByteArray sentUp, sentDown;

private:
    void Take() {
        QTcpSocket* caller = server_.nextPendingConnection();
        if (!caller)
            return;
        if (back_) {
            caller->abort(); // one session at a time
            return;
        }
        front_ = caller;
        back_ = std::make_unique<QTcpSocket>();
        QObject::connect(front_, &QTcpSocket::readyRead, front_, [this] { Pass(true); });
        QObject::connect(back_.get(), &QTcpSocket::readyRead, back_.get(), [this] { Pass(false); });
        QObject::connect(back_.get(), &QTcpSocket::connected, back_.get(), [this] { Pass(true); });
        QObject::connect(front_, &QTcpSocket::disconnected, back_.get(),
                         [this] { back_->disconnectFromHost(); });
        QObject::connect(back_.get(), &QTcpSocket::disconnected, front_,
                         [this] { front_->disconnectFromHost(); });
        back_->connectToHost(QHostAddress::LocalHost, hostPort_);
    }
    void Pass(bool isUp) {
        QTcpSocket* from = isUp ? front_ : back_.get();
        QTcpSocket* to = isUp ? back_.get() : front_;
        QByteArray& held = isUp ? heldUp_ : heldDown_;
        held += from->readAll();
        if (to->state() != QAbstractSocket::ConnectedState)
            return;
        const Hook& hook = isUp ? up : down;
        QByteArray now;
        if (hook)
            now = hook(held);
        else
            now = std::exchange(held, {});
        (isUp ? sentUp : sentDown) += now;
        to->write(now);
    }

    quint16 hostPort_;
    QTcpServer server_;
    QTcpSocket* front_ = nullptr; // the server's child
    std::unique_ptr<QTcpSocket> back_;
    QByteArray heldUp_, heldDown_;
};

// Where the records begin: after the partner's proof going up, after the
// host's exchange message going down.
qsizetype AfterClearMessages(const QByteArray& bytes, int count) {
    qsizetype at = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype end = bytes.indexOf(Q(wire::kEndMarker), at);
        if (end < 0)
            return -1;
        at = end + static_cast<qsizetype>(wire::kEndMarker.size());
    }
    return at;
}

TEST(PrivateSessionRelay, ATransparentRelaySeesNoWordOfTheSession) {
    Host h;
    Connection& host = h.connection;
    Relay relay(h.port);
    QByteArray chatAtHost;
    host.engine()->Bind(messages::kBindRegChat, [&](const QByteArray& payload) { chatAtHost += payload; });
    QSignalSpy hostNamed(&host, &Connection::partnerNamed);

    Connection client;
    client.SetNickSource([] { return QStringLiteral("Cyrilla-Student"); });
    QSignalSpy clientNamed(&client, &Connection::partnerNamed);
    client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), relay.port(), host.SessionCode());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return host.state() == State::Connected && client.state() == State::Connected; }, kDecideMs));
    EXPECT_TRUE(host.IsPrivate());
    EXPECT_TRUE(client.IsPrivate());
    ASSERT_TRUE(QTest::qWaitFor([&] { return hostNamed.count() == 1 && clientNamed.count() == 1; }, 5000));
    EXPECT_EQ(hostNamed.at(0).at(0).toString(), "Cyrilla-Student");
    EXPECT_EQ(clientNamed.at(0).at(0).toString(), "Halvard-Tutor");

    client.engine()->QueueSend(messages::RegChat("Cyrilla-Student", "raise with the queen of spades"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return chatAtHost.contains("raise with the queen of spades"); }, 5000));

    // Up: Hello, exchange message, proof, then records; down: Hello and the
    // exchange message, then records.
    const qsizetype upRecords = AfterClearMessages(relay.sentUp, 3);
    const qsizetype downRecords = AfterClearMessages(relay.sentDown, 2);
    ASSERT_GT(upRecords, 0);
    ASSERT_GT(downRecords, 0);
    EXPECT_TRUE(relay.sentUp.startsWith(messages::PrivateHello()));
    EXPECT_TRUE(relay.sentDown.startsWith(messages::PrivateHello()));
    EXPECT_TRUE(relay.sentUp.left(upRecords).contains("Proof"));
    for (const QByteArray* stream : {&relay.sentUp, &relay.sentDown}) {
        // Every word of the session, and more than the clear messages, went by.
        EXPECT_GT(stream->size(), 200);
        for (const char* word : {"queen of spades", "MyNick", "RegChat", "frames", "tick", "Halvard-Tutor",
                                 "Cyrilla-Student", "Hello"}) {
            const QByteArray after = stream->mid(stream == &relay.sentUp ? upRecords : downRecords);
            EXPECT_FALSE(after.contains(word)) << word;
        }
        for (const char* word : {"queen of spades", "MyNick", "RegChat", "frames", "Halvard", "Cyrilla"})
            EXPECT_FALSE(stream->contains(word)) << word;
    }
}

// A record altered in transit after the switch breaks the session off on
// both sides, each with its reason, and its words never arrive.
TEST(PrivateSessionRelay, ARecordAlteredInTransitBreaksTheSessionOff) {
    Host h;
    Connection& host = h.connection;
    Relay relay(h.port);
    bool armed = false;
    relay.up = [&](QByteArray& held) {
        QByteArray now = std::exchange(held, {});
        if (armed && now.size() > secure::kRecordLengthBytes) {
            armed = false;
            // The last byte is in the record's tag, whatever the read held.
            now.back() = static_cast<char>(now.back() ^ 0x01);
        }
        return now;
    };
    QByteArray chatAtHost;
    host.engine()->Bind(messages::kBindRegChat, [&](const QByteArray& payload) { chatAtHost += payload; });
    QSignalSpy hostBroken(&host, &Connection::brokenOff), hostLeft(&host, &Connection::partnerLeft);

    Connection client;
    QSignalSpy clientBroken(&client, &Connection::brokenOff), clientLeft(&client, &Connection::partnerLeft);
    client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), relay.port(), host.SessionCode());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return host.state() == State::Connected && client.state() == State::Connected; }, kDecideMs));
    client.engine()->QueueSend(messages::RegChat("Cy", "a line that must not arrive"));
    armed = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return hostLeft.count() == 1 && clientLeft.count() == 1; }, 10000));
    EXPECT_FALSE(armed);
    ASSERT_EQ(hostBroken.count(), 1);
    EXPECT_TRUE(hostBroken.at(0).at(0).toString().startsWith("a record"))
        << hostBroken.at(0).at(0).toString().toStdString();
    // The host cut the connection without a closing record.
    ASSERT_EQ(clientBroken.count(), 1);
    EXPECT_TRUE(clientBroken.at(0).at(0).toString().contains("closing record"))
        << clientBroken.at(0).at(0).toString().toStdString();
    EXPECT_EQ(chatAtHost, QByteArray());
    EXPECT_EQ(host.state(), State::Rehosting);
    EXPECT_EQ(client.state(), State::Idle);
}

// The relay edits a clear Hello word on its way; both Hellos are bound into
// the exchange, so the two sides end with different keys.
TEST(PrivateSessionRelay, AnEditedHelloInTransitMakesTheProofFail) {
    for (const bool editUp : {true, false}) {
        SCOPED_TRACE(editUp ? "the client's Hello" : "the host's Hello");
        Host h;
        Connection& host = h.connection;
        Relay relay(h.port);
        bool edited = false;
        const QByteArray word = "harlune/2 private";
        (editUp ? relay.up : relay.down) = [&](QByteArray& held) -> QByteArray {
            if (!edited) {
                if (!held.contains(word) && held.size() < 64)
                    return {};
                edited = held.contains(word);
                held.replace(word, "harlune/3 private");
            }
            return std::exchange(held, {});
        };
        Connection client;
        CodeNeeded needed(&client);
        client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), relay.port(), host.SessionCode());
        ASSERT_TRUE(QTest::qWaitFor([&] { return needed.spy.count() == 1; }, kDecideMs));
        EXPECT_TRUE(edited);
        EXPECT_TRUE(needed.Wrong());
        EXPECT_EQ(client.state(), State::Idle);
        ASSERT_TRUE(QTest::qWaitFor([&] { return host.RefusedTries() == 1; }, kDecideMs));
        EXPECT_EQ(host.state(), State::Waiting);
    }
}

// A relay that runs its own exchange with each side under a guessed code:
// it is host to the client and partner to the host, with a Gate for each.
TEST(PrivateSessionRelay, ARelayThatGuessesTheCodeFailsWithBothSides) {
    Host h;
    Connection& host = h.connection;
    const QString guess = OtherCode(host.SessionCode());

    Winsock front, back;
    front.LocalPort = 0;
    ASSERT_TRUE(front.Listen());
    std::unique_ptr<SocketStream> frontRaw, backRaw;
    std::unique_ptr<Gate> asHost, asPartner;
    QObject::connect(&front, &Winsock::ConnectionRequest, [&](qintptr id) {
        if (asHost || !front.Accept(id))
            return;
        frontRaw = std::make_unique<SocketStream>(&front);
        asHost = std::make_unique<Gate>(frontRaw.get(), Gate::Setup{Gate::Role::Host, guess, false, {}});
        asHost->Start();
        back.Connect("127.0.0.1", h.port);
    });
    QObject::connect(&back, &Winsock::Connected, [&] {
        backRaw = std::make_unique<SocketStream>(&back);
        asPartner = std::make_unique<Gate>(backRaw.get(), Gate::Setup{Gate::Role::Partner, guess, false, {}});
        asPartner->Start();
    });

    Connection client;
    CodeNeeded needed(&client);
    client.ConnectTo("127.0.0.1", harlune_test::FreeLoopbackPort(), front.ListeningPort(),
                     host.SessionCode());
    ASSERT_TRUE(QTest::qWaitFor([&] { return needed.spy.count() == 1; }, kDecideMs));
    EXPECT_TRUE(needed.Wrong());
    EXPECT_TRUE(needed.Text().startsWith("The host refused the session code."));
    EXPECT_EQ(client.state(), State::Idle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.RefusedTries() == 1; }, kDecideMs));
    EXPECT_EQ(host.state(), State::Waiting);
    ASSERT_TRUE(asHost && asPartner);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return asHost->outcome() != Gate::Outcome::Pending &&
                   asPartner->outcome() != Gate::Outcome::Pending;
        },
        kDecideMs));
    EXPECT_EQ(asPartner->refusal(), Gate::Refusal::CodeRefused);
    EXPECT_EQ(asHost->refusal(), Gate::Refusal::WrongCode);
}

} // namespace
