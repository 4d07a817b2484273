// A tape file as it may come from anywhere: the reader indexes what it can,
// and the player rebuilds the transcript and both sides' pictures at moments
// the input picks, the way the replay window asks for them.
#include "session/cardreceiver.h"
#include "session/tapeplayer.h"

#include "fuzzapp.h"

#include <QBuffer>
#include <QCoreApplication>

#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    KeepApplication<QCoreApplication>(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    buffer->open(QIODevice::ReadOnly);
    TapePlayer player;
    player.Open(std::move(buffer));
    const TapeReader& reader = player.reader();
    if (reader.status() != TapeReader::Status::Complete && reader.Describe().isEmpty())
        std::abort();
    // Every index entry lies inside the input.
    for (const TapeReader::Entry& e : reader.entries())
        if (e.offset < 0 || e.offset + e.length > static_cast<qint64>(size))
            std::abort();
    const std::uint32_t end = player.Duration();
    for (const std::uint32_t t : {end, 0u, end / 2, end / 3 * 2, end / 4}) {
        for (const auto side : {TapePlayer::Side::Partner, TapePlayer::Side::Own}) {
            const QImage picture = player.PictureAt(side, t);
            if (!picture.isNull() &&
                picture.width() * static_cast<qint64>(picture.height()) > CardReceiver::kMaxPixels)
                std::abort();
        }
        if (player.LinesAt(t) > player.Lines().size())
            std::abort();
    }
    return 0;
}
