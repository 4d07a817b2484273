#pragma once

#include "session/bytestream.h"

// A connection held in memory, for tests, fuzzers and benchmarks: bytes fed
// to it arrive as from a partner, and bytes written to it are kept. It is
// open from the start.
class MemoryStream : public ByteStream {
    Q_OBJECT
public:
    explicit MemoryStream(QObject* parent = nullptr) : ByteStream(parent) {}

    // Bytes arrive from the partner; readyRead() is raised within the call,
    // so a reader has worked them off (as far as it will) when it returns.
    void Feed(const QByteArray& bytes);
    // The partner ends the connection.
    void PartnerCloses();
    // Everything written so far, in order.
    const QByteArray& Written() const { return written_; }
    QByteArray TakeWritten();

    qint64 BytesAvailable() const override { return inbox_.size(); }
    QByteArray Read(qint64 maxBytes) override;
    // sent() follows on the next turn of the event loop, as from a socket.
    void Write(const QByteArray& bytes) override;
    qint64 BytesToWrite() const override { return unsent_; }
    bool IsOpen() const override { return open_; }
    void Close() override { open_ = false; }

private:
    QByteArray inbox_;
    QByteArray written_;
    qint64 unsent_ = 0;
    bool open_ = true;
};
