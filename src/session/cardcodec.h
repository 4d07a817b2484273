#pragma once

#include "session/wire.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The PIX payload: "WWWWHHHH", then q(red) q(green) q(blue) of every pixel,
// column by column, shrunk by eight fixed three-byte substitutions.
namespace cardcodec {

inline constexpr int kMaxSide = 9999; // the header holds four decimal digits
// The largest picture a receiver decodes: four 4K screens.
inline constexpr long long kMaxPixels = 4LL * 3840 * 2160;
// The largest picture that is made on the window thread: more than two
// full-HD screens take longer to decode than the window may stop answering.
// A Frame never carries more; a larger PIX is expanded on a worker.
inline constexpr long long kWindowThreadPixels = 2LL * 1920 * 1080;
// Bytes around a payload in its frame: start marker, "PIX", separator, end marker.
inline constexpr long long kFrameOverhead = static_cast<long long>(
    wire::kStartMarker.size() + wire::kPix.size() + wire::kSeparator.size() + wire::kEndMarker.size());
// The most pixels a sender may put in one frame so that a receiver takes it
// even when no substitution shrinks it: within the pixel cap and, at three
// bytes a pixel, within the receiver's message limit.
constexpr long long MaxSendPixels(long long maxMessageBytes) {
    const long long byBytes = (maxMessageBytes - kFrameOverhead - 8) / 3;
    return byBytes < kMaxPixels ? byBytes : kMaxPixels;
}

// Reduces a channel value so that only 9, 60..215 and 255 remain; the codes
// 01..08 and the end marker's 13 hex can then never appear in pixel data.
constexpr std::uint8_t Reduce(std::uint8_t v) {
    return v < 60 ? 9 : (v > 215 ? 255 : v);
}

// A read-only view of interleaved pixels, rows top to bottom.
struct ImageView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t bytesPerLine = 0;
    int bytesPerPixel = 3;
    int redOffset = 0;
    int greenOffset = 1;
    int blueOffset = 2;
};

// Encodes the view. Sides outside 0..9999 cannot be written in the header and
// give an empty result.
std::string EncodeCardPayload(const ImageView& image);
// The same into `out`, which is cleared and filled; its capacity is kept, so a
// caller that encodes again and again does not allocate a payload each time.
void EncodeCardPayload(const ImageView& image, std::string& out);

struct DecodedCard {
    bool ok = false;
    std::string error; // why a payload was refused
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // 3 bytes per pixel, x outer, y inner
};

// Decodes a payload. A header that is not eight digits, or pixel data shorter
// than the header announces, is refused with a reason; nothing is read out of
// bounds and nothing larger than the payload can expand to is allocated.
DecodedCard DecodeCardPayload(std::string_view payload);

// What the header of a payload announces, checked against what the payload
// holds, without expanding it.
struct CardHeader {
    bool ok = false;
    std::string error;
    int width = 0;
    int height = 0;
    std::size_t end = 8; // the payload bytes that carry the announced pixels
};
CardHeader InspectCardPayload(std::string_view payload);
// Reads the sides from the eight header digits and looks no further; false,
// with the reason in header.error, when the payload does not begin with them.
bool ReadHeader(std::string_view payload, CardHeader& header);

// Expands an inspected payload straight into 32-bit pixels 0xFFRRGGBB laid
// out in rows, so a picture never exists twice on its way to the screen.
void ExpandCardPixels(std::string_view payload, const CardHeader& header, std::uint32_t* rows,
                      std::ptrdiff_t pixelsPerRow);

// Applies the eight substitutions in place. The result equals that of the
// eight passes over the whole text only where the text holds none of the codes
// 01..08, as reduced pixel data, header digits and a frame's markers and
// command never do: it works run by run of FF and 09 bytes, so a code that is
// already in the input is never joined into a later pattern.
void Compress(std::string& bytes);

// The codec exists in several builds: plain C++ everywhere, SSE2 vectors where
// the compiler offers them and, for reading pictures and scanning text, SSSE3
// and AVX2 where the processor has them. All give the same bytes; the
// functions below run a chosen one so that tests can compare them on the same
// input.
namespace detail {
enum class Path { Portable, Vector, Ssse3, Avx2 };
// Whether the SSE2 path is compiled in; when not, every path runs the portable
// code.
bool HasVectorPath();
// Whether `path` runs as itself in this build on this processor. A path that
// cannot runs the widest one below it that can.
bool Supports(Path path);
std::string EncodeCardPayload(const ImageView& image, Path path);
void EncodeCardPayload(const ImageView& image, std::string& out, Path path);
DecodedCard DecodeCardPayload(std::string_view payload, Path path);
CardHeader InspectCardPayload(std::string_view payload, Path path);
void ExpandCardPixels(std::string_view payload, const CardHeader& header, std::uint32_t* rows,
                      std::ptrdiff_t pixelsPerRow, Path path);
void Compress(std::string& bytes, Path path);
// Compresses as Compress does, but handed `piece` bytes at a time the way the
// encoder hands over blocks of columns, so that runs reaching across the
// pieces are joined as they would be in one text.
void CompressInPieces(std::string& bytes, std::size_t piece, Path path);
} // namespace detail

} // namespace cardcodec
