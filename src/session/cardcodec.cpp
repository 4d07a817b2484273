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

// SSSE3 and AVX2 code is compiled for functions of its own and run only where
// the processor reports them, so the program still starts on plain x86-64.
#if CARDCODEC_SSE2 && (defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86))
#define CARDCODEC_WIDE 1
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define CARDCODEC_TARGET(isa)
#else
#define CARDCODEC_TARGET(isa) __attribute__((target(isa)))
#endif
#else
#define CARDCODEC_WIDE 0
#endif

// Small vector helpers are inlined wherever they are used, so that inside
// SSSE3 and AVX2 functions they are compiled with those functions' encoding.
#if defined(_MSC_VER) && !defined(__clang__)
#define CARDCODEC_INLINE __forceinline
#else
#define CARDCODEC_INLINE inline __attribute__((always_inline))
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

struct PortableScan {
    static std::size_t FindTriple(const std::uint8_t* p, std::size_t i, std::size_t n) {
        return FindTriplePortable(p, i, n);
    }
    static std::size_t BlockEnd(const std::uint8_t* p, std::size_t i, std::size_t n, std::uint8_t b) {
        return BlockEndPortable(p, i, n, b);
    }
};

#if CARDCODEC_SSE2
CARDCODEC_INLINE __m128i Load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
CARDCODEC_INLINE void Store(std::uint8_t* p, __m128i v) {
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

struct VectorScan {
    static std::size_t FindTriple(const std::uint8_t* p, std::size_t i, std::size_t n) {
        return FindTripleVector(p, i, n);
    }
    static std::size_t BlockEnd(const std::uint8_t* p, std::size_t i, std::size_t n, std::uint8_t b) {
        return BlockEndVector(p, i, n, b);
    }
};
#endif

#if CARDCODEC_WIDE
CARDCODEC_TARGET("avx2") CARDCODEC_INLINE __m256i LoadAvx2(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// One bit for each of 64 bytes that is FF or 09.
CARDCODEC_TARGET("avx2") CARDCODEC_INLINE std::uint64_t RunMask64(const std::uint8_t* p) {
    const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i nine = _mm256_set1_epi8(0x09);
    const __m256i a = LoadAvx2(p);
    const __m256i b = LoadAvx2(p + 32);
    const auto ma = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(a, ff), _mm256_cmpeq_epi8(a, nine))));
    const auto mb = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(b, ff), _mm256_cmpeq_epi8(b, nine))));
    return ma | (static_cast<std::uint64_t>(mb) << 32);
}

// 64 bytes a step. A bit of `ends` marks the last byte of three run bytes in
// a row; the mask of the step before supplies the two bytes in front.
CARDCODEC_TARGET("avx2")
std::size_t FindTripleAvx2(const std::uint8_t* p, std::size_t i, std::size_t n) {
    std::uint64_t before = 0; // nothing in front of i counts
    while (i + 64 <= n) {
        const std::uint64_t m = RunMask64(p + i);
        const std::uint64_t ends = m & ((m << 1) | (before >> 63)) & ((m << 2) | (before >> 62));
        if (ends != 0)
            return i + static_cast<std::size_t>(std::countr_zero(ends)) - 2;
        before = m;
        i += 64;
    }
    // The last one or two bytes of the step before may begin a run of three;
    // no three end there, so the byte before them is not a run byte.
    const auto trailing = static_cast<std::size_t>(std::countl_one(before));
    return FindTriplePortable(p, i - trailing, n);
}

CARDCODEC_TARGET("avx2")
std::size_t BlockEndAvx2(const std::uint8_t* p, std::size_t i, std::size_t n, std::uint8_t b) {
    const __m256i same = _mm256_set1_epi8(static_cast<char>(b));
    while (i + 32 <= n) {
        const auto m =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(LoadAvx2(p + i), same)));
        if (m != 0xFFFFFFFFu)
            return i + static_cast<std::size_t>(std::countr_one(m));
        i += 32;
    }
    return BlockEndVector(p, i, n, b);
}

struct Avx2Scan {
    static std::size_t FindTriple(const std::uint8_t* p, std::size_t i, std::size_t n) {
        return FindTripleAvx2(p, i, n);
    }
    static std::size_t BlockEnd(const std::uint8_t* p, std::size_t i, std::size_t n, std::uint8_t b) {
        return BlockEndAvx2(p, i, n, b);
    }
};
#endif

// Where the compression of a run stopped: at its end, or, when the text
// handed over ends inside it, at the last place from which the rest of the
// run can be compressed afresh once more text has come.
struct RunStop {
    std::size_t at;
    bool complete;
};

// The eight substitutions on the maximal run of FF and 09 bytes at the start
// of `in` (`n` bytes), in a single pass. Within such a run the steps act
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
//
// When more text follows (`last` false) and the run reaches the end of `in`,
// only what is settled is written. Places from which the rest compresses the
// same when started afresh: the start of a block while the waiting 07s are a
// multiple of three (those three are an 08 whatever follows); the end of a
// block's whole triples once they are written; inside a block, after whole
// 27s, since a block's codes are its 27s first.
template <typename Scan>
std::size_t CompressRun(const std::uint8_t* in, std::size_t n, std::uint8_t* out, bool last, RunStop& stop) {
    std::uint8_t* o = out;
    std::size_t joined = 0; // 07s waiting to be joined into 08s
    auto flush = [&] {
        o = Repeat(o, 0x08, joined / 3);
        o = Repeat(o, 0x07, joined % 3);
        joined = 0;
    };
    std::size_t settled = 0;
    std::uint8_t* settledOut = out;
    bool open = false; // the run may go on past the end of `in`
    std::size_t i = 0;
    while (i < n && IsRunByte(in[i])) {
        if (!last && joined % 3 == 0) {
            flush();
            settled = i;
            settledOut = o;
        }
        const std::size_t start = i;
        const std::uint8_t b = in[i];
        // Most blocks are a few bytes long: the vector scan is for the rest.
        i = start + 1;
        while (i < n && i < start + 8 && in[i] == b)
            ++i;
        if (i == start + 8)
            i = Scan::BlockEnd(in, i, n, b);
        const std::size_t k = i - start;
        if (i == n && !last) {
            const std::size_t whole = (k - 1) / 27; // keep at least one byte of the block
            if (whole > 0) {
                flush();
                o = Repeat(o, b == 0xFF ? 0x06 : 0x05, whole);
                settled = start + 27 * whole;
                settledOut = o;
            }
            open = true;
            break;
        }
        if (b == 0xFF) {
            const std::size_t triples = k / 3;
            const std::size_t tail = k % 3;
            if (triples > 0) {
                flush();
                o = Repeat(o, 0x06, triples / 9);
                o = Repeat(o, 0x03, triples / 3 % 3);
                o = Repeat(o, 0x01, triples % 3);
                settled = start + 3 * triples;
                settledOut = o;
            }
            if (tail == 0)
                continue;
            std::size_t m = 0;
            while (i + m < n && m < 3 && in[i + m] == 0x09)
                ++m;
            if (m < 3 && i + m == n && !last) {
                open = true; // whether exactly two 09s follow is not known yet
                break;
            }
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
    if (open || (i == n && !last)) {
        stop = {settled, false};
        return static_cast<std::size_t>(settledOut - out);
    }
    flush();
    stop = {i, true};
    return static_cast<std::size_t>(o - out);
}

// Every pattern of the eight substitutions is made of FF, 09 and the codes
// that earlier steps write in their place, and no step makes or removes any
// other byte. Any other byte therefore separates what the steps do before it
// from what they do after it, and each maximal run of FF and 09 bytes can be
// put through all eight steps on its own. Runs shorter than three bytes stay
// as they are, so only runs of three or more are looked at; the rest is
// copied in spans. Writes to `out`, which may be `in` when `last` is true, and
// returns the length written. When more text follows (`last` false),
// `consumed` tells how much of `in` was settled: the bytes after it must be
// handed over again, followed by the rest. They are left as they were, which
// is why `out` must then be elsewhere: what an unfinished run wrote past its
// settled part would overwrite them.
template <typename Scan>
std::size_t CompressText(const std::uint8_t* in, std::size_t n, std::uint8_t* out, bool last,
                         std::size_t& consumed) {
    std::size_t w = 0;
    std::size_t r = 0;
    while (r < n) {
        const std::size_t s = Scan::FindTriple(in, r, n);
        std::size_t literal = s;
        if (s == n && !last) {
            // The last one or two bytes may begin a run of three with what follows.
            while (literal > r && n - literal < 2 && IsRunByte(in[literal - 1]))
                --literal;
        }
        if (out + w != in + r)
            std::memmove(out + w, in + r, literal - r);
        w += literal - r;
        r = literal;
        if (s == n)
            break;
        RunStop stop{};
        w += CompressRun<Scan>(in + s, n - s, out + w, last, stop);
        r = s + stop.at;
        if (!stop.complete)
            break;
    }
    consumed = r;
    return w;
}

// Compresses text handed over in pieces and appends the result to a string.
// What a piece leaves unsettled is kept in a room in front of the space for
// the next piece, so that the two lie together.
template <typename Scan> class PieceCompressor {
public:
    PieceCompressor(std::size_t largestPiece, std::size_t room)
        : room_(room), text_(room + largestPiece), compressed_(room + largestPiece) {}

    // Where the next piece, of at most `largestPiece` bytes, goes.
    std::uint8_t* Space() { return text_.data() + room_; }

    void Take(std::size_t n, bool last, std::string& out) {
        const std::uint8_t* text = text_.data() + room_ - kept_;
        const std::size_t total = kept_ + n;
        std::size_t consumed = 0;
        const std::size_t written = CompressText<Scan>(text, total, compressed_.data(), last, consumed);
        out.append(reinterpret_cast<const char*>(compressed_.data()), written);
        const std::size_t left = total - consumed;
        if (left > room_) {
            // A few dozen bytes at most are ever left, but a larger room costs nothing.
            const std::size_t piece = text_.size() - room_;
            std::vector<std::uint8_t> larger(2 * left + piece);
            std::memcpy(larger.data() + left, text + consumed, left);
            text_.swap(larger);
            compressed_.resize(2 * left + piece);
            room_ = 2 * left;
        } else {
            std::memmove(text_.data() + room_ - left, text + consumed, left);
        }
        kept_ = left;
    }

private:
    std::size_t room_;
    std::vector<std::uint8_t> text_;
    std::vector<std::uint8_t> compressed_; // compression only shrinks: as large as the text
    std::size_t kept_ = 0;
};

// ---- reduction and the turn from rows to columns -----------------------------

// Writes columns x0 .. x0 + columns - 1 from row y0 down into `dst`, which
// holds those columns one after another at their full height. A few columns
// are written at a time so that each row is read in one piece.
void TransposePortable(const ImageView& image, int x0, int columns, int y0, std::uint8_t* dst) {
    constexpr int kTile = 8;
    const std::size_t column = static_cast<std::size_t>(image.height) * 3;
    for (int c0 = 0; c0 < columns; c0 += kTile) {
        const int n = std::min(kTile, columns - c0);
        for (int y = y0; y < image.height; ++y) {
            const std::uint8_t* px = image.data + static_cast<std::ptrdiff_t>(y) * image.bytesPerLine +
                                     static_cast<std::ptrdiff_t>(x0 + c0) * image.bytesPerPixel;
            std::uint8_t* o = dst + static_cast<std::size_t>(c0) * column + static_cast<std::size_t>(y) * 3;
            for (int c = 0; c < n; ++c, px += image.bytesPerPixel, o += column) {
                o[0] = kReduced[px[image.redOffset]];
                o[1] = kReduced[px[image.greenOffset]];
                o[2] = kReduced[px[image.blueOffset]];
            }
        }
    }
}

void TransposeBlockPortable(const ImageView& image, int x0, int columns, std::uint8_t* dst) {
    TransposePortable(image, x0, columns, 0, dst);
}

using TransposeFunction = void (*)(const ImageView& image, int x0, int columns, std::uint8_t* dst);

#if CARDCODEC_SSE2
CARDCODEC_INLINE __m128i ReduceVector(__m128i v) {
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

// Four rows of four 32-bit pixels, reduced and turned so that register j
// holds the four pixels of column j.
CARDCODEC_INLINE void ReducedColumns(const std::uint8_t* row, std::ptrdiff_t line, __m128i col[4]) {
    const __m128i r0 = ReduceVector(Load(row));
    const __m128i r1 = ReduceVector(Load(row + line));
    const __m128i r2 = ReduceVector(Load(row + 2 * line));
    const __m128i r3 = ReduceVector(Load(row + 3 * line));
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
    const __m128i t1 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t2 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
    col[0] = _mm_unpacklo_epi64(t0, t2);
    col[1] = _mm_unpackhi_epi64(t0, t2);
    col[2] = _mm_unpacklo_epi64(t1, t3);
    col[3] = _mm_unpackhi_epi64(t1, t3);
}

// Tiles of four columns by four rows: four 16-byte row loads, reduced, turned
// into four columns of four pixels.
template <bool Bgra> void TransposeVector(const ImageView& image, int x0, int columns, std::uint8_t* dst) {
    const int h = image.height;
    const std::size_t column = static_cast<std::size_t>(h) * 3;
    const std::ptrdiff_t line = image.bytesPerLine;
    const ChannelOrder order{_mm_cvtsi32_si128(8 * image.redOffset), _mm_cvtsi32_si128(8 * image.greenOffset),
                             _mm_cvtsi32_si128(8 * image.blueOffset)};
    int c = 0;
    for (; c + 4 <= columns; c += 4) {
        std::uint8_t* o = dst + static_cast<std::size_t>(c) * column;
        const std::uint8_t* row = image.data + static_cast<std::ptrdiff_t>(x0 + c) * 4;
        int y = 0;
        // The last pixel of a column is left to the plain loop, so that the
        // garbage after a stored tile never reaches the next column.
        for (; y + 4 < h; y += 4, row += 4 * line) {
            __m128i col[4];
            ReducedColumns(row, line, col);
            const std::size_t at = static_cast<std::size_t>(y) * 3;
            for (int j = 0; j < 4; ++j)
                StoreColumn(o + static_cast<std::size_t>(j) * column + at, ToRgb<Bgra>(col[j], order));
        }
        TransposePortable(image, x0 + c, 4, y, o);
    }
    TransposePortable(image, x0 + c, columns - c, 0, dst + static_cast<std::size_t>(c) * column);
}

// For the shuffles: the red, green and blue bytes of four 32-bit pixels
// packed into the first 12 bytes, zeros after them.
CARDCODEC_INLINE __m128i RgbPicker(const ImageView& image) {
    alignas(16) std::int8_t pick[16];
    for (int j = 0; j < 4; ++j) {
        pick[3 * j] = static_cast<std::int8_t>(4 * j + image.redOffset);
        pick[3 * j + 1] = static_cast<std::int8_t>(4 * j + image.greenOffset);
        pick[3 * j + 2] = static_cast<std::int8_t>(4 * j + image.blueOffset);
    }
    for (int i = 12; i < 16; ++i)
        pick[i] = -1;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(pick));
}

// The 12 bytes of four packed pixels, without the 4 after them.
CARDCODEC_INLINE void StoreTwelve(std::uint8_t* o, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), v);
    const int last = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
    std::memcpy(o + 8, &last, 4);
}
#endif

#if CARDCODEC_WIDE
// Tiles of four columns by four rows as above, but one shuffle packs each
// column. A 16-byte store writes 4 bytes of garbage after the 12 it means;
// tiles with fewer than two pixels of their column below them store exactly.
CARDCODEC_TARGET("ssse3")
CARDCODEC_INLINE void FourColumnsSsse3(const ImageView& image, int x, __m128i pick, std::uint8_t* o) {
    const int h = image.height;
    const std::size_t column = static_cast<std::size_t>(h) * 3;
    const std::ptrdiff_t line = image.bytesPerLine;
    const std::uint8_t* row = image.data + static_cast<std::ptrdiff_t>(x) * 4;
    int y = 0;
    for (; y + 6 <= h; y += 4, row += 4 * line) {
        __m128i col[4];
        ReducedColumns(row, line, col);
        const std::size_t at = static_cast<std::size_t>(y) * 3;
        for (int j = 0; j < 4; ++j)
            Store(o + static_cast<std::size_t>(j) * column + at, _mm_shuffle_epi8(col[j], pick));
    }
    for (; y + 4 <= h; y += 4, row += 4 * line) {
        __m128i col[4];
        ReducedColumns(row, line, col);
        const std::size_t at = static_cast<std::size_t>(y) * 3;
        for (int j = 0; j < 4; ++j)
            StoreTwelve(o + static_cast<std::size_t>(j) * column + at, _mm_shuffle_epi8(col[j], pick));
    }
    TransposePortable(image, x, 4, y, o);
}

CARDCODEC_TARGET("ssse3")
void TransposeSsse3(const ImageView& image, int x0, int columns, std::uint8_t* dst) {
    const std::size_t column = static_cast<std::size_t>(image.height) * 3;
    const __m128i pick = RgbPicker(image);
    int c = 0;
    for (; c + 4 <= columns; c += 4)
        FourColumnsSsse3(image, x0 + c, pick, dst + static_cast<std::size_t>(c) * column);
    TransposePortable(image, x0 + c, columns - c, 0, dst + static_cast<std::size_t>(c) * column);
}

CARDCODEC_TARGET("avx2") CARDCODEC_INLINE __m256i ReduceAvx2(__m256i v) {
    const __m256i high = _mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(static_cast<char>(216))), v);
    const __m256i low = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(59)), v);
    return _mm256_blendv_epi8(_mm256_or_si256(v, high), _mm256_set1_epi8(9), low);
}

CARDCODEC_TARGET("avx2") CARDCODEC_INLINE __m256i LoadReducedAvx2(const std::uint8_t* p) {
    return ReduceAvx2(LoadAvx2(p));
}

// Four rows of eight 32-bit pixels. Each 128-bit lane is turned on its own,
// so register j holds column j in its low lane and column j + 4 in its high
// lane, four pixels each.
CARDCODEC_TARGET("avx2")
CARDCODEC_INLINE void ReducedColumnsAvx2(const std::uint8_t* row, std::ptrdiff_t line, __m256i col[4]) {
    const __m256i r0 = LoadReducedAvx2(row);
    const __m256i r1 = LoadReducedAvx2(row + line);
    const __m256i r2 = LoadReducedAvx2(row + 2 * line);
    const __m256i r3 = LoadReducedAvx2(row + 3 * line);
    const __m256i t0 = _mm256_unpacklo_epi32(r0, r1);
    const __m256i t1 = _mm256_unpackhi_epi32(r0, r1);
    const __m256i t2 = _mm256_unpacklo_epi32(r2, r3);
    const __m256i t3 = _mm256_unpackhi_epi32(r2, r3);
    col[0] = _mm256_unpacklo_epi64(t0, t2);
    col[1] = _mm256_unpackhi_epi64(t0, t2);
    col[2] = _mm256_unpacklo_epi64(t1, t3);
    col[3] = _mm256_unpackhi_epi64(t1, t3);
}

// Tiles of eight columns by four rows: 32-byte row loads, and the same
// shuffle and stores as the SSSE3 tiles; narrower leftovers go to those.
CARDCODEC_TARGET("avx2")
void TransposeAvx2(const ImageView& image, int x0, int columns, std::uint8_t* dst) {
    const int h = image.height;
    const std::size_t column = static_cast<std::size_t>(h) * 3;
    const std::ptrdiff_t line = image.bytesPerLine;
    const __m256i pick = _mm256_broadcastsi128_si256(RgbPicker(image));
    int c = 0;
    for (; c + 8 <= columns; c += 8) {
        std::uint8_t* o = dst + static_cast<std::size_t>(c) * column;
        const std::uint8_t* row = image.data + static_cast<std::ptrdiff_t>(x0 + c) * 4;
        int y = 0;
        for (; y + 6 <= h; y += 4, row += 4 * line) {
            __m256i col[4];
            ReducedColumnsAvx2(row, line, col);
            const std::size_t at = static_cast<std::size_t>(y) * 3;
            for (int j = 0; j < 4; ++j) {
                const __m256i rgb = _mm256_shuffle_epi8(col[j], pick);
                Store(o + static_cast<std::size_t>(j) * column + at, _mm256_castsi256_si128(rgb));
                Store(o + static_cast<std::size_t>(j + 4) * column + at, _mm256_extracti128_si256(rgb, 1));
            }
        }
        for (; y + 4 <= h; y += 4, row += 4 * line) {
            __m256i col[4];
            ReducedColumnsAvx2(row, line, col);
            const std::size_t at = static_cast<std::size_t>(y) * 3;
            for (int j = 0; j < 4; ++j) {
                const __m256i rgb = _mm256_shuffle_epi8(col[j], pick);
                StoreTwelve(o + static_cast<std::size_t>(j) * column + at, _mm256_castsi256_si128(rgb));
                StoreTwelve(o + static_cast<std::size_t>(j + 4) * column + at,
                            _mm256_extracti128_si256(rgb, 1));
            }
        }
        TransposePortable(image, x0 + c, 8, y, o);
    }
    // Compiled here with VEX encoding, so no legacy SSE runs with the upper halves in use.
    for (; c + 4 <= columns; c += 4)
        FourColumnsSsse3(image, x0 + c, _mm256_castsi256_si128(pick),
                         dst + static_cast<std::size_t>(c) * column);
    // What follows is plain code; clear the upper halves here, as GCC does
    // not when the function ends in a call.
    _mm256_zeroupper();
    TransposePortable(image, x0 + c, columns - c, 0, dst + static_cast<std::size_t>(c) * column);
}
#endif

// Pictures of four-byte pixels go to the vector code; any other layout is
// read a byte at a time.
TransposeFunction ChooseTranspose(const ImageView& image, Path path) {
#if CARDCODEC_SSE2
    auto inPixel = [](int offset) { return offset >= 0 && offset < 4; };
    if (path == Path::Portable || image.bytesPerPixel != 4 || !inPixel(image.redOffset) ||
        !inPixel(image.greenOffset) || !inPixel(image.blueOffset))
        return TransposeBlockPortable;
#if CARDCODEC_WIDE
    if (path == Path::Avx2)
        return TransposeAvx2;
    if (path == Path::Ssse3)
        return TransposeSsse3;
#endif
    if (image.redOffset == 2 && image.greenOffset == 1 && image.blueOffset == 0)
        return TransposeVector<true>;
    return TransposeVector<false>;
#else
    (void)image;
    (void)path;
    return TransposeBlockPortable;
#endif
}

// Unsettled bytes a piece may leave for the next; see CompressRun.
constexpr std::size_t kKeptRoom = 64;
// Columns are turned and compressed in blocks that stay in the first-level
// cache from being written to being compressed.
constexpr std::size_t kBlockBytes = 24 * 1024;

// The pixel bytes of a picture whose sides are at least 1, turned into
// columns block by block, compressed and appended to `out`.
template <typename Scan>
void EncodeColumns(const ImageView& image, TransposeFunction transpose, std::string& out) {
    const std::size_t column = static_cast<std::size_t>(image.height) * 3;
    // Whole tiles of eight columns, so that only the last block has leftovers.
    const int blockColumns = std::clamp(static_cast<int>(kBlockBytes / column) & ~7, 8, 64);
    PieceCompressor<Scan> compressor(static_cast<std::size_t>(blockColumns) * column, kKeptRoom);
    for (int x0 = 0; x0 < image.width; x0 += blockColumns) {
        const int columns = std::min(blockColumns, image.width - x0);
        transpose(image, x0, columns, compressor.Space());
        compressor.Take(static_cast<std::size_t>(columns) * column, x0 + columns == image.width, out);
    }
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
    if (path != Path::Portable)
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
    if (path != Path::Portable) {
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

} // namespace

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

namespace {

std::string ShortError(std::size_t available, std::size_t needed) {
    return "card payload holds " + std::to_string(available) + " pixel bytes, its header announces " +
           std::to_string(needed);
}

std::size_t PixelBytes(int w, int h) {
    return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;
}

#if CARDCODEC_WIDE
struct CpuFeatures {
    bool ssse3 = false;
    bool avx2 = false;
};

CpuFeatures DetectCpu() {
    CpuFeatures found;
#if defined(_MSC_VER) && !defined(__clang__)
    int regs[4];
    __cpuid(regs, 0);
    const int highest = regs[0];
    __cpuid(regs, 1);
    found.ssse3 = (regs[2] >> 9) & 1;
    // AVX registers are usable only when the system saves them (OSXSAVE, XCR0).
    const bool avxSaved = ((regs[2] >> 27) & 1) && ((regs[2] >> 28) & 1) && (_xgetbv(0) & 6) == 6;
    if (highest >= 7) {
        __cpuidex(regs, 7, 0);
        found.avx2 = avxSaved && ((regs[1] >> 5) & 1);
    }
#else
    __builtin_cpu_init();
    found.ssse3 = __builtin_cpu_supports("ssse3");
    found.avx2 = __builtin_cpu_supports("avx2");
#endif
    return found;
}

const CpuFeatures& Cpu() {
    static const CpuFeatures features = DetectCpu();
    return features;
}
#endif

// The widest path at or below `path` that runs here.
Path Runnable(Path path) {
    while (path != Path::Portable && !detail::Supports(path))
        path = static_cast<Path>(static_cast<int>(path) - 1);
    return path;
}

// Runs `run` with the scanning code of the widest path at or below `path`
// that runs here.
template <typename Run> void WithScan(Path path, Run run) {
    switch (Runnable(path)) {
#if CARDCODEC_WIDE
    case Path::Avx2:
        run(Avx2Scan{});
        return;
#endif
#if CARDCODEC_SSE2
    case Path::Ssse3:
    case Path::Vector:
        run(VectorScan{});
        return;
#endif
    default:
        run(PortableScan{});
        return;
    }
}

template <typename Scan> void CompressWith(std::string& bytes) {
    auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
    std::size_t consumed = 0;
    bytes.resize(CompressText<Scan>(p, bytes.size(), p, true, consumed));
}

template <typename Scan> void CompressInPiecesWith(std::string& bytes, std::size_t piece) {
    std::string out;
    if (bytes.empty()) {
        bytes = out;
        return;
    }
    piece = std::max<std::size_t>(piece, 1);
    // No room at first, so that making room is tried as well.
    PieceCompressor<Scan> compressor(piece, 0);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        std::memcpy(compressor.Space(), bytes.data() + at, n);
        compressor.Take(n, at + n == bytes.size(), out);
    }
    bytes = std::move(out);
}

} // namespace

namespace detail {

bool HasVectorPath() {
    return CARDCODEC_SSE2 != 0;
}

bool Supports(Path path) {
    switch (path) {
    case Path::Portable:
        return true;
    case Path::Vector:
        return CARDCODEC_SSE2 != 0;
    case Path::Ssse3:
#if CARDCODEC_WIDE
        return Cpu().ssse3;
#else
        return false;
#endif
    case Path::Avx2:
#if CARDCODEC_WIDE
        return Cpu().avx2;
#else
        return false;
#endif
    }
    return false;
}

void Compress(std::string& bytes, Path path) {
    WithScan(path, [&](auto scan) { CompressWith<decltype(scan)>(bytes); });
}

void CompressInPieces(std::string& bytes, std::size_t piece, Path path) {
    WithScan(path, [&](auto scan) { CompressInPiecesWith<decltype(scan)>(bytes, piece); });
}

void EncodeCardPayload(const ImageView& image, std::string& out, Path path) {
    out.clear();
    const int w = image.width;
    const int h = image.height;
    if (w < 0 || h < 0 || w > kMaxSide || h > kMaxSide)
        return;
    const std::size_t pixelBytes = w > 0 && h > 0 ? PixelBytes(w, h) : 0;
    // Compression only shrinks: the whole payload fits without growing again.
    out.reserve(8 + pixelBytes);
    std::uint8_t header[8];
    WriteFourDigits(header, w);
    WriteFourDigits(header + 4, h);
    // Digits are never FF or 09, so the header stays as it is and no run
    // reaches across it.
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    if (pixelBytes == 0)
        return;
    const TransposeFunction transpose = ChooseTranspose(image, Runnable(path));
    WithScan(path, [&](auto scan) { EncodeColumns<decltype(scan)>(image, transpose, out); });
}

std::string EncodeCardPayload(const ImageView& image, Path path) {
    std::string out;
    EncodeCardPayload(image, out, path);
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
Path Best() {
    static const Path best = Runnable(Path::Avx2);
    return best;
}
} // namespace

void Compress(std::string& bytes) {
    detail::Compress(bytes, Best());
}

std::string EncodeCardPayload(const ImageView& image) {
    return detail::EncodeCardPayload(image, Best());
}

void EncodeCardPayload(const ImageView& image, std::string& out) {
    detail::EncodeCardPayload(image, out, Best());
}

CardHeader InspectCardPayload(std::string_view payload) {
    return detail::InspectCardPayload(payload, Best());
}

DecodedCard DecodeCardPayload(std::string_view payload) {
    return detail::DecodeCardPayload(payload, Best());
}

void ExpandCardPixels(std::string_view payload, const CardHeader& header, std::uint32_t* rows,
                      std::ptrdiff_t pixelsPerRow) {
    detail::ExpandCardPixels(payload, header, rows, pixelsPerRow, Best());
}

} // namespace cardcodec
