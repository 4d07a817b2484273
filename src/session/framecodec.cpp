#include "session/framecodec.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace framecodec {

namespace {

constexpr char kEscape = '\xAE';
constexpr char kEscapedSecond = '\x00';

constexpr char kKeyframe = 'K';
constexpr char kDelta = 'D';
constexpr std::size_t kHeaderSize = 13;
constexpr int kTile = 16;
// zstd rather than zlib: on the card-table scenes of frame_bench both shrink
// these bytes alike (zstd -9 and zlib -9 to about 0.19 of the PIX payload at
// 625x241), but zstd does it many times faster, and level 3 loses only a
// tenth in size against level 9 at a quarter of the time.
constexpr int kZstdLevel = 3;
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
           w * h <= cardcodec::kMaxPixels;
}

int TilesAcross(int side) {
    return (side + kTile - 1) / kTile;
}
std::size_t MaskBytes(int w, int h) {
    return (static_cast<std::size_t>(TilesAcross(w)) * TilesAcross(h) + 7) / 8;
}

// Pixels x0..x1-1 of row y as red - green, green, blue - green, appended at
// `out`. Grey and white, the commonest colours of a card, become 00 xx 00,
// which compresses better than three equal bytes. A spatial predictor (left,
// up, median edge) before compressing came out larger on card tables than
// the plain colours: flat felt and repeated card faces are long matches
// that prediction residuals break up.
void PutSpan(const std::uint32_t* img, int w, int y, int x0, int x1, std::uint8_t*& out) {
    const std::uint32_t* row = img + static_cast<std::size_t>(y) * w;
    std::uint8_t* o = out;
    for (int x = x0; x < x1; ++x, o += 3) {
        const std::uint32_t v = row[x];
        const std::uint8_t g = static_cast<std::uint8_t>(v >> 8);
        o[0] = static_cast<std::uint8_t>((v >> 16) - g);
        o[1] = g;
        o[2] = static_cast<std::uint8_t>(v - g);
    }
    out = o;
}

// The inverse of PutSpan, writing the pixels in place.
void TakeSpan(std::uint32_t* img, int w, int y, int x0, int x1, const std::uint8_t*& in) {
    std::uint32_t* row = img + static_cast<std::size_t>(y) * w;
    const std::uint8_t* i = in;
    for (int x = x0; x < x1; ++x, i += 3) {
        const std::uint32_t g = i[1];
        row[x] = 0xFF000000u | (((i[0] + g) & 0xFF) << 16) | (g << 8) | ((i[2] + g) & 0xFF);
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

Decoder::Result Refuse(std::string why) {
    return {Decoder::Status::Refused, std::move(why)};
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

std::string Escape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() + raw.size() / 128 + 4);
    std::size_t from = 0;
    while (from < raw.size()) {
        const void* hit =
            std::memchr(raw.data() + from, static_cast<unsigned char>(kEscape), raw.size() - from);
        const std::size_t at =
            hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - raw.data()) : raw.size();
        out.append(raw.data() + from, at - from);
        if (at == raw.size())
            break;
        out.push_back(kEscape);
        out.push_back(kEscapedSecond);
        from = at + 1;
    }
    return out;
}

std::optional<std::string> Unescape(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size());
    std::size_t from = 0;
    while (from < escaped.size()) {
        const void* hit =
            std::memchr(escaped.data() + from, static_cast<unsigned char>(kEscape), escaped.size() - from);
        const std::size_t at =
            hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - escaped.data()) : escaped.size();
        out.append(escaped.data() + from, at - from);
        if (at == escaped.size())
            break;
        if (at + 1 >= escaped.size() || escaped[at + 1] != kEscapedSecond)
            return std::nullopt;
        out.push_back(kEscape);
        from = at + 2;
    }
    return out;
}

Encoder::Kind Encoder::Encode(const cardcodec::ImageView& image, bool keyframe, std::string* payload) {
    payload->clear();
    const int w = image.width, h = image.height;
    if (!image.data || !SizeAllowed(w, h) || image.bytesPerPixel < 3 || image.redOffset < 0 ||
        image.greenOffset < 0 || image.blueOffset < 0 || image.redOffset >= image.bytesPerPixel ||
        image.greenOffset >= image.bytesPerPixel || image.blueOffset >= image.bytesPerPixel ||
        image.bytesPerLine < static_cast<std::ptrdiff_t>(w) * image.bytesPerPixel)
        return Kind::Refused;

    const std::size_t n = static_cast<std::size_t>(w) * h;
    current_.resize(n);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = image.data + y * image.bytesPerLine;
        std::uint32_t* dst = current_.data() + static_cast<std::size_t>(y) * w;
        const int bpp = image.bytesPerPixel, ro = image.redOffset, go = image.greenOffset,
                  bo = image.blueOffset;
        for (int x = 0; x < w; ++x, src += bpp)
            dst[x] = 0xFF000000u | (std::uint32_t(src[ro]) << 16) | (std::uint32_t(src[go]) << 8) | src[bo];
    }

    const bool delta = !keyframe && haveBase_ && w == width_ && h == height_;
    const int tx = TilesAcross(w), ty = TilesAcross(h);
    std::size_t pixelsSent = n;
    std::size_t maskBytes = 0;
    std::vector<std::uint8_t> mask;
    if (delta) {
        maskBytes = MaskBytes(w, h);
        mask.assign(maskBytes, 0);
        pixelsSent = 0;
        for (int j = 0; j < ty; ++j) {
            const int y0 = j * kTile, y1 = std::min(h, y0 + kTile);
            for (int i = 0; i < tx; ++i) {
                const int x0 = i * kTile, cols = std::min(kTile, w - x0);
                for (int y = y0; y < y1; ++y) {
                    const std::size_t at = static_cast<std::size_t>(y) * w + x0;
                    if (std::memcmp(&current_[at], &base_[at], cols * sizeof(std::uint32_t)) != 0) {
                        const std::size_t t = static_cast<std::size_t>(j) * tx + i;
                        mask[t / 8] |= static_cast<std::uint8_t>(1u << (t % 8));
                        pixelsSent += static_cast<std::size_t>(cols) * (y1 - y0);
                        break;
                    }
                }
            }
        }
        if (pixelsSent == 0)
            return Kind::Unchanged;
    }

    work_.resize(maskBytes + 3 * pixelsSent);
    std::copy(mask.begin(), mask.end(), work_.begin());
    std::uint8_t* out = work_.data() + maskBytes;
    if (!delta) {
        for (int y = 0; y < h; ++y)
            PutSpan(current_.data(), w, y, 0, w, out);
    } else {
        for (int j = 0; j < ty; ++j) {
            const int y0 = j * kTile, y1 = std::min(h, y0 + kTile);
            for (int y = y0; y < y1; ++y)
                for (int i = 0; i < tx; ++i)
                    if (TileChanged(mask.data(), static_cast<std::size_t>(j) * tx + i))
                        PutSpan(current_.data(), w, y, i * kTile, std::min(w, (i + 1) * kTile), out);
        }
    }

    if (!context_)
        context_.reset(ZSTD_createCCtx());
    auto* cctx = static_cast<ZSTD_CCtx*>(context_.get());
    if (!cctx)
        return Kind::Refused;
    compressed_.resize(kHeaderSize + ZSTD_compressBound(work_.size()));
    const std::size_t packed =
        ZSTD_compressCCtx(cctx, compressed_.data() + kHeaderSize, compressed_.size() - kHeaderSize,
                          work_.data(), work_.size(), kZstdLevel);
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

    sequence_ = seq;
    base_.swap(current_);
    width_ = w;
    height_ = h;
    haveBase_ = true;
    return delta ? Kind::Delta : Kind::Keyframe;
}

void Encoder::Reset() {
    haveBase_ = false;
    width_ = 0;
    height_ = 0;
    base_.clear();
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
                      " outside 1..9999 per side or " + std::to_string(cardcodec::kMaxPixels) + " pixels");
    if (kind == kDelta) {
        if (!havePicture_ || base != sequence_)
            return {Status::NeedKeyframe,
                    "delta on frame " + std::to_string(base) + ", held " +
                        (havePicture_ ? std::to_string(sequence_) : std::string("none"))};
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
    const std::size_t maskBytes = kind == kDelta ? MaskBytes(w, h) : 0;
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
        const std::size_t tiles = static_cast<std::size_t>(tx) * ty;
        if (tiles % 8 != 0 && (work_[maskBytes - 1] >> (tiles % 8)) != 0)
            return Refuse("tile mask marks tiles beyond the picture");
        pixelsSent = ChangedPixels(work_.data(), w, h);
        if (content != maskBytes + 3 * pixelsSent)
            return Refuse("delta holds " + std::to_string(content - maskBytes) +
                          " pixel bytes, its mask needs " + std::to_string(3 * pixelsSent));
    }

    // Nothing can fail from here on: the held picture changes only now.
    const std::uint8_t* in = work_.data() + maskBytes;
    if (kind == kKeyframe) {
        pixels_.resize(n);
        for (int y = 0; y < h; ++y)
            TakeSpan(pixels_.data(), w, y, 0, w, in);
    } else {
        const std::uint8_t* mask = work_.data();
        for (int j = 0; j < ty; ++j) {
            const int y0 = j * kTile, y1 = std::min(h, y0 + kTile);
            for (int y = y0; y < y1; ++y)
                for (int i = 0; i < tx; ++i)
                    if (TileChanged(mask, static_cast<std::size_t>(j) * tx + i))
                        TakeSpan(pixels_.data(), w, y, i * kTile, std::min(w, (i + 1) * kTile), in);
        }
    }
    width_ = w;
    height_ = h;
    sequence_ = seq;
    havePicture_ = true;
    return {Status::Painted, {}};
}

void Decoder::Reset() {
    sequence_ = 0;
    havePicture_ = false;
    width_ = 0;
    height_ = 0;
    pixels_.clear();
}

} // namespace framecodec
