#include "session/sessionengine.h"

#include "session/framecodec.h"
#include "session/logging.h"
#include "session/messages.h"
#include "session/socketstream.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace {
std::string_view View(QByteArrayView bytes) {
    return {bytes.data(), static_cast<size_t>(bytes.size())};
}
const QByteArrayView kEnd(wire::kEndMarker.data(), static_cast<qsizetype>(wire::kEndMarker.size()));
} // namespace

SessionEngine::SessionEngine(ByteStream* stream, QObject* parent) : QObject(parent) {
    tmrSendNext.setInterval(kSendInterval);
    connect(&tmrSendNext, &QTimer::timeout, this, &SessionEngine::SendNextChunk);
    SetStream(stream);
    tmrSendNext.start();
}

SessionEngine::SessionEngine(Winsock* socket, QObject* parent)
    : SessionEngine(new SocketStream(socket), parent) {
    stream_->setParent(this);
}

bool SessionEngine::IsConnected() const {
    return stream_ && stream_->IsOpen();
}

void SessionEngine::SetStream(ByteStream* stream) {
    if (stream_)
        stream_->disconnect(this);
    stream_ = stream;
    const bool resume = stopped_;
    stopped_ = false;
    if (!stream)
        return;
    connect(stream, &ByteStream::sent, this, &SessionEngine::SendNextChunk);
    connect(stream, &ByteStream::readyRead, this, &SessionEngine::onDataArrival);
    // What waits in the new stream, or was left fetched, is worked off on the
    // next turn, not inside whichever effect set the stream.
    if ((resume || stream->BytesAvailable() > 0) && !continuePending_) {
        continuePending_ = true;
        QMetaObject::invokeMethod(this, &SessionEngine::ContinueIncoming, Qt::QueuedConnection);
    }
}

void SessionEngine::StopReadingAfter(std::string_view command) {
    stopAfter_ = command;
}

QByteArray SessionEngine::TakeUnprocessed() {
    QByteArray rest = std::exchange(sRecvBuffer, QByteArray());
    RestartArrivals();
    return rest;
}

void SessionEngine::RestartArrivals() {
    splitter_.Consumed();
    scannedTo_ = consumed_;
    newestWhole_ = -1;
}

void SessionEngine::QueueSend(const QByteArray& message) {
    Enqueue(message, KindOf(message));
}

void SessionEngine::Enqueue(const QByteArray& message, Kind kind) {
    SyncQueue();
    if (!message.isEmpty()) {
        sSendQueue.append(message);
        queued_.push_back({kind, message.size()});
        indexed_ += message.size();
    }
    SendSoon();
}

void SessionEngine::SyncQueue() {
    if (QueueInSync())
        return;
    queued_.clear();
    midMessage_ = false;
    tapCarry_.clear();
    if (!sSendQueue.isEmpty())
        queued_.push_back({Kind::Lasting, sSendQueue.size()});
    indexed_ = sSendQueue.size();
}

void SessionEngine::OweFrameAck() {
    if (!partnerFeatures_.frames) {
        qCInfo(lcSession) << "no FrameAck for a partner that offered no Frames";
        return;
    }
    if (acksOwed_ < std::numeric_limits<int>::max())
        ++acksOwed_;
    SendSoon();
}

void SessionEngine::SendSoon() {
    if (!tmrSendNext.isActive())
        tmrSendNext.start();
    // A partner on the quick pace gets a message as soon as nothing else is
    // on its way, not on the next tick of the send timer; pieces after the
    // first follow each other's completion as always.
    if (partnerFeatures_.tick && !sendSoon_ && stream_ && stream_->BytesToWrite() == 0) {
        sendSoon_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                sendSoon_ = false;
                SendNextChunk();
            },
            Qt::QueuedConnection);
    }
}

void SessionEngine::QueueSend(std::string_view message) {
    QueueSend(QByteArray(message.data(), static_cast<qsizetype>(message.size())));
}

SessionEngine::Kind SessionEngine::KindOf(QByteArrayView message) {
    const auto split = wire::SplitMessage(View(message));
    if (!split)
        return Kind::Lasting;
    const std::string_view c = split->command;
    if (c == messages::kBindPix || c == messages::kBindFrame)
        return Kind::Picture;
    if (c == messages::kBindFrameAck || c == messages::kBindRefresh || c == messages::kBindHello ||
        c == messages::kBindRecording)
        return Kind::Answer;
    return Kind::Lasting;
}

void SessionEngine::DropWaiting(bool (*test)(Kind)) {
    SyncQueue();
    // One pass that closes the gaps, however many messages go.
    qsizetype read = 0, write = 0;
    char* bytes = nullptr;
    for (auto it = queued_.begin(); it != queued_.end();) {
        const bool halfSent = midMessage_ && it == queued_.begin();
        if (!halfSent && test(it->kind)) {
            read += it->size;
            it = queued_.erase(it);
            continue;
        }
        if (read != write) {
            if (!bytes)
                bytes = sSendQueue.data();
            std::memmove(bytes + write, bytes + read, static_cast<size_t>(it->size));
        }
        read += it->size;
        write += it->size;
        ++it;
    }
    if (write != sSendQueue.size())
        sSendQueue.truncate(write);
    indexed_ = write;
}

void SessionEngine::QueueFrame(const QByteArray& frame) {
    // A picture that waits has not started to leave and is out of date now.
    DropWaiting(&IsPicture);
    Enqueue(frame, Kind::Picture);
}

bool SessionEngine::FrameLeaving() const {
    if (!QueueInSync())
        return false;
    return std::any_of(queued_.begin(), queued_.end(), [](const Queued& q) { return IsPicture(q.kind); });
}

qsizetype SessionEngine::PendingBytes() const {
    return sSendQueue.size() + (stream_ ? stream_->BytesToWrite() : 0);
}

void SessionEngine::Bind(std::string_view command, Effect effect) {
    effects_[std::string(command)] = std::move(effect);
}

void SessionEngine::SetTap(Tap tap) {
    tap_ = std::move(tap);
    tapCarry_.clear();
}

void SessionEngine::SetPartnerFeatures(const messages::Features& features) {
    if (features == partnerFeatures_)
        return;
    partnerFeatures_ = features;
    emit partnerFeaturesChanged();
}

void SessionEngine::ConnectionMade() {
    SetPartnerFeatures({});
    helloReceived_ = false;
    messagesTaken_ = 0;
    ForgetLastFrame();
    sRecvBuffer.clear();
    acksOwed_ = 0;
    consumed_ = 0;
    RestartArrivals();
}

void SessionEngine::ConnectionEnded() {
    SetPartnerFeatures({});
    helloReceived_ = false;
    messagesTaken_ = 0;
    tapCarry_.clear();
    sRecvBuffer.clear();
    sRecvBuffer.squeeze();
    acksOwed_ = 0;
    consumed_ = 0;
    RestartArrivals();
    // A layer change the partner asked for ends with it.
    stopAfter_.clear();
    stopped_ = false;
    SyncQueue();
    if (midMessage_) {
        sSendQueue.remove(0, queued_.front().size);
        indexed_ -= queued_.front().size;
        queued_.pop_front();
        midMessage_ = false;
    }
    // Pictures were taken, and answers made, for the partner that left.
    DropWaiting(&IsForThisPartner);
    if (sSendQueue.isEmpty())
        sSendQueue.squeeze();
}

void SessionEngine::onDataArrival() {
    // While a flood is being worked off in slices, new bytes wait in the
    // socket; the slices fetch them once what was fetched is worked off.
    if (continuePending_)
        return;
    ProcessIncoming();
}

void SessionEngine::ContinueIncoming() {
    continuePending_ = false;
    ProcessIncoming();
}

bool SessionEngine::Fetch() {
    if (stopped_ || !stream_ || stream_->BytesAvailable() <= 0)
        return false;
    // Beyond the read-ahead only an incomplete message is read on, and no
    // further than the largest one allowed, which the caller then refuses.
    qsizetype room = kReadAhead - sRecvBuffer.size();
    if (room <= 0)
        room = std::min<qsizetype>(kFetchPiece, maxMessage_ + 1 - sRecvBuffer.size());
    if (room <= 0)
        return false;
    const qsizetype before = sRecvBuffer.size();
    sRecvBuffer.append(stream_->Read(room));
    return sRecvBuffer.size() > before;
}

void SessionEngine::ScanArrivals() {
    qsizetype pos = static_cast<qsizetype>(scannedTo_ - consumed_);
    if (pos < 0 || pos > sRecvBuffer.size())
        pos = 0; // the buffer was replaced from outside
    for (;;) {
        const qsizetype end = sRecvBuffer.indexOf(kEnd, pos);
        if (end < 0)
            break;
        const auto split = wire::SplitMessage(View(QByteArrayView(sRecvBuffer).sliced(pos, end - pos)));
        // What follows a layer change is not this stream's to judge.
        if (split && !stopAfter_.empty() && split->command == stopAfter_)
            break;
        const bool keyframe =
            split && split->command == messages::kBindFrame && framecodec::IsKeyframe(split->payload);
        if (keyframe || (split && split->command == messages::kBindPix)) {
            newestWhole_ = consumed_ + pos;
            newestWholeIsKeyframe_ = keyframe;
        }
        pos = end + kEnd.size();
    }
    scannedTo_ = consumed_ + pos;
}

bool SessionEngine::Superseded(std::string_view command) const {
    if (command != messages::kBindPix && command != messages::kBindFrame)
        return false;
    // Positions are taken at the front of the buffer, where this message starts.
    const qint64 newest = newestWhole_ - consumed_;
    if (newest <= 0 || newest >= sRecvBuffer.size())
        return false;
    // A PIX is replaced by any newer whole picture; a Frame only by a newer
    // keyframe (a PIX says nothing about the base of the next delta).
    return command == messages::kBindPix || newestWholeIsKeyframe_;
}

void SessionEngine::ProcessIncoming() {
    QElapsedTimer slice;
    slice.start();
    int handled = 0;
    bool scanned = false;
    for (;;) {
        if (stopped_)
            return;
        const std::size_t end = splitter_.FindEnd(View(sRecvBuffer));
        if (end == std::string_view::npos) {
            if (sRecvBuffer.size() > maxMessage_) {
                const QString reason =
                    QStringLiteral(
                        "The partner sent more than %1 MiB without ending a message; disconnected.")
                        .arg(maxMessage_ / (1024 * 1024));
                qCWarning(lcSession) << reason;
                sRecvBuffer.clear();
                splitter_.Consumed();
                if (stream_)
                    stream_->Close();
                emit protocolViolation(reason);
                return;
            }
            // Everything fetched is worked off: the socket may hold more.
            if (Fetch()) {
                scanned = false;
                continue;
            }
            return;
        }
        if (handled >= kSliceMessages || slice.elapsed() >= kSliceMs) {
            // The rest waits for the next turn of the event loop, in order.
            if (!continuePending_) {
                continuePending_ = true;
                QMetaObject::invokeMethod(this, &SessionEngine::ContinueIncoming, Qt::QueuedConnection);
            }
            return;
        }
        if (!scanned) {
            ScanArrivals();
            scanned = true;
        }
        ++handled;
        const auto split =
            wire::SplitMessage(View(QByteArrayView(sRecvBuffer).first(static_cast<qsizetype>(end))));
        QByteArray payload;
        const Effect* effect = nullptr;
        if (split && Superseded(split->command)) {
            // A newer whole picture waits behind this one: showing this one
            // would only cost time. A Frame taken in this way is still owed
            // its answer.
            if (split->command == messages::kBindFrame && partnerFeatures_.frames)
                OweFrameAck();
        } else if (split) {
            const auto it = effects_.find(split->command);
            if (it != effects_.end() && it->second) {
                effect = &it->second;
                payload = QByteArray(split->payload.data(), static_cast<qsizetype>(split->payload.size()));
            } else {
                qCInfo(lcSession) << "dropped a message with an unknown command";
            }
        } else {
            qCInfo(lcSession) << "dropped a message without a separator";
        }
        // The message leaves the buffer before its effect runs, so an effect
        // that lets events run cannot see it twice.
        const qsizetype taken = static_cast<qsizetype>(end + wire::kEndMarker.size());
        const bool firstHello = !helloReceived_ && split && split->command == messages::kBindHello;
        helloReceived_ = helloReceived_ || firstHello;
        ++messagesTaken_;
        if (tap_)
            tap_(Direction::In, QByteArrayView(sRecvBuffer).first(taken));
        sRecvBuffer.remove(0, taken);
        consumed_ += taken;
        splitter_.Consumed();
        if (split && !stopAfter_.empty() && split->command == stopAfter_) {
            stopAfter_.clear();
            stopped_ = true;
            emit readingStopped();
        }
        if (firstHello)
            emit helloReceived();
        if (effect) {
            const Effect run = *effect; // an effect may rebind its own command
            run(payload);
        }
    }
}

void SessionEngine::SendNextChunk() {
    emit sendNextChunkStarting();
    SyncQueue();
    if ((sSendQueue.isEmpty() && acksOwed_ == 0) || !IsConnected())
        return;
    // A partner that does not read gets nothing more handed over until it
    // does; the queue keeps every message meanwhile.
    if (stream_->BytesToWrite() > kSendCeiling)
        return;
    if (acksOwed_ > 0 && !midMessage_) {
        // Owed answers go ahead of what waits, at a message boundary.
        const int n = std::min(acksOwed_, kAcksPerPiece);
        acksOwed_ -= n;
        const QByteArray ack = messages::FrameAck();
        QByteArray acks;
        acks.reserve(ack.size() * n);
        for (int i = 0; i < n; ++i) {
            acks.append(ack);
            queued_.push_front({Kind::Answer, ack.size()});
        }
        sSendQueue.prepend(acks);
        indexed_ += acks.size();
    }
    tmrSendNext.stop();
    QByteArray piece;
    if (sSendQueue.size() >= kChunkSize) {
        piece = sSendQueue.left(kChunkSize);
        sSendQueue.remove(0, kChunkSize);
    } else {
        piece.swap(sSendQueue);
    }
    // The messages the piece holds leave the index; one it ends inside is
    // now half-sent.
    indexed_ -= piece.size();
    midMessage_ = false;
    qsizetype at = 0; // where in the piece the front message starts
    for (qsizetype left = piece.size(); left > 0 && !queued_.empty();) {
        Queued& front = queued_.front();
        if (front.size > left) {
            front.size -= left;
            midMessage_ = true;
            if (tap_)
                tapCarry_.append(QByteArrayView(piece).sliced(at));
            break;
        }
        if (tap_) {
            const QByteArrayView rest = QByteArrayView(piece).sliced(at, front.size);
            if (tapCarry_.isEmpty()) {
                tap_(Direction::Out, rest);
            } else {
                tapCarry_.append(rest);
                tap_(Direction::Out, tapCarry_);
                tapCarry_.clear();
            }
        }
        at += front.size;
        left -= front.size;
        queued_.pop_front();
    }
    stream_->Write(piece);
    emit chunkSent(piece.size());
    tmrSendNext.start();
}
