// A partner's byte stream, cut into arrivals at arbitrary places, through the
// session engine's splitter and dispatcher with effects that read payloads the
// way the program does.
#include "session/cardcodec.h"
#include "session/memorystream.h"
#include "session/sessionengine.h"
#include "session/wiretext.h"

#include "fuzzapp.h"

#include <QCoreApplication>

#include <cstdlib>
#include <memory>

namespace {
std::size_t dispatched = 0;
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    KeepApplication<QCoreApplication>(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryStream arrivals; // nothing leaves: the send timer never runs here
    SessionEngine engine(&arrivals);
    engine.setMaxMessageSize(1 << 16);
    auto text = [](const QByteArray& p) {
        (void)FromWire(p).size();
        ++dispatched;
    };
    for (const char* c : {"mynick", "regchat", "emote", "refresh", "nosending"})
        engine.Bind(c, text);
    engine.Bind("pix", [](const QByteArray& p) {
        const auto card = cardcodec::DecodeCardPayload(std::string_view(p.constData(), p.size()));
        if (card.ok && card.pixels.size() != static_cast<std::size_t>(card.width) * card.height * 3)
            std::abort();
        ++dispatched;
    });
    // The first byte picks the arrival size, so splits fall everywhere.
    if (size == 0)
        return 0;
    const std::size_t step = 1 + data[0] % 64;
    for (std::size_t at = 1; at < size; at += step) {
        const std::size_t n = std::min(step, size - at);
        arrivals.Feed(QByteArray(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(n)));
        // A flood left for the next turn of the event loop is worked off here.
        QCoreApplication::sendPostedEvents(&engine, QEvent::MetaCall);
    }
    // Whatever is left cannot hold a complete message.
    if (engine.sRecvBuffer.contains(QByteArray("\xAE\xAE\xAE\x13", 4)))
        std::abort();
    return 0;
}
