#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The PIX payload: "WWWWHHHH", then q(red) q(green) q(blue) of every pixel,
// column by column, shrunk by eight fixed three-byte substitutions.
namespace cardcodec {

inline constexpr int kMaxSide = 9999; // the header holds four decimal digits

// Reduces a channel value so that only 9, 60..215 and 255 remain; the codes
// 01..08 and the end marker's 13 hex can then never appear in pixel data.
constexpr std::uint8_t Reduce(std::uint8_t v) { return v < 60 ? 9 : (v > 215 ? 255 : v); }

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

struct DecodedCard {
    bool ok = false;
    std::string error;                // why a payload was refused
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // 3 bytes per pixel, x outer, y inner
};

// Decodes a payload. A header that is not eight digits, or pixel data shorter
// than the header announces, is refused with a reason; nothing is read out of
// bounds and nothing larger than the payload can expand to is allocated.
DecodedCard DecodeCardPayload(std::string_view payload);

// Applies the eight substitutions in place, each as if it ran over the whole
// text from its start.
void Compress(std::string& bytes);

} // namespace cardcodec
