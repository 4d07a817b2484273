#include "session/framesender.h"

#include "session/cardcodec.h"
#include "session/logging.h"
#include "session/messages.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QSysInfo>

#include <algorithm>
#include <limits>

namespace {
// Where red, green and blue sit in the four bytes of an RGB32 pixel.
constexpr bool kLittleEndian = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
constexpr int kRedOffset = kLittleEndian ? 2 : 1;
constexpr int kGreenOffset = kLittleEndian ? 1 : 2;
constexpr int kBlueOffset = kLittleEndian ? 0 : 3;

// Which sender queues Frames on each engine, for FrameSender::Of. A sender
// works on its engine to its end, so the engine outlives the entry.
QHash<const SessionEngine*, const FrameSender*>& Senders() {
    static QHash<const SessionEngine*, const FrameSender*> senders;
    return senders;
}
} // namespace

FrameSender::FrameSender(SessionEngine* engine, Clock clock) : engine_(engine), clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] { return QDeadlineTimer::current().deadline(); };
    if (engine_)
        Senders().insert(engine_, this);
}

FrameSender::~FrameSender() {
    const auto it = Senders().constFind(engine_);
    if (it != Senders().cend() && it.value() == this)
        Senders().erase(it);
}

const FrameSender* FrameSender::Of(const SessionEngine* engine) {
    return Senders().value(engine, nullptr);
}

int FrameSender::RefreshIntervalFor(qsizetype frameBytes) {
    const qsizetype n = frameBytes / 4000;
    if (n <= 4)
        return kFirstInterval;
    const qsizetype ms = (n + 2) * 1000;
    return static_cast<int>(std::min<qsizetype>(ms, std::numeric_limits<int>::max()));
}

QSize FrameSender::SendableSize(qint64 width, qint64 height) {
    const qint64 w = std::min<qint64>(width, cardcodec::kMaxSide);
    qint64 h = std::min<qint64>(height, cardcodec::kMaxSide);
    const qint64 maxPixels = cardcodec::MaxSendPixels(SessionEngine::kDefaultMaxMessage);
    if (w > 0 && w * h > maxPixels)
        h = maxPixels / w;
    return QSize(static_cast<int>(w), static_cast<int>(h));
}

bool FrameSender::RefreshRequested() {
    // Answering each request with a new frame would let a partner make this
    // side upload without end. Once a request waits for the next capture,
    // later ones need no second look at the queue.
    if (refreshPending_)
        return false;
    if (engine_->FrameLeaving() || unacked_ > 0 || !WholePictureDue()) {
        refreshPending_ = true;
        return false;
    }
    TakeWholePicture();
    return true;
}

bool FrameSender::WholePictureDue() const {
    return lastWholeMs_ < 0 || clock_() - lastWholeMs_ >= wholeGapMs_;
}

void FrameSender::TakeWholePicture() {
    refreshPending_ = false;
    ForgetLastFrame();
    wholeGapMs_ = RefreshIntervalFor(lastBytes_);
    lastWholeMs_ = clock_();
}

void FrameSender::ForgetLastFrame() {
    engine_->ForgetLastFrame();
    encoder_.Reset();
}

void FrameSender::ConnectionEnded() {
    refreshPending_ = false;
    unacked_ = 0;
    lastBytes_ = 0;
    lastWholeMs_ = -1;
    encoder_.Reset();
    lastFramePicture_ = QImage();
    lastFrameSequence_ = 0;
    // Whoever connects next gets the picture even when it has not changed.
    if (engine_)
        engine_->ForgetLastFrame();
}

bool FrameSender::FrameAcknowledged() {
    if (unacked_ == 0) {
        qCInfo(lcSession) << "ignored a FrameAck with no Frame on its way";
        return false;
    }
    --unacked_;
    return unacked_ == 0 && refreshPending_ && WholePictureDue();
}

FrameSender::Outcome FrameSender::CaptureAndQueue(const QRect& area, const Grab& grab, qsizetype* bytes) {
    // A partner that does not read gets no new pictures until it does.
    if (engine_->OverCeiling()) {
        qCInfo(lcSession) << "capture paused:" << engine_->PendingBytes() << "bytes wait for the partner";
        return Outcome::Paused;
    }
    const QSize size = SendableSize(area.width(), area.height());
    // Pictures larger than a Frame may carry go as PIX even to a partner
    // that takes Frames; its receiver expands those off its window thread.
    const bool frames = engine_->PartnerFeatures().frames &&
                        qint64(size.width()) * size.height() <= framecodec::kMaxFramePixels;
    // The partner takes in one Frame before the next is made: a slow link
    // never holds a backlog of pictures, in this program's queue or in the
    // network's buffers, and each delta is made from a picture that arrived.
    // Meanwhile the screen may change again; the next picture carries it.
    if (frames && (unacked_ > 0 || engine_->FrameLeaving()))
        return Outcome::Busy;
    if (refreshPending_ && WholePictureDue())
        TakeWholePicture();
    const QImage shot = grab ? grab(QRect(area.topLeft(), size)) : QImage();
    if (shot.isNull() || shot.size() != size || shot.format() != QImage::Format_RGB32)
        return Outcome::NoPicture;

    cardcodec::ImageView view;
    view.data = shot.constBits();
    view.width = size.width();
    view.height = size.height();
    view.bytesPerLine = shot.bytesPerLine();
    view.bytesPerPixel = 4;
    view.redOffset = kRedOffset;
    view.greenOffset = kGreenOffset;
    view.blueOffset = kBlueOffset;
    QByteArray frame;
    if (frames) {
        std::string payload;
        switch (encoder_.Encode(view, false, &payload)) {
        case framecodec::Encoder::Kind::Unchanged:
            return Outcome::Unchanged;
        case framecodec::Encoder::Kind::Refused:
            qCWarning(lcSession) << "a" << view.width << "x" << view.height << "picture cannot go as a Frame";
            return Outcome::NoPicture;
        case framecodec::Encoder::Kind::Keyframe:
        case framecodec::Encoder::Kind::Delta:
            break;
        }
        frame = messages::Frame(payload);
        lastFramePicture_ = shot;
        lastFrameSequence_ = encoder_.sequence();
        ++unacked_;
        // The encoder holds the base; a PIX compared later must not match an old one.
        engine_->ForgetLastFrame();
    } else {
        // The payload's buffer is kept from one capture to the next, and an
        // unchanged picture is told from the last frame before any frame is built.
        cardcodec::EncodeCardPayload(view, payload_);
        if (engine_->IsLastFrame(payload_))
            return Outcome::Unchanged;
        frame = messages::Pix(payload_);
        engine_->RememberLastFrame(frame);
    }
    engine_->QueueFrame(frame);
    lastBytes_ = frame.size();
    if (bytes)
        *bytes = frame.size();
    return Outcome::Queued;
}
