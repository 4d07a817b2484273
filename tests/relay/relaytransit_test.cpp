// RelayDialer against the real transit relay from Debian's
// magic-wormhole-transit-relay, started on a free loopback port per test.
#include "session/relaydialer.h"
#include "session/relaytoken.h"

#include "support/freeport.h"
#include "support/waituntil.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

using harlune_test::FreeLoopbackPort;
using harlune_test::WaitUntil;
using Failure = RelayDialer::Failure;

namespace {

// The relay's start-up reads its plugins; on a slow machine that takes seconds.
constexpr int kStartMs = 30000;
constexpr int kPairMs = 10000;

// The relay as a child process; killed when this goes.
class TransitRelay {
public:
    // Empty when it runs; otherwise why not.
    QString Start() {
        if (QStandardPaths::findExecutable(QStringLiteral("twist3")).isEmpty())
            return QStringLiteral("twist3 is missing (Debian: magic-wormhole-transit-relay)");
        if (!dir_.isValid())
            return QStringLiteral("no temporary folder");
        // Another program may take the free port before the relay binds it.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreeLoopbackPort();
            process_ = std::make_unique<QProcess>();
            process_->setProcessChannelMode(QProcess::MergedChannels);
            // exec, so that the process killed is the relay itself.
            process_->start(QStringLiteral("bash"),
                            {QStringLiteral("-c"),
                             QStringLiteral("exec twist3 transitrelay --port=tcp:%1:interface=127.0.0.1 "
                                            "--log-fd=3 3>\"$0\"")
                                 .arg(port_),
                             dir_.filePath(QStringLiteral("usage.jsonl"))});
            QByteArray output;
            const bool up = WaitUntil(
                [&] {
                    output += process_->readAll();
                    return output.contains("Starting reactor") || process_->state() == QProcess::NotRunning;
                },
                kStartMs);
            if (up && process_->state() == QProcess::Running)
                return {};
            Kill();
            last_ = QString::fromLocal8Bit(output.right(2000));
        }
        return QStringLiteral("the relay did not start: ") + last_;
    }

    void Kill() {
        if (!process_)
            return;
        process_->kill();
        process_->waitForFinished(5000);
        process_.reset();
    }

    ~TransitRelay() { Kill(); }

    QString Address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    QString last_;
};

QByteArray RandomRoom() {
    QByteArray room(16, '\0');
    for (char& c : room)
        c = char(QRandomGenerator::global()->bounded(256));
    return room;
}

// One dialer and what became of it.
struct Side {
    RelayDialer dialer;
    bool paired = false;
    std::optional<Failure> failure;
    QString text;

    Side() {
        QObject::connect(&dialer, &RelayDialer::paired, [this] { paired = true; });
        QObject::connect(&dialer, &RelayDialer::failed, [this](Failure kind, const QString& t) {
            failure = kind;
            text = t;
        });
    }
    bool Done() const { return paired || failure.has_value(); }
};

// Everything that reaches `socket` from now on.
struct Collector {
    QByteArray bytes;
    bool closed = false;
    QObject context;
    explicit Collector(Winsock* socket) {
        socket->GetData(bytes);
        QObject::connect(socket, &Winsock::DataArrival, &context, [this, socket] { socket->GetData(bytes); });
        QObject::connect(socket, &Winsock::Closed, &context, [this] { closed = true; });
    }
};

class TransitRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString why = relay_.Start();
        if (!why.isEmpty())
            FAIL() << why.toStdString();
    }

    TransitRelay relay_;
};

TEST_F(TransitRelayTest, PairsTwoSidesOfOneRoomAndCarriesBytesUnchanged) {
    const QByteArray token = RelayToken(RandomRoom());
    Side host;
    Side partner;
    ASSERT_TRUE(host.dialer.Dial(relay_.Address(), token));
    // The host waits alone first, as it does in a session.
    ASSERT_TRUE(WaitUntil([&] { return host.dialer.IsDialing(); }));
    ASSERT_TRUE(partner.dialer.Dial(relay_.Address(), token));
    ASSERT_TRUE(WaitUntil([&] { return host.Done() && partner.Done(); }, kPairMs));
    ASSERT_TRUE(host.paired) << host.text.toStdString();
    ASSERT_TRUE(partner.paired) << partner.text.toStdString();
    std::unique_ptr<Winsock> a(host.dialer.TakeSocket());
    std::unique_ptr<Winsock> b(partner.dialer.TakeSocket());
    ASSERT_TRUE(a && b);
    Collector atA(a.get());
    Collector atB(b.get());

    // Every byte value, and more than one segment's worth.
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    const QByteArray toB = all.repeated(1024);
    const QByteArray toA = "ok\nplease relay " + all.repeated(3);
    a->SendData(toB);
    b->SendData(toA);
    EXPECT_TRUE(WaitUntil([&] { return atB.bytes.size() >= toB.size() && atA.bytes.size() >= toA.size(); }));
    EXPECT_EQ(atB.bytes, toB);
    EXPECT_EQ(atA.bytes, toA);

    // A third connection to the same room waits unanswered and disturbs nothing.
    Side third;
    third.dialer.SetWaitLimit(1000);
    ASSERT_TRUE(third.dialer.Dial(relay_.Address(), token));
    ASSERT_TRUE(WaitUntil([&] { return third.Done(); }, kPairMs));
    EXPECT_EQ(third.failure, Failure::WaitLimit) << third.text.toStdString();
    atA.bytes.clear();
    atB.bytes.clear();
    a->SendData("still here");
    b->SendData("and here");
    EXPECT_TRUE(WaitUntil([&] { return atB.bytes == "still here" && atA.bytes == "and here"; }));
    EXPECT_FALSE(atA.closed || atB.closed);

    // No half-close at the relay: one side going ends the other.
    a->Close();
    EXPECT_TRUE(WaitUntil([&] { return atB.closed; }));
}

TEST_F(TransitRelayTest, DifferentRoomsNeverPair) {
    Side host;
    Side stranger;
    host.dialer.SetWaitLimit(1500);
    stranger.dialer.SetWaitLimit(1500);
    ASSERT_TRUE(host.dialer.Dial(relay_.Address(), RelayToken(RandomRoom())));
    ASSERT_TRUE(stranger.dialer.Dial(relay_.Address(), RelayToken(RandomRoom())));
    ASSERT_TRUE(WaitUntil([&] { return host.Done() && stranger.Done(); }, kPairMs));
    EXPECT_FALSE(host.paired || stranger.paired);
    EXPECT_EQ(host.failure, Failure::WaitLimit) << host.text.toStdString();
    EXPECT_EQ(stranger.failure, Failure::WaitLimit) << stranger.text.toStdString();
    EXPECT_TRUE(host.text.startsWith(QStringLiteral("Nobody came to the relay %1").arg(relay_.Address())))
        << host.text.toStdString();
}

TEST_F(TransitRelayTest, OneSideTwiceIsNotAPair) {
    // Two connections of one side in one room wait together for the other side.
    const QByteArray token = RelayToken(RandomRoom());
    Side first;
    first.dialer.SetWaitLimit(1500);
    ASSERT_TRUE(first.dialer.Dial(relay_.Address(), token));
    QTcpSocket again;
    again.connectToHost(QHostAddress::LocalHost, quint16(relay_.Address().section(':', 1).toUInt()));
    ASSERT_TRUE(again.waitForConnected(5000));
    again.write(RelayDialer::HandshakeLine(token, first.dialer.Side()));
    ASSERT_TRUE(WaitUntil([&] { return first.Done(); }, kPairMs));
    EXPECT_EQ(first.failure, Failure::WaitLimit) << first.text.toStdString();
    EXPECT_EQ(again.bytesAvailable(), 0);
}

TEST_F(TransitRelayTest, AMalformedLineIsRefusedByTheRelay) {
    // What the dialer would hear from a relay that does not take its line: the
    // relay's own answer to a line it cannot read.
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, quint16(relay_.Address().section(':', 1).toUInt()));
    ASSERT_TRUE(raw.waitForConnected(5000));
    raw.write("please relay 00 for side 00\n");
    QByteArray answer;
    EXPECT_TRUE(WaitUntil([&] {
        answer += raw.readAll();
        return answer.endsWith('\n');
    }));
    EXPECT_EQ(answer, "bad handshake\n");
}

TEST_F(TransitRelayTest, KillingTheRelayClosesBothSockets) {
    const QByteArray token = RelayToken(RandomRoom());
    Side host;
    Side partner;
    ASSERT_TRUE(host.dialer.Dial(relay_.Address(), token));
    ASSERT_TRUE(partner.dialer.Dial(relay_.Address(), token));
    ASSERT_TRUE(WaitUntil([&] { return host.Done() && partner.Done(); }, kPairMs));
    ASSERT_TRUE(host.paired && partner.paired) << host.text.toStdString() << partner.text.toStdString();
    std::unique_ptr<Winsock> a(host.dialer.TakeSocket());
    std::unique_ptr<Winsock> b(partner.dialer.TakeSocket());
    Collector atA(a.get());
    Collector atB(b.get());
    a->SendData("before");
    ASSERT_TRUE(WaitUntil([&] { return atB.bytes == "before"; }));

    relay_.Kill();
    EXPECT_TRUE(WaitUntil([&] { return atA.closed && atB.closed; }));
    EXPECT_NE(a->State(), Winsock::sckConnected);
    EXPECT_NE(b->State(), Winsock::sckConnected);
}

} // namespace
