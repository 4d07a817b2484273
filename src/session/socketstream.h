#pragma once

#include "platform/winsock.h"
#include "session/bytestream.h"

#include <QPointer>

// The bottom of a connection's stack: the socket's bytes as a ByteStream.
// The socket stays its owner's; the stream only reads and writes through it.
class SocketStream : public ByteStream {
    Q_OBJECT
public:
    explicit SocketStream(Winsock* socket, QObject* parent = nullptr);

    Winsock* socket() const { return socket_; }

    qint64 BytesAvailable() const override;
    QByteArray Read(qint64 maxBytes) override;
    void Write(const QByteArray& bytes) override;
    qint64 BytesToWrite() const override;
    bool IsOpen() const override;
    void Close() override;
    void CloseAfterSending() override;

private:
    QPointer<Winsock> socket_;
};
