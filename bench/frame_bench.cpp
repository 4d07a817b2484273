// The Frame codec on card-table scenes: payload sizes against the base PIX
// payload, and encode and decode times each beside a memcpy of the picture's
// 3-byte-per-pixel bytes, so the ratios show in one run.
#include "session/cardcodec.h"
#include "session/framecodec.h"

#include "benchapp.h"
#include "scenes.h"
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Size {
    int w, h;
};
// The three sizes that every family below is registered at, from a small table up to 800 x 600.
constexpr Size kSizes[] = {{180, 110}, {625, 241}, {800, 600}};

// The last three values line up with where red, green and blue sit in a 4-byte pixel: 2, 1, 0 on
// little-endian machines and 1, 2, 3 on big-endian ones, as the byte order noted below requires.
cardcodec::ImageView View(const QImage& image) {
    // Format_RGB32 is 0xFFRRGGBB in native order: B, G, R, X on little-endian machines.
    const bool little = Q_BYTE_ORDER == Q_LITTLE_ENDIAN;
    return {image.constBits(), image.width(),  image.height(), image.bytesPerLine(), 4,
            little ? 2 : 1,    little ? 1 : 2, little ? 0 : 3};
}

bool Scene(benchmark::State& state, Size s, scenes::Variant v, QImage* out) {
    // Called for the application object that the scene's fonts need.
    App();
    QString error;
    *out = scenes::CardTable(s.w, s.h, v, &error);
    // A null scene means no deck: the benchmark is marked skipped with the deck's message, and the
    // caller must return at once.
    if (out->isNull()) {
        state.SkipWithError(error.toStdString().c_str());
        return false;
    }
    return true;
}

// One encoder carries all four encodes in order, so each delta is taken against the picture that
// the same encoder handled just before it.
void BM_FrameBytes(benchmark::State& state, Size s) {
    QImage table, card, text;
    if (!Scene(state, s, scenes::Variant::Table, &table) ||
        !Scene(state, s, scenes::Variant::CardChanged, &card) ||
        !Scene(state, s, scenes::Variant::TextChanged, &text))
        return;
    // Only the last iteration's sizes are reported; they do not change from one round to the next.
    std::size_t basePix = 0, key = 0, deltaCard = 0, deltaText = 0;
    for (auto _ : state) {
        basePix = cardcodec::EncodeCardPayload(View(table)).size();
        framecodec::Encoder enc;
        std::string payload;
        enc.Encode(View(table), false, &payload);
        key = payload.size();
        enc.Encode(View(card), false, &payload);
        deltaCard = payload.size();
        // The table is encoded once more with the flag set, so that the text delta follows the
        // table and not the card variant.
        enc.Encode(View(table), true, &payload);
        enc.Encode(View(text), false, &payload);
        deltaText = payload.size();
        benchmark::DoNotOptimize(payload.data());
    }
    state.counters["base_pix"] = static_cast<double>(basePix);
    state.counters["keyframe"] = static_cast<double>(key);
    state.counters["delta_card"] = static_cast<double>(deltaCard);
    state.counters["delta_text"] = static_cast<double>(deltaText);
    state.counters["key/pix"] = static_cast<double>(key) / basePix;
    state.counters["card/pix"] = static_cast<double>(deltaCard) / basePix;
    state.counters["text/pix"] = static_cast<double>(deltaText) / basePix;
}

// Counts three bytes per pixel, as the memcpy baseline copies; 800 x 600 gives 1,440,000 bytes per
// iteration.
void SetBytes(benchmark::State& state, Size s) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.w * s.h * 3);
}

void BM_FrameMemcpy(benchmark::State& state, Size s) {
    const std::size_t n = static_cast<std::size_t>(s.w) * s.h * 3;
    std::vector<char> from(n, 1), to(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, s);
}

void BM_FrameEncodeKeyframe(benchmark::State& state, Size s) {
    QImage table;
    if (!Scene(state, s, scenes::Variant::Table, &table))
        return;
    framecodec::Encoder enc;
    std::string payload;
    for (auto _ : state) {
        enc.Encode(View(table), true, &payload);
        benchmark::DoNotOptimize(payload.data());
    }
    SetBytes(state, s);
}

// Every iteration one delta: the scene and its one-card variant by turns.
void BM_FrameEncodeDelta(benchmark::State& state, Size s) {
    QImage pics[2];
    if (!Scene(state, s, scenes::Variant::Table, &pics[0]) ||
        !Scene(state, s, scenes::Variant::CardChanged, &pics[1]))
        return;
    framecodec::Encoder enc;
    std::string payload;
    // The first encode happens outside the timed loop, so that every timed encode has a previous
    // picture to take a delta against.
    enc.Encode(View(pics[0]), false, &payload);
    // Starting at 1 makes the first timed encode the card variant against the table; after that
    // the two pictures alternate.
    std::size_t i = 1;
    for (auto _ : state) {
        // Stops if the encoder ever emits any other kind, since the timing would then no longer be
        // of deltas.
        if (enc.Encode(View(pics[i++ % 2]), false, &payload) != framecodec::Encoder::Kind::Delta) {
            state.SkipWithError("expected a delta");
            return;
        }
        benchmark::DoNotOptimize(payload.data());
    }
    SetBytes(state, s);
}

void BM_FrameDecodeKeyframe(benchmark::State& state, Size s) {
    QImage table;
    if (!Scene(state, s, scenes::Variant::Table, &table))
        return;
    framecodec::Encoder enc;
    std::string payload;
    enc.Encode(View(table), true, &payload);
    framecodec::Decoder dec;
    for (auto _ : state) {
        // The same keyframe is decoded every round; each one must report Painted.
        if (dec.Decode(payload).status != framecodec::Decoder::Status::Painted) {
            state.SkipWithError("keyframe refused");
            return;
        }
        benchmark::DoNotOptimize(dec.pixels());
    }
    SetBytes(state, s);
}

// The delta there (frame 1 to 2) and a delta back renumbered to frame 1, so
// that the two apply by turns forever.
void BM_FrameDecodeDelta(benchmark::State& state, Size s) {
    QImage table, card;
    if (!Scene(state, s, scenes::Variant::Table, &table) ||
        !Scene(state, s, scenes::Variant::CardChanged, &card))
        return;
    framecodec::Encoder enc;
    std::string key, there, back;
    // Three encodes in a row on one encoder: the key, the delta to the card variant, and the delta
    // back to the table.
    enc.Encode(View(table), false, &key);
    enc.Encode(View(card), false, &there);
    enc.Encode(View(table), false, &back);
    // The sequence number sits in the unescaped bytes, so it is edited there and escaped again
    // afterwards.
    std::string raw = framecodec::Unescape(back).value();
    // Bytes 1 to 4 hold the sequence as a little-endian number; writing 1, 0, 0, 0 sets it to 1.
    raw[1] = 1; // sequence 1, little-endian
    raw[2] = raw[3] = raw[4] = 0;
    back = framecodec::Escape(raw);
    framecodec::Decoder dec;
    // Decoding the key first gives the decoder the table, so that the first delta applies to it.
    dec.Decode(key);
    const std::string* deltas[2] = {&there, &back};
    std::size_t i = 0;
    for (auto _ : state) {
        if (dec.Decode(*deltas[i++ % 2]).status != framecodec::Decoder::Status::Painted) {
            state.SkipWithError("delta refused");
            return;
        }
        benchmark::DoNotOptimize(dec.pixels());
    }
    SetBytes(state, s);
}

// Runs during static initialization, so every benchmark is registered before main starts the run;
// names read like "FrameEncode/delta_card/625x241".
const bool registered = [] {
    for (const Size s : kSizes) {
        const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
        // Payload sizes do not depend on the time taken, so one iteration is enough.
        benchmark::RegisterBenchmark(("FrameBytes/table/" + size).c_str(), BM_FrameBytes, s)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("FrameMemcpy/" + size).c_str(), BM_FrameMemcpy, s);
        benchmark::RegisterBenchmark(("FrameEncode/keyframe/" + size).c_str(), BM_FrameEncodeKeyframe, s);
        benchmark::RegisterBenchmark(("FrameEncode/delta_card/" + size).c_str(), BM_FrameEncodeDelta, s);
        benchmark::RegisterBenchmark(("FrameDecode/keyframe/" + size).c_str(), BM_FrameDecodeKeyframe, s);
        benchmark::RegisterBenchmark(("FrameDecode/delta_card/" + size).c_str(), BM_FrameDecodeDelta, s);
    }
    return true;
}();

} // namespace
