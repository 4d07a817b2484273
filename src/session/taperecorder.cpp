#include "session/taperecorder.h"

#include "session/logging.h"
#include "session/messages.h"
#include "session/wiretext.h"

#include <QFile>

#include <string>

namespace {

const std::string_view kEnd = wire::kEndMarker;

// The picture a Decoder holds, as a view the Encoder reads: 0xFFRRGGBB
// words, which lie in memory as blue, green, red, alpha.
cardcodec::ImageView ViewOf(const framecodec::Decoder& decoder) {
    cardcodec::ImageView view;
    view.data = reinterpret_cast<const std::uint8_t*>(decoder.pixels());
    view.width = decoder.width();
    view.height = decoder.height();
    view.bytesPerLine = static_cast<std::ptrdiff_t>(decoder.width()) * 4;
    view.bytesPerPixel = 4;
    view.redOffset = 2;
    view.greenOffset = 1;
    view.blueOffset = 0;
    return view;
}

} // namespace

TapeRecorder::TapeRecorder(SessionEngine* engine, QObject* parent) : QObject(parent), engine_(engine) {
    tmrGreeting.setSingleShot(true);
    tmrGreeting.setInterval(kGreetingWaitMs);
    connect(&tmrGreeting, &QTimer::timeout, this, &TapeRecorder::SendNotices);
    if (!engine_)
        return;
    connect(engine_, &SessionEngine::helloReceived, this, &TapeRecorder::SendNotices);
    QPointer<TapeRecorder> self(this);
    engine_->Bind(messages::kBindRecording, [self](const QByteArray& payload) {
        if (!self || !self->engine_ || !self->engine_->HelloReceived()) {
            qCInfo(lcSession) << "dropped a Recording message from a partner that sent no Hello";
            return;
        }
        messages::RecordingNotice notice;
        if (!messages::ReadRecording(payload, kMaxShownNameChars, &notice)) {
            qCInfo(lcSession) << "dropped a Recording message of unknown form";
            return;
        }
        emit self->partnerRecording(notice.started, ShownName(notice.name));
    });
}

TapeRecorder::~TapeRecorder() {
    if (engine_) {
        engine_->Bind(messages::kBindRecording, nullptr);
        engine_->SetTap({});
    }
}

bool TapeRecorder::Start(const QString& path, const tape::Header& header) {
    Stop();
    path_.clear();
    if (!writer_.Create(path, header)) {
        error_ = writer_.error();
        return false;
    }
    path_ = path;
    Begin();
    return true;
}

bool TapeRecorder::Start(std::unique_ptr<QIODevice> device, const tape::Header& header) {
    Stop();
    path_.clear();
    if (!writer_.Begin(std::move(device), header)) {
        error_ = writer_.error();
        return false;
    }
    Begin();
    return true;
}

void TapeRecorder::Begin() {
    error_.clear();
    failPending_ = false;
    seekPoints_ = 0;
    for (Track& t : tracks_)
        t = {};
    clock_.start();
    if (engine_)
        engine_->SetTap([this](SessionEngine::Direction d, QByteArrayView m) { OnMessage(d, m); });
    emit recordingChanged(true);
}

void TapeRecorder::Stop() {
    if (!writer_.IsOpen())
        return;
    if (engine_)
        engine_->SetTap({});
    writer_.Close();
    emit recordingChanged(false);
}

bool TapeRecorder::Rename(const QString& path) {
    if (path_.isEmpty() || path == path_)
        return false;
    if (!QFile::rename(path_, path))
        return false;
    path_ = path;
    return true;
}

std::uint32_t TapeRecorder::ElapsedMs() const {
    if (clockOverride_)
        return clockOverride_();
    return clock_.isValid() ? static_cast<std::uint32_t>(clock_.elapsed()) : 0;
}

void TapeRecorder::FailSoon() {
    // The engine is inside the tap: it is removed on the next turn.
    if (failPending_)
        return;
    failPending_ = true;
    QMetaObject::invokeMethod(this, &TapeRecorder::Fail, Qt::QueuedConnection);
}

void TapeRecorder::Fail() {
    if (!failPending_)
        return;
    failPending_ = false;
    error_ = writer_.error();
    if (engine_)
        engine_->SetTap({});
    writer_.Close();
    emit recordingChanged(false);
    emit failed(error_);
}

void TapeRecorder::OnMessage(SessionEngine::Direction direction, QByteArrayView message) {
    const bool in = direction == SessionEngine::Direction::In;
    const std::uint32_t t = ElapsedMs();
    if (!writer_.Write(in ? tape::RecordType::In : tape::RecordType::Out, t, message)) {
        FailSoon();
        return;
    }
    FollowPicture(in ? 0 : 1, in ? 'I' : 'O', t, message);
}

void TapeRecorder::FollowPicture(int track, char direction, std::uint32_t timeMs, QByteArrayView message) {
    // Only Frames build on what came before; a PIX is a whole picture itself.
    static const std::string head = std::string(wire::kStartMarker) + std::string(wire::kFrame);
    if (message.size() < static_cast<qsizetype>(head.size() + kEnd.size()) ||
        wire::LowerCase1252(std::string_view(message.data(), head.size())) != wire::LowerCase1252(head))
        return;
    const std::string_view whole(message.data(), static_cast<size_t>(message.size()) - kEnd.size());
    const auto split = wire::SplitMessage(whole);
    if (!split || split->command != messages::kBindFrame)
        return;
    // The partner's Frames count only where the live receiver takes them.
    if (direction == 'I' && !(engine_ && engine_->PartnerFeatures().frames))
        return;
    Track& t = tracks_[static_cast<size_t>(track)];
    const auto result = t.decoder.Decode(split->payload);
    if (result.status != framecodec::Decoder::Status::Painted)
        return;
    if (framecodec::IsKeyframe(split->payload)) {
        t.wholeBytes = message.size();
        t.sinceWhole = 0;
        t.frames = 0;
        return;
    }
    t.sinceWhole += message.size();
    ++t.frames;
    if (t.sinceWhole >= kSeekBytesFactor * t.wholeBytes || t.frames >= kMaxFramesBetweenSeekPoints)
        WriteSeekPoint(t, direction, timeMs);
}

void TapeRecorder::WriteSeekPoint(Track& track, char direction, std::uint32_t timeMs) {
    framecodec::Encoder encoder;
    std::string payload;
    if (encoder.Encode(ViewOf(track.decoder), true, &payload) != framecodec::Encoder::Kind::Keyframe)
        return;
    // The keyframe takes the number of the picture it stands for, so the
    // Frames after it apply to it on replay.
    std::optional<std::string> raw = framecodec::Unescape(payload);
    if (!raw || raw->size() < 5)
        return;
    tape::PutU32(raw->data() + 1, track.decoder.sequence());
    payload = framecodec::Escape(*raw);
    if (!writer_.WriteSeekPoint(direction, timeMs,
                                QByteArrayView(payload.data(), static_cast<qsizetype>(payload.size())))) {
        FailSoon();
        return;
    }
    ++seekPoints_;
    track.wholeBytes = static_cast<qint64>(payload.size());
    track.sinceWhole = 0;
    track.frames = 0;
}

void TapeRecorder::Announce(bool started, const QString& name) {
    if (engine_ && engine_->HelloReceived()) {
        Send({started, name});
        return;
    }
    // Whether the partner is another copy of this program shows once its
    // greeting is in; until then (or for kGreetingWaitMs) the notice waits.
    pending_.push_back({started, name});
    // A stop notice leaves after the recording ended; the tape has it now,
    // in the form it most likely takes.
    if (!started && IsRecording() &&
        !writer_.Write(tape::RecordType::Out, ElapsedMs(),
                       messages::Emote(tape::RecordingSentence(false, name))))
        FailSoon();
    if (!tmrGreeting.isActive())
        tmrGreeting.start();
}

void TapeRecorder::SendNotices() {
    tmrGreeting.stop();
    const std::vector<Notice> notices = std::exchange(pending_, {});
    for (const Notice& n : notices)
        Send(n);
}

void TapeRecorder::Send(const Notice& notice) {
    if (!engine_)
        return;
    const QByteArray message = engine_->HelloReceived()
                                   ? messages::Recording(notice.started, notice.name)
                                   : messages::Emote(tape::RecordingSentence(notice.started, notice.name));
    engine_->QueueSend(message);
    // The stop notice leaves after the recording ended; it is on the tape
    // as it was queued.
    if (!notice.started && IsRecording() && !writer_.Write(tape::RecordType::Out, ElapsedMs(), message))
        FailSoon();
}
