/*
 * Receives a partner's card pictures from a SessionEngine and hands them to the window as signals.
 * The constructor binds the engine's PIX and Frame commands to TakePix and TakeFrame, and
 * registers the receiver so Of can find it by engine. PIX payloads are decoded on the window
 * thread when small, or on the global thread pool when their header announces more than
 * kDecodeAsidePixels. Only the newest waiting payload is kept, and watch_ makes a result that
 * arrives after watching stopped go unshown. Frames are painted by decoder_, which may need a
 * whole picture first. Pictures are emitted only while watched_ is set.
 */
#include "session/cardreceiver.h"

#include "session/cardimage.h"
#include "session/logging.h"
#include "session/messages.h"
#include "session/sessionengine.h"

#include <QCoreApplication>
#include <QHash>
#include <QThreadPool>

#include <utility>

namespace {

// Which receiver takes each engine's pictures, for CardReceiver::Of.
QHash<const SessionEngine*, const CardReceiver*>& Receivers() {
    // Shared by every receiver and built on first use. It is touched only from the thread that
    // runs these objects.
    static QHash<const SessionEngine*, const CardReceiver*> receivers;
    return receivers;
}

void Unregister(const SessionEngine* engine, const CardReceiver* receiver) {
    const auto it = Receivers().constFind(engine);
    // The entry is removed only while it still names this receiver, so a newer receiver for the
    // same engine keeps its own entry.
    if (it != Receivers().cend() && it.value() == receiver)
        Receivers().erase(it);
}

} // namespace

CardReceiver::CardReceiver(SessionEngine* engine, QObject* parent) : QObject(parent), engine_(engine) {
    if (!engine_)
        return;
    // The entry goes with the engine, so that a later engine at the same
    // address never finds this receiver.
    Receivers().insert(engine, this);
    connect(engine, &QObject::destroyed, this, [this, engine] { Unregister(engine, this); });
    // The engine may outlive this object; its effects then do nothing.
    QPointer<CardReceiver> self(this);
    engine_->Bind(messages::kBindPix, [self](const QByteArray& payload) {
        if (self)
            self->TakePix(payload);
    });
    engine_->Bind(messages::kBindFrame, [self](const QByteArray& payload) {
        if (self && FramesAgreed(self->engine_, "Frame"))
            self->TakeFrame(payload);
    });
}

CardReceiver::~CardReceiver() {
    // Removes every entry that names this receiver, whatever its engine.
    Receivers().removeIf([this](auto it) { return it.value() == this; });
    if (engine_) {
        // Unbinding stops the engine from calling handlers that belong to a receiver that is going
        // away.
        engine_->Bind(messages::kBindPix, nullptr);
        engine_->Bind(messages::kBindFrame, nullptr);
    }
}

bool CardReceiver::FramesAgreed(const SessionEngine* engine, const char* command) {
    if (engine && engine->PartnerFeatures().frames)
        return true;
    qCInfo(lcSession) << "dropped a" << command << "from a partner whose Hello offered no Frames";
    return false;
}

const CardReceiver* CardReceiver::Of(const SessionEngine* engine) {
    return Receivers().value(engine, nullptr);
}

void CardReceiver::SetWatched(bool watched) {
    if (watched_ && !watched) {
        // Raising watch_ marks any decode already under way as stale. Dropping the waiting payload
        // means nothing is decoded for a window that no longer shows it.
        ++watch_;
        pendingPayload_.clear();
    }
    watched_ = watched;
}

void CardReceiver::Reset() {
    decoder_.Reset();
    keyframeAsked_ = false;
}

void CardReceiver::Refused(const QString& reason) {
    if (watched_)
        emit pictureRefused(reason);
    else
        qCInfo(lcSession) << "card picture refused:" << reason;
}

void CardReceiver::TakePix(const QByteArray& payload) {
    if (watched_) {
        const qint64 pixels = AnnouncedPixels(payload);
        // A payload over kDecodeAsidePixels but within kMaxPixels goes to a worker. While one is
        // decoding, the payload only replaces pendingPayload_. Larger or unreadable payloads reach
        // DecodeCardImage here, which refuses them from the header alone.
        if (pixels > kDecodeAsidePixels && pixels <= kMaxPixels) {
            pendingPayload_ = payload;
            if (!decoding_)
                DecodeAside();
        } else {
            CardImage card = DecodeCardImage(payload, kMaxPixels);
            if (card.ok())
                emit pictureReady(card.image, card.size, QRect(QPoint(0, 0), card.size));
            else
                Refused(card.reason);
        }
    }
    // Sent whether or not the picture was shown.
    emit frameTaken();
}

void CardReceiver::DecodeAside() {
    decoding_ = true;
    // Leaves pendingPayload_ empty, so a PIX arriving during the decode is recognized by being
    // non-empty.
    const QByteArray payload = std::exchange(pendingPayload_, QByteArray());
    emit releasePicture();
    QPointer<CardReceiver> self(this);
    const quint64 watch = watch_;
    QThreadPool::globalInstance()->start([self, payload, watch] {
        CardImage card = DecodeCardImage(payload, kMaxPixels);
        // Queued to the application object, so decoding_, pendingPayload_ and the signals are
        // handled on its thread, never on the worker.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, watch, card = std::move(card)] {
                if (!self)
                    return;
                self->decoding_ = false;
                if (!self->pendingPayload_.isEmpty()) {
                    // The newer payload wins, and this finished card is dropped unshown.
                    self->DecodeAside(); // a newer picture came meanwhile
                    return;
                }
                // Nothing shows it any more, or something new shows pictures
                // since, which has not asked for this one.
                if (watch != self->watch_ || !self->watched_)
                    return;
                if (card.ok())
                    emit self->pictureReady(card.image, card.size, QRect(QPoint(0, 0), card.size));
                else
                    self->Refused(card.reason);
                emit self->pictureMadeAside();
            },
            Qt::QueuedConnection);
    });
}

void CardReceiver::TakeFrame(const QByteArray& payload) {
    const framecodec::Decoder::Result result = decoder_.Decode(messages::ReadFrame(payload));
    switch (result.status) {
    case framecodec::Decoder::Status::Painted:
        keyframeAsked_ = false;
        if (watched_) {
            // The view only borrows decoder_'s buffer; copy() gives the signal pixels of its own.
            const QImage view(reinterpret_cast<const uchar*>(decoder_.pixels()), decoder_.width(),
                              decoder_.height(), static_cast<qsizetype>(decoder_.width()) * 4,
                              QImage::Format_RGB32);
            const framecodec::Decoder::Region& c = result.changed;
            emit pictureReady(view.copy(), view.size(), QRect(c.x, c.y, c.width, c.height));
        }
        break;
    case framecodec::Decoder::Status::NeedKeyframe:
        // Never a picture built on the wrong base: the partner sends a whole one.
        qCInfo(lcSession)
            << "a card frame was made from a picture this side does not hold; asking for a whole one";
        // Repeated NeedKeyframe results send one Refresh until a frame paints again or Reset
        // clears the flag.
        if (!keyframeAsked_) {
            keyframeAsked_ = true;
            if (engine_)
                engine_->QueueSend(messages::Refresh());
        }
        break;
    case framecodec::Decoder::Status::Refused:
        Refused(QString::fromStdString(result.error));
        break;
    }
    // Whatever became of it, the partner may make the next one.
    if (engine_)
        engine_->OweFrameAck();
    emit frameTaken();
}
