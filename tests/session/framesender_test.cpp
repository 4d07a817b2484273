// The capture-and-send loop fed by a picture instead of a screen, without a
// window or a partner: what it queues, when it holds back, and how it answers
// the partner's requests.
#include "session/cardcodec.h"
#include "session/framesender.h"
#include "session/messages.h"

#include <QImage>
#include <gtest/gtest.h>

namespace {

QImage Picture(int w, int h, QRgb colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

QByteArray PixOf(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    return messages::Pix(cardcodec::EncodeCardPayload(
        {rgb.constBits(), rgb.width(), rgb.height(), rgb.bytesPerLine(), 3, 0, 1, 2}));
}

class Sender : public ::testing::Test {
protected:
    Winsock socket; // never connected: everything stays in the queue
    SessionEngine engine{&socket};
    qint64 now = 1000; // the sender's clock, moved by the test
    FrameSender sender{&engine, [this] { return now; }};
    QImage screen = Picture(40, 30, qRgb(100, 150, 200));
    QRect asked;
    FrameSender::Grab grab = [this](const QRect& r) {
        asked = r;
        return screen.copy(r);
    };
};

TEST_F(Sender, QueuesAChangedPictureOnceAndSaysHowBigItWas) {
    qsizetype bytes = 0;
    EXPECT_EQ(sender.CaptureAndQueue(QRect(5, 6, 10, 8), grab, &bytes), FrameSender::Outcome::Queued);
    EXPECT_EQ(asked, QRect(5, 6, 10, 8));
    EXPECT_EQ(engine.sSendQueue, PixOf(screen.copy(5, 6, 10, 8)));
    EXPECT_EQ(bytes, engine.sSendQueue.size());
    EXPECT_EQ(sender.CaptureAndQueue(QRect(5, 6, 10, 8), grab), FrameSender::Outcome::Unchanged);
    screen.setPixel(7, 7, qRgb(255, 255, 255));
    EXPECT_EQ(sender.CaptureAndQueue(QRect(5, 6, 10, 8), grab), FrameSender::Outcome::Queued);
    EXPECT_EQ(engine.sSendQueue, PixOf(screen.copy(5, 6, 10, 8)))
        << "the newer picture replaced the waiting one";
}

TEST_F(Sender, GrabsOnlyTheSendablePartAndRefusesWhatTheSourceCannotGive) {
    const qint64 maxPixels = cardcodec::MaxSendPixels(SessionEngine::kDefaultMaxMessage);
    FrameSender::Grab nothing = [](const QRect&) { return QImage(); };
    EXPECT_EQ(sender.CaptureAndQueue(QRect(0, 0, 9999, 9999), nothing), FrameSender::Outcome::NoPicture);
    QRect seen;
    FrameSender::Grab record = [&](const QRect& r) {
        seen = r;
        return QImage();
    };
    sender.CaptureAndQueue(QRect(3, 4, 9999, 9999), record);
    EXPECT_EQ(seen, QRect(3, 4, 9999, static_cast<int>(maxPixels / 9999)));
    FrameSender::Grab wrongSize = [](const QRect&) { return Picture(2, 2, qRgb(1, 2, 3)); };
    EXPECT_EQ(sender.CaptureAndQueue(QRect(0, 0, 10, 10), wrongSize), FrameSender::Outcome::NoPicture);
    EXPECT_TRUE(engine.sSendQueue.isEmpty());
}

TEST_F(Sender, HoldsBackWhileThePartnerDoesNotReadButKeepsChatLines) {
    const QByteArray line = messages::RegChat("Ann", QString(SessionEngine::kSendCeiling, QLatin1Char('x')));
    engine.QueueSend(line);
    EXPECT_EQ(sender.CaptureAndQueue(QRect(0, 0, 10, 10), grab), FrameSender::Outcome::Paused);
    EXPECT_EQ(engine.sSendQueue, line);
}

TEST_F(Sender, ARefreshIsAnsweredAtOnceThenAtMostOnceAPaceInterval) {
    const QRect area(0, 0, 10, 10);
    // Nothing on its way: capture now, whatever it shows.
    ASSERT_EQ(sender.CaptureAndQueue(area, grab), FrameSender::Outcome::Queued);
    engine.sSendQueue.clear();
    EXPECT_TRUE(sender.RefreshRequested());
    EXPECT_EQ(sender.CaptureAndQueue(area, grab), FrameSender::Outcome::Queued);
    // However many requests come while a picture waits, none buys another
    // whole picture within the pace interval of the last frame's size.
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(sender.RefreshRequested());
    engine.sSendQueue.clear();
    now += FrameSender::kFirstInterval - 1;
    EXPECT_EQ(sender.CaptureAndQueue(area, grab), FrameSender::Outcome::Unchanged);
    EXPECT_FALSE(sender.RefreshRequested());
    // Once the interval is over, the request that waited is answered by the
    // next capture, once.
    now += 1;
    EXPECT_EQ(sender.CaptureAndQueue(area, grab), FrameSender::Outcome::Queued) << "sent although unchanged";
    engine.sSendQueue.clear();
    EXPECT_EQ(sender.CaptureAndQueue(area, grab), FrameSender::Outcome::Unchanged);
    // A quiet interval later a request is answered at once again.
    now += FrameSender::kFirstInterval;
    EXPECT_TRUE(sender.RefreshRequested());
}

TEST_F(Sender, AFrameAckWithNoFrameOnItsWayBuysNothing) {
    engine.SetPartnerFeatures({true, true});
    const QRect area(0, 0, 10, 10);
    ASSERT_EQ(sender.CaptureAndQueue(area, grab), FrameSender::Outcome::Queued);
    EXPECT_EQ(sender.FramesUnacknowledged(), 1);
    EXPECT_FALSE(sender.RefreshRequested()) << "a Frame is on its way";
    engine.sSendQueue.clear();
    now += FrameSender::kFirstInterval;
    EXPECT_TRUE(sender.FrameAcknowledged()) << "the request that waited for the Frame is answered";
    ASSERT_EQ(sender.CaptureAndQueue(area, grab), FrameSender::Outcome::Queued);
    EXPECT_FALSE(sender.FrameAcknowledged()) << "its acknowledgement waits for nothing";
    // Acknowledgements for Frames never sent, with requests between them.
    for (int i = 0; i < 50; ++i) {
        sender.RefreshRequested();
        EXPECT_FALSE(sender.FrameAcknowledged()) << i;
    }
    EXPECT_EQ(sender.FramesUnacknowledged(), 0);
}

TEST(FrameSenderRules, IntervalAndSendableSize) {
    EXPECT_EQ(FrameSender::RefreshIntervalFor(19999), 5000);
    EXPECT_EQ(FrameSender::RefreshIntervalFor(20000), 7000);
    EXPECT_EQ(FrameSender::SendableSize(180, 110), QSize(180, 110));
    EXPECT_EQ(FrameSender::SendableSize(12000, 5), QSize(9999, 5));
}

} // namespace
