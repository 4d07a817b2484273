#include "session/framesender.h"

#include "session/cardcodec.h"
#include "session/logging.h"
#include "session/messages.h"

#include <QSysInfo>

#include <algorithm>
#include <limits>

namespace {
// Where red, green and blue sit in the four bytes of an RGB32 pixel.
constexpr bool kLittleEndian = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
constexpr int kRedOffset = kLittleEndian ? 2 : 1;
constexpr int kGreenOffset = kLittleEndian ? 1 : 2;
constexpr int kBlueOffset = kLittleEndian ? 0 : 3;
} // namespace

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
    if (engine_->FrameLeaving() || unacked_ > 0) {
        refreshPending_ = true;
        return false;
    }
    ForgetLastFrame();
    return true;
}

void FrameSender::ForgetLastFrame() {
    engine_->sLastFrame.clear();
    encoder_.Reset();
}

void FrameSender::ConnectionEnded() {
    refreshPending_ = false;
    unacked_ = 0;
    encoder_.Reset();
}

bool FrameSender::FrameAcknowledged() {
    // More acknowledgements than Frames mean nothing more.
    unacked_ = std::max(0, unacked_ - 1);
    return unacked_ == 0 && refreshPending_;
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
    if (refreshPending_) {
        refreshPending_ = false;
        ForgetLastFrame();
    }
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
        ++unacked_;
        // The encoder holds the base; a PIX compared later must not match an old one.
        engine_->sLastFrame.clear();
    } else {
        // The payload's buffer is kept from one capture to the next, and an
        // unchanged picture is told from the last frame before any frame is built.
        cardcodec::EncodeCardPayload(view, payload_);
        if (messages::IsPixOf(engine_->sLastFrame, payload_))
            return Outcome::Unchanged;
        frame = messages::Pix(payload_);
        engine_->sLastFrame = frame;
    }
    engine_->QueueFrame(frame);
    if (bytes)
        *bytes = frame.size();
    return Outcome::Queued;
}
