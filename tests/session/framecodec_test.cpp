/*
 * Tests the frame codec used to send pictures: Escape and Unescape keep the end marker out of a
 * payload, the Encoder turns successive pictures into keyframes, deltas against the picture it
 * holds, Unchanged or Refused, and the Decoder paints payloads onto its held picture. Helpers
 * build pictures as plain RGB rows, compare the decoder's 0xAARRGGBB pixels against them, and
 * rewrite a payload's raw header under the escaping. The raw layout the tests rely on is one kind
 * byte, a little-endian sequence number at offset 1, a base number at 5, width at 9, height at 11,
 * then a zstd body from offset 13. Refusals are checked to leave the decoder's picture and
 * sequence as they were, so a stream can go on.
 */
#include "session/framecodec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using framecodec::Decoder;
using framecodec::Encoder;

// The four bytes that must never appear in an escaped payload; built with an explicit length so
// the string holds exactly these four bytes.
const std::string kEndMarker("\xAE\xAE\xAE\x13", 4);

// A picture in rows, 3 bytes per pixel, red first.
struct Picture {
    int w = 0, h = 0;
    // Row-major, three bytes a pixel, no padding between rows.
    std::vector<std::uint8_t> rgb;

    // The size is multiplied in std::size_t so width times height times 3 does not overflow int
    // for the largest pictures tested.
    Picture(int width, int height)
        : w(width), h(height), rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {}
    // Fields in order: data, width, height, row stride in bytes, bytes per pixel, then the red,
    // green and blue offsets within a pixel.
    cardcodec::ImageView View() const {
        return {rgb.data(), w, h, static_cast<std::ptrdiff_t>(w) * 3, 3, 0, 1, 2};
    }
    // Builds the opaque 0xAARRGGBB form the decoder holds, e.g. red 0x30, green 0x20, blue 0x50
    // gives 0xFF302050.
    std::uint32_t At(int x, int y) const {
        const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
        return 0xFF000000u | (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    }
};

// Seeded, so the same seed always gives the same picture; DeltasAcrossLayoutsAreExact relies on
// this to start four equal copies.
Picture Noise(int w, int h, unsigned seed) {
    Picture p(w, h);
    std::mt19937 rng(seed);
    for (auto& c : p.rgb)
        c = static_cast<std::uint8_t>(rng());
    return p;
}

Picture Gradient(int w, int h) {
    Picture p(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* q = &p.rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            // std::max(1, w - 1) keeps one-pixel-wide pictures from dividing by zero; red runs 0
            // to 255 across.
            q[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1));
            q[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
            // Blue wraps modulo 256 through the cast, giving many distinct values.
            q[2] = static_cast<std::uint8_t>((x + y) * 7);
        }
    return p;
}

// The marker byte everywhere: the escaping must carry it in every channel.
Picture AllAE(int w, int h) {
    Picture p(w, h);
    std::fill(p.rgb.begin(), p.rgb.end(), 0xAE);
    return p;
}

// Checks size first so the pixel loop never reads past the decoder's buffer.
void ExpectHolds(const Decoder& d, const Picture& p) {
    ASSERT_EQ(d.width(), p.w);
    ASSERT_EQ(d.height(), p.h);
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x)
            ASSERT_EQ(d.pixels()[static_cast<std::size_t>(y) * p.w + x], p.At(x, y))
                << "at " << x << "," << y;
}

// A copy of all held pixels, so a refused decode can be shown to leave them untouched.
std::vector<std::uint32_t> Held(const Decoder& d) {
    return {d.pixels(), d.pixels() + static_cast<std::size_t>(d.width()) * d.height()};
}

void ExpectNoEndMarker(const std::string& payload) {
    EXPECT_EQ(payload.find(kEndMarker), std::string::npos);
    // After appending the marker its first occurrence must be the appended one, so the payload
    // cannot join with the marker to end early.
    EXPECT_EQ((payload + kEndMarker).find(kEndMarker), payload.size());
}

// ---- escaping

struct EscapeCase {
    const char* name;
    std::string raw;
    std::string escaped;
};

// Each case gives the exact escaped bytes, so the escaping format itself is pinned, not only its
// round trip.
class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, EscapesAndRoundTrips) {
    const EscapeCase& c = GetParam();
    const std::string escaped = framecodec::Escape(c.raw);
    EXPECT_EQ(escaped, c.escaped);
    ExpectNoEndMarker(escaped);
    const auto back = framecodec::Unescape(escaped);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.raw);
}

// As the cases show, every 0xAE byte gains a following 0x00 and every other byte passes unchanged:
// four 0xAE become eight bytes, and a raw 0xAE 0x00 becomes three bytes. Look-alike markers made
// of other bytes stay as they are. The lambda names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Escape, EscapeTable,
    ::testing::Values(EscapeCase{"Empty", "", ""}, EscapeCase{"Plain", "abc", "abc"},
                      EscapeCase{"OneAE", std::string("\xAE", 1), std::string("\xAE\x00", 2)},
                      EscapeCase{"RunOfAE", std::string("\xAE\xAE\xAE\xAE", 4),
                                 std::string("\xAE\x00\xAE\x00\xAE\x00\xAE\x00", 8)},
                      EscapeCase{"EndMarkerInside", std::string("x\xAE\xAE\xAE\x13y", 6),
                                 std::string("x\xAE\x00\xAE\x00\xAE\x00\x13y", 9)},
                      EscapeCase{"EndsInAE", std::string("ab\xAE", 3), std::string("ab\xAE\x00", 4)},
                      EscapeCase{"ZeroAfterAE", std::string("\xAE\x00", 2), std::string("\xAE\x00\x00", 3)},
                      EscapeCase{"OtherMarkers", std::string("\xA9\xA9\xA9\x99\x99\x99\x13", 7),
                                 std::string("\xA9\xA9\xA9\x99\x99\x99\x13", 7)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Escape, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    // Two copies, so 0xAE appears twice and lies next to other byte values on both sides.
    all += all;
    const std::string escaped = framecodec::Escape(all);
    // Only the two 0xAE bytes gain a 0x00 each, so the escaped form is exactly two bytes longer.
    EXPECT_EQ(escaped.size(), all.size() + 2);
    ExpectNoEndMarker(escaped);
    EXPECT_EQ(framecodec::Unescape(escaped).value(), all);
}

class MalformedEscape : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedEscape, IsRefused) {
    EXPECT_FALSE(framecodec::Unescape(GetParam()).has_value());
}

// Each string has a 0xAE not followed by 0x00: at the end, before another 0xAE, before 0x01 or
// 0x13, after a valid pair, or the end marker itself.
INSTANTIATE_TEST_SUITE_P(Escape, MalformedEscape,
                         ::testing::Values(std::string("\xAE", 1), std::string("ab\xAE", 3),
                                           std::string("\xAE\xAE", 2), std::string("\xAE\x01", 2),
                                           std::string("\xAE\x13", 2), std::string("\xAE\x00\xAE", 3),
                                           std::string("\xAE\xAE\xAE\x13", 4)));

// ---- round trips

struct Sized {
    const char* name;
    int w, h;
};

class RoundTrip : public ::testing::TestWithParam<Sized> {};

TEST_P(RoundTrip, KeyframeThenDeltasAreExact) {
    const Sized s = GetParam();
    Encoder enc;
    Decoder dec;
    std::string payload;
    // The all-0xAE picture makes the escaping work inside a delta's body too.
    const Picture pics[] = {Noise(s.w, s.h, 1), Gradient(s.w, s.h), AllAE(s.w, s.h), Noise(s.w, s.h, 2)};
    for (std::size_t i = 0; i < std::size(pics); ++i) {
        // false asks for no forced keyframe; the first picture is a keyframe only because no base
        // is held yet.
        const Encoder::Kind kind = enc.Encode(pics[i].View(), false, &payload);
        ASSERT_EQ(kind, i == 0 ? Encoder::Kind::Keyframe : Encoder::Kind::Delta) << i;
        // Sequence numbers start at 1 and rise by one for each payload sent.
        EXPECT_EQ(enc.sequence(), i + 1);
        ExpectNoEndMarker(payload);
        const Decoder::Result r = dec.Decode(payload);
        ASSERT_EQ(r.status, Decoder::Status::Painted) << r.error;
        ExpectHolds(dec, pics[i]);
        EXPECT_EQ(dec.sequence(), i + 1);
    }
    // An explicit keyframe of the same picture still goes out.
    ASSERT_EQ(enc.Encode(pics[3].View(), true, &payload), Encoder::Kind::Keyframe);
    ASSERT_EQ(dec.Decode(payload).status, Decoder::Status::Painted);
    ExpectHolds(dec, pics[3]);
}

// 33x31 spans more than two 16-pixel tiles each way, leaving partial edge tiles; 9999 is one short
// of the width refused in PicturesBeyondTheLimitsAreRefused.
INSTANTIATE_TEST_SUITE_P(Frame, RoundTrip,
                         ::testing::Values(Sized{"OnePixel", 1, 1}, Sized{"OddWidth", 17, 5},
                                           Sized{"TileEdges", 33, 31}, Sized{"Tall", 1, 300},
                                           Sized{"Wide", 9999, 1}, Sized{"Card", 180, 110},
                                           Sized{"Table", 625, 241}),
                         [](const auto& info) { return std::string(info.param.name); });

// Noise barely compresses, so the keyframe is large, and a delta of a few changed tiles must come
// out under one fiftieth of it.
TEST(Frame, DeltaOfSmallChangesIsExactAndSmall) {
    Picture a = Noise(400, 300, 15);
    Encoder enc;
    Decoder dec;
    std::string key, delta;
    ASSERT_EQ(enc.Encode(a.View(), false, &key), Encoder::Kind::Keyframe);
    ASSERT_EQ(dec.Decode(key).status, Decoder::Status::Painted);
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        // A few scattered pixels, including the picture's edges and corners.
        for (int k = 0; k < 5; ++k) {
            // Every fourth round, k = 0 to 4 hit (0,0), (399,0), (0,299), (399,299) and (0,299)
            // again, so every corner tile is changed.
            const int x = round % 4 == 0 ? (k % 2 ? 399 : 0) : static_cast<int>(rng() % 400);
            const int y = round % 4 == 0 ? (k < 2 ? 0 : 299) : static_cast<int>(rng() % 300);
            // k % 3 picks the channel; XOR with 0x5A always changes the byte.
            a.rgb[(static_cast<std::size_t>(y) * 400 + x) * 3 + k % 3] ^= 0x5A;
        }
        ASSERT_EQ(enc.Encode(a.View(), false, &delta), Encoder::Kind::Delta);
        EXPECT_LT(delta.size(), key.size() / 50);
        const auto r = dec.Decode(delta);
        ASSERT_EQ(r.status, Decoder::Status::Painted) << r.error;
        ExpectHolds(dec, a);
    }
}

// The view offsets below name red at 2, green at 1 and blue at 0; the 0x11 padding and the 0x77
// fourth byte must not reach the decoded pixels.
TEST(Frame, ReadsAnyPixelLayout) {
    // BGRA with padding at the end of every row, as a QImage of 32 bits has.
    const int w = 7, h = 3, stride = 40;
    // Stride 40 is longer than 7 pixels times 4 bytes (28), leaving 12 padding bytes in each row.
    std::vector<std::uint8_t> bgra(stride * h, 0x11);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &bgra[y * stride + x * 4];
            p[0] = static_cast<std::uint8_t>(x);     // blue
            p[1] = static_cast<std::uint8_t>(y);     // green
            p[2] = static_cast<std::uint8_t>(x * y); // red
            p[3] = 0x77;
        }
    Encoder enc;
    Decoder dec;
    std::string payload;
    ASSERT_EQ(enc.Encode({bgra.data(), w, h, stride, 4, 2, 1, 0}, false, &payload), Encoder::Kind::Keyframe);
    ASSERT_EQ(dec.Decode(payload).status, Decoder::Status::Painted);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(dec.pixels()[y * w + x],
                      0xFF000000u | std::uint32_t(x * y) << 16 | std::uint32_t(y) << 8 | std::uint32_t(x));
}

// The same pictures as 4-byte BGRX, 3-byte RGB and 4-byte XRGB views by turns:
// the base the encoder holds follows the view's layout, and the byte that is
// no channel never counts as a change.
TEST(Frame, DeltasAcrossLayoutsAreExact) {
    // All four start as the same seed-17 noise, so each later picture differs from the one before
    // only by the edits below.
    const int w = 37, h = 21;
    Picture pics[] = {Noise(w, h, 17), Noise(w, h, 17), Noise(w, h, 17), Noise(w, h, 17)};
    // Byte 5 is the blue byte of pixel 1.
    pics[1].rgb[5] ^= 0x40; // one pixel: a difference tile
    pics[2] = pics[1];
    // 3 * (37 * 20 + 36) + 2 is the blue byte of pixel (36, 20), the last one.
    pics[2].rgb[3 * (w * 20 + 36) + 2] ^= 0x01; // the last pixel
    pics[3] = pics[2];
    // Rows 17 to 20 are overwritten, a band in the lower row of tiles.
    std::fill(pics[3].rgb.begin() + 3 * w * 17, pics[3].rgb.end(), 0x21); // a band: colour tiles
    struct ViewOf {
        int bpp, r, g, b;
    };
    // BGRX, RGB, XRGB and BGRX again: the byte that is no channel sits last, nowhere, first, then
    // last.
    const ViewOf layouts[] = {{4, 2, 1, 0}, {3, 0, 1, 2}, {4, 1, 2, 3}, {4, 2, 1, 0}};
    Encoder enc;
    Decoder dec;
    std::string payload;
    std::size_t keySize = 0;
    for (int k = 0; k < 4; ++k) {
        const ViewOf l = layouts[k];
        // The filler differs at each step (7, 57, 107, 157), so the unused byte changes with every
        // view and must still not count.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h * l.bpp,
                                        static_cast<std::uint8_t>(7 + k * 50));
        for (int p = 0; p < w * h; ++p) {
            bytes[p * l.bpp + l.r] = pics[k].rgb[p * 3];
            bytes[p * l.bpp + l.g] = pics[k].rgb[p * 3 + 1];
            bytes[p * l.bpp + l.b] = pics[k].rgb[p * 3 + 2];
        }
        const cardcodec::ImageView view{bytes.data(), w,   h,   static_cast<std::ptrdiff_t>(w) * l.bpp,
                                        l.bpp,        l.r, l.g, l.b};
        ASSERT_EQ(enc.Encode(view, false, &payload), k == 0 ? Encoder::Kind::Keyframe : Encoder::Kind::Delta)
            << k;
        const auto r = dec.Decode(payload);
        ASSERT_EQ(r.status, Decoder::Status::Painted) << r.error;
        ExpectHolds(dec, pics[k]);
        // One pixel changed: the new layout still compares against the base.
        if (k == 0) {
            keySize = payload.size();
        } else if (k < 3) {
            // Steps 1 and 2 change one pixel each and must stay under an eighth of the keyframe;
            // step 3's band is exempt.
            EXPECT_LT(payload.size(), keySize / 8) << k;
        }
        // Only the unused byte differs now.
        for (int p = 0; l.bpp == 4 && p < w * h; ++p)
            bytes[p * 4 + (6 - l.r - l.g - l.b)] ^= 0xFF;
        // For RGB nothing was touched, so Unchanged holds there too.
        EXPECT_EQ(enc.Encode(view, false, &payload), Encoder::Kind::Unchanged) << k;
    }
}

// A picture whose tiles change a little and a lot in one delta.
TEST(Frame, DeltaMixingDifferenceAndColourTilesIsExact) {
    Picture a = Gradient(100, 70);
    Encoder enc;
    Decoder dec;
    std::string payload;
    ASSERT_EQ(enc.Encode(a.View(), false, &payload), Encoder::Kind::Keyframe);
    ASSERT_EQ(dec.Decode(payload).status, Decoder::Status::Painted);
    std::mt19937 rng(21);
    for (int round = 0; round < 8; ++round) {
        for (int k = 0; k < 3; ++k) // lone pixels
            a.rgb[rng() % a.rgb.size()] += static_cast<std::uint8_t>(1 + rng() % 255);
        // x0 below 80 and y0 below 50 keep the 20x20 block inside the 100x70 picture.
        const int x0 = static_cast<int>(rng() % 80), y0 = static_cast<int>(rng() % 50); // a block
        for (int y = y0; y < y0 + 20; ++y)
            for (int x = x0; x < x0 + 20; ++x)
                for (int c = 0; c < 3; ++c)
                    a.rgb[(static_cast<std::size_t>(y) * 100 + x) * 3 + c] = static_cast<std::uint8_t>(rng());
        ASSERT_EQ(enc.Encode(a.View(), false, &payload), Encoder::Kind::Delta);
        const auto r = dec.Decode(payload);
        ASSERT_EQ(r.status, Decoder::Status::Painted) << r.error;
        ExpectHolds(dec, a);
    }
}

TEST(Frame, PicturesUpToTheFrameCapAreSent) {
    // 2 * 1920 * 1080 is 4147200 pixels, exactly 2880 x 1440.
    static_assert(framecodec::kMaxFramePixels == 2LL * 1920 * 1080);
    static_assert(framecodec::kMaxFramePixels < cardcodec::kMaxPixels);
    // 2880 x 1440 is the cap exactly; a row more is over it.
    Picture flat(2880, 1441);
    std::fill(flat.rgb.begin(), flat.rgb.end(), 0x5C);
    Encoder enc;
    Decoder dec;
    std::string payload;
    cardcodec::ImageView atCap = flat.View();
    // The same buffer viewed one row shorter, so both views share their first 1440 rows.
    atCap.height = 1440;
    ASSERT_EQ(enc.Encode(atCap, false, &payload), Encoder::Kind::Keyframe);
    ASSERT_EQ(dec.Decode(payload).status, Decoder::Status::Painted);
    EXPECT_EQ(dec.width(), 2880);
    EXPECT_EQ(dec.height(), 1440);
    const std::string atCapPayload = payload;

    // Seeded with a byte so the test shows a refusal clears it.
    payload = "x";
    EXPECT_EQ(enc.Encode(flat.View(), false, &payload), Encoder::Kind::Refused);
    EXPECT_TRUE(payload.empty());
    // A refused picture uses no sequence number.
    EXPECT_EQ(enc.sequence(), 1u);
    // The encoder still holds the picture at the cap as its base.
    EXPECT_EQ(enc.Encode(atCap, false, &payload), Encoder::Kind::Unchanged);

    // A decoder refuses a frame over the cap before reading its body, and keeps its picture.
    std::string raw = framecodec::Unescape(atCapPayload).value();
    // Sets the sequence to 2, then writes height 1441 little-endian into bytes 11 and 12; the body
    // still holds only 1440 rows.
    raw[1] = 2;
    raw[11] = static_cast<char>(1441 & 0xFF);
    raw[12] = static_cast<char>(1441 >> 8);
    const auto r = dec.Decode(framecodec::Escape(raw));
    EXPECT_EQ(r.status, Decoder::Status::Refused);
    // The error names the cap, 4147200 pixels.
    EXPECT_NE(r.error.find("4147200 pixels"), std::string::npos) << r.error;
    EXPECT_EQ(dec.height(), 1440);
    EXPECT_EQ(dec.sequence(), 1u);
}

TEST(Frame, UnchangedPictureSendsNothing) {
    const Picture p = Noise(20, 10, 3);
    Encoder enc;
    std::string payload;
    ASSERT_EQ(enc.Encode(p.View(), false, &payload), Encoder::Kind::Keyframe);
    // Any earlier content must be cleared when nothing is sent.
    payload = "stale";
    EXPECT_EQ(enc.Encode(p.View(), false, &payload), Encoder::Kind::Unchanged);
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(enc.sequence(), 1u);
}

// A new size forces a keyframe, and so does Reset, yet the sequence keeps counting across Reset:
// three payloads give 3.
TEST(Frame, SizeChangeAndResetGiveKeyframes) {
    Encoder enc;
    Decoder dec;
    std::string payload;
    const Picture a = Noise(20, 10, 4), b = Noise(10, 20, 5), c = Noise(10, 20, 6);
    ASSERT_EQ(enc.Encode(a.View(), false, &payload), Encoder::Kind::Keyframe);
    ASSERT_EQ(dec.Decode(payload).status, Decoder::Status::Painted);
    ASSERT_EQ(enc.Encode(b.View(), false, &payload), Encoder::Kind::Keyframe);
    ASSERT_EQ(dec.Decode(payload).status, Decoder::Status::Painted);
    ExpectHolds(dec, b);
    enc.Reset();
    ASSERT_EQ(enc.Encode(b.View(), false, &payload), Encoder::Kind::Keyframe);
    EXPECT_EQ(enc.sequence(), 3u);
    ASSERT_EQ(dec.Decode(payload).status, Decoder::Status::Painted);
    ASSERT_EQ(enc.Encode(c.View(), false, &payload), Encoder::Kind::Delta);
    ASSERT_EQ(dec.Decode(payload).status, Decoder::Status::Painted);
    ExpectHolds(dec, c);
}

TEST(Frame, PicturesBeyondTheLimitsAreRefused) {
    std::vector<std::uint8_t> px(3 * 10000, 0);
    // Fields left out are value-initialized to zero, so {px.data(), 1, 1, 3, 2} has all channel
    // offsets 0. The cases are: null data, zero width, zero height, width and height of 10000, 81
    // million pixels, stride 5 for two 3-byte pixels, 2 bytes a pixel, and a blue offset of 3 in a
    // 3-byte pixel.
    const cardcodec::ImageView cases[] = {
        {nullptr, 1, 1, 3},
        {px.data(), 0, 1, 0},
        {px.data(), 1, 0, 3},
        {px.data(), 10000, 1, 30000},
        {px.data(), 1, 10000, 3},
        {px.data(), 9000, 9000, 0}, // over the pixel cap; refused before any row is read
        {px.data(), 2, 1, 5},       // rows shorter than the pixels they hold
        {px.data(), 1, 1, 3, 2},    // fewer than three bytes a pixel
        {px.data(), 1, 1, 3, 3, 3}, // a channel outside the pixel
    };
    Encoder enc;
    for (const auto& v : cases) {
        std::string payload = "x";
        EXPECT_EQ(enc.Encode(v, false, &payload), Encoder::Kind::Refused) << v.width << "x" << v.height;
        EXPECT_TRUE(payload.empty());
        // No refusal uses a sequence number, so it stays 0 throughout.
        EXPECT_EQ(enc.sequence(), 0u);
    }
}

// ---- bases and refusals

TEST(Frame, DeltaOntoMissingOrOtherBaseNeedsKeyframe) {
    Encoder enc;
    // k1 is sequence 1 from a, d1 is 2 built on 1, d2 is 3 built on 2.
    std::string k1, d1, k2, d2;
    const Picture a = Noise(30, 20, 8), b = Noise(30, 20, 9), c = Noise(30, 20, 10);
    enc.Encode(a.View(), false, &k1);
    ASSERT_EQ(enc.Encode(b.View(), false, &d1), Encoder::Kind::Delta);
    ASSERT_EQ(enc.Encode(c.View(), false, &d2), Encoder::Kind::Delta);

    Decoder fresh;
    auto r = fresh.Decode(d1);
    // A fresh decoder holds no base, so even a well-formed delta needs a keyframe and nothing is
    // painted.
    EXPECT_EQ(r.status, Decoder::Status::NeedKeyframe);
    EXPECT_EQ(fresh.width(), 0);

    Decoder dec;
    ASSERT_EQ(dec.Decode(k1).status, Decoder::Status::Painted);
    // d2 was made from b, which this side never got.
    r = dec.Decode(d2);
    EXPECT_EQ(r.status, Decoder::Status::NeedKeyframe);
    ExpectHolds(dec, a);
    EXPECT_EQ(dec.sequence(), 1u);
    ASSERT_EQ(dec.Decode(d1).status, Decoder::Status::Painted);
    ASSERT_EQ(dec.Decode(d2).status, Decoder::Status::Painted);
    ExpectHolds(dec, c);
    // The same delta again names a base that is no longer held.
    EXPECT_EQ(dec.Decode(d2).status, Decoder::Status::NeedKeyframe);
    ExpectHolds(dec, c);

    // Reset drops the held picture, so d1 finds no base again.
    dec.Reset();
    EXPECT_EQ(dec.Decode(d1).status, Decoder::Status::NeedKeyframe);
    EXPECT_EQ(dec.width(), 0);
}

// Rewrites the raw payload under the escaping, as a forger or a broken sender would.
std::string Patch(const std::string& payload, void (*edit)(std::string&)) {
    std::string raw = framecodec::Unescape(payload).value();
    edit(raw);
    return framecodec::Escape(raw);
}

// Little-endian: 0xFFFFFFFF writes four 0xFF bytes from offset at.
void PutU32(std::string& raw, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        raw[at + i] = static_cast<char>(v >> (8 * i));
}

struct BadCase {
    const char* name;
    bool delta; // applied to a delta (else to a keyframe)
    void (*edit)(std::string&);
    const char* reason; // a part of the error
};

class Malformed : public ::testing::TestWithParam<BadCase> {};

// b differs from a in one byte, so the intact delta is small and checks that the decoder was not
// disturbed. Keyframe cases patch otherKey, a keyframe of a different picture, so a wrongly
// accepted one would change the held pixels.
TEST_P(Malformed, IsRefusedAndLeavesThePicture) {
    const BadCase& c = GetParam();
    const Picture a = Gradient(40, 30);
    Picture b = a;
    b.rgb[100] ^= 0xFF;
    const Picture other = Noise(40, 30, 11);
    Encoder enc;
    std::string key, delta, otherKey;
    enc.Encode(a.View(), false, &key);
    ASSERT_EQ(enc.Encode(b.View(), false, &delta), Encoder::Kind::Delta);
    Encoder enc2;
    enc2.Encode(other.View(), false, &otherKey);

    Decoder dec;
    ASSERT_EQ(dec.Decode(key).status, Decoder::Status::Painted);
    const std::vector<std::uint32_t> before = Held(dec);
    const auto r = dec.Decode(Patch(c.delta ? delta : otherKey, c.edit));
    EXPECT_EQ(r.status, Decoder::Status::Refused);
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
    EXPECT_EQ(Held(dec), before);
    EXPECT_EQ(dec.sequence(), 1u);
    // The stream goes on: the intact delta still applies.
    ASSERT_EQ(dec.Decode(delta).status, Decoder::Status::Painted);
    ExpectHolds(dec, b);
}

// Offsets follow the raw header: 0 kind, 1 sequence, 5 base, 9-10 width, 11-12 height, body from
// 13. Truncating to 13 keeps the header and drops the body.
INSTANTIATE_TEST_SUITE_P(
    Frame, Malformed,
    ::testing::Values(
        BadCase{"Empty", false, [](std::string& s) { s.clear(); }, "header"},
        BadCase{"HeaderOnly", false, [](std::string& s) { s.resize(13); }, "compressed body"},
        BadCase{"TruncatedBody", false, [](std::string& s) { s.resize(s.size() - 3); }, "compressed body"},
        BadCase{"TruncatedDelta", true, [](std::string& s) { s.resize(s.size() - 1); }, "compressed body"},
        BadCase{"TrailingBytes", false, [](std::string& s) { s += "xyz"; }, "after the compressed body"},
        BadCase{"UnknownKind", false, [](std::string& s) { s[0] = 'X'; }, "kind"},
        BadCase{"SequenceZero", false, [](std::string& s) { PutU32(s, 1, 0); }, "sequence number 0"},
        BadCase{"KeyframeWithBase", false, [](std::string& s) { PutU32(s, 5, 1); }, "names a base"},
        BadCase{"DeltaWithoutBase", true, [](std::string& s) { PutU32(s, 5, 0); }, "names no base"},
        BadCase{"WidthZero", false, [](std::string& s) { s[9] = s[10] = 0; }, "outside"},
        BadCase{"WidthTooLarge", false,
                [](std::string& s) {
                    s[9] = static_cast<char>(10000 & 0xFF);
                    s[10] = static_cast<char>(10000 >> 8);
                },
                "outside"},
        BadCase{"OverPixelCap", false,
                [](std::string& s) {
                    // 9999 x 9999 is far over the pixel cap while each side stays under 10000.
                    s[9] = s[11] = static_cast<char>(9999 & 0xFF);
                    s[10] = s[12] = static_cast<char>(9999 >> 8);
                },
                "outside"},
        BadCase{"SizeDiffersFromContent", false, [](std::string& s) { s[9] = 41; }, "does not fit"},
        BadCase{"DeltaOfOtherSize", true, [](std::string& s) { s[11] = 31; }, "differs from the held"},
        BadCase{"CorruptBody", false,
                [](std::string& s) {
                    // Corrupts the body from byte 20 while keeping its last four bytes.
                    for (std::size_t i = 20; i < s.size() - 4; ++i)
                        s[i] = static_cast<char>(s[i] ^ 0x55);
                },
                "compressed body"},
        BadCase{"NotZstd", false, [](std::string& s) { s[13] = 0; }, "compressed body"},
        // A valid frame header claiming far more than its few bytes can expand to.
        BadCase{"LyingContentSize", false,
                [](std::string& s) {
                    s[9] = s[11] = static_cast<char>(2000 & 0xFF);
                    s[10] = s[12] = static_cast<char>(2000 >> 8);
                    // magic, descriptor: single segment, 8-byte content size; then the size; an empty last raw block
                    const unsigned long long size = 3ull * 2000 * 2000;
                    std::string f("\x28\xB5\x2F\xFD\xE0", 5);
                    for (int i = 0; i < 8; ++i)
                        f.push_back(static_cast<char>(size >> (8 * i)));
                    f += std::string("\x01\x00\x00", 3);
                    s.resize(13);
                    s += f;
                },
                "more than"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Frame, BrokenEscapingIsRefused) {
    Decoder dec;
    // 'K' then 0xAE 0x01, an escape pair Unescape refuses.
    const auto r = dec.Decode(std::string("K\xAE\x01", 3));
    EXPECT_EQ(r.status, Decoder::Status::Refused);
    EXPECT_NE(r.error.find("escaping"), std::string::npos);
}

// A payload made by hand: header fields and the uncompressed content.
std::string Forge(char kind, std::uint32_t seq, std::uint32_t base, int w, int h,
                  const std::string& content) {
    // Thirteen header bytes, laid out as Patch and the Malformed cases expect.
    std::string raw(13, '\0');
    raw[0] = kind;
    PutU32(raw, 1, seq);
    PutU32(raw, 5, base);
    raw[9] = static_cast<char>(w & 0xFF);
    raw[10] = static_cast<char>(w >> 8);
    raw[11] = static_cast<char>(h & 0xFF);
    raw[12] = static_cast<char>(h >> 8);
    std::string packed(ZSTD_compressBound(content.size()), '\0');
    // Level 1 compression; the string is cut to the size zstd reports.
    packed.resize(ZSTD_compress(packed.data(), packed.size(), content.data(), content.size(), 1));
    return framecodec::Escape(raw + packed);
}

struct ForgedDelta {
    const char* name;
    // 40 wide gives tiles 16, 16 and 8 pixels wide; 30 high gives 16 and 14: six tiles, one bit
    // each.
    std::string content; // for a 40x30 picture: 3x2 tiles, one byte for each mask
    const char* reason;
};

// The two masks of a 40x30 delta: the changed tiles, and those sent as differences.
std::string Masks(char changed, char difference) {
    return std::string{changed, difference};
}

class ForgedDeltas : public ::testing::TestWithParam<ForgedDelta> {};

TEST_P(ForgedDeltas, AreRefusedAndLeaveThePicture) {
    const Picture a = Gradient(40, 30);
    Encoder enc;
    std::string key;
    enc.Encode(a.View(), false, &key);
    Decoder dec;
    ASSERT_EQ(dec.Decode(key).status, Decoder::Status::Painted);
    // Sequence 2 on base 1 matches the held keyframe, so only the content is at fault.
    const auto r = dec.Decode(Forge('D', 2, 1, 40, 30, GetParam().content));
    EXPECT_EQ(r.status, Decoder::Status::Refused);
    EXPECT_NE(r.error.find(GetParam().reason), std::string::npos) << r.error;
    ExpectHolds(dec, a);
}

// 16 x 16 pixels x 3 bytes is 768, so 767 and 771 miss by one and three bytes. 2 + 3 * 1200 + 1 is
// both masks, every one of the 1200 pixels, and one byte more.
INSTANTIATE_TEST_SUITE_P(
    Frame, ForgedDeltas,
    ::testing::Values(
        // Tile 0 is 16x16 pixels: 768 residual bytes.
        ForgedDelta{"MaskBeyondPicture", Masks('\x41', 0) + std::string(768, '\0'), "beyond the picture"},
        ForgedDelta{"DifferenceOfUnchangedTile", Masks('\x01', '\x02') + std::string(768, '\0'),
                    "did not change"},
        ForgedDelta{"DifferenceBeyondPicture", Masks('\x01', '\x41') + std::string(768, '\0'),
                    "did not change"},
        ForgedDelta{"TooFewPixelBytes", Masks('\x01', 0) + std::string(767, '\0'), "its mask needs"},
        ForgedDelta{"TooManyPixelBytes", Masks('\x01', 0) + std::string(771, '\0'), "its mask needs"},
        // Tile 2 is the right column, 8 pixels wide: 384 bytes, not 768.
        ForgedDelta{"EdgeTileCountedWhole", Masks('\x04', '\x04') + std::string(768, '\0'), "its mask needs"},
        ForgedDelta{"NoMask", std::string(), "does not fit"},
        ForgedDelta{"OneMaskOnly", std::string(1, '\0'), "does not fit"},
        ForgedDelta{"MoreThanAKeyframe", std::string(2 + 3 * 1200 + 1, '\0'), "does not fit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Frame, ForgedDeltaOfAnEdgeTileApplies) {
    // A hand-made delta read as the layout says: tile 2 (x 32..39, y 0..15), every
    // pixel the bytes 10 20 30, that is red 30, green 20, blue 50; the rest kept.
    const Picture a = Noise(40, 30, 14);
    Encoder enc;
    std::string key;
    enc.Encode(a.View(), false, &key);
    Decoder dec;
    ASSERT_EQ(dec.Decode(key).status, Decoder::Status::Painted);
    std::string content = Masks('\x04', 0);
    // 8 x 16 pixels of three bytes each is 384 bytes, the edge tile's full size.
    for (int i = 0; i < 8 * 16; ++i)
        content += "\x10\x20\x30";
    const auto r = dec.Decode(Forge('D', 2, 1, 40, 30, content));
    ASSERT_EQ(r.status, Decoder::Status::Painted) << r.error;
    EXPECT_EQ(dec.sequence(), 2u);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(dec.pixels()[y * 40 + x], x >= 32 && y < 16 ? 0xFF302050u : a.At(x, y))
                << x << "," << y;
}

TEST(Frame, ForgedDifferenceTileApplies) {
    // Tile 1 (x 16..31, y 0..15) as a difference: every pixel 10 20 FF, that is
    // green + 0x20, red + 0x30, blue + 0x1F, each modulo 256; the rest kept.
    const Picture a = Noise(40, 30, 16);
    Encoder enc;
    std::string key;
    enc.Encode(a.View(), false, &key);
    Decoder dec;
    ASSERT_EQ(dec.Decode(key).status, Decoder::Status::Painted);
    std::string content = Masks('\x02', '\x02');
    // 16 x 16 pixels of three bytes is 768 bytes, a whole inner tile.
    for (int i = 0; i < 16 * 16; ++i)
        content += "\x10\x20\xFF";
    const auto r = dec.Decode(Forge('D', 2, 1, 40, 30, content));
    ASSERT_EQ(r.status, Decoder::Status::Painted) << r.error;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const std::uint32_t old = a.At(x, y);
            const std::uint32_t want = x >= 16 && x < 32 && y < 16
                                           ? 0xFF000000u | (((old >> 16) + 0x30) & 0xFF) << 16 |
                                                 (((old >> 8) + 0x20) & 0xFF) << 8 | ((old + 0x1F) & 0xFF)
                                           : old;
            ASSERT_EQ(dec.pixels()[y * 40 + x], want) << x << "," << y;
        }
}

TEST(Frame, SequenceNumbersWrapPastZero) {
    const Picture a = Noise(16, 16, 12), b = Noise(16, 16, 13);
    Encoder enc;
    std::string key, delta;
    enc.Encode(a.View(), false, &key);
    enc.Encode(b.View(), false, &delta);
    // The keyframe as the last number before the wrap, the delta as the first after it.
    key = Patch(key, [](std::string& s) { PutU32(s, 1, 0xFFFFFFFFu); });
    delta = Patch(delta, [](std::string& s) {
        PutU32(s, 1, 1);
        PutU32(s, 5, 0xFFFFFFFFu);
    });
    Decoder dec;
    ASSERT_EQ(dec.Decode(key).status, Decoder::Status::Painted);
    EXPECT_EQ(dec.sequence(), 0xFFFFFFFFu);
    const auto r = dec.Decode(delta);
    ASSERT_EQ(r.status, Decoder::Status::Painted) << r.error;
    EXPECT_EQ(dec.sequence(), 1u);
    ExpectHolds(dec, b);
}

} // namespace
