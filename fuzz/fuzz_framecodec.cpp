// Any bytes: they survive Escape/Unescape, their escaped form never holds the
// end marker (not even where the real end marker follows it), the decoder
// refuses or paints them within bounds, and a picture made from them encodes
// and decodes exactly as a keyframe and then as a delta.
#include "session/framecodec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kEndMarker("\xAE\xAE\xAE\x13", 4);

void CheckEscape(std::string_view bytes) {
    const std::string escaped = framecodec::Escape(bytes);
    if ((escaped + kEndMarker).find(kEndMarker) != escaped.size())
        std::abort();
    const auto back = framecodec::Unescape(escaped);
    if (!back || *back != bytes)
        std::abort();
}

void CheckDecode(std::string_view bytes) {
    framecodec::Decoder dec;
    // Twice over: raw bytes, and the same bytes escaped so that the header and
    // the zstd frame are reached.
    for (const std::string& payload : {std::string(bytes), framecodec::Escape(bytes)}) {
        const auto r = dec.Decode(payload);
        if (r.status == framecodec::Decoder::Status::Refused && r.error.empty())
            std::abort();
        if (r.status == framecodec::Decoder::Status::Painted &&
            static_cast<long long>(dec.width()) * dec.height() > framecodec::kMaxFramePixels)
            std::abort();
    }
}

// The input's first bytes pick a size, the rest fill the pixels; the second
// picture changes a stretch of the first.
void CheckRoundTrip(std::string_view bytes) {
    if (bytes.size() < 4)
        return;
    const int w = 1 + static_cast<unsigned char>(bytes[0]) % 64;
    const int h = 1 + static_cast<unsigned char>(bytes[1]) % 64;
    const std::size_t cut = static_cast<unsigned char>(bytes[2]);
    bytes.remove_prefix(3);
    std::vector<std::uint8_t> a(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<std::uint8_t>(bytes[i % bytes.size()]);
    std::vector<std::uint8_t> b = a;
    for (std::size_t i = cut * 3 % b.size(), k = 0; k < bytes.size() && i < b.size(); ++i, ++k)
        b[i] = static_cast<std::uint8_t>(b[i] + bytes[k] + 1);

    framecodec::Encoder enc;
    framecodec::Decoder dec;
    std::string payload;
    const std::vector<std::uint8_t>* pics[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        const cardcodec::ImageView view{
            pics[i]->data(), w, h, static_cast<std::ptrdiff_t>(w) * 3, 3, 0, 1, 2};
        const auto kind = enc.Encode(view, false, &payload);
        if (kind == framecodec::Encoder::Kind::Unchanged && i == 1 && a == b)
            continue;
        if (kind != (i == 0 ? framecodec::Encoder::Kind::Keyframe : framecodec::Encoder::Kind::Delta))
            std::abort();
        if ((payload + kEndMarker).find(kEndMarker) != payload.size())
            std::abort();
        if (dec.Decode(payload).status != framecodec::Decoder::Status::Painted)
            std::abort();
        if (dec.width() != w || dec.height() != h)
            std::abort();
        for (int p = 0; p < w * h; ++p) {
            const std::uint8_t* px = &(*pics[i])[static_cast<std::size_t>(p) * 3];
            const std::uint32_t want =
                0xFF000000u | std::uint32_t(px[0]) << 16 | std::uint32_t(px[1]) << 8 | px[2];
            if (dec.pixels()[p] != want)
                std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckEscape(bytes);
    CheckDecode(bytes);
    CheckRoundTrip(bytes);
    return 0;
}
