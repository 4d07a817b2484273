#pragma once

#include "session/cardcodec.h"
#include "session/framecodec.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

class SessionEngine;

// Turns the partner's card pictures, PIX and Frame alike, into finished
// pictures for whoever shows them; nothing here paints. A PIX larger than
// kDecodeAsidePixels is expanded on a worker thread, and of several that
// arrive meanwhile only the newest is made. A Frame is applied onto the
// picture held from the one before; when it cannot be, a whole picture is
// asked for once. Every Frame taken in is acknowledged, whatever became of it.
class CardReceiver : public QObject {
    Q_OBJECT
public:
    // Larger pictures take longer to expand than the window may stop
    // answering. No Frame is larger, so Frames are always made at once.
    static constexpr qint64 kDecodeAsidePixels = cardcodec::kWindowThreadPixels;
    // Larger pictures are refused, which keeps what a hostile partner can
    // make this side allocate bounded.
    static constexpr qint64 kMaxPixels = cardcodec::kMaxPixels;

    // With an engine, takes the PIX and Frame messages that arrive on it.
    explicit CardReceiver(SessionEngine* engine = nullptr, QObject* parent = nullptr);
    ~CardReceiver() override;

    void TakePix(const QByteArray& payload);
    void TakeFrame(const QByteArray& payload);

    // Whether anything shows the pictures. While nothing does, a PIX is not
    // expanded at all and a picture still being made is dropped; a Frame is
    // still applied, since the next one builds on it.
    void SetWatched(bool watched);
    bool Watched() const { return watched_; }
    // The partner stopped sending or left: its next Frame is a whole picture.
    void Reset();

    // Frame and FrameAck exist only between partners whose Hello offered
    // Frames; from any other partner they are unknown commands and dropped.
    static bool FramesAgreed(const SessionEngine* engine, const char* command);

    // The receiver that takes `engine`'s pictures (the last one made for it),
    // or null; window thread only. A recorder of the session keeps its whole
    // pictures from the Frame picture held here instead of decoding every
    // Frame a second time.
    static const CardReceiver* Of(const SessionEngine* engine);
    // The partner's Frame picture as this side holds it.
    const framecodec::Decoder& FramePicture() const { return decoder_; }

signals:
    // A finished picture. `size` is the announced one, also when a side is 0
    // and `picture` therefore null; `changed` is the part that differs from
    // the picture before (all of it for a whole picture).
    void pictureReady(const QImage& picture, const QSize& size, const QRect& changed);
    // The last picture was refused, and why; the one shown before stands.
    void pictureRefused(const QString& reason);
    // A large picture is being made: whoever shows the last one lets it go
    // now, so that two large pictures never exist at once.
    void releasePicture();
    // The picture just made ready was expanded on a worker.
    void pictureMadeAside();
    // A PIX or a Frame was taken in, whatever became of it.
    void frameTaken();

private:
    void Refused(const QString& reason);
    void DecodeAside();

    QPointer<SessionEngine> engine_;
    bool watched_ = false;
    framecodec::Decoder decoder_; // the partner's Frame pictures
    bool keyframeAsked_ = false;  // a Refresh went out for a frame this side can build on
    bool decoding_ = false;       // a worker expands a PIX
    QByteArray pendingPayload_;   // the newest large PIX not yet being expanded
    quint64 watch_ = 0;           // counts the times watching stopped; older work is dropped
};
