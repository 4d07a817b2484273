#include "session/sessionengine.h"

#include "session/wire.h"

#include <string_view>

namespace {
std::string_view View(const QByteArray& bytes) { return {bytes.constData(), static_cast<size_t>(bytes.size())}; }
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
}

void SessionEngine::QueueSend(std::string_view message) {
    QueueSend(QByteArray(message.data(), static_cast<qsizetype>(message.size())));
}

void SessionEngine::Bind(const std::string& command, Effect effect) { effects_[command] = std::move(effect); }

void SessionEngine::ConnectionMade() {
    sLastFrame.clear();
    sRecvBuffer.clear();
    scanned_ = 0;
}

void SessionEngine::ConnectionEnded() {
    sRecvBuffer.clear();
    scanned_ = 0;
    if (midMessage_) {
        const std::size_t end = wire::FindEndMarker(View(sSendQueue));
        if (end == std::string_view::npos)
            sSendQueue.clear();
        else
            sSendQueue.remove(0, static_cast<qsizetype>(end + wire::kEndMarker.size()));
        midMessage_ = false;
    }
}

void SessionEngine::onDataArrival() {
    Winsock1->GetData(sRecvBuffer);
    ProcessIncoming();
}

void SessionEngine::ProcessIncoming() {
    for (;;) {
        const std::size_t end = wire::FindEndMarker(View(sRecvBuffer), static_cast<std::size_t>(scanned_));
        if (end == std::string_view::npos) {
            // Bytes already searched need no second look when more arrive;
            // only a marker's possible start at the tail does.
            const qsizetype keep = static_cast<qsizetype>(wire::kEndMarker.size()) - 1;
            scanned_ = std::max<qsizetype>(0, sRecvBuffer.size() - keep);
            if (sRecvBuffer.size() > maxMessage_) {
                const QString reason =
                    QStringLiteral("The partner sent more than %1 MiB without ending a message; disconnected.")
                        .arg(maxMessage_ / (1024 * 1024));
                sRecvBuffer.clear();
                scanned_ = 0;
                Winsock1->Close();
                emit protocolViolation(reason);
            }
            return;
        }
        // The message leaves the buffer before its effect runs, so an effect
        // that lets events run cannot see it twice.
        const QByteArray message = sRecvBuffer.left(static_cast<qsizetype>(end));
        sRecvBuffer.remove(0, static_cast<qsizetype>(end + wire::kEndMarker.size()));
        scanned_ = 0;

        const auto split = wire::SplitMessage(View(message));
        if (!split)
            continue;
        const auto it = effects_.find(split->command);
        if (it == effects_.end() || !it->second)
            continue;
        const QByteArray payload(split->payload.data(), static_cast<qsizetype>(split->payload.size()));
        it->second(payload);
    }
}

void SessionEngine::SendNextChunk() {
    emit sendNextChunkStarting();
    if (sSendQueue.isEmpty() || Winsock1->State() != Winsock::sckConnected)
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
    midMessage_ = !piece.endsWith(QByteArrayView(wire::kEndMarker.data(), wire::kEndMarker.size()));
    Winsock1->SendData(piece);
    emit chunkSent(piece.size());
    tmrSendNext.start();
}
