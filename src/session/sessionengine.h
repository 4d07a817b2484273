#pragma once

#include "platform/winsock.h"
#include "session/messages.h"
#include "session/wire.h"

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
    static constexpr qsizetype kDefaultMaxMessage = static_cast<qsizetype>(wire::kMaxMessageBytes);
    // Above this many bytes waiting to leave (queue and socket together) the
    // partner is not reading, and no new picture is taken until it does.
    static constexpr qsizetype kSendCeiling = 8 * 1024 * 1024;
    // One turn of the event loop handles at most this many arrived messages,
    // or this much time, so a flood cannot freeze the windows.
    static constexpr int kSliceMessages = 500;
    static constexpr int kSliceMs = 10;
    // Arrived bytes are fetched from the socket only while fewer than this
    // many wait unprocessed (or while no message in them is complete): a
    // partner that sends faster than the program works is slowed by TCP
    // instead of filling memory, and what it sends next (a new name, a
    // chat line) waits behind no more than this.
    static constexpr qsizetype kReadAhead = 2 * 1024 * 1024;
    // One fetch while a long message is still incomplete.
    static constexpr qsizetype kFetchPiece = 256 * 1024;
    // FrameAcks are owed as a count and leave this many at a time at most,
    // so a partner that sends Frames without reading builds no queue.
    static constexpr int kAcksPerPiece = 64;

    explicit SessionEngine(Winsock* socket, QObject* parent = nullptr);

    Winsock* socket() const { return Winsock1; }
    // A partner is there to take what is sent.
    bool IsConnected() const;

    // Appends one complete message to the send queue; never sends within the
    // call.
    void QueueSend(const QByteArray& message);
    void QueueSend(std::string_view message);
    // Queues a card frame. A frame that waits and has not started to leave is
    // replaced, so a slow partner never builds a backlog of pictures.
    void QueueFrame(const QByteArray& frame);
    // A card frame is queued or partly handed to the socket.
    bool FrameLeaving() const;
    // Bytes queued plus bytes the socket holds unwritten.
    qsizetype PendingBytes() const;
    bool OverCeiling() const { return PendingBytes() > kSendCeiling; }
    // One Frame was taken in (or skipped for a newer whole picture); its
    // FrameAck leaves at the next message boundary. Owed only to a partner
    // whose Hello offered Frames.
    void OweFrameAck();
    int FrameAcksOwed() const { return acksOwed_; }
    // Binds the effect of one command, matched as its lower-case name.
    void Bind(std::string_view command, Effect effect);

    void ProcessIncoming();
    void SendNextChunk();

    // A new partner: it gets the current picture even if it has not changed.
    void ConnectionMade();
    // The partner is gone. Bytes of an unfinished arrival are dropped, and so
    // is the unsent rest of a message that was partly handed to the socket,
    // so the next partner never gets half a message glued to its first one.
    // Queued card pictures and protocol answers (Hello, Refresh, FrameAcks
    // owed) were meant for this partner and go too; chat lines queued behind
    // them stay for the next connection.
    void ConnectionEnded();

    void setMaxMessageSize(qsizetype bytes) { maxMessage_ = bytes; }

    // What the partner offered in its Hello; nothing until one came, and
    // nothing again once the connection ends.
    const messages::Features& PartnerFeatures() const { return partnerFeatures_; }
    void SetPartnerFeatures(const messages::Features& features);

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
    void partnerFeaturesChanged();

private:
    void onDataArrival();
    void ContinueIncoming();
    // Fetches arrived bytes within kReadAhead; true when any came.
    bool Fetch();
    // Notes where the newest whole picture among the complete messages
    // waiting in sRecvBuffer starts; pictures before it need not be shown.
    void ScanArrivals();
    // The message at the front of sRecvBuffer, of this command, is a picture
    // that a newer whole picture waiting behind it replaces.
    bool Superseded(std::string_view command) const;
    void SendSoon();
    // Where the rest of a partly sent message ends in sSendQueue (0 when the
    // last piece ended on a message boundary).
    qsizetype HeadRestLength() const;
    static bool IsCardFrame(QByteArrayView message);
    // Card pictures, and the answers and greetings meant for one partner only.
    static bool IsForThisPartner(QByteArrayView message);
    using MessageTest = bool (*)(QByteArrayView message);
    // Where the first whole message passing `test` at or after `from` starts
    // in sSendQueue (its end in `next`), or -1.
    qsizetype FindWaiting(qsizetype from, MessageTest test, qsizetype* next) const;
    // Drops every whole message passing `test` from `from` on; other messages
    // stay in order.
    void DropWaiting(qsizetype from, MessageTest test);

    Winsock* Winsock1;
    std::map<std::string, Effect, std::less<>> effects_;
    wire::StreamSplitter splitter_;
    bool midMessage_ = false;  // the last piece handed over ended inside a message
    QByteArray sentTail_;      // its last bytes, which may hold the start of an end marker
    bool headIsFrame_ = false; // ... and that message is a card frame
    bool continuePending_ = false;
    qsizetype maxMessage_ = kDefaultMaxMessage;
    messages::Features partnerFeatures_;
    bool sendSoon_ = false; // a send is asked for on the next turn of the event loop
    int acksOwed_ = 0;
    // Stream positions counted from the connection's first arrived byte.
    qint64 consumed_ = 0;     // bytes taken off the front of sRecvBuffer
    qint64 scannedTo_ = 0;    // complete messages before this are classified
    qint64 newestWhole_ = -1; // start of the newest whole picture seen
};
