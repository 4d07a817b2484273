#pragma once

#include "platform/winsock.h"
#include "session/bytestream.h"
#include "session/messages.h"
#include "session/wire.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <string>

// Moves framed messages between the program and its one connection: arriving
// bytes are cut into messages and handed to the effect bound to their
// command; outgoing messages queue up and leave in pieces of at most 4000
// bytes, one piece per tick or right after the previous piece completed. It
// reads and writes a ByteStream, never the socket itself, so a layer can be
// put underneath it at a message boundary.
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

    // An engine on `stream` (none yet when null; SetStream gives one).
    explicit SessionEngine(ByteStream* stream = nullptr, QObject* parent = nullptr);
    // An engine straight on a socket, through a SocketStream of its own.
    explicit SessionEngine(Winsock* socket, QObject* parent = nullptr);

    ByteStream* stream() const { return stream_; }
    // A partner is there to take what is sent.
    bool IsConnected() const;

    // Reads and writes `stream` from now on; nothing of the old one is read
    // any more. Bytes already fetched and not taken by TakeUnprocessed are
    // worked off first, and reading resumes if it had stopped.
    void SetStream(ByteStream* stream);
    // After the next arriving message of `command` (as Bind names it),
    // nothing more is fetched or worked off until SetStream, so that the
    // bytes behind that message can go through a new layer first. The
    // message's own effect still runs, and may set the new stream itself.
    void StopReadingAfter(std::string_view command);
    // Reading stopped after the message StopReadingAfter named.
    bool ReadingStopped() const { return stopped_; }
    // The bytes fetched from the stream that no message has taken yet; the
    // engine forgets them, and whoever reads the stream next reads them first.
    QByteArray TakeUnprocessed();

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

    // Which way a tapped message went.
    enum class Direction { In, Out };
    // Sees every whole framed message, end marker included, as the engine
    // works with it: an arriving one when it is taken off the buffer (also
    // one that is skipped or that nothing is bound to), a leaving one once its
    // last byte is handed to the stream. A message dropped before it left
    // (a replaced picture, the unsent rest of a connection) is never seen.
    // The view is valid during the call only. One tap at a time; an empty
    // function removes it, and without one nothing is copied.
    using Tap = std::function<void(Direction direction, QByteArrayView message)>;
    void SetTap(Tap tap);
    // A Hello came from the present partner (whatever it offered): it is
    // another copy of this program.
    bool HelloReceived() const { return helloReceived_; }
    // Messages taken from the present partner so far.
    qint64 MessagesTaken() const { return messagesTaken_; }

    // What the partner offered in its Hello; nothing until one came, and
    // nothing again once the connection ends.
    const messages::Features& PartnerFeatures() const { return partnerFeatures_; }
    void SetPartnerFeatures(const messages::Features& features);

    QByteArray sRecvBuffer;
    // The bytes of the queued messages, in order; where one message ends and
    // what it is, is kept beside it (queued_), never read back from the bytes.
    QByteArray sSendQueue;
    // The last PIX queued, whole, so that an unchanged picture is not queued
    // twice. Only the engine changes it, through the three calls below: a new
    // partner must get the picture even when it has not changed, so
    // ConnectionMade forgets it too.
    QByteArray sLastFrame;
    void RememberLastFrame(const QByteArray& frame) { sLastFrame = frame; }
    void ForgetLastFrame() { sLastFrame.clear(); }
    bool IsLastFrame(std::string_view pixPayload) const { return messages::IsPixOf(sLastFrame, pixPayload); }
    QTimer tmrSendNext;

signals:
    // Raised at the start of every SendNextChunk, before anything else.
    void sendNextChunkStarting();
    // One piece was handed to the socket.
    void chunkSent(qsizetype bytes);
    // The partner sent more than any message may hold; the connection was closed.
    void protocolViolation(const QString& reason);
    void partnerFeaturesChanged();
    // The present partner's first Hello was taken (before its effect runs).
    void helloReceived();
    // The message StopReadingAfter waited for has been taken; nothing more is
    // read until SetStream.
    void readingStopped();

private:
    // What a queued message is, which decides what becomes of it.
    enum class Kind {
        Lasting, // chat lines, names, NoSending: they keep for the next partner
        Picture, // PIX and Frame: a newer one replaces it while it waits
        Answer,  // Hello, Refresh, FrameAck, Recording: meant for this partner only
    };
    struct Queued {
        Kind kind;
        qsizetype size; // its bytes still in sSendQueue
    };
    static Kind KindOf(QByteArrayView message);
    static bool IsForThisPartner(Kind kind) { return kind != Kind::Lasting; }
    static bool IsPicture(Kind kind) { return kind == Kind::Picture; }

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
    void Enqueue(const QByteArray& message, Kind kind);
    // sSendQueue was written from outside (tests empty it): what it holds now
    // counts as whole messages that keep, and nothing as half-sent.
    void SyncQueue();
    bool QueueInSync() const { return indexed_ == sSendQueue.size(); }
    // Drops every whole waiting message whose kind passes `test`; the
    // half-sent one keeps going and the others stay in order.
    void DropWaiting(bool (*test)(Kind));
    // Forgets where reading stood in sRecvBuffer (its bytes were replaced).
    void RestartArrivals();

    QPointer<ByteStream> stream_;
    std::map<std::string, Effect, std::less<>> effects_;
    wire::StreamSplitter splitter_;
    std::deque<Queued> queued_; // the messages in sSendQueue, front first
    qsizetype indexed_ = 0;     // bytes of sSendQueue that queued_ describes
    bool midMessage_ = false;   // the front message was partly handed over
    bool continuePending_ = false;
    qsizetype maxMessage_ = kDefaultMaxMessage;
    messages::Features partnerFeatures_;
    bool sendSoon_ = false; // a send is asked for on the next turn of the event loop
    int acksOwed_ = 0;
    std::string stopAfter_; // the command after which reading stops, or empty
    bool stopped_ = false;
    // Stream positions counted from the connection's first arrived byte.
    qint64 consumed_ = 0;                // bytes taken off the front of sRecvBuffer
    qint64 scannedTo_ = 0;               // complete messages before this are classified
    qint64 newestWhole_ = -1;            // start of the newest whole picture seen
    bool newestWholeIsKeyframe_ = false; // ... a Frame keyframe, not a PIX
    Tap tap_;
    QByteArray tapCarry_; // the leading bytes of a leaving message handed over in earlier pieces
    bool helloReceived_ = false;
    qint64 messagesTaken_ = 0;
};
