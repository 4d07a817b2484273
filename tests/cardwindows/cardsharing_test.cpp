// Card sharing without a real screen: a picture stands in for it, two sides
// talk over TCP on 127.0.0.1.
#include "cardpair.h"

#include "session/cardcodec.h"

#include <QSignalSpy>

namespace {

// Expected bytes of a Refresh message. ForceRefresh queues exactly this value, so tests compare
// send queues against it byte for byte.
const QByteArray kRefresh("\xA9\xA9\xA9Refresh\x99\x99\x99-\xAE\xAE\xAE\x13");
// Expected bytes of the message that StopSending queues, compared with the send queue before the
// queue is flushed.
const QByteArray kNoSending("\xA9\xA9\xA9NoSending\x99\x99\x99-\xAE\xAE\xAE\x13");

// A one-pixel-wide column whose frame has a length known in advance: grey
// pixels take three bytes each, a white pixel between two greys one byte.
QImage Column(int greys, int whites) {
    QImage image(1, greys + whites, QImage::Format_RGB32);
    int y = 0;
    for (int i = 0; i < greys + whites; ++i) {
        // The loop visits each row once, so y always equals i. Whites fall on the odd rows 1, 3,
        // 5, … while i / 2 < whites. For Column(6659, 2), rows 1 and 3 are white and the rest
        // grey, which gives 6659 * 3 + 2 = 19979 pixel bytes.
        const bool white = i % 2 == 1 && i / 2 < whites;
        image.setPixel(0, y++, white ? qRgb(255, 255, 255) : qRgb(100, 100, 100));
    }
    return image;
}

// Builds the exact frame a sender should produce for a picture. It converts to packed RGB888,
// gives the codec a view with channel offsets 0, 1 and 2, and wraps the payload as a PIX frame, so
// tests can compare sLastFrame byte for byte.
QByteArray PixFrameOf(const QImage& picture) {
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    cardcodec::ImageView view{rgb.constBits(), rgb.width(), rgb.height(), rgb.bytesPerLine(), 3, 0, 1, 2};
    return Q(wire::Frame("PIX", cardcodec::EncodeCardPayload(view)));
}

// ---- pure rules ---------------------------------------------------------

TEST(RoundHalfEven, NearestWithHalvesToEven) {
    const struct {
        double in;
        qint32 out;
    } cases[] = {{0.0, 0},
                 {0.4, 0},
                 {0.5, 0},
                 {0.6, 1},
                 {1.5, 2},
                 {2.5, 2},
                 {3.5, 4},
                 {-0.5, 0},
                 {-1.5, -2},
                 {-2.5, -2},
                 {-2.6, -3},
                 {100.49, 100},
                 {1e12, std::numeric_limits<qint32>::max()},
                 {-1e12, std::numeric_limits<qint32>::min()}};
    // The cases cover ties of both signs and a value just below a tie (100.49). They also cover
    // values far outside qint32, which must clamp to its limits instead of wrapping.
    for (const auto& c : cases)
        EXPECT_EQ(RoundHalfEven(c.in), c.out) << c.in;
}

TEST(TargetFromOuterTwips, EachEdgeConvertedOnceFromTwips) {
    const struct {
        double left, top, width, height, tppX, tppY;
        TargetRect want;
    } cases[] = {
        // A window at pixel 100,200 of 180 x 110 at 96 dpi.
        {1500, 3000, 2700, 1650, 15, 15, {100, 200, 280, 310}},
        // Halves go to the even neighbour, each edge on its own: 1.5 -> 2,
        // 2.5 -> 2, (22.5 + 15) / 15 = 2.5 -> 2, (37.5 + 30) / 15 = 4.5 -> 4.
        {22.5, 37.5, 15, 30, 15, 15, {2, 2, 2, 4}},
        // The right edge comes from the twip sum, not from left + width in
        // pixels: 0.5 -> 0 and 1.5 -> 2 make a two-pixel-wide target.
        {7.5, 0, 15, 15, 15, 15, {0, 0, 2, 1}},
        // Above and left of the primary screen.
        {-22.5, -37.5, 150, 150, 15, 15, {-2, -2, 8, 8}},
        // 120 dpi: 12 twips per pixel.
        {1200, 2400, 2160, 1320, 12, 12, {100, 200, 280, 310}},
    };
    for (const auto& c : cases) {
        const TargetRect r = TargetFromOuterTwips(c.left, c.top, c.width, c.height, c.tppX, c.tppY);
        EXPECT_EQ(r, c.want) << c.left << "," << c.top << " " << c.width << "x" << c.height << " -> "
                             << r.Left << "," << r.Top << "," << r.Right << "," << r.Bottom;
    }
}

TEST(RefreshInterval, FiveSecondsBelow20000BytesThenOneMorePer4000) {
    const struct {
        qsizetype bytes;
        int ms;
    } cases[] = {{0, 5000},     {3999, 5000},  {19999, 5000}, {20000, 7000},   {23999, 7000},
                 {24000, 8000}, {27999, 8000}, {28000, 9000}, {400000, 102000}};
    // The cases fit 5000 ms below 20000 bytes and 2000 + 1000 * (bytes / 4000) from there on. So
    // 20000 gives 2000 + 5 * 1000 = 7000, 27999 gives 2000 + 6 * 1000 = 8000, and 400000 gives
    // 102000; the interval jumps straight from 5000 to 7000 at 20000.
    for (const auto& c : cases)
        EXPECT_EQ(CardSharing::RefreshIntervalFor(c.bytes), c.ms) << c.bytes;
}

// ---- the picture standing in for the screen -----------------------------

TEST(ScreenSourcePicture, GrabCopiesTheRectangleAndBlackensWhatLiesOutside) {
    // Red and green carry each pixel's own x and y, so a copy taken from the wrong place cannot
    // compare equal.
    QImage picture(20, 10, QImage::Format_RGB32);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            picture.setPixel(x, y, qRgb(x * 10, y * 20, 7));
    const DesktopScreenSource source(picture);
    const QImage inside = source.Grab(QRect(3, 2, 5, 4));
    ASSERT_EQ(inside.size(), QSize(5, 4));
    EXPECT_EQ(inside.format(), QImage::Format_RGB32);
    EXPECT_EQ(inside, picture.copy(3, 2, 5, 4));

    // The rectangle starts two columns left of the picture and runs two rows past its bottom. Only
    // the 2 x 2 block at x >= 2, y < 2 overlaps picture pixels (columns 0..1, rows 8..9), and the
    // other twelve pixels must come back black.
    const QImage across = source.Grab(QRect(-2, 8, 4, 4));
    ASSERT_EQ(across.size(), QSize(4, 4));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const bool on = x >= 2 && y < 2;
            EXPECT_EQ(across.pixel(x, y), on ? picture.pixel(x - 2, 8 + y) : qRgb(0, 0, 0)) << x << "," << y;
        }
    // A rectangle of no width yields a null image, not a sized empty one.
    EXPECT_TRUE(source.Grab(QRect(0, 0, 0, 5)).isNull());
}

TEST(ScreenSourcePicture, TestHookReplacesAndRestoresTheScreen) {
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(qRgb(1, 2, 3));
    // Installs the picture as the screen that hScreenDC() hands out. An empty QImage switches back
    // to the real screen, which the last two lines check.
    UseScreenPictureForTesting(picture);
    ASSERT_TRUE(hScreenDC()->IsPicture());
    EXPECT_EQ(hScreenDC()->Grab(QRect(1, 1, 2, 2)).pixel(0, 0), qRgb(1, 2, 3));
    UseScreenPictureForTesting(QImage());
    EXPECT_FALSE(hScreenDC()->IsPicture());
}

// ---- the capture loop ----------------------------------------------------

TEST_F(CardPair, LabelsAndCheckMarkAtLoad) {
    // This is the state just after loading: both labels dark red, the always-on-top mark set,
    // sending off, and the refresh timer already running at its base 5000 ms.
    EXPECT_EQ(A->lblSending->text(), "Currently Not Sending Cards");
    EXPECT_EQ(TextColour(A->lblSending), QColor(128, 0, 0));
    EXPECT_EQ(A->lblReceiving->text(), "Currently Not Receiving Cards");
    EXPECT_EQ(TextColour(A->lblReceiving), QColor(128, 0, 0));
    EXPECT_TRUE(A->mnuAOT->isChecked());
    EXPECT_FALSE(A->cards->bSending);
    EXPECT_TRUE(A->cards->tmrRefresh.isActive());
    EXPECT_EQ(A->cards->tmrRefresh.interval(), 5000);
}

TEST_F(CardPair, NothingIsCapturedWithoutTargetSendingOrConnection) {
    // A 50-row grey column gives the one-pixel-wide targets below something to capture.
    UseScreenPictureForTesting(Column(50, 0));
    // Sending on, no target confirmed yet.
    A->cards->bSending = true;
    A->cards->CaptureAndQueueFrame();
    // A target, sending off.
    rcTarget = {0, 0, 1, 50};
    A->cards->bSending = false;
    A->cards->ForceUpdate();
    // A target of no width.
    rcTarget = {0, 0, 0, 50};
    A->cards->bSending = true;
    A->cards->ForceUpdate();
    EXPECT_TRUE(A->queued.empty());
    EXPECT_TRUE(A->engine->sSendQueue.isEmpty());
    EXPECT_EQ(A->cards->tmrRefresh.interval(), 5000);

    // Not connected.
    rcTarget = {0, 0, 1, 50};
    // A second side with no partner connection. Even with sending on and a valid target, it must
    // queue nothing.
    Side alone;
    alone.cards->bSending = true;
    alone.cards->CaptureAndQueueFrame();
    EXPECT_TRUE(alone.queued.empty());
    EXPECT_TRUE(alone.engine->sSendQueue.isEmpty());

    // And with everything in place, it does capture.
    A->cards->CaptureAndQueueFrame();
    EXPECT_EQ(A->queued.size(), 1u);
}

TEST_F(CardPair, IntervalFollowsTheLengthOfTheQueuedFrame) {
    // Frame = 9 bytes of markers, command and separator + 8 header digits +
    // pixel bytes + 4 end-marker bytes.
    const struct {
        int greys, whites;
        qsizetype frame;
        int ms;
    } cases[] = {{6658, 4, 19999, 5000}, {6659, 2, 20000, 7000}, {7993, 0, 24000, 8000}, {10, 0, 51, 5000}};
    A->cards->bSending = true;
    for (const auto& c : cases) {
        const QImage picture = Column(c.greys, c.whites);
        UseScreenPictureForTesting(picture);
        // The target covers the whole column, so the captured picture is exactly the installed
        // one.
        rcTarget = {0, 0, 1, picture.height()};
        A->queued.clear();
        A->cards->CaptureAndQueueFrame();
        ASSERT_EQ(A->queued.size(), 1u) << c.frame;
        EXPECT_EQ(A->queued[0], c.frame);
        EXPECT_EQ(A->engine->sLastFrame, PixFrameOf(picture)) << c.frame;
        EXPECT_EQ(A->cards->tmrRefresh.interval(), c.ms) << c.frame;
        // Queuing a frame also starts the engine's chunk timer.
        EXPECT_TRUE(A->engine->tmrSendNext.isActive());
    }
}

TEST_F(CardPair, UnchangedPictureIsNotQueuedTwiceUntilForceUpdate) {
    const QImage picture = Column(6659, 2); // a 20 000-byte frame: 7000 ms
    UseScreenPictureForTesting(picture);
    rcTarget = {0, 0, 1, picture.height()};
    A->cards->bSending = true;
    // With the send timer stopped, the frame stays whole in sSendQueue, where it can be compared
    // and replaced.
    A->engine->tmrSendNext.stop(); // keep the queue where the test can read it
    A->cards->CaptureAndQueueFrame();
    const QByteArray frame = PixFrameOf(picture);
    EXPECT_EQ(A->engine->sSendQueue, frame);
    ASSERT_EQ(A->cards->tmrRefresh.interval(), 7000);

    // A smaller frame would set 5000 ms; an unchanged one leaves 7000 ms.
    A->cards->CaptureAndQueueFrame();
    EXPECT_EQ(A->queued.size(), 1u);
    EXPECT_EQ(A->engine->sSendQueue, frame);
    EXPECT_EQ(A->cards->tmrRefresh.interval(), 7000);

    // ForceUpdate captures even though nothing changed. The first frame never left the queue, so
    // the new one takes its place instead of being appended, and the queue still holds one frame.
    A->cards->ForceUpdate();
    EXPECT_EQ(A->queued.size(), 2u);
    EXPECT_EQ(A->engine->sSendQueue, frame)
        << "the new capture replaces the one that had not started to leave";

    // Sending one chunk by hand starts delivery. B's receiving label turns green once B has
    // received a frame.
    A->engine->SendNextChunk();
    ASSERT_TRUE(QTest::qWaitFor([&] { return B->received == 1; }, 10000));
    EXPECT_EQ(B->lblReceiving->text(), QString::fromUtf8("\u00AB Currently Receiving Cards"));
    EXPECT_EQ(TextColour(B->lblReceiving), QColor(0, 128, 0));
}

TEST_F(CardPair, TargetAtOrAboveTheTopRowIsCaptured) {
    QImage picture(30, 30, QImage::Format_RGB32);
    picture.fill(qRgb(100, 150, 200));
    UseScreenPictureForTesting(picture);
    A->cards->bSending = true;
    rcTarget = {0, 0, 10, 10};
    A->cards->CaptureAndQueueFrame();
    ASSERT_EQ(A->queued.size(), 1u);
    // Above and left of the picture: what lies off it reads black.
    rcTarget = {-2, -3, 8, 7};
    A->cards->CaptureAndQueueFrame();
    ASSERT_EQ(A->queued.size(), 2u);
    QImage expected(10, 10, QImage::Format_RGB32);
    expected.fill(qRgb(0, 0, 0));
    for (int y = 3; y < 10; ++y)
        for (int x = 2; x < 10; ++x)
            expected.setPixel(x, y, qRgb(100, 150, 200));
    EXPECT_EQ(A->engine->sLastFrame, PixFrameOf(expected));
}

TEST_F(CardPair, TargetLongerThan9999PixelsIsClamped) {
    // The picture has 10010 columns, so it is wider than the clamp and a 10005-wide target does
    // not run off its edge.
    QImage picture(10010, 2, QImage::Format_RGB32);
    picture.fill(qRgb(255, 255, 255));
    UseScreenPictureForTesting(picture);
    A->cards->bSending = true;
    rcTarget = {0, 0, 10005, 2};
    A->cards->CaptureAndQueueFrame();
    ASSERT_EQ(A->queued.size(), 1u);
    // Only the leftmost 9999 columns are sent. The header's eight digits give width 9999 and then
    // height 0002.
    EXPECT_EQ(A->engine->sLastFrame, PixFrameOf(picture.copy(0, 0, 9999, 2)));
    EXPECT_TRUE(
        A->engine->sLastFrame.startsWith(Q(wire::kStartMarker) + "PIX" + Q(wire::kSeparator) + "99990002"));
}

TEST_F(CardPair, TargetWithMorePixelsThanAReceiverTakesIsClampedAndSaidOnce) {
    // 9999 x 2300 grey pixels would be a 69 MB frame, past the 64 MiB a
    // receiver buffers of one message.
    const qint64 maxPixels = cardcodec::MaxSendPixels(SessionEngine::kDefaultMaxMessage);
    // Widths over 9999 are cut to 9999, and the height then becomes maxPixels divided by that
    // width, using integer division. Sizes already under both limits, such as 3840 x 2160, pass
    // unchanged.
    const struct {
        qint64 w, h;
        QSize sent;
    } cases[] = {{9999, 2300, QSize(9999, static_cast<int>(maxPixels / 9999))},
                 {12000, 12000, QSize(9999, static_cast<int>(maxPixels / 9999))},
                 {5000, 5000, QSize(5000, static_cast<int>(maxPixels / 5000))},
                 {3840, 2160, QSize(3840, 2160)},
                 {180, 110, QSize(180, 110)}};
    for (const auto& c : cases) {
        const QSize sent = CardSharing::SendableSize(c.w, c.h);
        EXPECT_EQ(sent, c.sent) << c.w << "x" << c.h;
        // Even with nothing to shrink, such a frame is one a receiver accepts.
        const qint64 worstFrame = 3LL * sent.width() * sent.height() + 8 + cardcodec::kFrameOverhead;
        EXPECT_LE(worstFrame, SessionEngine::kDefaultMaxMessage) << c.w << "x" << c.h;
        // The sent size must also be within what a card window accepts.
        EXPECT_LE(qint64(sent.width()) * sent.height(), frmCardWindow::kMaxPixels);
    }

    // The picture is only 40 x 30, so the rest of the 9999 x 2300 target reads black. The sent
    // size is still clamped by the target's size.
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(qRgb(100, 100, 100));
    UseScreenPictureForTesting(picture);
    A->cards->bSending = true;
    rcTarget = {0, 0, 9999, 2300};
    A->engine->tmrSendNext.stop();
    A->cards->CaptureAndQueueFrame();
    ASSERT_EQ(A->queued.size(), 1u);
    EXPECT_TRUE(A->engine->sLastFrame.startsWith(Q(wire::kStartMarker) + "PIX" + Q(wire::kSeparator) +
                                                 "9999" + QByteArray::number(maxPixels / 9999)));
    // The warning goes to the chat once. A ForceUpdate on the same target captures again without
    // repeating it.
    ASSERT_EQ(A->lines.size(), 1u);
    EXPECT_TRUE(A->lines[0].text.contains("larger than a partner can receive"))
        << A->lines[0].text.toStdString();
    A->cards->ForceUpdate();
    EXPECT_EQ(A->lines.size(), 1u) << "said once per target";
}

TEST_F(CardPair, ARefreshFloodQueuesAtMostOneFrame) {
    const QImage picture = Column(6659, 2); // a 20 000-byte frame
    UseScreenPictureForTesting(picture);
    rcTarget = {0, 0, 1, picture.height()};
    A->cards->bSending = true;
    // An hour between chunks keeps the first frame waiting in the queue for the whole test.
    A->engine->tmrSendNext.setInterval(3600 * 1000); // the picture stays queued
    A->cards->CaptureAndQueueFrame();
    ASSERT_EQ(A->queued.size(), 1u);
    // The partner asks again and again while the picture has not left.
    QByteArray requests;
    for (int i = 0; i < 1000; ++i)
        requests += kRefresh;
    // A thousand Refresh messages arrive in one buffer. Their processing may run past this call,
    // so the test waits until the buffer has drained before counting queued frames.
    A->engine->sRecvBuffer = requests;
    A->engine->ProcessIncoming();
    ASSERT_TRUE(QTest::qWaitFor([&] { return A->engine->sRecvBuffer.isEmpty(); }, 5000));
    EXPECT_EQ(A->queued.size(), 1u) << "a picture on its way answers them all";
    EXPECT_EQ(A->engine->sSendQueue, PixFrameOf(picture));
    // The next capture goes out although nothing changed.
    A->cards->CaptureAndQueueFrame();
    EXPECT_EQ(A->queued.size(), 2u);
    EXPECT_EQ(A->engine->sSendQueue, PixFrameOf(picture)) << "and it replaces the waiting one";
}

TEST_F(CardPair, CapturePausesWhileThePartnerDoesNotRead) {
    const QImage picture = Column(40, 3);
    UseScreenPictureForTesting(picture);
    rcTarget = {0, 0, 1, picture.height()};
    A->cards->bSending = true;
    A->engine->tmrSendNext.stop();
    // The chat text alone is kSendCeiling bytes. With its name prefix and framing, the queue is
    // already over the ceiling before any capture.
    const QByteArray line =
        Q(wire::Frame("RegChat", "<Ann> " + std::string(SessionEngine::kSendCeiling, 'x')));
    A->engine->QueueSend(line);
    A->cards->CaptureAndQueueFrame();
    EXPECT_TRUE(A->queued.empty()) << "over the ceiling nothing is captured";
    EXPECT_EQ(A->engine->sSendQueue, line) << "and no chat line is dropped";
    // Emptying the queue here acts as the partner having read it, so the next capture goes ahead.
    A->engine->sSendQueue.clear();
    A->cards->CaptureAndQueueFrame();
    EXPECT_EQ(A->queued.size(), 1u);
}

TEST_F(CardPair, PartnersRefreshCapturesAtOnceEvenWhenUnchanged) {
    const QImage picture = Column(40, 3);
    UseScreenPictureForTesting(picture);
    rcTarget = {0, 0, 1, picture.height()};
    A->cards->bSending = true;
    A->cards->CaptureAndQueueFrame();
    ASSERT_EQ(A->queued.size(), 1u);

    // B queues a Refresh. Once it reaches A, A captures at once although the picture is unchanged,
    // and that second frame reaches B.
    B->cards->ForceRefresh();
    EXPECT_EQ(B->engine->sSendQueue, kRefresh);
    ASSERT_TRUE(QTest::qWaitFor([&] { return A->queued.size() == 2; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return B->received == 2; }, 10000));

    // Not sending: a Refresh empties the last frame but queues nothing, so
    // the first capture after sending resumes goes out whatever it shows.
    A->cards->bSending = false;
    B->cards->ForceRefresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return A->engine->sLastFrame.isEmpty(); }, 10000));
    EXPECT_EQ(A->queued.size(), 2u);
    A->cards->bSending = true;
    // sLastFrame is now empty, so this capture differs from it and is queued.
    A->cards->CaptureAndQueueFrame();
    EXPECT_EQ(A->queued.size(), 3u);
}

TEST_F(CardPair, StopSendingTellsThePartner) {
    const QImage picture = Column(40, 3);
    UseScreenPictureForTesting(picture);
    rcTarget = {0, 0, 1, picture.height()};
    A->cards->bSending = true;
    A->cards->CaptureAndQueueFrame();
    ASSERT_TRUE(QTest::qWaitFor([&] { return B->received == 1; }, 10000));
    ASSERT_EQ(B->lblReceiving->text(), QString::fromUtf8("\u00AB Currently Receiving Cards"));

    // With the chunk timer stopped, the NoSending message stays in the queue for the check below.
    // SendNextChunk then delivers it.
    A->engine->tmrSendNext.stop();
    A->cards->StopSending();
    EXPECT_FALSE(A->cards->bSending);
    EXPECT_EQ(A->lblSending->text(), "Currently Not Sending Cards");
    EXPECT_EQ(TextColour(A->lblSending), QColor(128, 0, 0));
    EXPECT_EQ(A->engine->sSendQueue, kNoSending);
    A->engine->SendNextChunk();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !B->lines.empty(); }, 10000));
    EXPECT_EQ(B->lines,
              (std::vector<ChatLine>{{"*No longer receiving cards from remote user!", 0x80, true}}));
    EXPECT_EQ(B->lblReceiving->text(), "Currently Not Receiving Cards");
    EXPECT_EQ(TextColour(B->lblReceiving), QColor(128, 0, 0));

    // Later ticks capture nothing.
    A->cards->ForceUpdate();
    EXPECT_EQ(A->queued.size(), 1u);
}

TEST_F(CardPair, RequestsAreEmotesWithTheChatName) {
    // The chat name comes from settings and is written into both request texts.
    gSettings.NickName = QStringLiteral("Bob");
    A->engine->tmrSendNext.stop();
    A->cards->RequestCards();
    EXPECT_EQ(A->engine->sSendQueue, QByteArray("\xA9\xA9\xA9"
                                                "Emote\x99\x99\x99"
                                                "Bob requests you to share your cards!\xAE\xAE\xAE\x13"));
    A->engine->sSendQueue.clear();
    A->cards->RequestRetargeting();
    EXPECT_EQ(A->engine->sSendQueue, QByteArray("\xA9\xA9\xA9"
                                                "Emote\x99\x99\x99"
                                                "Bob asks you to retarget your cards!\xAE\xAE\xAE\x13"));
    A->engine->sSendQueue.clear();
    A->cards->ForceRefresh();
    EXPECT_EQ(A->engine->sSendQueue, kRefresh);
    // The requests are only sent; A's own chat shows nothing.
    EXPECT_TRUE(A->lines.empty()) << "nothing is shown locally";
}

TEST_F(CardPair, RequestsCarryAChatNameThatCannotEndThemEarly) {
    // The name contains the four-byte sequence that ends every frame in the expected strings
    // below. The sender drops the last byte of that sequence, so the full sequence appears only at
    // each frame's real end and cannot cut a request short.
    gSettings.NickName = QString::fromLatin1("Bo\xAE\xAE\xAE\x13") + "b";
    A->engine->tmrSendNext.stop();
    A->cards->RequestCards();
    A->cards->RequestRetargeting();
    EXPECT_EQ(A->engine->sSendQueue, QByteArray("\xA9\xA9\xA9"
                                                "Emote\x99\x99\x99"
                                                "Bo\xAE\xAE\xAE"
                                                "b requests you to share your cards!\xAE\xAE\xAE\x13"
                                                "\xA9\xA9\xA9"
                                                "Emote\x99\x99\x99"
                                                "Bo\xAE\xAE\xAE"
                                                "b asks you to retarget your cards!\xAE\xAE\xAE\x13"));
}

TEST_F(CardPair, FrameWithoutCardWindowOnlyChangesTheLabel) {
    // Ten grey rows make a small frame, sent while B has no card window open.
    const QImage picture = Column(10, 0);
    UseScreenPictureForTesting(picture);
    rcTarget = {0, 0, 1, picture.height()};
    A->cards->bSending = true;
    A->cards->CaptureAndQueueFrame();
    ASSERT_TRUE(QTest::qWaitFor([&] { return B->received == 1; }, 10000));
    // With no card window the frame is painted nowhere, and no chat line is added.
    EXPECT_EQ(B->cards->CardWindow(), nullptr);
    EXPECT_TRUE(B->lines.empty());
    EXPECT_EQ(B->lblReceiving->text(), QString::fromUtf8("\u00AB Currently Receiving Cards"));
    EXPECT_EQ(B->lblSending->text(), "Currently Not Sending Cards");
}

TEST_F(CardPair, ConnectionEndedSwitchesSendingOff) {
    const QImage picture = Column(10, 0);
    UseScreenPictureForTesting(picture);
    rcTarget = {0, 0, 1, picture.height()};
    A->cards->bSending = true;
    A->cards->CaptureAndQueueFrame();
    ASSERT_FALSE(A->engine->sLastFrame.isEmpty());
    // Losing the connection clears the last frame and switches sending off. A later ForceUpdate
    // then queues nothing.
    A->cards->ConnectionEnded();
    EXPECT_FALSE(A->cards->bSending);
    EXPECT_TRUE(A->engine->sLastFrame.isEmpty());
    EXPECT_EQ(A->lblSending->text(), "Currently Not Sending Cards");
    EXPECT_EQ(TextColour(A->lblSending), QColor(128, 0, 0));
    A->cards->ForceUpdate();
    EXPECT_EQ(A->queued.size(), 1u);
}

TEST_F(CardPair, EffectsOutliveNoCardSharing) {
    // The engine keeps running after card sharing is gone; a PIX, Refresh or
    // NoSending must then be dropped, not reach a deleted object.
    B->cards.reset();
    const QImage picture = Column(10, 0);
    UseScreenPictureForTesting(picture);
    rcTarget = {0, 0, 1, picture.height()};
    A->cards->bSending = true;
    A->cards->CaptureAndQueueFrame();
    A->cards->StopSending();
    // A message behind them shows when they have been dispatched.
    bool sentinel = false;
    B->engine->Bind("mynick", [&](const QByteArray&) { sentinel = true; });
    A->engine->QueueSend(Q(wire::Frame("MyNick", "x")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentinel; }, 10000));
    // Neither the frame nor the NoSending changed B's label or chat, because no card sharing
    // object was there to act on them.
    EXPECT_EQ(B->lblReceiving->text(), "Currently Not Receiving Cards");
    EXPECT_TRUE(B->lines.empty());
}

} // namespace
