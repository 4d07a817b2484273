// Card sharing between two copies of the program that offered Frame messages
// and the tick to each other: exact colours, only changes after the first
// picture, a whole picture whenever the receiver cannot build on what it
// holds, and never a wrong picture on screen.
#include "cardpair.h"

#include "session/connection.h"
#include "session/framecodec.h"
#include "session/messages.h"
#include "support/freeport.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpSocket>

#include <algorithm>
#include <cmath>

namespace {

// A picture whose channels span 0..255, so a PIX would visibly clip them.
QImage Table(int w, int h, int seed) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb((x * 7 + seed) & 255, (y * 13 + seed * 3) & 255, (x * y + seed) & 255));
    return image;
}

// `base` with one rectangle painted over, as when one card of a hand changes.
QImage WithCard(QImage base, const QRect& card, QRgb colour) {
    for (int y = card.top(); y <= card.bottom(); ++y)
        for (int x = card.left(); x <= card.right(); ++x)
            base.setPixel(x, y, colour);
    return base;
}

class FramePair : public CardPair {
protected:
    void SetUp() override {
        CardPair::SetUp();
        if (HasFatalFailure())
            return;
        for (Side* side : {A.get(), B.get()}) {
            SessionEngine* engine = side->engine.get();
            engine->Bind(messages::kBindHello, [engine](const QByteArray& payload) {
                engine->SetPartnerFeatures(messages::ReadHello(payload));
            });
            engine->QueueSend(messages::Hello());
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return A->engine->PartnerFeatures().frames && B->engine->PartnerFeatures().frames; },
            5000));
        // What A queued and what B's window showed, frame by frame.
        QObject::connect(A->cards.get(), &CardSharing::frameQueued, [this] {
            const std::vector<std::string> frames = QueuedFrames(true);
            if (!frames.empty())
                sent.push_back(frames.back());
        });
        QObject::connect(B->cards.get(), &CardSharing::frameReceived, [this] {
            if (B->cards->CardWindow())
                shown.push_back(B->cards->CardWindow()->Picture());
        });
        // The test takes each picture itself and reads the queue before it leaves.
        A->cards->tmrRefresh.stop();
        A->engine->tmrSendNext.stop();
        // B's window asks for a picture as it opens; with no target yet, A
        // has none to give, and the test starts from a quiet pair.
        B->cards->ShowReceivedCards();
        ASSERT_NE(B->cards->CardWindow(), nullptr);
        ASSERT_NO_FATAL_FAILURE(Settle());
        A->cards->bSending = true;
    }

    // Takes `picture` as A's screen and captures its whole area.
    void Capture(const QImage& picture) {
        UseScreenPictureForTesting(picture);
        rcTarget = {0, 0, picture.width(), picture.height()};
        A->cards->CaptureAndQueueFrame();
    }

    // The Frame payloads waiting in A's queue, oldest first; other messages
    // are skipped, and a PIX among them fails the test unless `pixAllowed`.
    std::vector<std::string> QueuedFrames(bool pixAllowed = false) const {
        std::vector<std::string> frames;
        wire::StreamSplitter splitter;
        splitter.Append(std::string_view(A->engine->sSendQueue.constData(), A->engine->sSendQueue.size()));
        while (auto message = splitter.Next()) {
            auto split = wire::SplitMessage(*message);
            if (split && split->command == "frame")
                frames.emplace_back(split->payload);
            EXPECT_FALSE(!pixAllowed && split && split->command == "pix")
                << "a PIX went to a partner that takes Frames";
        }
        return frames;
    }

    // Whether a payload stands on its own: a receiver holding nothing can paint it.
    static bool IsKeyframe(const std::string& payload) {
        framecodec::Decoder fresh;
        return fresh.Decode(payload).status == framecodec::Decoder::Status::Painted;
    }

    // Lets A's queue go and waits until B has received `frames` more frames.
    void Deliver(int frames = 1) {
        const int want = B->received + frames;
        A->engine->SendNextChunk();
        A->engine->tmrSendNext.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return B->received >= want; }, 10000));
        // B's acknowledgements reach A before the test goes on.
        ASSERT_NO_FATAL_FAILURE(Settle());
    }

    // Lets both sides send until nothing is on its way and B received
    // nothing new for a while (B's Refresh on opening its window, say, and A's
    // answer), then holds A's queue again.
    void Settle() {
        A->engine->tmrSendNext.start();
        int last = -1, quiet = 0;
        QElapsedTimer clock;
        clock.start();
        while (quiet < 3) {
            ASSERT_LT(clock.elapsed(), 10000) << "the two sides never fell quiet";
            QTest::qWait(50);
            const bool idle = A->engine->sSendQueue.isEmpty() && !A->engine->FrameLeaving() &&
                              B->engine->sSendQueue.isEmpty();
            quiet = idle && B->received == last ? quiet + 1 : 0;
            last = B->received;
        }
        A->engine->tmrSendNext.stop();
    }

    QImage Shown() const { return B->cards->CardWindow()->Picture(); }

    std::vector<std::string> sent; // Frame payloads A queued
    std::vector<QImage> shown;     // B's picture after each frame it received
};

TEST_F(FramePair, ExactColoursGoOutOnceAndThenOnlyWhatChanged) {
    const QImage first = Table(200, 90, 1);
    Capture(first);
    std::vector<std::string> frames = QueuedFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(IsKeyframe(frames[0]));
    EXPECT_EQ(A->cards->tmrRefresh.interval(), FrameSender::kTickInterval);
    ASSERT_NO_FATAL_FAILURE(Deliver());
    EXPECT_EQ(Shown(), first) << "the colours arrive exactly";
    EXPECT_EQ(B->lblReceiving->text(), QString::fromUtf8("\u00AB Currently Receiving Cards"));

    // Nothing changed: nothing goes out.
    Capture(first);
    EXPECT_TRUE(QueuedFrames().empty());

    const QImage second = WithCard(first, QRect(40, 10, 30, 45), qRgb(3, 250, 7));
    Capture(second);
    frames = QueuedFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(IsKeyframe(frames[0])) << "a change goes as a delta";
    ASSERT_NO_FATAL_FAILURE(Deliver());
    EXPECT_EQ(Shown(), second);
}

TEST_F(FramePair, RefreshAndANewSizeEachGiveAWholePicture) {
    const QImage first = Table(120, 60, 2);
    Capture(first);
    ASSERT_NO_FATAL_FAILURE(Deliver());
    ASSERT_NO_FATAL_FAILURE(Settle());

    // B's Refresh makes A capture at once, as a whole picture.
    const size_t before = sent.size();
    B->cards->ForceRefresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent.size() > before; }, 10000));
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_TRUE(IsKeyframe(sent.back()));
    ASSERT_NO_FATAL_FAILURE(Settle());
    EXPECT_EQ(Shown(), first);

    // A new target of another size.
    const QImage wider = Table(150, 60, 2);
    Capture(wider);
    ASSERT_EQ(QueuedFrames().size(), 1u);
    EXPECT_TRUE(IsKeyframe(QueuedFrames()[0]));
    ASSERT_NO_FATAL_FAILURE(Deliver());
    EXPECT_EQ(Shown(), wider);
}

TEST_F(FramePair, ADeltaWhoseBaseIsMissingAsksForAWholePictureAndPaintsNothingWrong) {
    const QImage first = Table(100, 80, 3);
    Capture(first);
    ASSERT_NO_FATAL_FAILURE(Deliver());
    ASSERT_NO_FATAL_FAILURE(Settle());
    ASSERT_EQ(Shown(), first);

    // A picture that B never gets, as if it were lost on the way (B
    // acknowledges it all the same): the next delta builds on it.
    Capture(WithCard(first, QRect(5, 5, 20, 20), qRgb(200, 0, 0)));
    ASSERT_EQ(QueuedFrames().size(), 1u);
    A->engine->sSendQueue.clear();
    B->engine->QueueSend(messages::FrameAck());
    ASSERT_NO_FATAL_FAILURE(Settle());
    const QImage third = WithCard(first, QRect(50, 30, 20, 20), qRgb(0, 0, 200));
    Capture(third);
    ASSERT_EQ(QueuedFrames().size(), 1u);
    ASSERT_FALSE(IsKeyframe(QueuedFrames()[0]));

    // B cannot build on it and asks for a whole picture, which A makes as
    // soon as B has acknowledged the delta; B shows it.
    const size_t shownBefore = shown.size(), sentBefore = sent.size();
    A->engine->SendNextChunk();
    A->engine->tmrSendNext.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() >= shownBefore + 2; }, 10000));
    ASSERT_NO_FATAL_FAILURE(Settle());
    EXPECT_EQ(shown.size(), shownBefore + 2);
    EXPECT_EQ(shown[shownBefore], first) << "a delta on a missing base changes nothing on screen";
    EXPECT_EQ(shown[shownBefore + 1], third);
    ASSERT_EQ(sent.size(), sentBefore + 1);
    EXPECT_TRUE(IsKeyframe(sent.back()));
}

TEST_F(FramePair, AfterStopSendingTheNextPictureIsWhole) {
    const QImage first = Table(90, 40, 4);
    Capture(first);
    ASSERT_NO_FATAL_FAILURE(Deliver());
    ASSERT_NO_FATAL_FAILURE(Settle());

    A->cards->StopSending();
    A->engine->SendNextChunk();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return B->lblReceiving->text() == QStringLiteral("Currently Not Receiving Cards"); }, 10000));
    // B closed its card window on NoSending; it opens it again and waits.
    B->cards->ShowReceivedCards();
    ASSERT_NO_FATAL_FAILURE(Settle());

    // Sending on again, the same picture as before the stop goes out whole.
    A->cards->ForceUpdate();
    EXPECT_TRUE(A->engine->sSendQueue.isEmpty()) << "nothing goes while sending is off";
    A->cards->bSending = true;
    A->cards->ForceUpdate();
    ASSERT_EQ(QueuedFrames().size(), 1u);
    EXPECT_TRUE(IsKeyframe(QueuedFrames()[0]));
    ASSERT_NO_FATAL_FAILURE(Deliver());
    EXPECT_EQ(Shown(), first);
}

TEST_F(FramePair, OnlyOneFrameIsOnItsWayAtATime) {
    Capture(Table(300, 200, 5));
    ASSERT_EQ(QueuedFrames().size(), 1u);
    // The first has not left: a newer picture waits for the next tick
    // instead of queueing behind it.
    Capture(Table(300, 200, 6));
    EXPECT_EQ(QueuedFrames().size(), 1u);
    EXPECT_EQ(A->queued.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(Deliver());
    ASSERT_NO_FATAL_FAILURE(Settle());
    Capture(Table(300, 200, 6));
    ASSERT_EQ(QueuedFrames().size(), 1u);
    ASSERT_NO_FATAL_FAILURE(Deliver());
    EXPECT_EQ(Shown(), Table(300, 200, 6));
}

TEST_F(FramePair, APictureLargerThanAFrameCarriesGoesAsPixAndFramesResumeAfter) {
    const QImage small = Table(64, 48, 10);
    Capture(small);
    ASSERT_NO_FATAL_FAILURE(Deliver());
    ASSERT_NO_FATAL_FAILURE(Settle());

    // Just over the Frame limit: a PIX, which the receiver expands aside.
    const int side = static_cast<int>(std::sqrt(double(framecodec::kMaxFramePixels))) + 2;
    QImage large(side, side, QImage::Format_RGB32);
    large.fill(qRgb(100, 120, 140));
    Capture(large);
    EXPECT_TRUE(A->engine->sSendQueue.startsWith(Q(wire::kStartMarker) + "PIX" + Q(wire::kSeparator)));
    EXPECT_FALSE(A->engine->sSendQueue.contains("Frame"));
    A->engine->sSendQueue.clear();

    // Back to the small target: Frames again, and B ends on the right picture.
    const QImage changed = WithCard(small, QRect(10, 10, 12, 12), qRgb(9, 9, 9));
    Capture(changed);
    ASSERT_EQ(QueuedFrames().size(), 1u);
    ASSERT_NO_FATAL_FAILURE(Deliver());
    EXPECT_EQ(Shown(), changed);
}

TEST_F(FramePair, AMalformedFrameIsRefusedAndThePictureAndConnectionStay) {
    const QImage first = Table(64, 32, 7);
    Capture(first);
    ASSERT_NO_FATAL_FAILURE(Deliver());
    ASSERT_NO_FATAL_FAILURE(Settle());
    QSignalSpy refused(B->cards->CardWindow(), &frmCardWindow::frameRefused);

    const struct {
        const char* name;
        QByteArray payload;
    } cases[] = {{"empty", ""},
                 {"garbage", "not a frame at all"},
                 {"a lone escape byte", "\xAE"},
                 {"a cut keyframe", QByteArray::fromStdString([] {
                      framecodec::Encoder e;
                      std::string p;
                      const QImage img = Table(64, 32, 8);
                      e.Encode({img.constBits(), 64, 32, img.bytesPerLine(), 4, 2, 1, 0}, true, &p);
                      return p.substr(0, p.size() / 2);
                  }())}};
    for (const auto& c : cases) {
        const int before = refused.count();
        A->engine->QueueSend(messages::Frame(std::string_view(c.payload.constData(), c.payload.size())));
        ASSERT_NO_FATAL_FAILURE(Deliver()) << c.name;
        EXPECT_EQ(refused.count(), before + 1) << c.name;
        EXPECT_FALSE(B->cards->CardWindow()->LastRefusal().isEmpty()) << c.name;
        EXPECT_EQ(Shown(), first) << c.name;
    }
    EXPECT_EQ(B->sock->State(), Winsock::sckConnected);

    // The next good delta still applies onto the kept picture.
    const QImage next = WithCard(first, QRect(1, 1, 8, 8), qRgb(1, 2, 3));
    Capture(next);
    ASSERT_NO_FATAL_FAILURE(Deliver());
    EXPECT_EQ(Shown(), next);
}

TEST_F(FramePair, AfterReconnectingTheFirstPictureIsWholeAndTheBaseRulesReturnWithoutAHello) {
    const QImage first = Table(80, 50, 9);
    Capture(first);
    ASSERT_NO_FATAL_FAILURE(Deliver());
    ASSERT_NO_FATAL_FAILURE(Settle());

    // The partner leaves; B comes back as a copy that sends no Hello.
    for (Side* side : {A.get(), B.get()}) {
        side->engine->ConnectionEnded();
        side->cards->ConnectionEnded();
        side->sock->Close();
    }
    EXPECT_FALSE(A->engine->PartnerFeatures().frames);
    ASSERT_TRUE(A->sock->Listen());
    B->sock->Connect(QStringLiteral("127.0.0.1"), A->sock->ListeningPort());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return A->sock->State() == Winsock::sckConnected && B->sock->State() == Winsock::sckConnected;
        },
        5000));
    A->engine->ConnectionMade();
    B->engine->ConnectionMade();
    A->cards->bSending = true;
    Capture(first);
    EXPECT_TRUE(A->engine->sSendQueue.startsWith(Q(wire::kStartMarker) + "PIX" + Q(wire::kSeparator)))
        << "a partner without a Hello gets PIX";
    EXPECT_GE(A->cards->tmrRefresh.interval(), FrameSender::kFirstInterval);
    A->engine->sSendQueue.clear();

    // Now it says Hello: the first Frame is whole.
    B->engine->QueueSend(messages::Hello());
    B->engine->SendNextChunk();
    ASSERT_TRUE(QTest::qWaitFor([&] { return A->engine->PartnerFeatures().frames; }, 5000));
    EXPECT_EQ(A->cards->tmrRefresh.interval(), FrameSender::kTickInterval);
    Capture(first);
    ASSERT_EQ(QueuedFrames().size(), 1u);
    EXPECT_TRUE(IsKeyframe(QueuedFrames()[0]));
}

} // namespace

namespace {

// A partner that speaks only the base protocol: it greets, never says Hello,
// and records what arrives and when.
TEST(BaseProtocolPartner, GetsTheGreetingThenOnlyPixAtTheBasePace) {
    rcTarget = {};
    gSettings = AppSettings();
    const quint16 port = harlune_test::FreeLoopbackPort();

    Connection host;
    QWidget chat;
    QLabel sending(&chat), receiving(&chat);
    QAction aot(&chat);
    CardSharing cards(&chat, host.engine(), CardSharing::Ui{&sending, &receiving, &aot, {}});
    host.engine()->tmrSendNext.setInterval(20);
    // The peers below speak the base protocol and say nothing first.
    host.SetAllowPlainPartners(true);
    host.Host(port);

    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.state() == Connection::State::Connected; },
                                Gate::kFirstWordsMs + 5000));
    host.Greet("Hal");
    peer.write(Q(wire::Frame("MyNick", "Old")));

    // The screen changes every half second; the partner may still only get
    // a picture every five seconds.
    QImage picture = Table(40, 30, 0);
    UseScreenPictureForTesting(picture);
    rcTarget = {0, 0, 40, 30};
    cards.bSending = true;
    cards.CaptureAndQueueFrame();

    QByteArray got;
    std::vector<std::pair<std::string, qint64>> messages; // command, arrival in ms
    wire::StreamSplitter splitter;
    QElapsedTimer clock;
    clock.start();
    int changes = 0;
    while (clock.elapsed() < 11000) {
        QTest::qWait(50);
        if (clock.elapsed() / 500 > changes) {
            ++changes;
            UseScreenPictureForTesting(Table(40, 30, changes));
        }
        const QByteArray bytes = peer.readAll();
        got += bytes;
        splitter.Append(std::string_view(bytes.constData(), bytes.size()));
        while (auto message = splitter.Next()) {
            auto split = wire::SplitMessage(*message);
            messages.emplace_back(split ? split->command : std::string("?"), clock.elapsed());
        }
    }
    UseScreenPictureForTesting(QImage());
    rcTarget = {};

    ASSERT_GE(messages.size(), 4u);
    EXPECT_TRUE(
        got.startsWith(Q(wire::Frame("MyNick", "Hal")) + Q(wire::Frame("Hello", "harlune/2 frames tick"))));
    EXPECT_EQ(messages[0].first, "mynick");
    EXPECT_EQ(messages[1].first, "hello");
    for (size_t i = 2; i < messages.size(); ++i)
        EXPECT_EQ(messages[i].first, "pix") << "message " << i;
    // Three pictures in eleven seconds: the first at once, then one a tick.
    EXPECT_EQ(messages.size(), 2u + 3u);
    for (size_t i = 3; i < messages.size(); ++i)
        EXPECT_GE(messages[i].second - messages[i - 1].second, FrameSender::kFirstInterval - 300) << i;
    EXPECT_EQ(host.engine()->PartnerFeatures(), messages::Features{});
}

// A host with card sharing on a port of its own, and a raw partner that
// says what the test wants.
class HostAndRawPeer : public ::testing::Test {
protected:
    void SetUp() override {
        rcTarget = {};
        gSettings = AppSettings();
        port = harlune_test::FreeLoopbackPort();
        cards = std::make_unique<CardSharing>(&chat, host.engine(),
                                              CardSharing::Ui{&sending, &receiving, &aot, {}});
        QObject::connect(cards.get(), &CardSharing::frameReceived, [this] { ++received; });
        host.engine()->tmrSendNext.setInterval(20);
        // The peers speak the base protocol and say nothing first.
        host.SetAllowPlainPartners(true);
        host.Host(port);
        ASSERT_NO_FATAL_FAILURE(Join(peer));
    }
    void TearDown() override {
        cards.reset();
        UseScreenPictureForTesting(QImage());
        rcTarget = {};
    }

    void Join(QTcpSocket& socket) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return host.state() == Connection::State::Connected &&
                       socket.state() == QAbstractSocket::ConnectedState;
            },
            Gate::kFirstWordsMs + 5000));
        host.Greet("Hal");
    }

    // The commands in what `socket` received so far.
    static std::vector<std::string> Commands(const QByteArray& bytes) {
        std::vector<std::string> commands;
        wire::StreamSplitter splitter;
        splitter.Append(std::string_view(bytes.constData(), bytes.size()));
        while (auto message = splitter.Next()) {
            auto split = wire::SplitMessage(*message);
            commands.push_back(split ? split->command : std::string("?"));
        }
        return commands;
    }

    static QByteArray TinyKeyframe() {
        framecodec::Encoder encoder;
        std::string payload;
        const QImage one = Table(1, 1, 3);
        encoder.Encode({one.constBits(), 1, 1, one.bytesPerLine(), 4, 2, 1, 0}, true, &payload);
        return messages::Frame(payload);
    }

    quint16 port = 0;
    Connection host;
    QWidget chat;
    QLabel sending{&chat}, receiving{&chat};
    QAction aot{&chat};
    std::unique_ptr<CardSharing> cards;
    QTcpSocket peer;
    int received = 0;
};

TEST_F(HostAndRawPeer,
       APartnerThatStreamsFramesWithoutReadingIsOwedACountAndTheNextPartnerGetsTheGreetingFirst) {
    peer.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    peer.write(Q(wire::Frame("MyNick", "Mal")) + Q(wire::Frame("Hello", "harlune/2 frames tick")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.engine()->PartnerFeatures().frames; }, 5000));
    const QByteArray frame = TinyKeyframe();
    QByteArray block;
    for (int i = 0; i < 1000; ++i)
        block += frame;
    // More answers than the kernel and the send ceiling hold together.
    constexpr int kBlocks = 700;
    for (int i = 0; i < kBlocks; ++i)
        peer.write(block);
    bool ackInQueue = false;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            ackInQueue = ackInQueue || host.engine()->sSendQueue.contains("FrameAck");
            return peer.bytesToWrite() == 0 && received > 0 && host.engine()->sRecvBuffer.isEmpty() &&
                   host.socket()->BytesAvailable() == 0;
        },
        60000));
    EXPECT_FALSE(ackInQueue) << "owed answers are a count, not queued messages";
    EXPECT_LT(received, kBlocks * 1000) << "frames that a newer keyframe replaced were skipped";
    EXPECT_GT(host.engine()->FrameAcksOwed(), 0) << "the partner read nothing, so answers are still owed";
    EXPECT_LE(host.socket()->BytesToWrite(), SessionEngine::kSendCeiling + SessionEngine::kChunkSize);

    // It leaves without reading; the next partner gets the greeting first.
    peer.abort();
    QTcpSocket next;
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.state() == Connection::State::Waiting; }, 5000));
    ASSERT_NO_FATAL_FAILURE(Join(next));
    EXPECT_EQ(host.engine()->FrameAcksOwed(), 0);
    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            got += next.readAll();
            return Commands(got).size() >= 2;
        },
        5000));
    QTest::qWait(300);
    got += next.readAll();
    EXPECT_EQ(Commands(got), (std::vector<std::string>{"mynick", "hello"}));
}

TEST_F(HostAndRawPeer, FrameAndFrameAckFromAPartnerWithoutAHelloAreUnknownCommands) {
    // The host shares its screen; the partner never said Hello.
    UseScreenPictureForTesting(Table(200, 100, 1));
    rcTarget = {0, 0, 200, 100};
    cards->bSending = true;
    peer.write(Q(wire::Frame("MyNick", "Old")));
    QByteArray got;
    const auto pictures = [&] {
        got += peer.readAll();
        const std::vector<std::string> commands = Commands(got);
        return std::count(commands.begin(), commands.end(), "pix");
    };
    cards->CaptureAndQueueFrame();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pictures() == 1; }, 5000));

    // A Frame to paint, then Refresh and FrameAck pairs, as fast as they go.
    cards->ShowReceivedCards();
    peer.write(TinyKeyframe());
    for (int i = 0; i < 200; ++i) {
        peer.write(Q(wire::Frame("Refresh", "-")) + Q(wire::Frame("FrameAck", "-")));
        QTest::qWait(5);
        pictures();
    }
    QTest::qWait(500);
    pictures();
    EXPECT_EQ(received, 0) << "the Frame was not taken in";
    EXPECT_TRUE(cards->CardWindow()->Picture().isNull());
    const std::vector<std::string> commands = Commands(got);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "frameack"), 0);
    EXPECT_LE(std::count(commands.begin(), commands.end(), "pix"), 2)
        << "the requests bought at most one whole picture more within the interval";
}

} // namespace
