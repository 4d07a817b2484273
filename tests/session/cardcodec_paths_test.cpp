// The codec's vector and portable implementations against the plain one they
// replaced, kept here as the definition of the bytes a partner reads.
#include "session/cardcodec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using cardcodec::detail::Path;

// ---- the plain codec: one byte at a time, eight passes per run ---------------
namespace reference {

// One substitution: the three consecutive bytes a, b, c are replaced by the single byte code.
struct Substitution {
    std::uint8_t a, b, c, code;
};

// The passes run in this order, each on the output of the one before, so codes made by an early
// pass can be merged by a later one. Nine FF bytes become 01 01 01 in the first pass and 03 in the
// fourth.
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

// How one payload byte decodes: `length` output bytes, made of `unit` written `repeat` times, or a
// single byte for a literal.
struct Expansion {
    std::uint8_t length;
    std::uint8_t unit[3];
    std::uint8_t repeat;
};

// Maps each code 01 to 08 to its expansion; every other byte, including a lone FF or 09, is a
// literal of length 1. Each code's length is three times its repeat, so 3, 9 or 27.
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

// Writes the value as four decimal digits with leading zeros, so 37 becomes 0037. Only the lowest
// four digits of a larger value survive.
void WriteFourDigits(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + value / 1000 % 10));
    out.push_back(static_cast<char>('0' + value / 100 % 10));
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// Runs every substitution over the run in place, one pass each. Writing never overtakes reading,
// since each step writes one byte and reads one or three. Order matters: FF FF FF 09 09 becomes 01
// 09 09 in the first pass, and the later FF 09 09 pass then finds no match. Returns the new
// length.
std::size_t CompressRun(std::uint8_t* p, std::size_t n) {
    for (const Substitution& s : kSubstitutions) {
        std::size_t w = 0;
        std::size_t r = 0;
        while (r < n) {
            // The r + 2 < n test keeps the three-byte compare inside the run, so a match never
            // reaches past its end.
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

// Compresses in place. Bytes other than FF and 09 are copied through, and each maximal run of FF
// and 09 is handed to CompressRun. The write index never passes the read index, so one buffer
// serves as both input and output.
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
        // Earlier runs may have shrunk and left a gap, so the run is first moved down to the write
        // position. memmove is used because the two ranges can overlap.
        if (w != start)
            std::memmove(p + w, p + start, len);
        // A run shorter than three bytes cannot match any substitution and is kept as it is.
        if (len >= 3)
            len = CompressRun(p + w, len);
        w += len;
    }
    bytes.resize(w);
}

// Negative sides, or sides over kMaxSide, give an empty string. A zero side gives just the
// eight-digit header.
std::string Encode(const cardcodec::ImageView& image) {
    const int w = image.width;
    const int h = image.height;
    if (w < 0 || h < 0 || w > cardcodec::kMaxSide || h > cardcodec::kMaxSide)
        return {};
    std::string out;
    WriteFourDigits(out, w);
    WriteFourDigits(out, h);
    // Column-major order: for each x, every y from top to bottom, three reduced channel bytes per
    // pixel. The walk moves down a column by bytesPerLine.
    for (int x = 0; x < w; ++x) {
        const std::uint8_t* px = image.data + static_cast<std::ptrdiff_t>(x) * image.bytesPerPixel;
        for (int y = 0; y < h; ++y, px += image.bytesPerLine) {
            out.push_back(static_cast<char>(cardcodec::Reduce(px[image.redOffset])));
            out.push_back(static_cast<char>(cardcodec::Reduce(px[image.greenOffset])));
            out.push_back(static_cast<char>(cardcodec::Reduce(px[image.blueOffset])));
        }
    }
    // One compression pass covers the header and the pixel text together. Header digits are never
    // FF or 09, so they pass through untouched.
    Compress(out);
    return out;
}

// Checks the header and finds where the pixel data ends, adding up expansion lengths byte by byte
// until they cover w * h * 3. For header 00020001, needed is 6: one 01 code gives 3, two give 6,
// so end is 10. Bytes after end are ignored.
cardcodec::CardHeader Inspect(std::string_view payload) {
    cardcodec::CardHeader header;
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
    std::size_t available = 0;
    std::size_t end = 8;
    // A zero width or height makes needed zero, so no byte is read and end stays 8.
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

// Inspects first and passes its error on unchanged. On success it expands the bytes from 8 to end
// in order.
cardcodec::DecodedCard Decode(std::string_view payload) {
    cardcodec::DecodedCard result;
    const cardcodec::CardHeader header = Inspect(payload);
    if (!header.ok) {
        result.error = header.error;
        return result;
    }
    const std::size_t needed =
        static_cast<std::size_t>(header.width) * static_cast<std::size_t>(header.height) * 3;
    // The last expansion can overshoot needed by up to 26 bytes, because fewer than needed were
    // available before it and no expansion exceeds 27. The extra room takes the overshoot, and the
    // resize below trims it.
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

// Writes packed pixels 0xFF000000 | red << 16 | green << 8 | blue into rows of pixelsPerRow
// entries, following the payload's column-major order: y advances first, and x moves on after each
// full column. Output stops once x reaches the width, so an overshooting last code writes nothing
// past the picture.
void ExpandPixels(std::string_view payload, const cardcodec::CardHeader& header, std::uint32_t* rows,
                  std::ptrdiff_t pixelsPerRow) {
    if (!header.ok || header.width <= 0 || header.height <= 0)
        return;
    const int w = header.width;
    const int h = header.height;
    int x = 0;
    int y = 0;
    int channel = 0;
    std::uint32_t value = 0;
    // Gathers three channel bytes; the third completes a pixel, writes it and steps to the next
    // position.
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
        // A code that starts mid-pixel is fed byte by byte. After one literal, code 01 finishes
        // that pixel with two FF bytes and starts the next pixel with the third.
        for (int k = 0; k < e.repeat && x < w; ++k) {
            put(e.unit[0]);
            // x is checked after each byte, because the byte before may have completed the
            // picture's last pixel.
            if (x < w)
                put(e.unit[1]);
            if (x < w)
                put(e.unit[2]);
        }
    }
}

} // namespace reference

// ---- paths -------------------------------------------------------------------

// Every path is run: one the processor lacks runs the widest below it, so the
// wide paths are compared wherever the tests run and fall back safely elsewhere.
constexpr Path kPaths[] = {Path::Portable, Path::Vector, Path::Ssse3, Path::Avx2};

// Names are picked by the enum's integer value, so this table must follow Path's declared order.
std::string NameOf(Path path) {
    const char* names[] = {"portable", "SSE2", "SSSE3", "AVX2"};
    std::string name = std::string(names[static_cast<int>(path)]) + " path";
    if (!cardcodec::detail::Supports(path))
        name += " (not on this processor: runs a narrower one)";
    return name;
}

// ---- pictures ----------------------------------------------------------------

struct Layout {
    const char* name;
    // Byte offsets of the three channels within one pixel, and the pixel's size in bytes.
    int bytesPerPixel, red, green, blue;
};

constexpr Layout kLayouts[] = {
    {"Bgra32", 4, 2, 1, 0}, // a captured screen on a little-endian machine
    {"Argb32", 4, 1, 2, 3}, {"Rgba32", 4, 0, 1, 2}, {"Rgb24", 3, 0, 1, 2}, {"Bgr24", 3, 2, 1, 0},
};

// Pixel bytes with room for a stride wider than the row.
struct Image {
    std::vector<std::uint8_t> bytes;
    // view points into bytes, so a copied Image would have a view still pointing at the original's
    // storage.
    cardcodec::ImageView view;
};

// Fills a picture so that its payload order (column by column, red green
// blue) reads `stream`, which holds 3 x w x h channel values.
Image FromStream(const Layout& layout, int w, int h, int extraStride, const std::vector<std::uint8_t>& stream,
                 std::mt19937& rng) {
    Image image;
    // Each row holds w pixels plus extraStride bytes of padding, and 16 more bytes follow the last
    // row.
    const std::ptrdiff_t line = static_cast<std::ptrdiff_t>(w) * layout.bytesPerPixel + extraStride;
    image.bytes.resize(static_cast<std::size_t>(line) * static_cast<std::size_t>(h) + 16);
    // Bytes outside the channels (alpha, padding) hold noise that must not matter.
    for (auto& b : image.bytes)
        b = static_cast<std::uint8_t>(rng());
    // Channels are written column by column, in the order Encode reads them, so stream[i] lands
    // where the encoder takes its i-th channel byte.
    std::size_t i = 0;
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y) {
            std::uint8_t* px = image.bytes.data() + y * line + x * layout.bytesPerPixel;
            px[layout.red] = stream[i++];
            px[layout.green] = stream[i++];
            px[layout.blue] = stream[i++];
        }
    image.view = {image.bytes.data(), w,          h, line, layout.bytesPerPixel, layout.red,
                  layout.green,       layout.blue};
    return image;
}

enum class Content { Noise, Extremes, White, Black, FfRuns, NineRuns, MixedRuns };

// Makes n channel values of one kind. For Extremes, draws 0 to 3 of ten give 255, 4 to 7 give 0,
// and 8 and 9 a random byte: about 40% each for 255 and 0.
std::vector<std::uint8_t> Stream(Content content, std::size_t n, std::mt19937& rng) {
    std::vector<std::uint8_t> s(n);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> ten(0, 9);
    std::uniform_int_distribution<int> runLength(1, 40);
    switch (content) {
    case Content::Noise:
        for (auto& b : s)
            b = static_cast<std::uint8_t>(byte(rng));
        break;
    case Content::Extremes:
        for (auto& b : s) {
            const int k = ten(rng);
            b = static_cast<std::uint8_t>(k < 4 ? 255 : k < 8 ? 0 : byte(rng));
        }
        break;
    case Content::White:
        std::fill(s.begin(), s.end(), 255);
        break;
    case Content::Black:
        std::fill(s.begin(), s.end(), 0);
        break;
    case Content::FfRuns:
    case Content::NineRuns:
    case Content::MixedRuns:
        // Runs of random length between single mid-range values.
        for (std::size_t i = 0; i < n;) {
            // Runs of 1 to 40 bytes: 250 throughout, 20 throughout, or 255 and 0 chosen byte by
            // byte.
            const std::size_t len = static_cast<std::size_t>(runLength(rng));
            for (std::size_t k = 0; k < len && i < n; ++k, ++i) {
                if (content == Content::FfRuns)
                    s[i] = 250;
                else if (content == Content::NineRuns)
                    s[i] = 20;
                else
                    s[i] = (rng() & 1) ? 255 : 0;
            }
            // Each run ends with one value from 60 to 215 (60 plus a value below 156). A run cut
            // off by n gets none.
            if (i < n)
                s[i++] = static_cast<std::uint8_t>(60 + byte(rng) % 156);
        }
        break;
    }
    return s;
}

// Every field is compared, the error text included, so the paths must fail with the same words as
// the plain decoder.
void ExpectSameDecode(const cardcodec::DecodedCard& got, const cardcodec::DecodedCard& want,
                      const char* what) {
    EXPECT_EQ(got.ok, want.ok) << what;
    EXPECT_EQ(got.error, want.error) << what;
    EXPECT_EQ(got.width, want.width) << what;
    EXPECT_EQ(got.height, want.height) << what;
    EXPECT_EQ(got.pixels, want.pixels) << what;
}

void ExpectSameHeader(const cardcodec::CardHeader& got, const cardcodec::CardHeader& want) {
    EXPECT_EQ(got.ok, want.ok);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.end, want.end);
}

// Every way of decoding, on both paths, against the plain decoder.
void CheckDecoding(const std::string& payload) {
    const cardcodec::DecodedCard want = reference::Decode(payload);
    const cardcodec::CardHeader wantHeader = reference::Inspect(payload);
    for (Path path : kPaths) {
        SCOPED_TRACE(NameOf(path));
        ExpectSameDecode(cardcodec::detail::DecodeCardPayload(payload, path), want, "decode");
        const cardcodec::CardHeader header = cardcodec::detail::InspectCardPayload(payload, path);
        ExpectSameHeader(header, wantHeader);
        // A refused payload or an empty picture has no pixels to expand.
        if (!header.ok || header.width == 0 || header.height == 0)
            continue;
        // Rows wider than the picture: the pixels past it stay untouched.
        const std::ptrdiff_t stride = header.width + 5;
        // Both buffers start with the same fill value, so pixels neither side writes compare
        // equal. A write past the width, or a pixel one side leaves unwritten, shows as a
        // difference.
        std::vector<std::uint32_t> expected(static_cast<std::size_t>(stride * header.height), 0xDEADBEEF);
        std::vector<std::uint32_t> rows = expected;
        // The reference gets its own header and the path the one it inspected; the two were just
        // found equal.
        reference::ExpandPixels(payload, wantHeader, expected.data(), stride);
        cardcodec::detail::ExpandCardPixels(payload, header, rows.data(), stride, path);
        EXPECT_EQ(rows, expected);
    }
}

void CheckPicture(const cardcodec::ImageView& view) {
    const std::string want = reference::Encode(view);
    for (Path path : kPaths) {
        SCOPED_TRACE(NameOf(path));
        // ASSERT stops this picture at the first path whose bytes differ.
        ASSERT_EQ(cardcodec::detail::EncodeCardPayload(view, path), want);
        // Into a string that holds something already: it is replaced.
        std::string into(37, '\x55');
        cardcodec::detail::EncodeCardPayload(view, into, path);
        ASSERT_EQ(into, want);
    }
    // The public entry point chooses its path itself and must still give the same bytes.
    EXPECT_EQ(cardcodec::EncodeCardPayload(view), want);
    // The encoded picture is then decoded along every path.
    CheckDecoding(want);
}

TEST(CodecPaths, WidePathsRunOnlyWhereTheProcessorHasThem) {
    EXPECT_TRUE(cardcodec::detail::Supports(Path::Portable));
    EXPECT_EQ(cardcodec::detail::Supports(Path::Vector), cardcodec::detail::HasVectorPath());
    // AVX2 processors have SSSE3 too, and neither runs without SSE2.
    if (cardcodec::detail::Supports(Path::Avx2)) {
        EXPECT_TRUE(cardcodec::detail::Supports(Path::Ssse3));
    }
    if (cardcodec::detail::Supports(Path::Ssse3)) {
        EXPECT_TRUE(cardcodec::detail::Supports(Path::Vector));
    }
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    EXPECT_EQ(cardcodec::detail::Supports(Path::Ssse3), __builtin_cpu_supports("ssse3") != 0);
    EXPECT_EQ(cardcodec::detail::Supports(Path::Avx2), __builtin_cpu_supports("avx2") != 0);
#endif
    // Prints each path's name, so the log shows which ones actually ran on this processor.
    for (Path path : kPaths)
        std::printf("%s\n", NameOf(path).c_str());
}

TEST(CodecPaths, VectorPathIsBuiltWhereSse2Is) {
#if defined(__SSE2__) || defined(_M_X64)
    EXPECT_TRUE(cardcodec::detail::HasVectorPath());
#else
    GTEST_SKIP() << "no SSE2 on this target: both paths run the portable code";
#endif
}

// Five layouts times 33 by 33 sides: 5445 pictures, each run along every path.
TEST(CodecPaths, EveryLayoutContentAndSmallSize) {
    std::mt19937 rng(4242);
    const Content contents[] = {Content::Noise,  Content::Extremes, Content::White,    Content::Black,
                                Content::FfRuns, Content::NineRuns, Content::MixedRuns};
    for (const Layout& layout : kLayouts)
        for (int w = 1; w <= 33; ++w)
            for (int h = 1; h <= 33; ++h) {
                // One content and one stride a size, taking turns, so that every
                // pair meets across the table without multiplying it out.
                const int turn = w * 34 + h;
                // turn is w * 34 + h. For a 1x1 picture it is 35, giving content 35 % 7 = 0
                // (Noise) and (35 / 7) % 3 = 2, an extra stride of 13.
                const Content content = contents[turn % 7];
                const int extraStride = (turn / 7) % 3 == 0 ? 0 : (turn / 7) % 3 == 1 ? 1 : 13;
                const auto stream = Stream(content, static_cast<std::size_t>(w * h * 3), rng);
                const Image image = FromStream(layout, w, h, extraStride, stream, rng);
                SCOPED_TRACE(::testing::Message() << layout.name << " " << w << "x" << h << " content "
                                                  << static_cast<int>(content) << " stride +" << extraStride);
                CheckPicture(image.view);
                // Stops at the first fatal failure, so one broken path does not repeat its failure
                // across thousands of pictures.
                if (::testing::Test::HasFatalFailure())
                    return;
            }
}

TEST(CodecPaths, LargerPicturesOfEveryContent) {
    std::mt19937 rng(99);
    // Blocks of columns of every width the encoder picks, tall single columns,
    // and widths that leave every kind of leftover tile.
    const int sizes[][2] = {{625, 241}, {181, 67}, {64, 64},  {1000, 3}, {3, 1000},
                            {17, 9999}, {131, 5},  {69, 190}, {9, 2731}};
    for (const auto& size : sizes)
        for (int c = 0; c <= static_cast<int>(Content::MixedRuns); ++c)
            for (const Layout& layout : {kLayouts[0], kLayouts[3]}) {
                const int w = size[0], h = size[1];
                const auto stream = Stream(static_cast<Content>(c), static_cast<std::size_t>(w * h * 3), rng);
                // Every picture here has four bytes of row padding. Only the first layout (four
                // bytes a pixel) and the fourth (three bytes) are run.
                const Image image = FromStream(layout, w, h, 4, stream, rng);
                SCOPED_TRACE(::testing::Message() << layout.name << " " << w << "x" << h << " content " << c);
                CheckPicture(image.view);
                if (::testing::Test::HasFatalFailure())
                    return;
            }
}

// Zero, negative and refused sides: each path must give what the plain encoder gives, and must
// overwrite a string that already held text. bytesPerLine is 0 here, and the 64-byte buffer is all
// the memory the view offers.
TEST(CodecPaths, EmptyAndRefusedSides) {
    std::vector<std::uint8_t> pixel(64, 0x80);
    for (auto [w, h] : {std::pair{0, 0}, {5, 0}, {0, 7}, {10000, 1}, {1, 10000}, {-1, 1}}) {
        const cardcodec::ImageView view{pixel.data(), w, h, 0, 4, 2, 1, 0};
        const std::string want = reference::Encode(view);
        for (Path path : kPaths) {
            EXPECT_EQ(cardcodec::detail::EncodeCardPayload(view, path), want) << w << "x" << h;
            std::string into = "left over";
            cardcodec::detail::EncodeCardPayload(view, into, path);
            EXPECT_EQ(into, want) << w << "x" << h;
        }
    }
}

// A text of mid-range bytes with one run of FF and 09 of every length at every
// place relative to the 16-, 32- and 64-byte blocks the vector code reads.
TEST(CodecPaths, RunsOfEveryLengthAtEveryAlignment) {
    std::mt19937 rng(5);
    for (int kind = 0; kind < 4; ++kind)
        for (std::size_t length = 1; length <= 40; ++length)
            for (std::size_t at = 0; at < 70; ++at)
                for (std::size_t after : {0, 1, 2, 3, 40, 100}) {
                    // The 0x80 filler is neither FF nor 09, so it bounds the run on both sides. at
                    // from 0 to 69 moves the run across a 64-byte block edge, and `after` of 0 to
                    // 3 puts it at or near the end of the text.
                    std::string text(at + length + after, '\x80');
                    for (std::size_t i = 0; i < length; ++i) {
                        // Kinds: 0 all FF, 1 all 09, 2 FF on every third byte, 3 random. That
                        // makes 4 × 40 × 70 × 6 = 67200 texts per path.
                        const bool ff = kind == 0 || (kind == 2 && i % 3 == 0) || (kind == 3 && (rng() & 1));
                        text[at + i] = static_cast<char>(ff ? 0xFF : 0x09);
                    }
                    std::string want = text;
                    reference::Compress(want);
                    for (Path path : kPaths) {
                        std::string got = text;
                        cardcodec::detail::Compress(got, path);
                        ASSERT_EQ(got, want)
                            << "kind " << kind << " length " << length << " at " << at << " after " << after;
                    }
                }
}

// Long runs and many runs side by side, including the codes 01..08 that the
// compression keeps as separators when a text already holds them.
TEST(CodecPaths, CompressionOfRandomTexts) {
    std::mt19937 rng(31337);
    // Eight of the fourteen entries are FF or 09, so runs are common. 01, 05 and 08 appear as
    // literals the compression must copy through.
    const std::uint8_t alphabet[] = {0xFF, 0x09, 0xFF, 0x09, 0xFF, 0x09, 0xFF,
                                     0x09, 60,   215,  0x01, 0x05, 0x08, 0x13};
    std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 1);
    std::uniform_int_distribution<int> length(0, 700);
    std::uniform_int_distribution<int> repeat(1, 90);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const std::size_t n = static_cast<std::size_t>(length(rng));
        // Odd rounds repeat each picked byte 1 to 90 times; even rounds add single bytes.
        while (text.size() < n)
            text.append(static_cast<std::size_t>(round % 2 ? repeat(rng) : 1),
                        static_cast<char>(alphabet[pick(rng)]));
        std::string want = text;
        reference::Compress(want);
        for (Path path : kPaths) {
            std::string got = text;
            cardcodec::detail::Compress(got, path);
            ASSERT_EQ(got, want) << "round " << round;
        }
        // The public Compress, which chooses its own path, is checked as well.
        std::string got = text;
        cardcodec::Compress(got);
        ASSERT_EQ(got, want) << "round " << round;
    }
}

// The encoder compresses a block of columns at a time: runs that reach across
// blocks, of every length and made of every kind of block, must come out as
// from the whole text, whatever the size of the pieces.
TEST(CodecPaths, CompressionInPiecesJoinsRunsAcrossThem) {
    std::mt19937 rng(2024);
    for (int kind = 0; kind < 5; ++kind)
        for (std::size_t length : {3, 4, 5, 26, 27, 28, 29, 53, 54, 55, 56, 80, 81, 82, 83, 200, 1000})
            for (std::size_t piece : {1, 2, 3, 4, 5, 7, 16, 27, 28, 31, 64, 65, 100}) {
                // Five 0x80 bytes before the run and zero to two after bound it. Lengths sit
                // around 27, 54 and 81: 27 FF bytes compress to one byte, through nine 01, then
                // three 03, then one 06, so those lengths end on and beside whole codes.
                std::string text(5, '\x80');
                for (std::size_t i = 0; i < length; ++i) {
                    // All FF, all 09, FF 09 09 (red), FF FF 09 09, anything.
                    const std::size_t phase3 = i % 3, phase4 = i % 4;
                    const bool ff = kind == 0 || (kind == 2 && phase3 == 0) || (kind == 3 && phase4 < 2) ||
                                    (kind == 4 && (rng() & 1));
                    text.push_back(static_cast<char>(ff ? 0xFF : 0x09));
                }
                text.append(static_cast<std::size_t>(rng() % 3), '\x80');
                std::string want = text;
                reference::Compress(want);
                for (Path path : kPaths) {
                    std::string got = text;
                    // For most piece sizes the run reaches across pieces. The result must equal
                    // compressing the whole text at once.
                    cardcodec::detail::CompressInPieces(got, piece, path);
                    ASSERT_EQ(got, want)
                        << NameOf(path) << " kind " << kind << " length " << length << " piece " << piece;
                }
            }
}

TEST(CodecPaths, CompressionInPiecesOfRandomTexts) {
    std::mt19937 rng(4711);
    const std::uint8_t alphabet[] = {0xFF, 0x09, 0xFF, 0x09, 0xFF, 0x09, 0xFF, 0x09, 60, 215};
    std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 1);
    std::uniform_int_distribution<int> length(0, 900);
    std::uniform_int_distribution<int> repeat(1, 120);
    std::uniform_int_distribution<int> pieceSize(1, 300);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const std::size_t n = static_cast<std::size_t>(length(rng));
        // Two rounds in three repeat each byte up to 120 times; every third round adds single
        // bytes.
        while (text.size() < n)
            text.append(static_cast<std::size_t>(round % 3 ? repeat(rng) : 1),
                        static_cast<char>(alphabet[pick(rng)]));
        std::string want = text;
        reference::Compress(want);
        // One random piece size from 1 to 300 per round, shared by all paths.
        const std::size_t piece = static_cast<std::size_t>(pieceSize(rng));
        for (Path path : kPaths) {
            std::string got = text;
            cardcodec::detail::CompressInPieces(got, piece, path);
            ASSERT_EQ(got, want) << NameOf(path) << " round " << round << " piece " << piece;
        }
    }
    // An empty text must stay empty whatever the piece size.
    std::string empty;
    cardcodec::detail::CompressInPieces(empty, 16, Path::Portable);
    EXPECT_TRUE(empty.empty());
}

// Builds the eight-digit header. With sides up to 12, Header(3, 12) is 00030012.
std::string Header(int w, int h) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%04d%04d", w, h);
    return digits;
}

// Payloads a partner might send: encoded ones cut short or with bytes after
// them, codes at the very end, random bytes, broken headers.
TEST(CodecPaths, DecodingOfMalformedAndRandomPayloads) {
    std::mt19937 rng(8080);
    std::uniform_int_distribution<int> side(0, 12);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> code(1, 8);
    std::uniform_int_distribution<int> length(0, 300);
    for (int round = 0; round < 4000; ++round) {
        const int w = side(rng), h = side(rng);
        std::string payload = Header(w, h);
        const std::size_t n = static_cast<std::size_t>(length(rng));
        for (std::size_t i = 0; i < n; ++i) {
            // round % 3 picks the mix: 0 gives codes for about 200 draws in 256, 1 for about 30 in
            // 256, and 2 gives uniform random bytes.
            const int kind = round % 3;
            // Mostly codes, mostly literals, or anything.
            payload.push_back(static_cast<char>(kind == 0   ? (byte(rng) < 200 ? code(rng) : byte(rng))
                                                : kind == 1 ? (byte(rng) < 30 ? code(rng) : byte(rng))
                                                            : byte(rng)));
        }
        // Every fiftieth round overwrites one of the first eight bytes with a random byte. That
        // byte may still be a digit and leave the header valid.
        if (round % 50 == 0 && !payload.empty())
            payload[static_cast<std::size_t>(byte(rng)) % 8] =
                static_cast<char>(byte(rng)); // break the header
        SCOPED_TRACE(::testing::Message() << "round " << round);
        CheckDecoding(payload);
        // HasFailure, not only fatal failures, ends the loop at the first difference.
        if (::testing::Test::HasFailure())
            return;
    }
    // Fixed cases: nothing at all; a header cut to four bytes; a header announcing far more pixel
    // bytes than its two codes give; a 3x1 header whose one code yields 27 bytes for the 9 needed;
    // and a header with a letter in it.
    for (const std::string& payload : {std::string(), std::string("0001"), std::string("99999999\x06\x06"),
                                       std::string("0003000\x31\x06"), std::string("00a10001\x01")})
        CheckDecoding(payload);
}

TEST(CodecPaths, DecodingOfEncodedPicturesCutAndExtended) {
    std::mt19937 rng(77);
    for (int round = 0; round < 300; ++round) {
        const int w = 1 + static_cast<int>(rng() % 40), h = 1 + static_cast<int>(rng() % 40);
        const auto stream = Stream(static_cast<Content>(round % 7), static_cast<std::size_t>(w * h * 3), rng);
        const Image image = FromStream(kLayouts[0], w, h, 0, stream, rng);
        const std::string payload = reference::Encode(image.view);
        SCOPED_TRACE(::testing::Message() << "round " << round << " " << w << "x" << h);
        CheckDecoding(payload);
        // cut runs from 8, the header alone, up to the full payload.
        const std::size_t cut = 8 + rng() % (payload.size() - 7);
        CheckDecoding(payload.substr(0, cut));
        // Appended codes and literals lie past the point where the header's pixels are covered,
        // which the plain decoder never reads. Every path must agree with it.
        CheckDecoding(payload + std::string(1 + rng() % 40, static_cast<char>(1 + rng() % 8)));
        CheckDecoding(payload + "\x44\x06\x13");
        if (::testing::Test::HasFailure())
            return;
    }
}

} // namespace
