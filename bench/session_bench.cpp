// Cutting a stream into messages: the cost per byte must not grow with the
// amount that arrives, so 8 MiB take about eight times as long as 1 MiB.
#include "benchapp.h"
#include "session/memorystream.h"
#include "session/sessionengine.h"
#include "session/wire.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <random>

namespace {

// Chat lines and card frames of typical sizes, in a fixed order.
QByteArray MixedStream(qsizetype bytes) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> frameSize(2000, 30000);
    QByteArray out;
    while (out.size() < bytes) {
        std::string message;
        if (kind(rng) < 7) {
            message =
                wire::Frame("RegChat", "<Bob> have you thought about raising here, the pot odds are good");
        } else {
            std::string payload = "01800110";
            payload.resize(static_cast<size_t>(frameSize(rng)), '\x80');
            message = wire::Frame("PIX", payload);
        }
        out.append(message.data(), static_cast<qsizetype>(message.size()));
    }
    return out;
}

void BM_ProcessIncoming(benchmark::State& state) {
    App();
    const QByteArray stream = MixedStream(state.range(0) * 1024 * 1024);
    constexpr qsizetype kArrival = 1460;
    MemoryStream arrivals;
    SessionEngine engine(&arrivals);
    engine.tmrSendNext.stop();
    std::size_t messages = 0;
    for (const char* c : {"regchat", "pix"})
        engine.Bind(c, [&messages](const QByteArray& payload) {
            benchmark::DoNotOptimize(payload.constData());
            ++messages;
        });
    for (auto _ : state) {
        for (qsizetype at = 0; at < stream.size(); at += kArrival) {
            arrivals.Feed(QByteArray(stream.constData() + at, std::min(kArrival, stream.size() - at)));
            // Even when a slice ran out of time (a busy machine) the arrival
            // is worked off now, so that every round does the same work.
            engine.ProcessIncoming();
        }
        QCoreApplication::sendPostedEvents(&engine, QEvent::MetaCall);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * stream.size());
    state.counters["messages"] = static_cast<double>(messages) / static_cast<double>(state.iterations());
}

} // namespace

BENCHMARK(BM_ProcessIncoming)->Name("ProcessIncoming")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
