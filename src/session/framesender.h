#pragma once

#include "session/framecodec.h"
#include "session/sessionengine.h"

#include <QImage>
#include <QRect>
#include <QSize>

#include <functional>

// The capture-and-send loop without any window: takes one picture of an area
// from a screen source, encodes it, compares it with the last frame sent,
// queues it when it changed and says how long to wait before the next one.
// Whoever owns the timer and knows the target feeds it.
//
// With a partner that offered Frame messages the picture goes out in that
// format instead: exact colours, and after the first one only what changed.
class FrameSender {
public:
    // A screen source: the pixels of `area` as a Format_RGB32 picture of
    // exactly area.size(), or a null picture when there are none.
    using Grab = std::function<QImage(const QRect& area)>;

    static constexpr int kFirstInterval = 5000;
    // How often a picture is taken for a partner that offered the tick.
    static constexpr int kTickInterval = 250;

    enum class Outcome {
        Queued,    // a new frame waits to leave
        Unchanged, // the picture equals the last frame sent
        Paused,    // the partner does not read; nothing was taken
        NoPicture, // the source gave nothing usable
        Busy,      // the last Frame is not taken in yet; the next picture is made from it
    };

    // Milliseconds on a steady clock; tests hand in their own.
    using Clock = std::function<qint64()>;

    explicit FrameSender(SessionEngine* engine, Clock clock = {});
    ~FrameSender();
    // Found by its engine (Of), so it stays where it was made.
    FrameSender(const FrameSender&) = delete;
    FrameSender& operator=(const FrameSender&) = delete;

    // The sender that queues Frames on `engine` (the last one made for it),
    // or null; window thread only.
    static const FrameSender* Of(const SessionEngine* engine);
    // The picture of the last Frame queued and its sequence number (null and
    // 0 before the first). A recorder of the session keeps its whole pictures
    // of what left from here instead of decoding the Frames it sent.
    const QImage& LastFramePicture() const { return lastFramePicture_; }
    std::uint32_t LastFrameSequence() const { return lastFrameSequence_; }

    // The refresh interval after queueing a frame of this many bytes: 5000 ms
    // below 20 000 bytes, else one second per started 4000 bytes plus two.
    static int RefreshIntervalFor(qsizetype frameBytes);
    // The part of a target of this size that one frame carries: four header
    // digits a side, and no more pixels than a receiver takes even when no
    // substitution shrinks them.
    static QSize SendableSize(qint64 width, qint64 height);

    // Takes, encodes and queues the sendable part of `area` (its top-left
    // corner and SendableSize). `bytes` gets the frame's size when queued.
    Outcome CaptureAndQueue(const QRect& area, const Grab& grab, qsizetype* bytes = nullptr);

    // The partner asked for the picture. While one is on its way it answers
    // well enough, and the next capture goes out whatever it shows; otherwise
    // the next capture goes out at once. However many requests come, they
    // buy at most one whole picture per pace interval (that of the last
    // frame's size); a request within it is answered once the interval is
    // over. True when the caller should capture now.
    bool RefreshRequested();
    // Sending starts again, or a new partner came: the next picture goes out
    // even when it equals the last one.
    void ForgetLastFrame();
    void ConnectionEnded();
    // The partner took in one Frame (its FrameAck came). True when a Refresh
    // waited for it and the caller should capture now. An acknowledgement
    // with no Frame outstanding means nothing.
    bool FrameAcknowledged();
    // Frames queued that the partner has not acknowledged yet.
    int FramesUnacknowledged() const { return unacked_; }

private:
    SessionEngine* engine_;
    framecodec::Encoder encoder_;
    std::string payload_;     // the last PIX payload encoded, its buffer reused
    QImage lastFramePicture_; // the grab itself, shared: keeping it copies nothing
    std::uint32_t lastFrameSequence_ = 0;
    // A whole picture asked for by the partner may go now.
    bool WholePictureDue() const;
    void TakeWholePicture();

    bool refreshPending_ = false; // the partner asked while a picture was leaving
    int unacked_ = 0;
    Clock clock_;
    qsizetype lastBytes_ = 0; // the size of the last frame queued
    qint64 lastWholeMs_ = -1; // when a request last bought a whole picture
    int wholeGapMs_ = 0;      // ... and how long until the next one may go
};
