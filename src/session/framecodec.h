#pragma once

#include "session/cardcodec.h"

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
//   bytes 11..12  height 1..9999, width * height <= cardcodec::kMaxPixels
//   bytes 13..    exactly one zstd frame that states its content size
// Content of the zstd frame, every pixel as three bytes red - green, green,
// blue - green (modulo 256):
//   keyframe: every pixel, in rows top to bottom.
//   delta:    a bit mask of the 16x16 tiles that changed (tiles in rows, bit
//             i % 8 of byte i / 8 for tile i, unused high bits zero), then
//             the pixels of the changed tiles only, in rows top to bottom;
//             every other pixel stays as in the base frame.
namespace framecodec {

// Byte stuffing: every 0xAE becomes two bytes, so no two 0xAE bytes ever follow
// each other in the escaped form and the end marker cannot appear in it.
// Here 0xAE becomes AE 00; an escaped form never ends in 0xAE either.
std::string Escape(std::string_view raw);
// The raw bytes, or nothing when `escaped` is not a valid escaped form.
std::optional<std::string> Unescape(std::string_view escaped);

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
        Refused,   // no data, a side outside 1..9999, too many pixels or a bad layout; nothing to send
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
    std::uint32_t sequence_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool haveBase_ = false;
    std::vector<std::uint32_t> base_;    // the last picture encoded, 0xFFRRGGBB in rows
    std::vector<std::uint32_t> current_; // the picture being encoded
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
    struct Result {
        Status status = Status::Refused;
        std::string error;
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
