#pragma once

#include "platform/winsock.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <string>

// Moves framed messages between the program and its one connection: arriving
// bytes are cut into messages and handed to the effect bound to their
// command; outgoing messages queue up and leave in pieces of at most 4000
// bytes, one piece per tick or right after the previous piece completed.
class SessionEngine : public QObject {
    Q_OBJECT
public:
    using Effect = std::function<void(const QByteArray& payload)>;

    static constexpr qsizetype kChunkSize = 4000;
    static constexpr int kSendInterval = 1000;
    // No message the program sends comes near this; a partner that streams
    // more without an end marker is cut off instead of filling memory.
    static constexpr qsizetype kDefaultMaxMessage = 64 * 1024 * 1024;

    explicit SessionEngine(Winsock* socket, QObject* parent = nullptr);

    Winsock* socket() const { return Winsock1; }

    // Appends one complete message to the send queue; never sends by itself.
    void QueueSend(const QByteArray& message);
    void QueueSend(std::string_view message);
    // Binds the effect of one command, matched as its lower-case name.
    void Bind(const std::string& command, Effect effect);

    void ProcessIncoming();
    void SendNextChunk();

    // A new partner: it gets the current picture even if it has not changed.
    void ConnectionMade();
    // The partner is gone. Bytes of an unfinished arrival are dropped, and so
    // is the unsent rest of a message that was partly handed to the socket,
    // so the next partner never gets half a message glued to its first one.
    // Whole messages queued behind it stay for the next connection.
    void ConnectionEnded();

    void setMaxMessageSize(qsizetype bytes) { maxMessage_ = bytes; }

    QByteArray sRecvBuffer;
    QByteArray sSendQueue;
    QByteArray sLastFrame;
    QTimer tmrSendNext;

signals:
    // Raised at the start of every SendNextChunk, before anything else.
    void sendNextChunkStarting();
    // One piece was handed to the socket.
    void chunkSent(qsizetype bytes);
    // The partner sent more than any message may hold; the connection was closed.
    void protocolViolation(const QString& reason);

private:
    void onDataArrival();

    Winsock* Winsock1;
    std::map<std::string, Effect, std::less<>> effects_;
    qsizetype scanned_ = 0;
    bool midMessage_ = false; // the last piece handed over ended inside a message
    qsizetype maxMessage_ = kDefaultMaxMessage;
};
