/*
 * Stands in for a connection in memory: Feed queues bytes for Read, and Write appends to written_
 * and counts them as unsent until a queued call emits sent().
 */
#include "session/memorystream.h"

#include <utility>

void MemoryStream::Feed(const QByteArray& bytes) {
    inbox_.append(bytes);
    emit readyRead();
}

void MemoryStream::PartnerCloses() {
    open_ = false;
    emit closed();
}

QByteArray MemoryStream::TakeWritten() {
    return std::exchange(written_, QByteArray());
}

QByteArray MemoryStream::Read(qint64 maxBytes) {
    if (maxBytes < 0 || maxBytes >= inbox_.size())
        return std::exchange(inbox_, QByteArray());
    QByteArray out = inbox_.first(maxBytes);
    inbox_.remove(0, maxBytes);
    return out;
}

void MemoryStream::Write(const QByteArray& bytes) {
    if (!open_ || bytes.isEmpty())
        return;
    written_.append(bytes);
    unsent_ += bytes.size();
    const qint64 size = bytes.size();
    // Each write queues its own decrement, so BytesToWrite falls by that write's size on a later
    // event-loop turn, with one sent() per write.
    QMetaObject::invokeMethod(
        this,
        [this, size] {
            unsent_ -= size;
            emit sent();
        },
        Qt::QueuedConnection);
}
