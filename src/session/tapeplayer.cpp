/*
 * Replays a tape by indexing it once after each Open and then answering queries from that index.
 * Build walks the reader's entries in order, turning chat, emote, name and recording messages into
 * transcript lines, and PIX, Frame and seek records into events for each side. PictureAt finds the
 * last event at a given time, and DecodeTo brings that side's Frame decoder there, reusing the
 * decoder's state when moving forward. The reader refuses times that go back, which keeps lines
 * and events sorted for the binary searches.
 */
#include "session/tapeplayer.h"

#include "session/cardimage.h"
#include "session/cardreceiver.h"
#include "session/messages.h"
#include "session/wiretext.h"

#include <algorithm>

TapePlayer::TapePlayer() = default;
TapePlayer::~TapePlayer() = default;

bool TapePlayer::Open(const QString& path) {
    const bool ok = reader_.Open(path);
    // Build runs even when the open fails, so the player then holds no entries from the tape
    // before.
    Build();
    return ok;
}

bool TapePlayer::Open(std::unique_ptr<QIODevice> device) {
    const bool ok = reader_.Open(std::move(device));
    Build();
    return ok;
}

void TapePlayer::Build() {
    duration_ = 0;
    lines_.clear();
    for (auto& p : pictures_)
        p.clear();
    // Resetting a track also drops its decoder state and decodedTo, so nothing decoded from an
    // earlier tape is reused.
    for (Track& t : tracks_)
        t = {};
    partnerName_ = reader_.header().partner;
    // The partner's Frames and Recording notices count once its Hello came,
    // as they did live.
    bool partnerHello = false;
    bool partnerFrames = false;
    const auto& entries = reader_.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TapeReader::Entry& e = entries[i];
        duration_ = std::max(duration_, e.timeMs);
        const bool in = e.direction == 'I';
        const std::size_t side = in ? 0 : 1;
        Track& track = tracks_[side];
        // A seek point goes on the track but adds no Picture, since it only restates a picture the
        // records before it already made.
        if (e.type == tape::RecordType::Seek) {
            track.events.push_back({i, e.timeMs, Event::Seek});
            continue;
        }
        const std::string& c = e.command;
        if (c == messages::kBindPix) {
            track.events.push_back({i, e.timeMs, Event::Pix});
            pictures_[side].push_back({e.timeMs, i});
        } else if (c == messages::kBindFrame) {
            // Incoming Frames count only while the partner's latest Hello announced frames; before
            // any Hello, or after a Hello that did not, they are left out of both lists.
            if (in && !partnerFrames)
                continue;
            // The payload's first byte tells a keyframe ('K') from a delta, and DecodeTo restarts
            // only at keyframes and seek points.
            track.events.push_back({i, e.timeMs, e.payloadHead == 'K' ? Event::Keyframe : Event::Delta});
            pictures_[side].push_back({e.timeMs, i});
        } else if (c == messages::kBindHello && in) {
            partnerHello = true;
            partnerFrames = messages::ReadHello(reader_.Payload(e)).frames;
        } else if (c == messages::kBindRegChat) {
            lines_.push_back({e.timeMs, LineKind::Chat, in, messages::ReadRegChat(reader_.Payload(e))});
        } else if (c == messages::kBindEmote) {
            const QString sentence = messages::ReadEmote(reader_.Payload(e));
            lines_.push_back({e.timeMs, LineKind::Emote, in, in ? QLatin1Char('*') + sentence : sentence});
        } else if (c == messages::kBindMyNick && in) {
            // From here on, PartnerName gives this name instead of the header's, and a name line
            // is added.
            partnerName_ = ShownName(messages::ReadMyNick(reader_.Payload(e), kMaxShownNameChars));
            lines_.push_back({e.timeMs, LineKind::Name, true,
                              QStringLiteral("*Connected and chatting with: ") + partnerName_});
        } else if (c == messages::kBindRecording && (partnerHello || !in)) {
            messages::RecordingNotice notice;
            if (messages::ReadRecording(reader_.Payload(e), kMaxShownNameChars, &notice))
                lines_.push_back({e.timeMs, LineKind::Recording, in,
                                  tape::RecordingSentence(notice.started, ShownName(notice.name))});
        }
    }
}

std::size_t TapePlayer::LinesAt(std::uint32_t timeMs) const {
    // The comparison t < l.timeMs makes upper_bound count the lines stamped at or before timeMs,
    // so a line at exactly timeMs is already shown.
    return static_cast<std::size_t>(
        std::upper_bound(lines_.begin(), lines_.end(), timeMs,
                         [](std::uint32_t t, const Line& l) { return t < l.timeMs; }) -
        lines_.begin());
}

std::uint32_t TapePlayer::FirstPictureTime() const {
    std::optional<std::uint32_t> first;
    for (const auto& p : pictures_)
        if (!p.empty())
            first = first ? std::min(*first, p.front().timeMs) : p.front().timeMs;
    return first.value_or(0);
}

std::optional<std::uint32_t> TapePlayer::NextLineTime(std::uint32_t timeMs) const {
    const std::size_t n = LinesAt(timeMs);
    if (n >= lines_.size())
        return std::nullopt;
    return lines_[n].timeMs;
}

std::optional<std::uint32_t> TapePlayer::PreviousLineTime(std::uint32_t timeMs) const {
    // lower_bound finds the first line at or after timeMs, so the line before it is the latest one
    // strictly earlier.
    const auto it = std::lower_bound(lines_.begin(), lines_.end(), timeMs,
                                     [](const Line& l, std::uint32_t t) { return l.timeMs < t; });
    if (it == lines_.begin())
        return std::nullopt;
    return std::prev(it)->timeMs;
}

std::ptrdiff_t TapePlayer::DecodeTo(Track& track, std::ptrdiff_t e) {
    // Decoding starts at the last whole Frame picture at or before e.
    std::ptrdiff_t start = e;
    // Stepping back stops at a keyframe or a seek point, or at index 0 whatever its kind.
    while (start > 0 && track.events[static_cast<size_t>(start)].kind != Event::Keyframe &&
           track.events[static_cast<size_t>(start)].kind != Event::Seek)
        --start;
    std::ptrdiff_t from = start;
    // Decoding goes on from decodedTo only when it lies between the restart point and e. Going
    // backward, or jumping past a later keyframe, resets the decoder. Example: with decodedTo 4, a
    // keyframe at 6 and e 9, decoding restarts at 6.
    if (track.decodedTo >= start && track.decodedTo <= e) {
        from = track.decodedTo + 1;
    } else {
        track.decoder.Reset();
        track.lastPainted = -1;
    }
    for (std::ptrdiff_t i = from; i <= e; ++i) {
        const Event& ev = track.events[static_cast<size_t>(i)];
        if (ev.kind == Event::Pix)
            continue;
        const TapeReader::Entry& entry = reader_.entries()[ev.entry];
        // A seek point's entry starts after its direction byte, so its body is the keyframe
        // payload itself; a Frame is a whole message, so only its payload goes to the decoder.
        const QByteArray payload = ev.kind == Event::Seek ? reader_.Body(entry) : reader_.Payload(entry);
        const auto result =
            track.decoder.Decode(std::string_view(payload.constData(), static_cast<size_t>(payload.size())));
        // A Frame that is refused or cannot be built leaves the held picture as it was.
        if (result.status == framecodec::Decoder::Status::Painted)
            track.lastPainted = i;
    }
    track.decodedTo = e;
    return track.lastPainted;
}

QImage TapePlayer::FramePicture(const Track& track) const {
    const framecodec::Decoder& d = track.decoder;
    const QImage view(reinterpret_cast<const uchar*>(d.pixels()), d.width(), d.height(),
                      static_cast<qsizetype>(d.width()) * 4, QImage::Format_RGB32);
    // The view wraps the decoder's buffer without copying, and copy() detaches it so the image
    // outlives later decoding.
    return view.copy();
}

QImage TapePlayer::PictureAt(Side side, std::uint32_t timeMs) {
    Track& track = tracks_[Index(side)];
    const auto after = std::upper_bound(track.events.begin(), track.events.end(), timeMs,
                                        [](std::uint32_t t, const Event& ev) { return t < ev.timeMs; });
    // last is the final event stamped at or before timeMs (-1 if none), and lastFrame steps back
    // over PIX events to the last event the decoder can take.
    const std::ptrdiff_t last = (after - track.events.begin()) - 1;
    std::ptrdiff_t lastFrame = last;
    while (lastFrame >= 0 && track.events[static_cast<size_t>(lastFrame)].kind == Event::Pix)
        --lastFrame;
    const std::ptrdiff_t painted = lastFrame >= 0 ? DecodeTo(track, lastFrame) : -1;
    // A PIX after the last painted Frame shows instead, unless it was
    // refused, which left the picture before it standing.
    for (std::ptrdiff_t i = last; i > painted; --i) {
        const Event& ev = track.events[static_cast<size_t>(i)];
        if (ev.kind != Event::Pix)
            continue;
        const CardImage card =
            DecodeCardImage(reader_.Payload(reader_.entries()[ev.entry]), CardReceiver::kMaxPixels);
        if (card.ok())
            return card.image;
    }
    return painted >= 0 ? FramePicture(track) : QImage();
}
