#pragma once

#include "session/framecodec.h"
#include "session/sessionengine.h"
#include "session/tapewriter.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <vector>

// Records one session onto a tape: it taps the session engine for every
// whole message in both directions and writes each as it goes, with a seek
// point (a whole picture) whenever the Frames since the last whole picture
// of a direction have grown large, so that a replay can show any moment
// after decoding a few Frames only. A seek point is made from the picture the
// live side already holds (the card receiver's for arriving Frames, the frame
// sender's for leaving ones), so recording decodes nothing again; only on an
// engine without them does the recorder decode the Frames itself. It also
// tells the partner that it records, and hears when the partner does.
class TapeRecorder : public QObject {
    Q_OBJECT
public:
    // A seek point once the Frames since the last whole picture hold this
    // many times that picture's bytes: seek points then add at most a
    // quarter of what the pictures took on the wire, a seek decodes at most
    // that much after the whole picture, and making seek points (a keyframe
    // each) stays a small part of what recording costs.
    static constexpr qint64 kSeekBytesFactor = 4;
    // ... or once this many Frames followed it, however small, so that a seek
    // never decodes more Frames than this.
    static constexpr int kMaxFramesBetweenSeekPoints = 450;
    // A notice waits this long for the partner's greeting to learn whether it
    // is another copy of this program; after that it goes as an Emote.
    static constexpr int kGreetingWaitMs = 3000;

    explicit TapeRecorder(SessionEngine* engine, QObject* parent = nullptr);
    ~TapeRecorder() override;

    // Starts recording into a new file at `path`. False, with error() set,
    // when the file cannot be made; nothing is recording then.
    bool Start(const QString& path, const tape::Header& header);
    // The same onto an open device (tests hand in one that fails).
    bool Start(std::unique_ptr<QIODevice> device, const tape::Header& header);
    // Stops recording; the tape stays as written.
    void Stop();
    bool IsRecording() const { return writer_.IsOpen(); }
    QString path() const { return path_; }
    // Moves the tape being written to `path` (the partner's name became
    // known); false when that name is taken or the folder refuses.
    bool Rename(const QString& path);
    // Milliseconds since the recording started: the time the next record gets.
    std::uint32_t ElapsedMs() const;
    // Takes record times from `clock` instead of the real one, so that a
    // benchmark can stand for an hour of session in a few seconds.
    void SetClock(std::function<std::uint32_t()> clock) { clockOverride_ = std::move(clock); }
    QString error() const { return error_; }
    qint64 BytesWritten() const { return writer_.BytesWritten(); }
    int SeekPointsWritten() const { return seekPoints_; }

    // Tells the partner that `name` started or stopped recording: a partner
    // that sent a Hello gets the Recording message, any other the sentence
    // as an Emote. Until a Hello came the notice waits for one, at most
    // kGreetingWaitMs, so a copy of this program that greets late is not
    // taken for a base-protocol partner. A start notice is on the tape once
    // it leaves; a stop notice, which leaves after the recording ended, is
    // put on the tape when it is given.
    void Announce(bool started, const QString& name);

signals:
    void recordingChanged(bool recording);
    // Writing failed (a full disk, a folder gone); the recording stopped and
    // the session goes on.
    void failed(const QString& reason);
    // The partner says it started or stopped recording.
    void partnerRecording(bool started, const QString& name);

private:
    // What the recorder knows of one direction's Frame pictures.
    struct Track {
        // The picture itself, decoded here only when no live side holds it
        // (no card receiver or frame sender works on the engine).
        framecodec::Decoder decoder;
        qint64 wholeBytes = 0; // bytes of the last whole picture (keyframe or seek point)
        qint64 sinceWhole = 0; // bytes of the Frames after it
        int frames = 0;        // Frames after it
        // An arriving Frame is tapped before the receiver applies it; it is
        // counted at the next message, once the picture shows whether it
        // painted.
        bool waiting = false;
        bool waitingKeyframe = false;
        std::uint32_t waitingSequence = 0;
        qint64 waitingBytes = 0;
    };
    struct Notice {
        bool started;
        QString name;
    };
    // A picture to make a seek point of, and its sequence number.
    struct Picture {
        cardcodec::ImageView view;
        std::uint32_t sequence = 0;
    };
    class SeekEncoder;

    void OnMessage(SessionEngine::Direction direction, QByteArrayView message);
    void FollowPicture(int track, QByteArrayView message);
    // Counts a Frame that painted the picture of `track`; writes a seek point
    // when one is due.
    void Painted(int track, bool keyframe, qint64 bytes);
    // Counts the arriving Frame that waited for the receiver, if it painted.
    void Settle();
    // The picture of `track` as it stands, from the live side that holds it
    // or from the track's own decoder.
    Picture Held(int track) const;
    bool LiveSide(int track) const;
    void WriteSeekPoint(int track);
    void Begin();
    void FailSoon();
    void Fail();
    void SendNotices();
    void Send(const Notice& notice);

    QPointer<SessionEngine> engine_;
    TapeWriter writer_;
    QString path_;
    QString error_;
    QElapsedTimer clock_;
    std::function<std::uint32_t()> clockOverride_;
    std::array<Track, 2> tracks_; // in, out
    std::unique_ptr<SeekEncoder> seekEncoder_;
    int seekPoints_ = 0;
    bool failPending_ = false;
    std::vector<Notice> pending_; // notices waiting for the partner's greeting
    QTimer tmrGreeting;
};
