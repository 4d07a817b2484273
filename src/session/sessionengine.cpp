#include "session/sessionengine.h"

#include "session/logging.h"
#include "session/messages.h"

#include <QElapsedTimer>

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

void SessionEngine::QueueSend(const QByteArray& message) {
    sSendQueue.append(message);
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

qsizetype SessionEngine::FindWaitingFrame(qsizetype from, qsizetype* next) const {
    // From `from` on the queue holds whole messages (and, after a test or a
    // caller wrote it directly, perhaps an unfinished tail, which is no frame).
    qsizetype pos = from;
    while (pos < sSendQueue.size()) {
        const qsizetype end = sSendQueue.indexOf(kEnd, pos);
        if (end < 0)
            return -1;
        if (IsCardFrame(QByteArrayView(sSendQueue).sliced(pos, end - pos))) {
            *next = end + kEnd.size();
            return pos;
        }
        pos = end + kEnd.size();
    }
    return -1;
}

void SessionEngine::DropWaitingFrames(qsizetype from) {
    qsizetype next = 0;
    for (qsizetype start = FindWaitingFrame(from, &next); start >= 0; start = FindWaitingFrame(start, &next))
        sSendQueue.remove(start, next - start);
}

void SessionEngine::QueueFrame(const QByteArray& frame) {
    // Everything behind the half-sent head is whole messages; a picture among
    // them has not started to leave and is out of date now.
    DropWaitingFrames(HeadRestLength());
    QueueSend(frame);
}

bool SessionEngine::FrameLeaving() const {
    qsizetype next = 0;
    return (midMessage_ && headIsFrame_) || FindWaitingFrame(HeadRestLength(), &next) >= 0;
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
}

void SessionEngine::ConnectionEnded() {
    SetPartnerFeatures({});
    sRecvBuffer.clear();
    splitter_.Consumed();
    const qsizetype rest = HeadRestLength();
    if (rest > 0)
        sSendQueue.remove(0, rest);
    midMessage_ = false;
    headIsFrame_ = false;
    sentTail_.clear();
    // Pictures were taken for the partner that left.
    DropWaitingFrames(0);
}

void SessionEngine::onDataArrival() {
    // While a flood is being worked off in slices, new bytes wait in the
    // socket; the next slice fetches them.
    if (continuePending_)
        return;
    Winsock1->GetData(sRecvBuffer);
    ProcessIncoming();
}

void SessionEngine::ContinueIncoming() {
    continuePending_ = false;
    Winsock1->GetData(sRecvBuffer);
    ProcessIncoming();
}

void SessionEngine::ProcessIncoming() {
    QElapsedTimer slice;
    slice.start();
    int handled = 0;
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
        ++handled;
        const auto split =
            wire::SplitMessage(View(QByteArrayView(sRecvBuffer).first(static_cast<qsizetype>(end))));
        QByteArray payload;
        const Effect* effect = nullptr;
        if (split) {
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
        sRecvBuffer.remove(0, static_cast<qsizetype>(end + wire::kEndMarker.size()));
        splitter_.Consumed();
        if (effect) {
            const Effect run = *effect; // an effect may rebind its own command
            run(payload);
        }
    }
}

void SessionEngine::SendNextChunk() {
    emit sendNextChunkStarting();
    if (sSendQueue.isEmpty() || Winsock1->State() != Winsock::sckConnected)
        return;
    // A partner that does not read gets nothing more handed over until it
    // does; the queue keeps every message meanwhile.
    if (Winsock1->BytesToWrite() > kSendCeiling)
        return;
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
