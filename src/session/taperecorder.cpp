#include "session/taperecorder.h"

#include "session/cardreceiver.h"
#include "session/framesender.h"
#include "session/logging.h"
#include "session/messages.h"
#include "session/wiretext.h"

#include <QFile>
#include <QSysInfo>

#include <zstd.h>

#include <string>

namespace {

const std::string_view kEnd = wire::kEndMarker;
// A Frame payload begins with its kind and its sequence number (see
// framecodec.h); that is all the recorder reads of one a live side decodes.
constexpr std::size_t kFrameHeadBytes = 5;
// The raw header of a keyframe: kind, sequence, base (0), width, height.
constexpr std::size_t kKeyframeHeaderBytes = 13;
// Seek points are packed fast. On the card-table scene at 625x241 zstd level
// 1 makes one a tenth larger than the level 9 of keyframes on the wire (53
// against 48 KB) for about a quarter of the work, which took recording's cost
// on top of codec and engines from about 28% to 9%; level 3 is no smaller,
// and negative levels cost size for little time.
constexpr int kSeekPointLevel = 1;

// Where red, green and blue sit in the four bytes of an RGB32 pixel, and of
// a Decoder's 0xFFRRGGBB word.
constexpr bool kLittleEndian = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
constexpr int kRedOffset = kLittleEndian ? 2 : 1;
constexpr int kGreenOffset = kLittleEndian ? 1 : 2;
constexpr int kBlueOffset = kLittleEndian ? 0 : 3;

cardcodec::ImageView ViewOf(const std::uint8_t* data, int width, int height, std::ptrdiff_t bytesPerLine) {
    cardcodec::ImageView view;
    view.data = data;
    view.width = width;
    view.height = height;
    view.bytesPerLine = bytesPerLine;
    view.bytesPerPixel = 4;
    view.redOffset = kRedOffset;
    view.greenOffset = kGreenOffset;
    view.blueOffset = kBlueOffset;
    return view;
}

// The kind and sequence number of an escaped Frame payload, read from its
// first bytes alone; nothing when it is too short or its escaping is broken.
std::optional<std::pair<bool, std::uint32_t>> ReadHead(std::string_view payload) {
    constexpr char kEscape = '\xAE';
    char raw[kFrameHeadBytes];
    std::size_t n = 0;
    for (std::size_t i = 0; i < payload.size() && n < kFrameHeadBytes; ++i) {
        const char c = payload[i];
        // The escape and the zero after it stand for one 0xAE.
        if (c == kEscape && (++i >= payload.size() || payload[i] != '\0'))
            return std::nullopt;
        raw[n++] = c;
    }
    if (n < kFrameHeadBytes)
        return std::nullopt;
    return std::make_pair(raw[0] == 'K', tape::GetU32(raw + 1));
}

} // namespace

// Packs a picture as a Frame keyframe payload, with its buffers and zstd
// context kept from one seek point to the next.
class TapeRecorder::SeekEncoder {
public:
    ~SeekEncoder() { ZSTD_freeCCtx(context_); }
    // The escaped payload of a keyframe of `view` numbered `sequence`; empty
    // when it cannot be made.
    std::string Encode(const cardcodec::ImageView& view, std::uint32_t sequence) {
        if (!view.data || view.width < 1 || view.height < 1 || view.width > 0xFFFF || view.height > 0xFFFF)
            return {};
        const std::size_t w = static_cast<std::size_t>(view.width);
        const std::size_t h = static_cast<std::size_t>(view.height);
        // Every pixel as red - green, green, blue - green, rows top to bottom.
        residuals_.resize(3 * w * h);
        std::uint8_t* out = residuals_.data();
        for (std::size_t y = 0; y < h; ++y) {
            const std::uint8_t* p = view.data + static_cast<std::ptrdiff_t>(y) * view.bytesPerLine;
            for (std::size_t x = 0; x < w; ++x, p += view.bytesPerPixel, out += 3) {
                const std::uint8_t g = p[view.greenOffset];
                out[0] = static_cast<std::uint8_t>(p[view.redOffset] - g);
                out[1] = g;
                out[2] = static_cast<std::uint8_t>(p[view.blueOffset] - g);
            }
        }
        if (!context_)
            context_ = ZSTD_createCCtx();
        if (!context_ ||
            ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, kSeekPointLevel)))
            return {};
        raw_.resize(kKeyframeHeaderBytes + ZSTD_compressBound(residuals_.size()));
        char* head = raw_.data();
        head[0] = 'K';
        tape::PutU32(head + 1, sequence);
        tape::PutU32(head + 5, 0);
        head[9] = static_cast<char>(w & 0xFF);
        head[10] = static_cast<char>(w >> 8);
        head[11] = static_cast<char>(h & 0xFF);
        head[12] = static_cast<char>(h >> 8);
        const std::size_t packed =
            ZSTD_compress2(context_, raw_.data() + kKeyframeHeaderBytes, raw_.size() - kKeyframeHeaderBytes,
                           residuals_.data(), residuals_.size());
        if (ZSTD_isError(packed))
            return {};
        return framecodec::Escape(std::string_view(raw_.data(), kKeyframeHeaderBytes + packed));
    }

private:
    ZSTD_CCtx* context_ = nullptr;
    std::vector<std::uint8_t> residuals_;
    std::string raw_;
};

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
    if (!seekEncoder_)
        seekEncoder_ = std::make_unique<SeekEncoder>();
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
    // The last Frame that arrived may still make a seek point due.
    Settle();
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
    // The Frame that arrived before this message has been applied by now.
    Settle();
    if (!writer_.IsOpen())
        return;
    const bool in = direction == SessionEngine::Direction::In;
    if (!writer_.Write(in ? tape::RecordType::In : tape::RecordType::Out, ElapsedMs(), message)) {
        FailSoon();
        return;
    }
    FollowPicture(in ? 0 : 1, message);
}

void TapeRecorder::FollowPicture(int track, QByteArrayView message) {
    // Only Frames build on what came before; a PIX is a whole picture itself.
    static const std::string head =
        wire::LowerCase1252(std::string(wire::kStartMarker) + std::string(wire::kFrame));
    if (message.size() < static_cast<qsizetype>(head.size() + kEnd.size()) ||
        wire::LowerCase1252(std::string_view(message.data(), head.size())) != head)
        return;
    const std::string_view whole(message.data(), static_cast<size_t>(message.size()) - kEnd.size());
    const auto split = wire::SplitMessage(whole);
    if (!split || split->command != messages::kBindFrame)
        return;
    // The partner's Frames count only where the live receiver takes them.
    const bool in = track == 0;
    if (in && !(engine_ && engine_->PartnerFeatures().frames))
        return;
    Track& t = tracks_[static_cast<size_t>(track)];
    if (!LiveSide(track)) {
        const auto result = t.decoder.Decode(split->payload);
        if (result.status == framecodec::Decoder::Status::Painted)
            Painted(track, framecodec::IsKeyframe(split->payload), message.size());
        return;
    }
    // A live side decodes it; its sequence number tells whether it painted.
    const auto frame = ReadHead(split->payload);
    if (!frame)
        return;
    if (in) {
        // The receiver applies it after this tap.
        t.waiting = true;
        t.waitingKeyframe = frame->first;
        t.waitingSequence = frame->second;
        t.waitingBytes = message.size();
        return;
    }
    // The sender holds it since it was queued.
    if (Held(track).sequence == frame->second)
        Painted(track, frame->first, message.size());
}

void TapeRecorder::Settle() {
    Track& t = tracks_[0];
    if (!t.waiting)
        return;
    t.waiting = false;
    if (LiveSide(0) && Held(0).sequence == t.waitingSequence)
        Painted(0, t.waitingKeyframe, t.waitingBytes);
}

bool TapeRecorder::LiveSide(int track) const {
    return track == 0 ? CardReceiver::Of(engine_) != nullptr : FrameSender::Of(engine_) != nullptr;
}

TapeRecorder::Picture TapeRecorder::Held(int track) const {
    const framecodec::Decoder* decoder = &tracks_[static_cast<size_t>(track)].decoder;
    if (track == 0) {
        if (const CardReceiver* receiver = CardReceiver::Of(engine_))
            decoder = &receiver->FramePicture();
    } else if (const FrameSender* sender = FrameSender::Of(engine_)) {
        const QImage& p = sender->LastFramePicture();
        return {ViewOf(p.constBits(), p.width(), p.height(), p.bytesPerLine()), sender->LastFrameSequence()};
    }
    return {ViewOf(reinterpret_cast<const std::uint8_t*>(decoder->pixels()), decoder->width(),
                   decoder->height(), static_cast<std::ptrdiff_t>(decoder->width()) * 4),
            decoder->sequence()};
}

void TapeRecorder::Painted(int track, bool keyframe, qint64 bytes) {
    Track& t = tracks_[static_cast<size_t>(track)];
    if (keyframe) {
        t.wholeBytes = bytes;
        t.sinceWhole = 0;
        t.frames = 0;
        return;
    }
    t.sinceWhole += bytes;
    ++t.frames;
    if (t.sinceWhole >= kSeekBytesFactor * t.wholeBytes || t.frames >= kMaxFramesBetweenSeekPoints)
        WriteSeekPoint(track);
}

void TapeRecorder::WriteSeekPoint(int track) {
    if (!writer_.IsOpen() || failPending_)
        return;
    // The keyframe takes the number of the picture it stands for, so the
    // Frames after it apply to it on replay.
    const Picture picture = Held(track);
    if (picture.sequence == 0)
        return;
    const std::string payload = seekEncoder_->Encode(picture.view, picture.sequence);
    if (payload.empty())
        return;
    if (!writer_.WriteSeekPoint(track == 0 ? 'I' : 'O', ElapsedMs(),
                                QByteArrayView(payload.data(), static_cast<qsizetype>(payload.size())))) {
        FailSoon();
        return;
    }
    Track& t = tracks_[static_cast<size_t>(track)];
    ++seekPoints_;
    t.wholeBytes = static_cast<qint64>(payload.size());
    t.sinceWhole = 0;
    t.frames = 0;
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
