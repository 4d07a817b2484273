// RelayDialer against a scripted relay: a QTcpServer on loopback that records
// every byte the dialer sends and answers as a script says.
#include "session/relaydialer.h"

#include "support/freeport.h"
#include "support/waituntil.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

using harlune_test::FreeLoopbackPort;
using harlune_test::WaitUntil;
using Failure = RelayDialer::Failure;

namespace {

// 64 lower-case hexadecimal characters, the only shape Dial accepts, as RefusesMalformedTokens
// shows.
const QByteArray kToken = QByteArray("0123456789abcdef").repeated(4);

// One relay connection at a time: what it received, and what it answers once
// the whole handshake line is in.
class ScriptedRelay : public QObject {
public:
    // An empty answer writes nothing, so a default Script leaves the dialer waiting with no reply.
    struct Script {
        QByteArray answer;       // written in one piece
        bool closeAfter = false; // close right after the answer
        int delayMs = 0;         // wait this long after the line before answering
    };

    // The server listens on loopback at a port the system picks. Each new connection replaces
    // client_, so only the latest one is served. setParent(nullptr) leaves the unique_ptr as the
    // socket's only owner, so the server does not also delete it. client_ is declared after
    // server_, which means it is destroyed first.
    explicit ScriptedRelay(Script script) : script_(std::move(script)) {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                ++connections_;
                client_.reset(s);
                s->setParent(nullptr);
                connect(s, &QTcpSocket::readyRead, this, [this] { onData(); });
                connect(s, &QTcpSocket::disconnected, this, [this] { clientClosed_ = true; });
            }
        });
    }

    QString Address() const { return QStringLiteral("127.0.0.1:%1").arg(server_.serverPort()); }
    const QByteArray& Received() const { return received_; }
    // What had arrived at the moment the answer went out.
    const std::optional<QByteArray>& ReceivedBeforeAnswer() const { return beforeAnswer_; }
    bool ClientClosed() const { return clientClosed_; }
    int Connections() const { return connections_; }
    QTcpSocket* Client() const { return client_.get(); }

private:
    // Bytes accumulate across reads. The answer is scheduled only once, at the first newline, so
    // bytes the test sends later never trigger a second answer.
    void onData() {
        received_ += client_->readAll();
        if (!answered_ && received_.contains('\n')) {
            answered_ = true;
            if (script_.delayMs > 0)
                QTimer::singleShot(script_.delayMs, this, [this] { send(); });
            else
                send();
        }
    }

    // The snapshot is taken just before writing, so it holds exactly what the dialer sent without
    // having seen any reply. disconnectFromHost lets Qt flush the answer before the close, so the
    // dialer reads the answer and then sees the connection end.
    void send() {
        if (!client_)
            return;
        beforeAnswer_ = received_;
        if (!script_.answer.isEmpty())
            client_->write(script_.answer);
        if (script_.closeAfter)
            client_->disconnectFromHost();
    }

    Script script_;
    QTcpServer server_;
    std::unique_ptr<QTcpSocket> client_;
    QByteArray received_;
    std::optional<QByteArray> beforeAnswer_;
    bool answered_ = false;
    bool clientClosed_ = false;
    int connections_ = 0;
};

// An empty failure means failed was never emitted; a timeout in the wait leaves both paired and
// failure unset.
struct Outcome {
    bool paired = false;
    std::optional<Failure> failure;
    QString text;
};

// Runs the dialer until it pairs or fails.
Outcome DialAndWait(RelayDialer& dialer, const QString& relay, int timeoutMs = 10000) {
    // Both connections are tied to this local context, so they are cut when the function returns.
    // Without that, the lambdas would keep writing to an Outcome that no longer exists.
    Outcome outcome;
    QObject context;
    QObject::connect(&dialer, &RelayDialer::paired, &context, [&] { outcome.paired = true; });
    QObject::connect(&dialer, &RelayDialer::failed, &context, [&](Failure kind, const QString& text) {
        outcome.failure = kind;
        outcome.text = text;
    });
    QString why;
    EXPECT_TRUE(dialer.Dial(relay, kToken, &why)) << why.toStdString();
    EXPECT_TRUE(WaitUntil([&] { return outcome.paired || outcome.failure; }, timeoutMs));
    return outcome;
}

struct AnswerCase {
    const char* name;
    ScriptedRelay::Script script;
    std::optional<Failure> failure; // nothing: pairs
    const char* words;              // in the failure's text
    QByteArray partnerBytes;        // paired: what waits in the socket after TakeSocket
};

class RelayAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// In every case the relay must hold exactly the handshake line before it answers, in the form
// "please relay <token> for side <side>\n". After that the dialer either pairs or fails as the
// case expects.
TEST_P(RelayAnswerTest, SendsOnlyTheLineAndReadsTheAnswer) {
    const AnswerCase& c = GetParam();
    ScriptedRelay relay(c.script);
    RelayDialer dialer;
    dialer.SetWaitLimit(20000);
    const Outcome outcome = DialAndWait(dialer, relay.Address());

    const QByteArray line = RelayDialer::HandshakeLine(kToken, dialer.Side());
    ASSERT_TRUE(relay.ReceivedBeforeAnswer().has_value()) << "the relay never saw a whole line";
    EXPECT_EQ(*relay.ReceivedBeforeAnswer(), line) << "bytes before the relay's answer";
    EXPECT_EQ(line, "please relay " + kToken + " for side " + dialer.Side() + "\n");

    if (!c.failure) {
        ASSERT_TRUE(outcome.paired) << outcome.text.toStdString();
        // TakeSocket hands over ownership once: a second call returns null, and the socket has no
        // parent, so this unique_ptr alone deletes it.
        std::unique_ptr<Winsock> socket(dialer.TakeSocket());
        ASSERT_NE(socket, nullptr);
        EXPECT_EQ(dialer.TakeSocket(), nullptr) << "handed over twice";
        EXPECT_EQ(socket->parent(), nullptr);
        // Partner bytes that arrive with the "ok\n" or after it must stay unread in the socket for
        // the taker.
        EXPECT_TRUE(WaitUntil([&] { return socket->BytesAvailable() >= c.partnerBytes.size(); }));
        QByteArray waiting;
        socket->GetData(waiting);
        EXPECT_EQ(waiting, c.partnerBytes);

        // The connection now belongs to the taker, both ways.
        socket->SendData("from the dialer's user");
        EXPECT_TRUE(WaitUntil([&] { return relay.Received().endsWith("from the dialer's user"); }));
        EXPECT_EQ(relay.Received(), line + "from the dialer's user");
        QByteArray later;
        // DataArrival now reaches the taker's own handler for bytes the relay sends later.
        QObject::connect(socket.get(), &Winsock::DataArrival, [&] { socket->GetData(later); });
        relay.Client()->write("later bytes");
        EXPECT_TRUE(WaitUntil([&] { return later == "later bytes"; })) << later.toStdString();
    } else {
        EXPECT_FALSE(outcome.paired);
        ASSERT_TRUE(outcome.failure.has_value());
        EXPECT_EQ(*outcome.failure, *c.failure) << outcome.text.toStdString();
        EXPECT_TRUE(outcome.text.contains(relay.Address())) << outcome.text.toStdString();
        EXPECT_TRUE(outcome.text.contains(QLatin1String(c.words))) << outcome.text.toStdString();
        EXPECT_FALSE(dialer.IsDialing());
        EXPECT_EQ(dialer.TakeSocket(), nullptr);
        // The dialer lets go of the connection and says nothing after its line.
        EXPECT_TRUE(WaitUntil([&] { return relay.ClientClosed(); }));
        EXPECT_EQ(relay.Received(), line);
    }
}

// 4096 bytes with no newline at all; the case expects the dialer to reject this as a bad answer
// rather than wait for a newline.
const QByteArray kEndless(4096, 'x');
// Partner bytes that came in the same segment as the relay's "ok\n", a zero byte among them.
const QByteArray kPartnerBytes("first bytes of the partner\n\xff\x00", 29);

// "LateOkWithPartnerBytes" delays the answer by 400 ms. "HalfAnOkThenClose" shows that "ok"
// without a newline counts as closed before ok. "UnknownLine" expects the 0x01 byte to appear as
// "?" in the failure text. A trailing space in "ok \n" makes the answer bad. The explicit length
// of kPartnerBytes, 27 text bytes plus 0xFF plus 0x00 = 29, is needed because construction from
// the pointer alone would stop at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Answers, RelayAnswerTest,
    ::testing::Values(
        AnswerCase{"Ok", {"ok\n"}, std::nullopt, "", {}},
        AnswerCase{"OkWithPartnerBytes", {"ok\n" + kPartnerBytes}, std::nullopt, "", kPartnerBytes},
        AnswerCase{"LateOkWithPartnerBytes", {"ok\npartner", false, 400}, std::nullopt, "", "partner"},
        AnswerCase{
            "BadHandshake", {"bad handshake\n", true}, Failure::BadHandshake, "refused the handshake", {}},
        AnswerCase{"Impatient", {"impatient\n", true}, Failure::Impatient, "impatient", {}},
        AnswerCase{"CloseBeforeOk", {"", true}, Failure::ClosedBeforeOk, "closed the connection", {}},
        AnswerCase{"HalfAnOkThenClose", {"ok", true}, Failure::ClosedBeforeOk, "closed the connection", {}},
        AnswerCase{"UnknownLine", {"welcome\x01\n"}, Failure::BadAnswer, "\"welcome?\"", {}},
        AnswerCase{"OkWithSpace", {"ok \n"}, Failure::BadAnswer, "\"ok \"", {}},
        AnswerCase{"EndlessLine", {kEndless}, Failure::BadAnswer, "longer than any relay answer", {}}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// A default Script never answers, so the 300 ms limit ends the wait. The limit appears in the text
// in seconds, as "0.3 s", and only the handshake line reached the relay.
TEST(RelayDialerTest, WaitLimitEndsAnUnansweredWait) {
    ScriptedRelay relay({});
    RelayDialer dialer;
    dialer.SetWaitLimit(300);
    EXPECT_EQ(dialer.WaitLimit(), 300);
    const Outcome outcome = DialAndWait(dialer, relay.Address());
    ASSERT_EQ(outcome.failure, Failure::WaitLimit) << outcome.text.toStdString();
    EXPECT_EQ(outcome.text, QStringLiteral("Nobody came to the relay %1 within 0.3 s.").arg(relay.Address()));
    EXPECT_TRUE(WaitUntil([&] { return relay.ClientClosed(); }));
    EXPECT_EQ(relay.Received(), RelayDialer::HandshakeLine(kToken, dialer.Side()));
}

// A port of 0 means no free port was found. Dialing a port where nothing listens must fail as
// Unreachable, with the system's "refused" text after the address.
TEST(RelayDialerTest, NothingListeningIsUnreachable) {
    const quint16 port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    RelayDialer dialer;
    const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
    const Outcome outcome = DialAndWait(dialer, address);
    ASSERT_EQ(outcome.failure, Failure::Unreachable) << outcome.text.toStdString();
    EXPECT_TRUE(outcome.text.startsWith(QStringLiteral("Cannot reach the relay %1: ").arg(address)))
        << outcome.text.toStdString();
    EXPECT_TRUE(outcome.text.contains(QLatin1String("refused"), Qt::CaseInsensitive))
        << outcome.text.toStdString();
}

// The wait for the newline ensures that Abort comes after the line went out. Abort must end
// dialing at once, close the connection, and emit neither paired nor failed.
TEST(RelayDialerTest, AbortEndsTheWaitSilently) {
    ScriptedRelay relay({});
    RelayDialer dialer;
    QSignalSpy pairedSpy(&dialer, &RelayDialer::paired);
    QSignalSpy failedSpy(&dialer, &RelayDialer::failed);
    ASSERT_TRUE(dialer.Dial(relay.Address(), kToken));
    ASSERT_TRUE(WaitUntil([&] { return relay.Received().endsWith('\n'); }));
    EXPECT_TRUE(dialer.IsDialing());
    dialer.Abort();
    EXPECT_FALSE(dialer.IsDialing());
    EXPECT_TRUE(WaitUntil([&] { return relay.ClientClosed(); }));
    EXPECT_EQ(pairedSpy.count(), 0);
    EXPECT_EQ(failedSpy.count(), 0);
}

// A side is 2 * kSideBytes lower-case hex characters. It stays the same across calls on one
// dialer, and two dialers here got different sides.
TEST(RelayDialerTest, SidesAreRandomHexPerDialer) {
    RelayDialer a;
    RelayDialer b;
    for (const QByteArray& side : {a.Side(), b.Side()}) {
        EXPECT_EQ(side.size(), 2 * RelayDialer::kSideBytes);
        EXPECT_EQ(side, side.toLower());
        EXPECT_EQ(QByteArray::fromHex(side).toHex(), side) << side.toStdString();
    }
    EXPECT_NE(a.Side(), b.Side());
    EXPECT_EQ(a.Side(), a.Side());
}

struct AddressCase {
    const char* text;
    // A host of nullptr marks a case that parsing must refuse.
    const char* host; // nullptr: refused
    quint16 port;
};

class RelayAddressTest : public ::testing::TestWithParam<AddressCase> {};

// For a refused address, Dial gives the same reason as ParseRelayAddress, starts nothing and emits
// no failed signal.
TEST_P(RelayAddressTest, Parses) {
    const AddressCase& c = GetParam();
    QString host;
    quint16 port = 0;
    QString why;
    const bool ok = RelayDialer::ParseRelayAddress(QString::fromUtf8(c.text), &host, &port, &why);
    if (c.host) {
        ASSERT_TRUE(ok) << why.toStdString();
        EXPECT_EQ(host, QString::fromUtf8(c.host));
        EXPECT_EQ(port, c.port);
    } else {
        EXPECT_FALSE(ok) << host.toStdString();
        EXPECT_FALSE(why.isEmpty());
        // The dialer refuses it the same way, without starting anything.
        RelayDialer dialer;
        QSignalSpy failedSpy(&dialer, &RelayDialer::failed);
        QString dialWhy;
        EXPECT_FALSE(dialer.Dial(QString::fromUtf8(c.text), kToken, &dialWhy));
        EXPECT_EQ(dialWhy, why);
        EXPECT_FALSE(dialer.IsDialing());
        EXPECT_EQ(failedSpy.count(), 0);
    }
}

// Surrounding spaces are trimmed. An IPv6 host needs brackets, and they are removed from the
// result. Port 0, port 65536, a non-numeric port, a missing port, a path, a user part and an inner
// space are each refused.
INSTANTIATE_TEST_SUITE_P(Addresses, RelayAddressTest,
                         ::testing::Values(AddressCase{"relay.example.org:4001", "relay.example.org", 4001},
                                           AddressCase{" 192.0.2.7:65535 ", "192.0.2.7", 65535},
                                           AddressCase{"[2001:db8::7]:4001", "2001:db8::7", 4001},
                                           AddressCase{"", nullptr, 0},
                                           AddressCase{"relay.example.org", nullptr, 0},
                                           AddressCase{"relay.example.org:0", nullptr, 0},
                                           AddressCase{"relay.example.org:65536", nullptr, 0},
                                           AddressCase{"relay.example.org:port", nullptr, 0},
                                           AddressCase{"2001:db8::7:4001", nullptr, 0},
                                           AddressCase{"[2001:db8::7:4001", nullptr, 0},
                                           AddressCase{"relay.example.org:4001/room", nullptr, 0},
                                           AddressCase{"user@relay.example.org:4001", nullptr, 0},
                                           AddressCase{"relay example:4001", nullptr, 0}));

// The tokens are: empty, 63 characters, 65 characters, upper case, a non-hex letter, and a newline
// in the last place. Each gets the same message and nothing starts.
TEST(RelayDialerTest, RefusesMalformedTokens) {
    const QByteArray tokens[] = {
        QByteArray(),     kToken.left(63),       kToken + "0",
        kToken.toUpper(), kToken.left(63) + "g", kToken.left(63) + "\n",
    };
    for (const QByteArray& token : tokens) {
        RelayDialer dialer;
        QString why;
        EXPECT_FALSE(dialer.Dial(QStringLiteral("127.0.0.1:4001"), token, &why)) << token.toStdString();
        EXPECT_EQ(why, QStringLiteral("A relay token is 64 lower-case hexadecimal characters."));
        EXPECT_FALSE(dialer.IsDialing());
    }
}

} // namespace
