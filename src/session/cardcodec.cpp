#include "session/cardcodec.h"

#include <array>
#include <cstring>

namespace cardcodec {
namespace {

struct Substitution {
    std::uint8_t a, b, c, code;
};

constexpr std::array<Substitution, 8> kSubstitutions{{
    {0xFF, 0xFF, 0xFF, 0x01},
    {0x09, 0x09, 0x09, 0x02},
    {0xFF, 0x09, 0x09, 0x07},
    {0x01, 0x01, 0x01, 0x03},
    {0x02, 0x02, 0x02, 0x04},
    {0x04, 0x04, 0x04, 0x05},
    {0x03, 0x03, 0x03, 0x06},
    {0x07, 0x07, 0x07, 0x08},
}};

// Applying the expansions one after another maps each code to a fixed run, so
// the decoder does it in one pass with this table.
struct Expansion {
    std::uint8_t length;
    std::uint8_t unit[3];
    std::uint8_t repeat;
};

constexpr Expansion ExpansionOf(std::uint8_t code) {
    switch (code) {
    case 0x01:
        return {3, {0xFF, 0xFF, 0xFF}, 1};
    case 0x02:
        return {3, {0x09, 0x09, 0x09}, 1};
    case 0x03:
        return {9, {0xFF, 0xFF, 0xFF}, 3};
    case 0x04:
        return {9, {0x09, 0x09, 0x09}, 3};
    case 0x05:
        return {27, {0x09, 0x09, 0x09}, 9};
    case 0x06:
        return {27, {0xFF, 0xFF, 0xFF}, 9};
    case 0x07:
        return {3, {0xFF, 0x09, 0x09}, 1};
    case 0x08:
        return {9, {0xFF, 0x09, 0x09}, 3};
    default:
        return {1, {code, 0, 0}, 1};
    }
}

void WriteFourDigits(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + value / 1000 % 10));
    out.push_back(static_cast<char>('0' + value / 100 % 10));
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// Applies the eight substitutions to a run of FF and 09 bytes in place and
// returns its new length.
std::size_t CompressRun(std::uint8_t* p, std::size_t n) {
    for (const Substitution& s : kSubstitutions) {
        std::size_t w = 0;
        std::size_t r = 0;
        while (r < n) {
            if (r + 2 < n && p[r] == s.a && p[r + 1] == s.b && p[r + 2] == s.c) {
                p[w++] = s.code;
                r += 3;
            } else {
                p[w++] = p[r++];
            }
        }
        n = w;
    }
    return n;
}

} // namespace

// Every pattern of the eight substitutions is made of FF, 09 and the codes
// that earlier steps write in their place, and no step makes or removes any
// other byte. Any other byte therefore separates what the steps do before it
// from what they do after it, and each maximal run of FF and 09 bytes can be
// put through all eight steps on its own, in one pass over the text.
void Compress(std::string& bytes) {
    auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t w = 0;
    std::size_t r = 0;
    while (r < n) {
        const std::uint8_t b = p[r];
        if (b != 0xFF && b != 0x09) {
            p[w++] = b;
            ++r;
            continue;
        }
        const std::size_t start = r;
        while (r < n && (p[r] == 0xFF || p[r] == 0x09))
            ++r;
        std::size_t len = r - start;
        if (w != start)
            std::memmove(p + w, p + start, len);
        if (len >= 3)
            len = CompressRun(p + w, len);
        w += len;
    }
    bytes.resize(w);
}

std::string EncodeCardPayload(const ImageView& image) {
    const int w = image.width;
    const int h = image.height;
    if (w < 0 || h < 0 || w > kMaxSide || h > kMaxSide)
        return {};
    std::string out;
    out.reserve(8 + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    WriteFourDigits(out, w);
    WriteFourDigits(out, h);
    if (w > 0 && h > 0) {
        const std::size_t start = out.size();
        out.resize(start + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
        auto* dst = reinterpret_cast<std::uint8_t*>(out.data()) + start;
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* px = image.data + static_cast<std::ptrdiff_t>(x) * image.bytesPerPixel;
            for (int y = 0; y < h; ++y, px += image.bytesPerLine) {
                *dst++ = Reduce(px[image.redOffset]);
                *dst++ = Reduce(px[image.greenOffset]);
                *dst++ = Reduce(px[image.blueOffset]);
            }
        }
    }
    Compress(out);
    return out;
}

CardHeader InspectCardPayload(std::string_view payload) {
    CardHeader header;
    if (payload.size() < 8) {
        header.error = "card payload is shorter than its eight-digit header";
        return header;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        if (payload[i] < '0' || payload[i] > '9') {
            header.error = "card payload header is not eight decimal digits";
            return header;
        }
    }
    auto number = [&](std::size_t at) {
        return (payload[at] - '0') * 1000 + (payload[at + 1] - '0') * 100 + (payload[at + 2] - '0') * 10 +
               (payload[at + 3] - '0');
    };
    const int w = number(0);
    const int h = number(4);
    const std::size_t needed = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;

    // Count first, so that a payload announcing more than it holds is refused
    // before anything is allocated for it.
    std::size_t available = 0;
    std::size_t end = 8;
    while (end < payload.size() && available < needed) {
        available += ExpansionOf(static_cast<std::uint8_t>(payload[end])).length;
        ++end;
    }
    if (available < needed) {
        header.error = "card payload holds " + std::to_string(available) +
                       " pixel bytes, its header announces " + std::to_string(needed);
        return header;
    }
    header.ok = true;
    header.width = w;
    header.height = h;
    header.end = end;
    return header;
}

DecodedCard DecodeCardPayload(std::string_view payload) {
    DecodedCard result;
    const CardHeader header = InspectCardPayload(payload);
    if (!header.ok) {
        result.error = header.error;
        return result;
    }
    const std::size_t needed =
        static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height) * 3;
    // The last code may expand past the announced pixels; room for all of it.
    result.pixels.resize(needed + 27);
    std::uint8_t* dst = result.pixels.data();
    for (std::size_t i = 8; i < header.end; ++i) {
        const Expansion e = ExpansionOf(static_cast<std::uint8_t>(payload[i]));
        if (e.length == 1) {
            *dst++ = e.unit[0];
            continue;
        }
        for (int k = 0; k < e.repeat; ++k) {
            *dst++ = e.unit[0];
            *dst++ = e.unit[1];
            *dst++ = e.unit[2];
        }
    }
    result.pixels.resize(needed);
    result.width = header.width;
    result.height = header.height;
    result.ok = true;
    return result;
}

void ExpandCardPixels(std::string_view payload, const CardHeader& header, std::uint32_t* rows,
                      std::ptrdiff_t pixelsPerRow) {
    if (!header.ok || header.width <= 0 || header.height <= 0)
        return;
    const int w = header.width;
    const int h = header.height;
    int x = 0;
    int y = 0;
    int channel = 0;
    std::uint32_t value = 0;
    // Pixels arrive column by column: each fills one place down its column.
    auto put = [&](std::uint8_t byte) {
        value = (value << 8) | byte;
        if (++channel < 3)
            return;
        rows[static_cast<std::ptrdiff_t>(y) * pixelsPerRow + x] = 0xFF000000u | value;
        value = 0;
        channel = 0;
        if (++y == h) {
            y = 0;
            ++x;
        }
    };
    for (std::size_t i = 8; i < header.end && x < w; ++i) {
        const Expansion e = ExpansionOf(static_cast<std::uint8_t>(payload[i]));
        if (e.length == 1) {
            put(e.unit[0]);
            continue;
        }
        if (channel == 0) {
            // A code on a pixel boundary is whole pixels of one colour.
            const std::uint32_t colour =
                0xFF000000u | (std::uint32_t(e.unit[0]) << 16) | (std::uint32_t(e.unit[1]) << 8) | e.unit[2];
            for (int k = 0; k < e.repeat && x < w; ++k) {
                rows[static_cast<std::ptrdiff_t>(y) * pixelsPerRow + x] = colour;
                if (++y == h) {
                    y = 0;
                    ++x;
                }
            }
            continue;
        }
        for (int k = 0; k < e.repeat && x < w; ++k) {
            put(e.unit[0]);
            if (x < w)
                put(e.unit[1]);
            if (x < w)
                put(e.unit[2]);
        }
    }
}

} // namespace cardcodec
