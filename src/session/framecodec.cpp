#include "session/framecodec.h"

#include <zstd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

namespace framecodec {

namespace {

constexpr char kKeyframe = 'K';
constexpr char kDelta = 'D';
constexpr std::size_t kHeaderSize = 13;
constexpr int kTile = 16;
// zstd rather than zlib: on the card-table scenes of frame_bench both shrink
// these bytes alike (zstd -9 and zlib -9 to about 0.19 of the PIX payload at
// 625x241), but zstd does it many times faster. Keyframes are rare (the first
// picture, a Refresh, a new target), so they take level 9: a tenth smaller
// than level 3 at 625x241 and a sixth at 800x600, in about 3 and 8 ms. Levels
// 12 to 19 and the optimal-parsing strategies gain a few percent more for 1.6
// to 40 times the time. Deltas, the common case, stay at level 3: smaller
// levels barely save time there.
constexpr int kKeyframeLevel = 9;
constexpr int kDeltaLevel = 3;
// A changed tile goes as its difference from the base when at least 5 of
// its 6 pixels stayed as they were (a digit of a chip count, a corner of a
// card): the zeros then pack far better than the colours. A tile that
// changed more goes as colours, which compress better than the difference
// between two unrelated pictures.
constexpr int kDifferenceShare = 6;
// The most a zstd frame can expand: an RLE block of 4 bytes stands for at
// most 128 KiB. A claimed content size beyond this is a lie, refused before
// anything is allocated for it.
constexpr unsigned long long kMaxExpansion = 32768;

void PutU32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU16(char* p, int v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>((v >> 8) & 0xFF);
}
std::uint32_t GetU32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}
int GetU16(const char* p) {
    return static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8);
}

std::uint32_t NextSequence(std::uint32_t s) {
    ++s;
    return s == 0 ? 1 : s; // 0 stands for "no frame"
}

bool SizeAllowed(long long w, long long h) {
    return w >= 1 && h >= 1 && w <= cardcodec::kMaxSide && h <= cardcodec::kMaxSide &&
           w * h <= kMaxFramePixels;
}

int TilesAcross(int side) {
    return (side + kTile - 1) / kTile;
}
std::size_t MaskBytes(int w, int h) {
    return (static_cast<std::size_t>(TilesAcross(w)) * TilesAcross(h) + 7) / 8;
}

// How the encoder holds a view's pixels, one 32-bit word each. A view of
// four bytes a pixel (a QImage's RGB32 or RGBX) is held as its own words, so
// a row compares against the base without converting; other views as
// 0x00RRGGBB.
struct Form {
    int bpp, ro, go, bo; // the view: bytes a pixel, channel offsets
    bool native;         // words as the view holds them
    int rs, gs, bs;      // where each channel sits in a word
    std::uint32_t mask;  // the channel bits of a word

    Form(int bytesPerPixel, int red, int green, int blue)
        : bpp(bytesPerPixel), ro(red), go(green), bo(blue), native(bytesPerPixel == 4) {
        if (native) {
            const auto shift = [](int offset) {
                return std::endian::native == std::endian::little ? 8 * offset : 8 * (3 - offset);
            };
            rs = shift(red);
            gs = shift(green);
            bs = shift(blue);
        } else {
            rs = 16;
            gs = 8;
            bs = 0;
        }
        mask = (0xFFu << rs) | (0xFFu << gs) | (0xFFu << bs);
    }

    std::uint32_t Red(std::uint32_t v) const { return (v >> rs) & 0xFF; }
    std::uint32_t Green(std::uint32_t v) const { return (v >> gs) & 0xFF; }
    std::uint32_t Blue(std::uint32_t v) const { return (v >> bs) & 0xFF; }
    std::uint32_t Word(std::uint32_t r, std::uint32_t g, std::uint32_t b) const {
        return (r << rs) | (g << gs) | (b << bs);
    }

    // Pixels [src, src + n) of the view as words.
    void Load(const std::uint8_t* src, int n, std::uint32_t* out) const {
        if (native) {
            std::memcpy(out, src, static_cast<std::size_t>(n) * 4);
        } else {
            for (int x = 0; x < n; ++x, src += bpp)
                out[x] = (std::uint32_t(src[ro]) << 16) | (std::uint32_t(src[go]) << 8) | src[bo];
        }
    }

    // Whether pixels [src, src + n) of the view differ from the words at `base`.
    bool Differs(const std::uint8_t* src, const std::uint32_t* base, int n) const {
        if (native)
            return n == kTile ? NativeDiffers<kTile>(src, base, kTile) : NativeDiffers<0>(src, base, n);
        for (int x = 0; x < n; ++x, src += bpp)
            if (((std::uint32_t(src[ro]) << 16) | (std::uint32_t(src[go]) << 8) | src[bo]) != base[x])
                return true;
        return false;
    }

    // The byte that is no channel may differ, as it does not count.
    template <int N> bool NativeDiffers(const std::uint8_t* src, const std::uint32_t* base, int n) const {
#if defined(__SSE2__)
        if constexpr (N == kTile) {
            const auto at = [](const void* p, int i) {
                return _mm_loadu_si128(static_cast<const __m128i*>(p) + i);
            };
            __m128i d =
                _mm_or_si128(_mm_xor_si128(at(src, 0), at(base, 0)), _mm_xor_si128(at(src, 1), at(base, 1)));
            d = _mm_or_si128(d, _mm_or_si128(_mm_xor_si128(at(src, 2), at(base, 2)),
                                             _mm_xor_si128(at(src, 3), at(base, 3))));
            d = _mm_and_si128(d, _mm_set1_epi32(static_cast<int>(mask)));
            return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) != 0xFFFF;
        }
#endif
        if constexpr (N != 0)
            n = N;
        std::uint32_t d = 0;
        for (int x = 0; x < n; ++x) {
            std::uint32_t v;
            std::memcpy(&v, src + 4 * x, 4);
            d |= v ^ base[x];
        }
        return (d & mask) != 0;
    }

    // How many of pixels [src, src + n) of the view equal the words at `base`.
    int CountEqual(const std::uint8_t* src, const std::uint32_t* base, int n) const {
        int equal = 0;
        if (native) {
            for (int x = 0; x < n; ++x) {
                std::uint32_t v;
                std::memcpy(&v, src + 4 * x, 4);
                equal += ((v ^ base[x]) & mask) == 0;
            }
        } else {
            for (int x = 0; x < n; ++x, src += bpp)
                equal +=
                    ((std::uint32_t(src[ro]) << 16) | (std::uint32_t(src[go]) << 8) | src[bo]) == base[x];
        }
        return equal;
    }

    // Words as red - green, green, blue - green, appended at `out`. Grey and
    // white, the commonest colours of a card, become 00 xx 00, which
    // compresses better than three equal bytes. A spatial predictor (left,
    // up, median edge, or PNG's filters chosen row by row) before compressing
    // came out larger on card tables than the plain colours: flat felt and
    // repeated card faces are long matches that prediction residuals break up.
    void Put(const std::uint32_t* words, int n, std::uint8_t*& out) const {
        if (rs == 16 && gs == 8 && bs == 0)
            PutAs<16, 8, 0>(words, n, out);
        else
            PutAs(words, n, out, rs, gs, bs);
    }

    // The change from `base` to `words`, channel by channel modulo 256, as
    // Put writes a colour: unchanged pixels become 00 00 00.
    void PutDifference(const std::uint32_t* words, const std::uint32_t* base, int n,
                       std::uint8_t*& out) const {
        std::uint8_t* o = out;
        for (int x = 0; x < n; ++x, o += 3) {
            const std::uint32_t v = words[x], b = base[x];
            const std::uint8_t dg = static_cast<std::uint8_t>((v >> gs) - (b >> gs));
            o[0] = static_cast<std::uint8_t>((v >> rs) - (b >> rs) - dg);
            o[1] = dg;
            o[2] = static_cast<std::uint8_t>((v >> bs) - (b >> bs) - dg);
        }
        out = o;
    }

    template <int R, int G, int B> static void PutAs(const std::uint32_t* words, int n, std::uint8_t*& out) {
        PutAs(words, n, out, R, G, B);
    }
    static void PutAs(const std::uint32_t* words, int n, std::uint8_t*& out, int r, int g, int b) {
        std::uint8_t* o = out;
        for (int x = 0; x < n; ++x, o += 3) {
            const std::uint32_t v = words[x];
            const std::uint8_t gv = static_cast<std::uint8_t>(v >> g);
            o[0] = static_cast<std::uint8_t>((v >> r) - gv);
            o[1] = gv;
            o[2] = static_cast<std::uint8_t>((v >> b) - gv);
        }
        out = o;
    }
};

// The inverse of Form::Put, writing 0xFFRRGGBB pixels in place.
void TakeSpan(std::uint32_t* img, int w, int y, int x0, int x1, const std::uint8_t*& in) {
    std::uint32_t* row = img + static_cast<std::size_t>(y) * w;
    const std::uint8_t* i = in;
    int x = x0;
#if defined(__SSE2__)
    // Four pixels at a time: each 4-byte load holds r - g, g, b - g and one
    // byte of the next pixel (so the last pixel of the span is left to the
    // plain loop); adding g to bytes 0 and 2 restores red and blue, which
    // then trade places.
    const __m128i low = _mm_set1_epi32(0xFF), green = _mm_set1_epi32(0xFF00),
                  alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; x + 4 < x1; x += 4, i += 12) {
        std::uint32_t v[4];
        std::memcpy(v, i, 4);
        std::memcpy(v + 1, i + 3, 4);
        std::memcpy(v + 2, i + 6, 4);
        std::memcpy(v + 3, i + 9, 4);
        __m128i p = _mm_set_epi32(static_cast<int>(v[3]), static_cast<int>(v[2]), static_cast<int>(v[1]),
                                  static_cast<int>(v[0]));
        const __m128i g = _mm_and_si128(_mm_srli_epi32(p, 8), low);
        p = _mm_add_epi8(p, _mm_or_si128(g, _mm_slli_epi32(g, 16)));
        const __m128i out =
            _mm_or_si128(_mm_or_si128(alpha, _mm_slli_epi32(_mm_and_si128(p, low), 16)),
                         _mm_or_si128(_mm_and_si128(p, green), _mm_and_si128(_mm_srli_epi32(p, 16), low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), out);
    }
#endif
    for (; x < x1; ++x, i += 3) {
        const std::uint32_t g = i[1];
        row[x] = 0xFF000000u | (((i[0] + g) & 0xFF) << 16) | (g << 8) | ((i[2] + g) & 0xFF);
    }
    in = i;
}

// The inverse of Form::PutDifference on 0xFFRRGGBB pixels in place.
void TakeDifferenceSpan(std::uint32_t* img, int w, int y, int x0, int x1, const std::uint8_t*& in) {
    std::uint32_t* row = img + static_cast<std::size_t>(y) * w;
    const std::uint8_t* i = in;
    for (int x = x0; x < x1; ++x, i += 3) {
        const std::uint32_t v = row[x];
        const std::uint8_t dg = i[1];
        const std::uint8_t r = static_cast<std::uint8_t>((v >> 16) + i[0] + dg);
        const std::uint8_t g = static_cast<std::uint8_t>((v >> 8) + dg);
        const std::uint8_t b = static_cast<std::uint8_t>(v + i[2] + dg);
        row[x] = 0xFF000000u | (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b;
    }
    in = i;
}

bool TileChanged(const std::uint8_t* mask, std::size_t tile) {
    return (mask[tile / 8] >> (tile % 8)) & 1;
}

std::size_t ChangedPixels(const std::uint8_t* mask, int w, int h) {
    const int tx = TilesAcross(w), ty = TilesAcross(h);
    std::size_t n = 0;
    for (int j = 0; j < ty; ++j) {
        const int rows = std::min(kTile, h - j * kTile);
        for (int i = 0; i < tx; ++i) {
            const std::size_t t = static_cast<std::size_t>(j) * tx + i;
            if ((mask[t / 8] >> (t % 8)) & 1)
                n += static_cast<std::size_t>(std::min(kTile, w - i * kTile)) * rows;
        }
    }
    return n;
}

// The bounds of the tiles a delta's mask marks, cut to the picture.
Decoder::Region ChangedBounds(const std::uint8_t* mask, int tx, int ty, int w, int h) {
    int left = tx, top = ty, right = -1, bottom = -1;
    for (int j = 0; j < ty; ++j)
        for (int i = 0; i < tx; ++i)
            if (TileChanged(mask, static_cast<std::size_t>(j) * tx + i)) {
                left = std::min(left, i);
                right = std::max(right, i);
                top = std::min(top, j);
                bottom = std::max(bottom, j);
            }
    if (right < 0)
        return {};
    const int x = left * kTile, y = top * kTile;
    return {x, y, std::min(w, (right + 1) * kTile) - x, std::min(h, (bottom + 1) * kTile) - y};
}

Decoder::Result Refuse(std::string why) {
    return {Decoder::Status::Refused, std::move(why), {}};
}

} // namespace

namespace detail {
void CompressorDeleter::operator()(void* context) const {
    ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(context));
}
void DecompressorDeleter::operator()(void* context) const {
    ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(context));
}
} // namespace detail

Encoder::Kind Encoder::Encode(const cardcodec::ImageView& image, bool keyframe, std::string* payload) {
    payload->clear();
    const int w = image.width, h = image.height;
    if (!image.data || !SizeAllowed(w, h) || image.bytesPerPixel < 3 || image.redOffset < 0 ||
        image.greenOffset < 0 || image.blueOffset < 0 || image.redOffset >= image.bytesPerPixel ||
        image.greenOffset >= image.bytesPerPixel || image.blueOffset >= image.bytesPerPixel ||
        image.bytesPerLine < static_cast<std::ptrdiff_t>(w) * image.bytesPerPixel)
        return Kind::Refused;

    const Layout layout{image.bytesPerPixel, image.redOffset, image.greenOffset, image.blueOffset};
    const Form form(layout.bytesPerPixel, layout.redOffset, layout.greenOffset, layout.blueOffset);
    const std::size_t n = static_cast<std::size_t>(w) * h;
    const bool delta = !keyframe && haveBase_ && w == width_ && h == height_;
    const int tx = TilesAcross(w), ty = TilesAcross(h);
    std::size_t maskBytes = 0;
    std::size_t pixelsSent = n;

    if (!delta) {
        current_.resize(n);
        work_.resize(3 * n);
        std::uint8_t* out = work_.data();
        for (int y = 0; y < h; ++y) {
            std::uint32_t* row = current_.data() + static_cast<std::size_t>(y) * w;
            form.Load(image.data + y * image.bytesPerLine, w, row);
            form.Put(row, w, out);
        }
    } else {
        if (layout != layout_)
            AdoptLayout(layout);
        maskBytes = MaskBytes(w, h);
        mask_.assign(2 * maskBytes, 0);
        std::uint8_t* differenceMask = mask_.data() + maskBytes;
        pixelsSent = 0;
        // Rows of 16 pixels against the base: an unchanged picture costs one
        // pass of compares, and only changed tiles are converted.
        bool changed[(cardcodec::kMaxSide + kTile - 1) / kTile];
        for (int j = 0; j < ty; ++j) {
            const int y0 = j * kTile, y1 = std::min(h, y0 + kTile);
            std::fill(changed, changed + tx, false);
            for (int y = y0; y < y1; ++y) {
                const std::uint8_t* src = image.data + y * image.bytesPerLine;
                const std::uint32_t* base = base_.data() + static_cast<std::size_t>(y) * w;
                for (int i = 0; i < tx; ++i) {
                    const int x0 = i * kTile;
                    if (!changed[i] && form.Differs(src + x0 * form.bpp, base + x0, std::min(kTile, w - x0)))
                        changed[i] = true;
                }
            }
            for (int i = 0; i < tx; ++i)
                if (changed[i]) {
                    const std::size_t t = static_cast<std::size_t>(j) * tx + i;
                    const int x0 = i * kTile, cols = std::min(kTile, w - x0);
                    mask_[t / 8] |= static_cast<std::uint8_t>(1u << (t % 8));
                    pixelsSent += static_cast<std::size_t>(cols) * (y1 - y0);
                    int equal = 0;
                    for (int y = y0; y < y1; ++y)
                        equal += form.CountEqual(image.data + y * image.bytesPerLine + x0 * form.bpp,
                                                 base_.data() + static_cast<std::size_t>(y) * w + x0, cols);
                    if (equal * kDifferenceShare >= cols * (y1 - y0) * (kDifferenceShare - 1))
                        differenceMask[t / 8] |= static_cast<std::uint8_t>(1u << (t % 8));
                }
        }
        if (pixelsSent == 0)
            return Kind::Unchanged;

        work_.resize(2 * maskBytes + 3 * pixelsSent);
        std::copy(mask_.begin(), mask_.end(), work_.begin());
        std::uint8_t* out = work_.data() + 2 * maskBytes;
        std::uint32_t span[kTile];
        for (int j = 0; j < ty; ++j) {
            const int y0 = j * kTile, y1 = std::min(h, y0 + kTile);
            for (int y = y0; y < y1; ++y) {
                const std::uint8_t* src = image.data + y * image.bytesPerLine;
                for (int i = 0; i < tx; ++i)
                    if (const std::size_t t = static_cast<std::size_t>(j) * tx + i;
                        TileChanged(mask_.data(), t)) {
                        const int x0 = i * kTile, cols = std::min(kTile, w - x0);
                        form.Load(src + x0 * form.bpp, cols, span);
                        if (TileChanged(differenceMask, t))
                            form.PutDifference(span, base_.data() + static_cast<std::size_t>(y) * w + x0,
                                               cols, out);
                        else
                            form.Put(span, cols, out);
                    }
            }
        }
    }

    if (!context_)
        context_.reset(ZSTD_createCCtx());
    auto* cctx = static_cast<ZSTD_CCtx*>(context_.get());
    if (!cctx)
        return Kind::Refused;
    if (ZSTD_isError(
            ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, delta ? kDeltaLevel : kKeyframeLevel)))
        return Kind::Refused;
    compressed_.resize(kHeaderSize + ZSTD_compressBound(work_.size()));
    const std::size_t packed = ZSTD_compress2(cctx, compressed_.data() + kHeaderSize,
                                              compressed_.size() - kHeaderSize, work_.data(), work_.size());
    if (ZSTD_isError(packed))
        return Kind::Refused;
    compressed_.resize(kHeaderSize + packed);

    const std::uint32_t seq = NextSequence(sequence_);
    compressed_[0] = delta ? kDelta : kKeyframe;
    PutU32(&compressed_[1], seq);
    PutU32(&compressed_[5], delta ? sequence_ : 0);
    PutU16(&compressed_[9], w);
    PutU16(&compressed_[11], h);
    *payload = Escape(compressed_);

    // Only now that nothing can fail does the base change.
    if (delta) {
        for (int j = 0; j < ty; ++j) {
            const int y0 = j * kTile, y1 = std::min(h, y0 + kTile);
            for (int i = 0; i < tx; ++i)
                if (TileChanged(mask_.data(), static_cast<std::size_t>(j) * tx + i)) {
                    const int x0 = i * kTile, cols = std::min(kTile, w - x0);
                    for (int y = y0; y < y1; ++y)
                        form.Load(image.data + y * image.bytesPerLine + x0 * form.bpp, cols,
                                  base_.data() + static_cast<std::size_t>(y) * w + x0);
                }
        }
    } else {
        base_.swap(current_);
        layout_ = layout;
    }
    sequence_ = seq;
    width_ = w;
    height_ = h;
    haveBase_ = true;
    return delta ? Kind::Delta : Kind::Keyframe;
}

void Encoder::AdoptLayout(const Layout& layout) {
    const Form from(layout_.bytesPerPixel, layout_.redOffset, layout_.greenOffset, layout_.blueOffset);
    const Form to(layout.bytesPerPixel, layout.redOffset, layout.greenOffset, layout.blueOffset);
    for (std::uint32_t& v : base_)
        v = to.Word(from.Red(v), from.Green(v), from.Blue(v));
    layout_ = layout;
}

void Encoder::Reset() {
    haveBase_ = false;
    width_ = 0;
    height_ = 0;
    base_.clear();
    current_.clear();
}

Decoder::Result Decoder::Decode(std::string_view payload) {
    const std::optional<std::string> raw = Unescape(payload);
    if (!raw)
        return Refuse("the escaping is broken (0xAE not followed by 00)");
    if (raw->size() < kHeaderSize)
        return Refuse("shorter than its " + std::to_string(kHeaderSize) + "-byte header");
    const char* p = raw->data();
    const char kind = p[0];
    if (kind != kKeyframe && kind != kDelta)
        return Refuse("unknown frame kind " + std::to_string(static_cast<unsigned char>(kind)));
    const std::uint32_t seq = GetU32(p + 1), base = GetU32(p + 5);
    const int w = GetU16(p + 9), h = GetU16(p + 11);
    if (seq == 0)
        return Refuse("sequence number 0");
    if (kind == kKeyframe && base != 0)
        return Refuse("a keyframe names a base frame");
    if (kind == kDelta && base == 0)
        return Refuse("a delta names no base frame");
    if (!SizeAllowed(w, h))
        return Refuse("size " + std::to_string(w) + "x" + std::to_string(h) +
                      " outside 1..9999 per side or " + std::to_string(kMaxFramePixels) + " pixels");
    if (kind == kDelta) {
        if (!havePicture_ || base != sequence_)
            return {Status::NeedKeyframe,
                    "delta on frame " + std::to_string(base) + ", held " +
                        (havePicture_ ? std::to_string(sequence_) : std::string("none")),
                    {}};
        if (w != width_ || h != height_)
            return Refuse("delta size " + std::to_string(w) + "x" + std::to_string(h) +
                          " differs from the held picture");
    }

    const char* body = p + kHeaderSize;
    const std::size_t bodySize = raw->size() - kHeaderSize;
    const std::size_t frameSize = ZSTD_findFrameCompressedSize(body, bodySize);
    if (ZSTD_isError(frameSize))
        return Refuse(std::string("compressed body unreadable: ") + ZSTD_getErrorName(frameSize));
    if (frameSize != bodySize)
        return Refuse(std::to_string(bodySize - frameSize) + " bytes after the compressed body");
    const unsigned long long content = ZSTD_getFrameContentSize(body, bodySize);
    if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN)
        return Refuse("compressed body does not state its size");
    const std::size_t n = static_cast<std::size_t>(w) * h;
    const std::size_t maskBytes = kind == kDelta ? 2 * MaskBytes(w, h) : 0;
    const unsigned long long most = maskBytes + 3ull * n;
    if (kind == kKeyframe ? content != most : (content < maskBytes || content > most))
        return Refuse("compressed body holds " + std::to_string(content) + " bytes, which does not fit " +
                      std::to_string(w) + "x" + std::to_string(h));
    if (content > bodySize * kMaxExpansion)
        return Refuse("compressed body claims " + std::to_string(content) + " bytes, more than " +
                      std::to_string(bodySize) + " bytes can hold");

    if (!context_)
        context_.reset(ZSTD_createDCtx());
    auto* dctx = static_cast<ZSTD_DCtx*>(context_.get());
    if (!dctx)
        return Refuse("no memory for the decompressor");
    work_.resize(static_cast<std::size_t>(content));
    const std::size_t got = ZSTD_decompressDCtx(dctx, work_.data(), work_.size(), body, bodySize);
    if (ZSTD_isError(got))
        return Refuse(std::string("compressed body corrupt: ") + ZSTD_getErrorName(got));
    if (got != content)
        return Refuse("compressed body shorter than it states");

    std::size_t pixelsSent = n;
    const int tx = TilesAcross(w), ty = TilesAcross(h);
    if (kind == kDelta) {
        const std::size_t tiles = static_cast<std::size_t>(tx) * ty, half = maskBytes / 2;
        if (tiles % 8 != 0 && (work_[half - 1] >> (tiles % 8)) != 0)
            return Refuse("tile mask marks tiles beyond the picture");
        for (std::size_t b = 0; b < half; ++b)
            if (work_[half + b] & ~work_[b])
                return Refuse("difference mask marks a tile that did not change");
        pixelsSent = ChangedPixels(work_.data(), w, h);
        if (content != maskBytes + 3 * pixelsSent)
            return Refuse("delta holds " + std::to_string(content - maskBytes) +
                          " pixel bytes, its mask needs " + std::to_string(3 * pixelsSent));
    }

    // Nothing can fail from here on: the held picture changes only now.
    const std::uint8_t* in = work_.data() + maskBytes;
    Region changed{0, 0, w, h};
    if (kind == kKeyframe) {
        pixels_.resize(n);
        for (int y = 0; y < h; ++y)
            TakeSpan(pixels_.data(), w, y, 0, w, in);
    } else {
        const std::uint8_t* mask = work_.data();
        const std::uint8_t* differenceMask = mask + maskBytes / 2;
        changed = ChangedBounds(mask, tx, ty, w, h);
        for (int j = 0; j < ty; ++j) {
            const int y0 = j * kTile, y1 = std::min(h, y0 + kTile);
            for (int y = y0; y < y1; ++y)
                for (int i = 0; i < tx; ++i)
                    if (const std::size_t t = static_cast<std::size_t>(j) * tx + i; TileChanged(mask, t)) {
                        const int x0 = i * kTile, x1 = std::min(w, x0 + kTile);
                        if (TileChanged(differenceMask, t))
                            TakeDifferenceSpan(pixels_.data(), w, y, x0, x1, in);
                        else
                            TakeSpan(pixels_.data(), w, y, x0, x1, in);
                    }
        }
    }
    width_ = w;
    height_ = h;
    sequence_ = seq;
    havePicture_ = true;
    return {Status::Painted, {}, changed};
}

void Decoder::Reset() {
    sequence_ = 0;
    havePicture_ = false;
    width_ = 0;
    height_ = 0;
    pixels_.clear();
}

} // namespace framecodec
