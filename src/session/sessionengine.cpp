#include "session/sessionengine.h"

#include "session/framecodec.h"
#include "session/logging.h"
#include "session/messages.h"

#include <QElapsedTimer>

#include <algorithm>
#include <limits>
#include <string_view>

namespace {
std::string_view View(QByteArrayView bytes) {
    return {bytes.data(), static_cast<size_t>(bytes.size())};
}
const QByteArrayView kEnd(wire::kEndMarker.data(), static_cast<qsizetype>(wire::kEndMarker.size()));
} // namespace

SessionEngine::SessionEngine(Winsock* socket, QObject* parent) : QObject(parent), Winsock1(socket) {
    tmrSendNext.setInterval(kSendInterval);
    connect(&tmrSendNext, &QTimer::timeout, this, &SessionEngine::SendNextChunk);
    connect(Winsock1, &Winsock::SendComplete, this, &SessionEngine::SendNextChunk);
    connect(Winsock1, &Winsock::DataArrival, this, &SessionEngine::onDataArrival);
    tmrSendNext.start();
}

bool SessionEngine::IsConnected() const {
    return Winsock1->State() == Winsock::sckConnected;
}

void SessionEngine::QueueSend(const QByteArray& message) {
    sSendQueue.append(message);
    SendSoon();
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
    if (partnerFeatures_.tick && !sendSoon_ && Winsock1->BytesToWrite() == 0) {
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

bool SessionEngine::IsCardFrame(QByteArrayView message) {
    const auto split = wire::SplitMessage(View(message));
    return split && (split->command == messages::kBindPix || split->command == messages::kBindFrame);
}

bool SessionEngine::IsForThisPartner(QByteArrayView message) {
    const auto split = wire::SplitMessage(View(message));
    if (!split)
        return false;
    const std::string_view c = split->command;
    return c == messages::kBindPix || c == messages::kBindFrame || c == messages::kBindFrameAck ||
           c == messages::kBindRefresh || c == messages::kBindHello;
}

qsizetype SessionEngine::HeadRestLength() const {
    if (!midMessage_)
        return 0;
    // The end marker of the half-sent message may have begun in the last
    // piece; look for it across the piece's tail and the queue's head first.
    const QByteArray probe = sentTail_ + sSendQueue.left(kEnd.size() - 1);
    const qsizetype inProbe = probe.indexOf(kEnd);
    if (inProbe >= 0 && inProbe < sentTail_.size())
        return inProbe + kEnd.size() - sentTail_.size();
    const qsizetype end = sSendQueue.indexOf(kEnd);
    return end < 0 ? sSendQueue.size() : end + kEnd.size();
}

qsizetype SessionEngine::FindWaiting(qsizetype from, MessageTest test, qsizetype* next) const {
    // From `from` on the queue holds whole messages (and, after a test or a
    // caller wrote it directly, perhaps an unfinished tail, which is no frame).
    qsizetype pos = from;
    while (pos < sSendQueue.size()) {
        const qsizetype end = sSendQueue.indexOf(kEnd, pos);
        if (end < 0)
            return -1;
        if (test(QByteArrayView(sSendQueue).sliced(pos, end - pos))) {
            *next = end + kEnd.size();
            return pos;
        }
        pos = end + kEnd.size();
    }
    return -1;
}

void SessionEngine::DropWaiting(qsizetype from, MessageTest test) {
    qsizetype next = 0;
    for (qsizetype start = FindWaiting(from, test, &next); start >= 0;
         start = FindWaiting(start, test, &next))
        sSendQueue.remove(start, next - start);
}

void SessionEngine::QueueFrame(const QByteArray& frame) {
    // Everything behind the half-sent head is whole messages; a picture among
    // them has not started to leave and is out of date now.
    DropWaiting(HeadRestLength(), &IsCardFrame);
    QueueSend(frame);
}

bool SessionEngine::FrameLeaving() const {
    qsizetype next = 0;
    return (midMessage_ && headIsFrame_) || FindWaiting(HeadRestLength(), &IsCardFrame, &next) >= 0;
}

qsizetype SessionEngine::PendingBytes() const {
    return sSendQueue.size() + Winsock1->BytesToWrite();
}

void SessionEngine::Bind(std::string_view command, Effect effect) {
    effects_[std::string(command)] = std::move(effect);
}

void SessionEngine::SetPartnerFeatures(const messages::Features& features) {
    if (features == partnerFeatures_)
        return;
    partnerFeatures_ = features;
    emit partnerFeaturesChanged();
}

void SessionEngine::ConnectionMade() {
    SetPartnerFeatures({});
    sLastFrame.clear();
    sRecvBuffer.clear();
    splitter_.Consumed();
    acksOwed_ = 0;
    consumed_ = scannedTo_ = 0;
    newestWhole_ = -1;
}

void SessionEngine::ConnectionEnded() {
    SetPartnerFeatures({});
    sRecvBuffer.clear();
    sRecvBuffer.squeeze();
    splitter_.Consumed();
    acksOwed_ = 0;
    consumed_ = scannedTo_ = 0;
    newestWhole_ = -1;
    const qsizetype rest = HeadRestLength();
    if (rest > 0)
        sSendQueue.remove(0, rest);
    midMessage_ = false;
    headIsFrame_ = false;
    sentTail_.clear();
    // Pictures were taken, and answers made, for the partner that left.
    DropWaiting(0, &IsForThisPartner);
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
    if (Winsock1->BytesAvailable() <= 0)
        return false;
    // Beyond the read-ahead only an incomplete message is read on, and no
    // further than the largest one allowed, which the caller then refuses.
    qsizetype room = kReadAhead - sRecvBuffer.size();
    if (room <= 0)
        room = std::min<qsizetype>(kFetchPiece, maxMessage_ + 1 - sRecvBuffer.size());
    if (room <= 0)
        return false;
    const qsizetype before = sRecvBuffer.size();
    Winsock1->GetData(sRecvBuffer, room);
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
        if (split && (split->command == messages::kBindPix ||
                      (split->command == messages::kBindFrame && framecodec::IsKeyframe(split->payload))))
            newestWhole_ = consumed_ + pos;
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
    if (command == messages::kBindPix)
        return true;
    const auto split =
        wire::SplitMessage(View(QByteArrayView(sRecvBuffer).sliced(newest, sRecvBuffer.size() - newest)));
    return split && split->command == messages::kBindFrame;
}

void SessionEngine::ProcessIncoming() {
    QElapsedTimer slice;
    slice.start();
    int handled = 0;
    bool scanned = false;
    for (;;) {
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
                Winsock1->Close();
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
        sRecvBuffer.remove(0, taken);
        consumed_ += taken;
        splitter_.Consumed();
        if (effect) {
            const Effect run = *effect; // an effect may rebind its own command
            run(payload);
        }
    }
}

void SessionEngine::SendNextChunk() {
    emit sendNextChunkStarting();
    if ((sSendQueue.isEmpty() && acksOwed_ == 0) || Winsock1->State() != Winsock::sckConnected)
        return;
    // A partner that does not read gets nothing more handed over until it
    // does; the queue keeps every message meanwhile.
    if (Winsock1->BytesToWrite() > kSendCeiling)
        return;
    if (acksOwed_ > 0 && !midMessage_) {
        // Owed answers go ahead of what waits, at a message boundary.
        const int n = std::min(acksOwed_, kAcksPerPiece);
        acksOwed_ -= n;
        const QByteArray ack = messages::FrameAck();
        QByteArray acks;
        acks.reserve(ack.size() * n);
        for (int i = 0; i < n; ++i)
            acks.append(ack);
        sSendQueue.prepend(acks);
    }
    tmrSendNext.stop();
    QByteArray piece;
    if (sSendQueue.size() >= kChunkSize) {
        piece = sSendQueue.left(kChunkSize);
        sSendQueue.remove(0, kChunkSize);
    } else {
        piece.swap(sSendQueue);
    }
    // Typed text cannot hold an end marker and card payloads never do, so a
    // piece that ends with one ends on a message boundary.
    const bool wasMidMessage = midMessage_;
    midMessage_ = !piece.endsWith(kEnd);
    sentTail_ = midMessage_ ? piece.right(kEnd.size() - 1) : QByteArray();
    if (midMessage_) {
        // Which message is now half-sent: the one begun after the piece's last
        // end marker, or, with none in it, the one that was half-sent before.
        const qsizetype lastEnd = piece.lastIndexOf(kEnd);
        if (lastEnd >= 0 || !wasMidMessage) {
            const qsizetype start = lastEnd < 0 ? 0 : lastEnd + kEnd.size();
            // Its command stands within its first bytes.
            const QByteArray head = piece.mid(start) + sSendQueue.left(64);
            headIsFrame_ = IsCardFrame(head);
        }
    } else {
        headIsFrame_ = false;
    }
    Winsock1->SendData(piece);
    emit chunkSent(piece.size());
    tmrSendNext.start();
}
