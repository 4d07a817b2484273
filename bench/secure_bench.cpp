// What private sessions cost: the CPU of one side of a handshake (goal: at
// most 2 ms), and sealing plus opening a stream in records against memcpy of
// the same bytes in the same run (goal: at least 1 GB/s).
#include "secure/cpace.h"
#include "secure/hkdf.h"
#include "secure/records.h"

#include <QByteArray>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr qsizetype kStreamBytes = 64 * 1024 * 1024;

const QByteArray& Stream() {
    static const QByteArray bytes = [] {
        QByteArray b(kStreamBytes, Qt::Uninitialized);
        randombytes_buf(b.data(), static_cast<size_t>(b.size()));
        return b;
    }();
    return bytes;
}

secure::Secret RandomSecret(qsizetype n) {
    secure::Secret s(n);
    randombytes_buf(s.data(), static_cast<size_t>(n));
    return s;
}

// One side: the generator and a message, the ISK from the partner's message,
// and the two record keys drawn from it.
void BM_HandshakeSide(benchmark::State& state) {
    const QByteArray code = "7-oxygen-lantern";
    const QByteArray ci = "client 127.0.0.1:50000 host 127.0.0.1:4555";
    const secure::Secret sidBytes = RandomSecret(32);
    const QByteArray sid = sidBytes.view().toByteArray();
    const secure::cpace::Party partner(code, ci, sid);
    const QByteArray partnerY = partner.Message();
    for (auto _ : state) {
        const secure::cpace::Party side(code, ci, sid);
        benchmark::DoNotOptimize(side.Message().constData());
        const secure::Secret isk = side.Isk(partnerY, "host hello", "client hello", false);
        const secure::Secret toClient =
            secure::HkdfSha512(sid, isk.view(), "records host to client", secure::kKeyBytes);
        const secure::Secret toHost =
            secure::HkdfSha512(sid, isk.view(), "records client to host", secure::kKeyBytes);
        benchmark::DoNotOptimize(toClient.data());
        benchmark::DoNotOptimize(toHost.data());
    }
}
BENCHMARK(BM_HandshakeSide)->Unit(benchmark::kMicrosecond);

// 64 MiB handed to the sealer in pieces of range(0) bytes, each piece's
// records opened as they come, as one direction of a session does.
void BM_RecordSealOpen(benchmark::State& state) {
    const qsizetype piece = state.range(0);
    const QByteArray& stream = Stream();
    const secure::Secret key = RandomSecret(secure::kKeyBytes);
    QByteArray plain;
    for (auto _ : state) {
        secure::RecordSealer sealer(key);
        secure::RecordOpener opener(key);
        opener.Feed(sealer.Header(), plain);
        for (qsizetype at = 0; at < stream.size(); at += piece) {
            const QByteArray wire =
                sealer.Seal(QByteArrayView(stream).sliced(at, std::min(piece, stream.size() - at)));
            plain.resize(0);
            opener.Feed(wire, plain);
            benchmark::DoNotOptimize(plain.constData());
        }
        if (opener.status() != secure::RecordOpener::Status::Open) {
            state.SkipWithError("the opener refused a record");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * stream.size());
}
BENCHMARK(BM_RecordSealOpen)->Arg(4000)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

// The baseline: the same pieces of the same 64 MiB copied once.
void BM_Memcpy(benchmark::State& state) {
    const qsizetype piece = state.range(0);
    const QByteArray& stream = Stream();
    QByteArray copy(piece, Qt::Uninitialized);
    for (auto _ : state) {
        for (qsizetype at = 0; at < stream.size(); at += piece) {
            const qsizetype n = std::min(piece, stream.size() - at);
            std::memcpy(copy.data(), stream.constData() + at, static_cast<size_t>(n));
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * stream.size());
}
BENCHMARK(BM_Memcpy)->Arg(4000)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

} // namespace
