/*
 * Checks the card codec against fixed payloads, random round trips, a plain model of its
 * compression, reused output strings and malformed input. A Picture holds pixels row-major, while
 * payloads and decoded pixels run column by column, so FromColumns converts the fixed vectors into
 * a picture. Each payload starts with an eight-digit decimal header of width then height, followed
 * by reduced channel bytes that Compress has shortened. Encoding goes through ImageView; decoding
 * goes through DecodeCardPayload, or through InspectCardPayload followed by ExpandCardPixels.
 */
#include "session/cardcodec.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace {

using Rgb = std::array<std::uint8_t, 3>;

// A picture given column by column, as the payload lists it.
struct Picture {
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgb; // row-major, 3 bytes per pixel

    // The buffer holds three bytes per pixel and starts zeroed.
    Picture(int width, int height) : w(width), h(height), rgb(static_cast<size_t>(width * height * 3)) {}
    void Set(int x, int y, Rgb c) {
        auto* p = &rgb[static_cast<size_t>((y * w + x) * 3)];
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
    }
    cardcodec::ImageView View() const {
        // The fields after the pixel size are the offsets of red, green and blue inside a pixel.
        // ReadsFourByteBgraImages passes 2, 1, 0 for a four-byte layout.
        return {rgb.data(), w, h, static_cast<std::ptrdiff_t>(w) * 3, 3, 0, 1, 2};
    }
};

// Reads columnMajor in x-outer, y-inner order, so entry i is pixel (i / h, i % h). at() throws if
// the list is shorter than w * h.
Picture FromColumns(int w, int h, const std::vector<Rgb>& columnMajor) {
    Picture p(w, h);
    size_t i = 0;
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y)
            p.Set(x, y, columnMajor.at(i++));
    return p;
}

std::string Bytes(const std::vector<int>& v) {
    std::string s;
    for (int b : v)
        s.push_back(static_cast<char>(b));
    return s;
}

struct Vector {
    const char* name;
    int w, h;
    std::vector<Rgb> pixels; // column-major
    std::vector<int> payload;
};

class CodecVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(CodecVectors, EncodesByteExact) {
    const Vector& v = GetParam();
    // FromColumns turns the column-major vector into a picture before encoding, and the result
    // must match the payload byte for byte.
    EXPECT_EQ(cardcodec::EncodeCardPayload(FromColumns(v.w, v.h, v.pixels).View()), Bytes(v.payload));
}

// Decoding cannot recover the original channels, only the values Reduce maps them to, in the same
// column-major order the vector uses.
TEST_P(CodecVectors, DecodesToReducedPixels) {
    const Vector& v = GetParam();
    const auto d = cardcodec::DecodeCardPayload(Bytes(v.payload));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, v.w);
    EXPECT_EQ(d.height, v.h);
    std::vector<std::uint8_t> expected;
    for (const Rgb& c : v.pixels)
        for (auto ch : c)
            expected.push_back(cardcodec::Reduce(ch));
    EXPECT_EQ(d.pixels, expected);
}

const Rgb White{255, 255, 255}, Black{0, 0, 0}, Red{255, 0, 0};

// The compressed bytes follow the substitution table in CompressByPasses. In WhiteThenBlack, FF FF
// FF becomes 01 and the reduced black 09 09 09 becomes 02. In PatternAcrossPixels the red FF 09 09
// is broken up, because the pass for 09 09 09 runs before the pass for FF 09 09. In Thresholds, 59
// comes out as 0x09 and 216 as 0xFF, while 60 and 215 pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Codec, CodecVectors,
    ::testing::Values(
        Vector{"WhiteThenBlack",
               2,
               1,
               {White, Black},
               {0x30, 0x30, 0x30, 0x32, 0x30, 0x30, 0x30, 0x31, 0x01, 0x02}},
        Vector{"RedWithDarkBlueGreen",
               1,
               1,
               {{255, 10, 10}},
               {0x30, 0x30, 0x30, 0x31, 0x30, 0x30, 0x30, 0x31, 0x07}},
        Vector{"ThreeRed", 3, 1, {Red, Red, Red}, {0x30, 0x30, 0x30, 0x33, 0x30, 0x30, 0x30, 0x31, 0x08}},
        Vector{"FourWhite",
               4,
               1,
               {White, White, White, White},
               {0x30, 0x30, 0x30, 0x34, 0x30, 0x30, 0x30, 0x31, 0x03, 0x01}},
        Vector{"NineWhite",
               9,
               1,
               std::vector<Rgb>(9, White),
               {0x30, 0x30, 0x30, 0x39, 0x30, 0x30, 0x30, 0x31, 0x06}},
        Vector{"NineBlack",
               9,
               1,
               std::vector<Rgb>(9, Black),
               {0x30, 0x30, 0x30, 0x39, 0x30, 0x30, 0x30, 0x31, 0x05}},
        Vector{"PureGreen",
               1,
               1,
               {{0, 255, 0}},
               {0x30, 0x30, 0x30, 0x31, 0x30, 0x30, 0x30, 0x31, 0x09, 0xFF, 0x09}},
        Vector{"Thresholds",
               1,
               2,
               {{100, 59, 216}, {60, 215, 255}},
               {0x30, 0x30, 0x30, 0x31, 0x30, 0x30, 0x30, 0x32, 0x64, 0x09, 0xFF, 0x3C, 0xD7, 0xFF}},
        Vector{"PatternAcrossPixels",
               2,
               2,
               {White, Black, Red, {30, 40, 250}},
               {0x30, 0x30, 0x30, 0x32, 0x30, 0x30, 0x30, 0x32, 0x01, 0x02, 0xFF, 0x02, 0x09, 0xFF}},
        Vector{"MarkerBytesCarried",
               1,
               3,
               {{169, 169, 169}, {153, 153, 153}, {174, 174, 174}},
               {0x30, 0x30, 0x30, 0x31, 0x30, 0x30, 0x30, 0x33, 0xA9, 0xA9, 0xA9, 0x99, 0x99, 0x99, 0xAE,
                0xAE, 0xAE}},
        Vector{"Empty", 0, 0, {}, {0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30}},
        Vector{"WidthOnly", 7, 0, {}, {0x30, 0x30, 0x30, 0x37, 0x30, 0x30, 0x30, 0x30}},
        Vector{"HeightOnly", 0, 12, {}, {0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31, 0x32}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Codec, RoundTripsRandomPicturesAndSizes) {
    std::mt19937 rng(12345);
    // Channel values biased towards the extremes so every substitution gets exercised.
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<int> any(0, 255);
    std::uniform_int_distribution<int> side(0, 40);
    for (int round = 0; round < 300; ++round) {
        const int w = side(rng), h = side(rng);
        Picture p(w, h);
        for (auto& b : p.rgb) {
            const int k = pick(rng);
            // About 40% of bytes are 255, 40% are 0 and 20% are random, so long runs form and
            // every substitution gets exercised.
            b = static_cast<std::uint8_t>(k < 4 ? 255 : k < 8 ? 0 : any(rng));
        }
        const std::string payload = cardcodec::EncodeCardPayload(p.View());
        // No encoded payload may contain the byte 0x13.
        ASSERT_EQ(payload.find('\x13'), std::string::npos);
        const auto d = cardcodec::DecodeCardPayload(payload);
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_EQ(d.width, w);
        ASSERT_EQ(d.height, h);
        ASSERT_EQ(d.pixels.size(), static_cast<size_t>(w * h * 3));
        // Expanding straight into rows of 32-bit pixels gives the same picture.
        const cardcodec::CardHeader header = cardcodec::InspectCardPayload(payload);
        ASSERT_TRUE(header.ok) << header.error;
        // The stride is counted in 32-bit pixels, not bytes. Filling the rows with 0xDEADBEEF
        // shows whether anything was written past column w.
        const std::ptrdiff_t stride = w + 3; // rows wider than the picture stay untouched past it
        std::vector<std::uint32_t> rows(static_cast<size_t>(stride * h), 0xDEADBEEF);
        cardcodec::ExpandCardPixels(payload, header, rows.data(), stride);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < stride; ++x) {
                const std::uint32_t got = rows[static_cast<size_t>(y * stride + x)];
                if (x >= w) {
                    ASSERT_EQ(got, 0xDEADBEEFu);
                    continue;
                }
                // Decoded pixels are column-major, so pixel (x, y) starts at (x * h + y) * 3.
                const std::uint8_t* px = &d.pixels[static_cast<size_t>((x * h + y) * 3)];
                // Each expanded pixel is packed with alpha 0xFF above red, green and blue, from
                // high byte to low.
                ASSERT_EQ(got, 0xFF000000u | (px[0] << 16) | (px[1] << 8) | px[2]) << x << "," << y;
            }
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < h; ++y)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(d.pixels[static_cast<size_t>((x * h + y) * 3 + c)],
                              cardcodec::Reduce(p.rgb[static_cast<size_t>((y * w + x) * 3 + c)]))
                        << "round " << round << " pixel " << x << "," << y;
    }
}

// The substitutions as plainly written: eight passes over the whole text.
std::string CompressByPasses(std::string text) {
    // Each row is three bytes to find and the one byte that replaces them. Later rows match codes
    // produced by earlier rows. For example, nine white pixels become nine 01s, then three 03s,
    // then a single 06.
    const std::uint8_t steps[8][4] = {{0xFF, 0xFF, 0xFF, 0x01}, {0x09, 0x09, 0x09, 0x02},
                                      {0xFF, 0x09, 0x09, 0x07}, {0x01, 0x01, 0x01, 0x03},
                                      {0x02, 0x02, 0x02, 0x04}, {0x04, 0x04, 0x04, 0x05},
                                      {0x03, 0x03, 0x03, 0x06}, {0x07, 0x07, 0x07, 0x08}};
    for (const auto& st : steps) {
        std::string out;
        // Scans left to right. After a match it skips past all three bytes, so overlapping triples
        // are never replaced twice in one pass.
        for (std::size_t i = 0; i < text.size();) {
            if (i + 2 < text.size() && static_cast<std::uint8_t>(text[i]) == st[0] &&
                static_cast<std::uint8_t>(text[i + 1]) == st[1] &&
                static_cast<std::uint8_t>(text[i + 2]) == st[2]) {
                out.push_back(static_cast<char>(st[3]));
                i += 3;
            } else {
                out.push_back(text[i++]);
            }
        }
        text = out;
    }
    return text;
}

TEST(Codec, CompressionMatchesEightPlainPassesOnReducedText) {
    std::mt19937 rng(777);
    // 0xFF and 0x09 appear three times each so that matching triples are common. The other values
    // match no pattern and break runs up.
    const std::uint8_t alphabet[] = {0xFF, 0x09, 0xFF, 0x09, 0xFF, 0x09, 60, 128, 215, '0', '7'};
    std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 1);
    // Lengths include 0 and values below 3, where no triple fits.
    std::uniform_int_distribution<int> length(0, 400);
    for (int round = 0; round < 2000; ++round) {
        std::string text(static_cast<std::size_t>(length(rng)), '\0');
        for (char& c : text)
            c = static_cast<char>(alphabet[pick(rng)]);
        std::string fast = text;
        // Compress rewrites its argument in place, and it must agree with the eight sequential
        // passes for every input.
        cardcodec::Compress(fast);
        ASSERT_EQ(fast, CompressByPasses(text)) << "round " << round;
    }
}

TEST(Codec, ReadsFourByteBgraImages) {
    // The layout a captured screen arrives in: blue, green, red, alpha.
    const std::uint8_t bgra[] = {0, 0, 255, 255, 255, 255, 255, 255};
    // The row is 8 bytes long, 4 bytes per pixel, with red at offset 2 and blue at 0. The first
    // pixel is therefore red, which compresses to 07, and the second is white, which compresses to
    // 01.
    cardcodec::ImageView v{bgra, 2, 1, 8, 4, 2, 1, 0};
    EXPECT_EQ(cardcodec::EncodeCardPayload(v),
              Bytes({0x30, 0x30, 0x30, 0x32, 0x30, 0x30, 0x30, 0x31, 0x07, 0x01}));
}

// A sender encodes every few seconds into the same string: the bytes are those
// of a fresh encoding, whatever the string held, and its buffer is reused.
TEST(Codec, EncodesIntoAReusedStringLikeAFreshOne) {
    std::mt19937 rng(606);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<int> any(0, 255);
    std::string out = "whatever was sent before";
    const char* bufferAfterLargest = nullptr;
    // The largest first, then smaller ones that fit in what it reserved.
    for (auto [w, h] : {std::pair{300, 200}, {300, 200}, {17, 5}, {1, 1}, {0, 0}, {299, 200}, {64, 9}}) {
        Picture p(w, h);
        for (auto& b : p.rgb) {
            const int k = pick(rng);
            // This gives 40% 255, 30% 0 and 30% random bytes.
            b = static_cast<std::uint8_t>(k < 4 ? 255 : k < 7 ? 0 : any(rng));
        }
        cardcodec::EncodeCardPayload(p.View(), out);
        // The overload that writes into out must produce exactly what a fresh return-by-value
        // encoding gives, whatever out held before.
        ASSERT_EQ(out, cardcodec::EncodeCardPayload(p.View())) << w << "x" << h;
        if (bufferAfterLargest == nullptr)
            bufferAfterLargest = out.data();
        else
            EXPECT_EQ(out.data(), bufferAfterLargest) << w << "x" << h << " allocated again";
    }
    Picture refused(1, 1);
    auto v = refused.View();
    // A height of 10000 does not fit in the header's four digits. Encoding into out then leaves it
    // empty, rather than keeping the previous payload.
    v.height = 10000;
    cardcodec::EncodeCardPayload(v, out);
    EXPECT_TRUE(out.empty());
}

TEST(Codec, RefusesSidesTheHeaderCannotHold) {
    Picture p(1, 1);
    auto v = p.View();
    // A width of five digits cannot be written, so the encoder returns an empty string.
    v.width = 10000;
    EXPECT_TRUE(cardcodec::EncodeCardPayload(v).empty());
}

TEST(Codec, TrailingBytesAreIgnored) {
    // The 1x1 header asks for three bytes, and 0x01 alone supplies 255, 255, 255. The 0x06 and
    // 0x44 after it are not read.
    const auto d = cardcodec::DecodeCardPayload(
        Bytes({0x30, 0x30, 0x30, 0x31, 0x30, 0x30, 0x30, 0x31, 0x01, 0x06, 0x44}));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.pixels, std::vector<std::uint8_t>({255, 255, 255}));
}

struct Malformed {
    const char* name;
    std::string payload;
    // This is a fragment that the decoder's error message must contain, not the whole message.
    const char* errorPart;
};

class CodecMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(CodecMalformed, FailsWithReasonAndNoPixels) {
    const auto d = cardcodec::DecodeCardPayload(GetParam().payload);
    EXPECT_FALSE(d.ok);
    // A failed decode must leave pixels empty, as well as report the reason.
    EXPECT_TRUE(d.pixels.empty());
    EXPECT_NE(d.error.find(GetParam().errorPart), std::string::npos) << d.error;
}

// In OnePixelMissing, 0x01 expands to 3 bytes while a 2x1 header needs 6. In HugeAnnounced, each
// 0x06 expands through 03 and 01 to 27 bytes, giving 54. In HeaderOnlyButPixelsAnnounced, no bytes
// follow the 1x1 header.
INSTANTIATE_TEST_SUITE_P(
    Codec, CodecMalformed,
    ::testing::Values(Malformed{"Empty", "", "shorter than its eight-digit header"},
                      Malformed{"HeaderCut", "0001000", "shorter than its eight-digit header"},
                      Malformed{"LetterInHeader", "00a10001\x01", "not eight decimal digits"},
                      Malformed{"SignInHeader", "-0010001\x01", "not eight decimal digits"},
                      Malformed{"OnePixelMissing", "00020001\x01",
                                "holds 3 pixel bytes, its header announces 6"},
                      // A huge announced picture with a tiny payload must not allocate the picture.
                      Malformed{"HugeAnnounced", "99999999\x06\x06", "holds 54 pixel bytes"},
                      Malformed{"HeaderOnlyButPixelsAnnounced", "00010001", "holds 0 pixel bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
