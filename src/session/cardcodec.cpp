#include "session/cardcodec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

// SSE2 is part of every x86-64 target; MSVC does not announce it with
// __SSE2__, so its own macros count as well.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define CARDCODEC_SSE2 1
#include <emmintrin.h>
#else
#define CARDCODEC_SSE2 0
#endif

namespace cardcodec {
namespace {

using detail::Path;

constexpr std::array<std::uint8_t, 256> kReduced = [] {
    std::array<std::uint8_t, 256> t{};
    for (int v = 0; v < 256; ++v)
        t[static_cast<std::size_t>(v)] = Reduce(static_cast<std::uint8_t>(v));
    return t;
}();

constexpr bool IsRunByte(std::uint8_t b) {
    return b == 0xFF || b == 0x09;
}

constexpr bool IsCode(std::uint8_t b) {
    return static_cast<std::uint8_t>(b - 1) < 8;
}

// Applying the expansions one after another maps each code to a fixed run, so
// the decoder writes it from this table in one step. Each entry is padded to
// 32 bytes so that it can be copied whole; the bytes past its length are
// overwritten by what follows.
struct Expansion {
    std::uint8_t length;
    std::array<std::uint8_t, 32> bytes;
};

constexpr Expansion MakeExpansion(std::uint8_t length, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    Expansion e{length, {}};
    for (std::size_t i = 0; i < length; i += 3) {
        e.bytes[i] = a;
        e.bytes[i + 1] = b;
        e.bytes[i + 2] = c;
    }
    return e;
}

constexpr std::array<Expansion, 9> kExpansions{{
    {1, {}},
    MakeExpansion(3, 0xFF, 0xFF, 0xFF),  // 01
    MakeExpansion(3, 0x09, 0x09, 0x09),  // 02
    MakeExpansion(9, 0xFF, 0xFF, 0xFF),  // 03
    MakeExpansion(9, 0x09, 0x09, 0x09),  // 04
    MakeExpansion(27, 0x09, 0x09, 0x09), // 05
    MakeExpansion(27, 0xFF, 0xFF, 0xFF), // 06
    MakeExpansion(3, 0xFF, 0x09, 0x09),  // 07
    MakeExpansion(9, 0xFF, 0x09, 0x09),  // 08
}};

constexpr std::array<std::uint8_t, 256> kLength = [] {
    std::array<std::uint8_t, 256> t{};
    for (int v = 0; v < 256; ++v)
        t[static_cast<std::size_t>(v)] = IsCode(static_cast<std::uint8_t>(v)) ? kExpansions[v].length : 1;
    return t;
}();

// Expansions may write this far past the place where they were told to stop.
constexpr std::size_t kSlack = 32;

void WriteFourDigits(std::uint8_t* out, int value) {
    out[0] = static_cast<std::uint8_t>('0' + value / 1000 % 10);
    out[1] = static_cast<std::uint8_t>('0' + value / 100 % 10);
    out[2] = static_cast<std::uint8_t>('0' + value / 10 % 10);
    out[3] = static_cast<std::uint8_t>('0' + value % 10);
}

// ---- compression -------------------------------------------------------------

// Counts are mostly 0 to 2: a plain loop beats a call to memset.
std::uint8_t* Repeat(std::uint8_t* out, std::uint8_t byte, std::size_t count) {
    for (; count > 0; --count)
        *out++ = byte;
    return out;
}

// The eight substitutions on the maximal run of FF and 09 bytes at the start
// of `in` (`n` bytes), in a single pass; `runEnd` tells where the run ends. Within such a run the steps act
// block by block (F: a block of FF, N: a block of 09):
//  - steps 1, 4 and 7 turn k F into 06 x (k/27), 03 x (k/9 % 3), 01 x (k/3 % 3),
//    leaving k % 3 F at the block's end;
//  - steps 2, 5 and 6 turn m N into 05 x (m/27), 04 x (m/9 % 3), 02 x (m/3 % 3),
//    leaving m % 3 N;
//  - step 3 finds FF 09 09 only where an F block leaves an F and the N block
//    after it is exactly two long, and step 8 joins such 07s when nothing is
//    written between them.
// Writes to `out`, which may be `in` or before it, and returns the length
// written; the output never runs ahead of the input.
template <typename BlockEnd>
std::size_t CompressRun(const std::uint8_t* in, std::size_t n, std::uint8_t* out, BlockEnd blockEnd,
                        std::size_t& runEnd) {
    std::uint8_t* o = out;
    std::size_t joined = 0; // 07s waiting to be joined into 08s
    auto flush = [&] {
        o = Repeat(o, 0x08, joined / 3);
        o = Repeat(o, 0x07, joined % 3);
        joined = 0;
    };
    std::size_t i = 0;
    while (i < n && IsRunByte(in[i])) {
        const std::size_t start = i;
        const std::uint8_t b = in[i];
        i = blockEnd(in, i + 1, n, b);
        const std::size_t k = i - start;
        if (b == 0xFF) {
            const std::size_t triples = k / 3;
            const std::size_t tail = k % 3;
            if (triples > 0) {
                flush();
                o = Repeat(o, 0x06, triples / 9);
                o = Repeat(o, 0x03, triples / 3 % 3);
                o = Repeat(o, 0x01, triples % 3);
            }
            if (tail == 0)
                continue;
            std::size_t m = 0;
            while (i + m < n && m < 3 && in[i + m] == 0x09)
                ++m;
            if (m == 2) {
                if (tail == 2) {
                    flush();
                    *o++ = 0xFF;
                }
                ++joined;
                i += 2;
            } else {
                flush();
                o = Repeat(o, 0xFF, tail);
            }
        } else {
            flush();
            const std::size_t triples = k / 3;
            o = Repeat(o, 0x05, triples / 9);
            o = Repeat(o, 0x04, triples / 3 % 3);
            o = Repeat(o, 0x02, triples % 3);
            o = Repeat(o, 0x09, k % 3);
        }
    }
    flush();
    runEnd = i;
    return static_cast<std::size_t>(o - out);
}

// Where the bytes equal to `b` from `i` on end.
std::size_t BlockEndPortable(const std::uint8_t* p, std::size_t i, std::size_t n, std::uint8_t b) {
    while (i < n && p[i] == b)
        ++i;
    return i;
}

// Finds the first place at or after `i` where three FF or 09 bytes follow one
// another; `i` must not be inside such a run of three or more.
std::size_t FindTriplePortable(const std::uint8_t* p, std::size_t i, std::size_t n) {
    int seen = 0;
    for (; i < n; ++i) {
        if (!IsRunByte(p[i]))
            seen = 0;
        else if (++seen == 3)
            return i - 2;
    }
    return n;
}

#if CARDCODEC_SSE2
__m128i Load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
void Store(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// One bit for each of 32 bytes that is FF or 09.
std::uint64_t RunMask32(const std::uint8_t* p) {
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i nine = _mm_set1_epi8(0x09);
    const __m128i a = Load(p);
    const __m128i b = Load(p + 16);
    const unsigned ma = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(a, ff), _mm_cmpeq_epi8(a, nine))));
    const unsigned mb = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, ff), _mm_cmpeq_epi8(b, nine))));
    return ma | (static_cast<std::uint64_t>(mb) << 16);
}

std::size_t FindTripleVector(const std::uint8_t* p, std::size_t i, std::size_t n) {
    if (n - i >= 64) {
        std::uint64_t current = RunMask32(p + i);
        while (i + 64 <= n) {
            const std::uint64_t next = RunMask32(p + i + 32);
            const std::uint64_t t = current | (next << 32);
            const std::uint64_t starts = t & (t >> 1) & (t >> 2) & 0xFFFFFFFFu;
            if (starts != 0)
                return i + static_cast<std::size_t>(std::countr_zero(starts));
            i += 32;
            current = next;
        }
    }
    // No run of three starts before i, so none reaches into it from the left.
    return FindTriplePortable(p, i, n);
}

std::size_t BlockEndVector(const std::uint8_t* p, std::size_t i, std::size_t n, std::uint8_t b) {
    const __m128i same = _mm_set1_epi8(static_cast<char>(b));
    while (i + 16 <= n) {
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load(p + i), same)));
        if (m != 0xFFFF)
            return i + static_cast<std::size_t>(std::countr_one(m));
        i += 16;
    }
    return BlockEndPortable(p, i, n, b);
}
#endif

// Every pattern of the eight substitutions is made of FF, 09 and the codes
// that earlier steps write in their place, and no step makes or removes any
// other byte. Any other byte therefore separates what the steps do before it
// from what they do after it, and each maximal run of FF and 09 bytes can be
// put through all eight steps on its own. Runs shorter than three bytes stay
// as they are, so only runs of three or more are looked at; the rest is
// copied in spans.
std::size_t CompressBytes(std::uint8_t* p, std::size_t n, Path path) {
#if CARDCODEC_SSE2
    const bool vector = path == Path::Vector;
#else
    (void)path;
#endif
    std::size_t w = 0;
    std::size_t r = 0;
    while (r < n) {
#if CARDCODEC_SSE2
        const std::size_t s = vector ? FindTripleVector(p, r, n) : FindTriplePortable(p, r, n);
#else
        const std::size_t s = FindTriplePortable(p, r, n);
#endif
        if (w != r)
            std::memmove(p + w, p + r, s - r);
        w += s - r;
        if (s == n)
            break;
        std::size_t e = 0;
#if CARDCODEC_SSE2
        w += vector ? CompressRun(
                          p + s, n - s, p + w, [](auto... a) { return BlockEndVector(a...); }, e)
                    : CompressRun(
                          p + s, n - s, p + w, [](auto... a) { return BlockEndPortable(a...); }, e);
#else
        w += CompressRun(
            p + s, n - s, p + w, [](auto... a) { return BlockEndPortable(a...); }, e);
#endif
        r = s + e;
    }
    return w;
}

// ---- reduction and the turn from rows to columns -----------------------------

// Columns are written a tile at a time so that each row is read in one piece.
void TransposePortable(const ImageView& image, std::uint8_t* out, int firstColumn) {
    constexpr int kTile = 8;
    const std::size_t column = static_cast<std::size_t>(image.height) * 3;
    for (int x0 = firstColumn; x0 < image.width; x0 += kTile) {
        const int columns = std::min(kTile, image.width - x0);
        for (int y = 0; y < image.height; ++y) {
            const std::uint8_t* px = image.data + static_cast<std::ptrdiff_t>(y) * image.bytesPerLine +
                                     static_cast<std::ptrdiff_t>(x0) * image.bytesPerPixel;
            std::uint8_t* o = out + static_cast<std::size_t>(x0) * column + static_cast<std::size_t>(y) * 3;
            for (int c = 0; c < columns; ++c, px += image.bytesPerPixel, o += column) {
                o[0] = kReduced[px[image.redOffset]];
                o[1] = kReduced[px[image.greenOffset]];
                o[2] = kReduced[px[image.blueOffset]];
            }
        }
    }
}

#if CARDCODEC_SSE2
__m128i ReduceVector(__m128i v) {
    const __m128i low = _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(59)), _mm_setzero_si128());
    const __m128i high = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(216))),
                                        _mm_set1_epi8(static_cast<char>(216)));
    v = _mm_or_si128(v, high);
    return _mm_or_si128(_mm_andnot_si128(low, v), _mm_and_si128(low, _mm_set1_epi8(9)));
}

// Four 32-bit pixels to red, green, blue in the low three bytes of each lane.
struct ChannelOrder {
    __m128i red, green, blue; // shift counts
};

template <bool Bgra> __m128i ToRgb(__m128i v, const ChannelOrder& order) {
    if constexpr (Bgra) {
        // Blue and red are the low bytes of the two 16-bit halves: swap the halves.
        __m128i br = _mm_and_si128(v, _mm_set1_epi32(0x00FF00FF));
        br = _mm_shufflehi_epi16(_mm_shufflelo_epi16(br, 0xB1), 0xB1);
        return _mm_or_si128(br, _mm_and_si128(v, _mm_set1_epi32(0xFF00)));
    } else {
        const __m128i byte = _mm_set1_epi32(0xFF);
        const __m128i r = _mm_and_si128(_mm_srl_epi32(v, order.red), byte);
        const __m128i g = _mm_slli_epi32(_mm_and_si128(_mm_srl_epi32(v, order.green), byte), 8);
        const __m128i b = _mm_slli_epi32(_mm_and_si128(_mm_srl_epi32(v, order.blue), byte), 16);
        return _mm_or_si128(_mm_or_si128(r, g), b);
    }
}

// Writes the four pixels of one column as 12 bytes, and 2 bytes of garbage
// after them that the next pixels overwrite.
void StoreColumn(std::uint8_t* o, __m128i rgb) {
    const __m128i even = _mm_and_si128(rgb, _mm_set_epi32(0, 0xFFFFFF, 0, 0xFFFFFF));
    const __m128i odd = _mm_srli_epi64(_mm_and_si128(rgb, _mm_set_epi32(0xFFFFFF, 0, 0xFFFFFF, 0)), 8);
    const __m128i packed = _mm_or_si128(even, odd);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 6), _mm_unpackhi_epi64(packed, packed));
}

// Tiles of four columns by four rows: four 16-byte row loads, reduced, turned
// into four columns of four pixels.
template <bool Bgra> void TransposeVector(const ImageView& image, std::uint8_t* out) {
    const int w = image.width;
    const int h = image.height;
    const std::size_t column = static_cast<std::size_t>(h) * 3;
    const std::ptrdiff_t line = image.bytesPerLine;
    const ChannelOrder order{_mm_cvtsi32_si128(8 * image.redOffset), _mm_cvtsi32_si128(8 * image.greenOffset),
                             _mm_cvtsi32_si128(8 * image.blueOffset)};
    int x0 = 0;
    for (; x0 + 4 <= w; x0 += 4) {
        std::uint8_t* o0 = out + static_cast<std::size_t>(x0) * column;
        std::uint8_t* o1 = o0 + column;
        std::uint8_t* o2 = o1 + column;
        std::uint8_t* o3 = o2 + column;
        const std::uint8_t* row = image.data + static_cast<std::ptrdiff_t>(x0) * 4;
        int y = 0;
        // The last pixel of a column is left to the plain loop below, so that
        // the garbage after a stored tile never reaches the next column.
        for (; y + 4 < h; y += 4, row += 4 * line) {
            const __m128i r0 = ReduceVector(Load(row));
            const __m128i r1 = ReduceVector(Load(row + line));
            const __m128i r2 = ReduceVector(Load(row + 2 * line));
            const __m128i r3 = ReduceVector(Load(row + 3 * line));
            const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
            const __m128i t1 = _mm_unpackhi_epi32(r0, r1);
            const __m128i t2 = _mm_unpacklo_epi32(r2, r3);
            const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
            const std::size_t at = static_cast<std::size_t>(y) * 3;
            StoreColumn(o0 + at, ToRgb<Bgra>(_mm_unpacklo_epi64(t0, t2), order));
            StoreColumn(o1 + at, ToRgb<Bgra>(_mm_unpackhi_epi64(t0, t2), order));
            StoreColumn(o2 + at, ToRgb<Bgra>(_mm_unpacklo_epi64(t1, t3), order));
            StoreColumn(o3 + at, ToRgb<Bgra>(_mm_unpackhi_epi64(t1, t3), order));
        }
        for (; y < h; ++y, row += line) {
            const std::size_t at = static_cast<std::size_t>(y) * 3;
            std::uint8_t* o[4] = {o0 + at, o1 + at, o2 + at, o3 + at};
            for (int c = 0; c < 4; ++c) {
                const std::uint8_t* px = row + c * 4;
                o[c][0] = kReduced[px[image.redOffset]];
                o[c][1] = kReduced[px[image.greenOffset]];
                o[c][2] = kReduced[px[image.blueOffset]];
            }
        }
    }
    TransposePortable(image, out, x0);
}
#endif

void Transpose(const ImageView& image, std::uint8_t* out, Path path) {
#if CARDCODEC_SSE2
    auto inPixel = [](int offset) { return offset >= 0 && offset < 4; };
    if (path == Path::Vector && image.bytesPerPixel == 4 && inPixel(image.redOffset) &&
        inPixel(image.greenOffset) && inPixel(image.blueOffset)) {
        if (image.redOffset == 2 && image.greenOffset == 1 && image.blueOffset == 0)
            TransposeVector<true>(image, out);
        else
            TransposeVector<false>(image, out);
        return;
    }
#else
    (void)path;
#endif
    TransposePortable(image, out, 0);
}

// ---- expansion -----------------------------------------------------------------

// Expands payload bytes from `in` into `dst` until `dst` reaches `stop` or
// the input ends, and returns where `dst` got to. Writes up to kSlack bytes
// past `stop`; a result past `stop` means the last code or literals went
// beyond it.
std::uint8_t* ExpandPortable(const std::uint8_t*& in, const std::uint8_t* end, std::uint8_t* dst,
                             const std::uint8_t* stop) {
    while (dst < stop && in < end) {
        const std::uint8_t* literals = in;
        const std::uint8_t* limit = in + std::min<std::size_t>(static_cast<std::size_t>(end - in),
                                                               static_cast<std::size_t>(stop - dst));
        while (in < limit && !IsCode(*in))
            ++in;
        const std::size_t n = static_cast<std::size_t>(in - literals);
        std::memcpy(dst, literals, n);
        dst += n;
        if (in < limit) {
            const Expansion& e = kExpansions[*in++];
            std::memcpy(dst, e.bytes.data(), e.bytes.size());
            dst += e.length;
        }
    }
    return dst;
}

#if CARDCODEC_SSE2
std::uint8_t* ExpandVector(const std::uint8_t*& in, const std::uint8_t* end, std::uint8_t* dst,
                           const std::uint8_t* stop) {
    const __m128i one = _mm_set1_epi8(1);
    const __m128i seven = _mm_set1_epi8(7);
    while (dst < stop && end - in >= 16) {
        const __m128i v = Load(in);
        const __m128i t = _mm_sub_epi8(v, one);
        const unsigned codes =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, seven), t)));
        // Literals go over whole; the ones after a code are written again.
        Store(dst, v);
        if (codes == 0) {
            in += 16;
            dst += 16;
            continue;
        }
        const int k = std::countr_zero(codes);
        in += k;
        dst += k;
        // Codes often follow one another (wide areas of one colour).
        while (dst < stop && in < end && IsCode(*in)) {
            const Expansion& e = kExpansions[*in++];
            Store(dst, Load(e.bytes.data()));
            Store(dst + 16, Load(e.bytes.data() + 16));
            dst += e.length;
        }
    }
    return ExpandPortable(in, end, dst, stop);
}
#endif

std::uint8_t* Expand(const std::uint8_t*& in, const std::uint8_t* end, std::uint8_t* dst,
                     const std::uint8_t* stop, Path path) {
#if CARDCODEC_SSE2
    if (path == Path::Vector)
        return ExpandVector(in, end, dst, stop);
#else
    (void)path;
#endif
    return ExpandPortable(in, end, dst, stop);
}

// How many pixel bytes the payload bytes from `at` hold, counting no further
// than `needed`; returns the index after the last byte counted.
std::size_t CountAvailable(std::string_view payload, std::size_t at, std::size_t needed,
                           std::size_t& available, Path path) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
    const std::size_t n = payload.size();
#if CARDCODEC_SSE2
    if (path == Path::Vector) {
        const __m128i one = _mm_set1_epi8(1);
        const __m128i seven = _mm_set1_epi8(7);
        while (at + 16 <= n && available < needed) {
            const __m128i v = Load(p + at);
            const __m128i t = _mm_sub_epi8(v, one);
            const __m128i code = _mm_cmpeq_epi8(_mm_min_epu8(t, seven), t);
            // length = 1 + 2 for any code + 6 for 03 04 05 06 08 + 18 for 05 06
            const __m128i long27 =
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(5)), _mm_cmpeq_epi8(v, _mm_set1_epi8(6)));
            const __m128i long9 = _mm_or_si128(
                _mm_or_si128(long27, _mm_cmpeq_epi8(v, _mm_set1_epi8(3))),
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(4)), _mm_cmpeq_epi8(v, _mm_set1_epi8(8))));
            __m128i lengths = _mm_add_epi8(one, _mm_and_si128(code, _mm_set1_epi8(2)));
            lengths = _mm_add_epi8(lengths, _mm_and_si128(long9, _mm_set1_epi8(6)));
            lengths = _mm_add_epi8(lengths, _mm_and_si128(long27, _mm_set1_epi8(18)));
            const __m128i sums = _mm_sad_epu8(lengths, _mm_setzero_si128());
            const std::size_t sum = static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                                    static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
            if (available + sum > needed)
                break; // the last block is counted byte by byte, to stop at the right byte
            available += sum;
            at += 16;
        }
    }
#else
    (void)path;
#endif
    while (at < n && available < needed)
        available += kLength[p[at++]];
    return at;
}

// Checks the eight header digits and reads the sides.
bool ReadHeader(std::string_view payload, CardHeader& header) {
    if (payload.size() < 8) {
        header.error = "card payload is shorter than its eight-digit header";
        return false;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        if (payload[i] < '0' || payload[i] > '9') {
            header.error = "card payload header is not eight decimal digits";
            return false;
        }
    }
    auto number = [&](std::size_t at) {
        return (payload[at] - '0') * 1000 + (payload[at + 1] - '0') * 100 + (payload[at + 2] - '0') * 10 +
               (payload[at + 3] - '0');
    };
    header.width = number(0);
    header.height = number(4);
    return true;
}

std::string ShortError(std::size_t available, std::size_t needed) {
    return "card payload holds " + std::to_string(available) + " pixel bytes, its header announces " +
           std::to_string(needed);
}

std::size_t PixelBytes(int w, int h) {
    return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;
}

} // namespace

namespace detail {

bool HasVectorPath() {
    return CARDCODEC_SSE2 != 0;
}

void Compress(std::string& bytes, Path path) {
    bytes.resize(CompressBytes(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), path));
}

std::string EncodeCardPayload(const ImageView& image, Path path) {
    const int w = image.width;
    const int h = image.height;
    if (w < 0 || h < 0 || w > kMaxSide || h > kMaxSide)
        return {};
    const std::size_t pixelBytes = w > 0 && h > 0 ? PixelBytes(w, h) : 0;
    std::string out(8 + pixelBytes, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(out.data());
    WriteFourDigits(p, w);
    WriteFourDigits(p + 4, h);
    if (pixelBytes > 0)
        Transpose(image, p + 8, path);
    out.resize(CompressBytes(p, out.size(), path));
    return out;
}

CardHeader InspectCardPayload(std::string_view payload, Path path) {
    CardHeader header;
    if (!ReadHeader(payload, header))
        return header;
    const std::size_t needed = PixelBytes(header.width, header.height);
    // Count first, so that a payload announcing more than it holds is refused
    // before anything is allocated for it.
    std::size_t available = 0;
    const std::size_t end = CountAvailable(payload, 8, needed, available, path);
    if (available < needed) {
        header = CardHeader{};
        header.error = ShortError(available, needed);
        return header;
    }
    header.ok = true;
    header.end = end;
    return header;
}

DecodedCard DecodeCardPayload(std::string_view payload, Path path) {
    DecodedCard result;
    CardHeader header;
    if (!ReadHeader(payload, header)) {
        result.error = header.error;
        return result;
    }
    const std::size_t needed = PixelBytes(header.width, header.height);
    const std::size_t bytes = payload.size() - 8;
    // No byte expands to more than 27: a payload that cannot hold what its
    // header announces is refused before anything is allocated for it.
    if (needed > bytes * 27) {
        std::size_t available = 0;
        CountAvailable(payload, 8, needed, available, path);
        result.error = ShortError(available, needed);
        return result;
    }
    if (needed > 0) {
        result.pixels.resize(needed + kSlack);
        const auto* in = reinterpret_cast<const std::uint8_t*>(payload.data()) + 8;
        const auto* end = in + bytes;
        std::uint8_t* begin = result.pixels.data();
        const std::uint8_t* reached = Expand(in, end, begin, begin + needed, path);
        if (reached < begin + needed) {
            // Everything was expanded and still falls short: that is what it holds.
            result.error = ShortError(static_cast<std::size_t>(reached - begin), needed);
            result.pixels = {};
            return result;
        }
        result.pixels.resize(needed);
    }
    result.width = header.width;
    result.height = header.height;
    result.ok = true;
    return result;
}

void ExpandCardPixels(std::string_view payload, const CardHeader& header, std::uint32_t* rows,
                      std::ptrdiff_t pixelsPerRow, Path path) {
    if (!header.ok || header.width <= 0 || header.height <= 0 || payload.size() < 8)
        return;
    const int w = header.width;
    const int h = header.height;
    const std::size_t column = static_cast<std::size_t>(h) * 3;
    // Pixels arrive column by column while the picture is rows: a few columns
    // are expanded at a time into a small buffer and written out row by row.
    constexpr int kTile = 16;
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(kTile) * column + kSlack);
    const auto* in = reinterpret_cast<const std::uint8_t*>(payload.data()) + 8;
    const auto* end =
        reinterpret_cast<const std::uint8_t*>(payload.data()) + std::min(header.end, payload.size());
    std::size_t carried = 0; // bytes of the next tile that the last code already wrote
    for (int x0 = 0; x0 < w; x0 += kTile) {
        const int columns = std::min(kTile, w - x0);
        const std::size_t wanted = static_cast<std::size_t>(columns) * column;
        std::uint8_t* t = tile.data();
        std::size_t have = carried;
        if (carried < wanted)
            have = static_cast<std::size_t>(Expand(in, end, t + carried, t + wanted, path) - t);
        if (have >= wanted) {
            for (int y = 0; y < h; ++y) {
                std::uint32_t* row = rows + static_cast<std::ptrdiff_t>(y) * pixelsPerRow + x0;
                const std::uint8_t* px = t + static_cast<std::size_t>(y) * 3;
                for (int c = 0; c < columns; ++c, px += column)
                    row[c] = 0xFF000000u | (std::uint32_t(px[0]) << 16) | (std::uint32_t(px[1]) << 8) | px[2];
            }
            carried = have - wanted;
            std::memmove(t, t + wanted, carried);
            continue;
        }
        // The payload ended early: only the whole pixels it gave are written.
        const std::size_t pixels = have / 3;
        for (std::size_t i = 0; i < pixels; ++i) {
            const int c = static_cast<int>(i / static_cast<std::size_t>(h));
            const int y = static_cast<int>(i % static_cast<std::size_t>(h));
            const std::uint8_t* px = t + i * 3;
            rows[static_cast<std::ptrdiff_t>(y) * pixelsPerRow + x0 + c] =
                0xFF000000u | (std::uint32_t(px[0]) << 16) | (std::uint32_t(px[1]) << 8) | px[2];
        }
        return;
    }
}

} // namespace detail

namespace {
constexpr Path kBest = CARDCODEC_SSE2 ? Path::Vector : Path::Portable;
}

void Compress(std::string& bytes) {
    detail::Compress(bytes, kBest);
}

std::string EncodeCardPayload(const ImageView& image) {
    return detail::EncodeCardPayload(image, kBest);
}

CardHeader InspectCardPayload(std::string_view payload) {
    return detail::InspectCardPayload(payload, kBest);
}

DecodedCard DecodeCardPayload(std::string_view payload) {
    return detail::DecodeCardPayload(payload, kBest);
}

void ExpandCardPixels(std::string_view payload, const CardHeader& header, std::uint32_t* rows,
                      std::ptrdiff_t pixelsPerRow) {
    detail::ExpandCardPixels(payload, header, rows, pixelsPerRow, kBest);
}

} // namespace cardcodec
