// Any byte string as a card payload: decoding must refuse or succeed within
// bounds; a decoded picture must encode and decode back to itself.
#include "session/cardcodec.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const cardcodec::DecodedCard card = cardcodec::DecodeCardPayload(payload);
    if (!card.ok)
        return 0;
    if (card.pixels.size() != static_cast<std::size_t>(card.width) * card.height * 3)
        std::abort();
    if (card.pixels.size() > 27 * size)
        std::abort();
    // Decoded channel values are whatever the payload said; reduce them as a
    // sender would, then the round trip must be exact.
    std::vector<std::uint8_t> rgb(card.pixels.size());
    for (int y = 0; y < card.height; ++y)
        for (int x = 0; x < card.width; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[(static_cast<std::size_t>(y) * card.width + x) * 3 + c] =
                    card.pixels[(static_cast<std::size_t>(x) * card.height + y) * 3 + c];
    const cardcodec::ImageView view{
        rgb.data(), card.width, card.height, static_cast<std::ptrdiff_t>(card.width) * 3, 3, 0, 1, 2};
    const std::string again = cardcodec::EncodeCardPayload(view);
    const cardcodec::DecodedCard back = cardcodec::DecodeCardPayload(again);
    if (!back.ok || back.width != card.width || back.height != card.height)
        std::abort();
    for (std::size_t i = 0; i < back.pixels.size(); ++i)
        if (back.pixels[i] != cardcodec::Reduce(card.pixels[i]))
            std::abort();
    return 0;
}
