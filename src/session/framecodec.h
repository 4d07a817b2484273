#pragma once

#include "session/cardcodec.h"
#include "session/wire.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The card frame that two copies of Harlune use once both offered it: exact
// 24-bit colours, a keyframe or a delta against the frame before, compressed,
// and escaped so that the payload never holds the end marker AE AE AE 13.
//
// Raw payload (before escaping), integers little-endian:
//   byte  0       kind: 'K' keyframe, 'D' delta
//   bytes 1..4    sequence number of this frame (never 0)
//   bytes 5..8    sequence number of the frame a delta applies to (0 in a keyframe)
//   bytes 9..10   width  1..9999
//   bytes 11..12  height 1..9999, width * height <= kMaxFramePixels
//   bytes 13..    exactly one zstd frame that states its content size
// Content of the zstd frame, every pixel as three bytes red - green, green,
// blue - green (modulo 256):
//   keyframe: every pixel, in rows top to bottom.
//   delta:    a bit mask of the 16x16 tiles that changed (tiles in rows, bit
//             i % 8 of byte i / 8 for tile i, unused high bits zero); a
//             second mask of the same size marking the changed tiles that go
//             as differences (a subset of the first); then the pixels of the
//             changed tiles only, in rows top to bottom. A pixel of a
//             difference tile is the change of each channel from the base
//             frame (new - old modulo 256), written as a colour is; every
//             pixel of an unchanged tile stays as in the base frame.
// The zstd level is the sender's choice (keyframes are packed harder than
// deltas); a receiver reads any.
namespace framecodec {

// The largest picture sent as a Frame. A Frame is decoded on the window
// thread, so its size is kept to what decodes there in a few tens of
// milliseconds; larger pictures go as PIX, whose large-picture decoding
// happens off the window thread.
inline constexpr long long kMaxFramePixels = cardcodec::kWindowThreadPixels;

// A keyframe stands on its own: it replaces every frame before it. The kind
// byte is never escaped, so the escaped payload tells it as well.
inline bool IsKeyframe(std::string_view payload) {
    return !payload.empty() && payload.front() == 'K';
}
// The payload's escaping is the wire's byte stuffing for binary payloads.
using wire::Escape;
using wire::Unescape;

namespace detail {
struct CompressorDeleter {
    void operator()(void* context) const;
};
struct DecompressorDeleter {
    void operator()(void* context) const;
};
} // namespace detail

// Turns pictures into Frame payloads (escaped, ready for the message
// builder). It keeps the last picture it encoded, as the base of the next
// delta and to see whether anything changed.
class Encoder {
public:
    enum class Kind {
        Keyframe,
        Delta,
        Unchanged, // no pixel differs from the last picture; nothing to send
        Refused,   // no data, a side outside 1..9999, over kMaxFramePixels or a bad layout; nothing to send
    };

    // Encodes `image`. A keyframe when `keyframe` is set, when nothing was
    // encoded since the start or the last Reset, or when the size changed;
    // otherwise a delta against the last picture encoded. `payload` gets the
    // escaped payload (left empty for Unchanged and Refused, which change
    // nothing in the encoder).
    Kind Encode(const cardcodec::ImageView& image, bool keyframe, std::string* payload);
    // Forgets the base: the next picture goes out as a keyframe. The sequence
    // numbers go on, so a partner never mistakes a new frame for an old one.
    void Reset();
    // The sequence number of the last frame encoded (0 before the first).
    std::uint32_t sequence() const { return sequence_; }

private:
    // Where a view keeps its channels; the base is held in the form of the
    // view it came from, so that comparing the next picture costs little.
    struct Layout {
        int bytesPerPixel = 0;
        int redOffset = 0;
        int greenOffset = 0;
        int blueOffset = 0;
        bool operator==(const Layout&) const = default;
    };

    void AdoptLayout(const Layout& layout);

    std::uint32_t sequence_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool haveBase_ = false;
    Layout layout_;                      // the form of base_
    std::vector<std::uint32_t> base_;    // the last picture encoded, in rows, see Layout
    std::vector<std::uint32_t> current_; // the picture being encoded as a keyframe
    std::vector<std::uint8_t> mask_;     // changed tiles of a delta
    std::vector<std::uint8_t> work_;     // residuals, reused between frames
    std::string compressed_;             // reused between frames
    std::unique_ptr<void, detail::CompressorDeleter> context_;
};

// Applies Frame payloads onto the picture it holds.
class Decoder {
public:
    enum class Status {
        Painted,      // the held picture is the new one
        NeedKeyframe, // a delta made from a picture this side does not hold; ask for a keyframe
        Refused,      // malformed or oversized; `error` says why, the held picture is unchanged
    };
    // A rectangle of the held picture, in pixels.
    struct Region {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    struct Result {
        Status status = Status::Refused;
        std::string error;
        // What a Painted frame changed: the whole picture for a keyframe, the
        // bounds of the changed tiles for a delta (empty when none changed).
        Region changed;
    };

    Result Decode(std::string_view payload);
    // Forgets the held picture (a new partner, or the partner stopped sending).
    void Reset();

    int width() const { return width_; }
    int height() const { return height_; }
    // The held picture: rows top to bottom, width() pixels 0xFFRRGGBB each.
    const std::uint32_t* pixels() const { return pixels_.data(); }
    // The sequence number of the held picture (0 when none is held).
    std::uint32_t sequence() const { return havePicture_ ? sequence_ : 0; }

private:
    std::uint32_t sequence_ = 0;
    bool havePicture_ = false;
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint32_t> pixels_;
    std::vector<std::uint8_t> work_;
    std::unique_ptr<void, detail::DecompressorDeleter> context_;
};

} // namespace framecodec
