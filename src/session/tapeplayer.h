#pragma once

#include "session/framecodec.h"
#include "session/tapereader.h"

#include <QImage>
#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

// What a tape shows at any moment, without any window: the transcript lines
// up to that moment and the last picture of each side, made from the tape's
// messages the way the live session made them (the same card decoders, the
// same rules for whose Frames count). Positions are times in milliseconds
// from the start of the recording; a moment holds every record stamped at
// or before it.
class TapePlayer {
public:
    enum class Side { Partner, Own }; // pictures that arrived, pictures this side sent
    enum class LineKind {
        Chat,      // a typed line (black)
        Emote,     // a ready-made sentence (dark green)
        Name,      // the partner named itself (purple, bold)
        Recording, // a side started or stopped recording (purple)
    };
    struct Line {
        std::uint32_t timeMs = 0;
        LineKind kind = LineKind::Chat;
        bool fromPartner = false;
        QString text;
    };
    struct Picture {
        std::uint32_t timeMs = 0;
        std::size_t entry = 0; // index into the reader's entries
    };

    TapePlayer();
    ~TapePlayer();

    // Opens a tape file; false only when nothing of it can be read
    // (reader().Describe() says why).
    bool Open(const QString& path);
    bool Open(std::unique_ptr<QIODevice> device);
    const TapeReader& reader() const { return reader_; }

    // The time of the last record.
    std::uint32_t Duration() const { return duration_; }
    const std::vector<Line>& Lines() const { return lines_; }
    // How many lines stand in the transcript at `timeMs`.
    std::size_t LinesAt(std::uint32_t timeMs) const;
    // The moments where a side's picture may change (one per PIX or Frame
    // that counts).
    const std::vector<Picture>& Pictures(Side side) const { return pictures_[Index(side)]; }
    bool HasPictures(Side side) const { return !Pictures(side).empty(); }
    // The time of the first picture of either side (0 when there is none).
    std::uint32_t FirstPictureTime() const;
    // The next / previous moment a transcript line appears, strictly after /
    // before `timeMs`; nothing when there is none.
    std::optional<std::uint32_t> NextLineTime(std::uint32_t timeMs) const;
    std::optional<std::uint32_t> PreviousLineTime(std::uint32_t timeMs) const;

    // The picture of `side` as it stood at `timeMs`: null when none had
    // come yet (or the last one announced no pixels). Going forward from the
    // last call decodes only what lies between; any other moment starts from
    // the nearest whole picture (a PIX, a keyframe or a seek point) before it.
    QImage PictureAt(Side side, std::uint32_t timeMs);

    // The partner's name as the tape knows it (its header, then its MyNick).
    QString PartnerName() const { return partnerName_; }
    QString SelfName() const { return reader_.header().self; }

private:
    struct Event {
        std::size_t entry;
        std::uint32_t timeMs;
        enum Kind { Pix, Keyframe, Delta, Seek } kind;
    };
    struct Track {
        std::vector<Event> events;       // pictures and seek points, in tape order
        framecodec::Decoder decoder;     // the Frame picture as of `decodedTo`
        std::ptrdiff_t decodedTo = -1;   // index into events, -1: nothing held
        std::ptrdiff_t lastPainted = -1; // the last event up to decodedTo that painted
    };
    static std::size_t Index(Side side) { return side == Side::Partner ? 0 : 1; }
    void Build();
    // Brings the track's decoder to the state after event `e` (a Frame or
    // seek point); returns the last event up to e that painted the picture
    // it holds, or -1.
    std::ptrdiff_t DecodeTo(Track& track, std::ptrdiff_t e);
    QImage FramePicture(const Track& track) const;

    TapeReader reader_;
    std::uint32_t duration_ = 0;
    std::vector<Line> lines_;
    std::array<std::vector<Picture>, 2> pictures_;
    std::array<Track, 2> tracks_;
    QString partnerName_;
};
