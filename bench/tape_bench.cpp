// Session tapes on the 625 x 241 card-table scene with a change every two
// seconds: what recording costs in CPU against the same session unrecorded
// (measured side by side in one run), the tape's bytes against the bytes the
// session put on the wire for an hour of it, and the time to show any moment
// of that hour's tape.
#include "session/cardreceiver.h"
#include "session/framesender.h"
#include "session/memorystream.h"
#include "session/messages.h"
#include "session/sessionengine.h"
#include "session/tapeplayer.h"
#include "session/tapereader.h"
#include "session/taperecorder.h"

#include "benchapp.h"
#include "scenes.h"
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>

#include <ctime>
#include <memory>
#include <random>
#include <string>

namespace {

constexpr int kWidth = 625;
constexpr int kHeight = 241;
constexpr int kChangeEveryMs = 2000;
// The sender looks at its target four times a second and sends only a change.
constexpr int kLooksPerChange = kChangeEveryMs / 250;
constexpr int kChangesPerHour = 3600 * 1000 / kChangeEveryMs;

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Two sides of one session in memory: the sender's engine and frame sender,
// the receiver's engine and card receiver, bytes carried between their
// streams by hand. Each may be recorded to a tape of its own.
struct Session {
    explicit Session(bool record, const QString& folder) {
        sender = std::make_unique<SessionEngine>(&senderStream);
        receiver = std::make_unique<SessionEngine>(&receiverStream);
        sender->SetPartnerFeatures({true, true});
        receiver->SetPartnerFeatures({true, true});
        // Each side's greeting says it takes Frames, as between two copies of the program.
        sender->QueueSend(messages::Hello());
        receiver->QueueSend(messages::Hello());
        frames = std::make_unique<FrameSender>(sender.get(), [this] { return static_cast<qint64>(now); });
        sender->Bind(messages::kBindFrameAck, [this](const QByteArray&) { frames->FrameAcknowledged(); });
        cards = std::make_unique<CardReceiver>(receiver.get());
        cards->SetWatched(true);
        QObject::connect(cards.get(), &CardReceiver::pictureReady,
                         [this](const QImage& p, const QSize&, const QRect&) { shown = p; });
        if (record) {
            for (int i = 0; i < 2; ++i) {
                recorders[i] = std::make_unique<TapeRecorder>(i == 0 ? sender.get() : receiver.get());
                recorders[i]->SetClock([this] { return now; });
                recorders[i]->Start(folder + QStringLiteral("/side%1-%2.harlunetape").arg(i).arg(++serial),
                                    {QDateTime::currentDateTimeUtc(), "Ann", "Cy"});
            }
        }
        Carry();
    }
    // Carries everything queued on each side across, until both are quiet.
    void Carry() {
        for (int round = 0; round < 1000; ++round) {
            sender->SendNextChunk();
            receiver->SendNextChunk();
            const QByteArray toReceiver = senderStream.TakeWritten();
            const QByteArray toSender = receiverStream.TakeWritten();
            wireBytes += toReceiver.size() + toSender.size();
            if (toReceiver.isEmpty() && toSender.isEmpty())
                return;
            receiverStream.Feed(toReceiver);
            senderStream.Feed(toSender);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        }
    }
    // Two seconds of session: the sender grabs its target from the screen
    // and looks at the scene kLooksPerChange times, the first time changed,
    // and what it sends is shown.
    void TwoSeconds(const QImage& scene, bool grab) {
        const FrameSender::Grab shot = [&scene, grab](const QRect& area) {
            if (grab && QGuiApplication::primaryScreen())
                benchmark::DoNotOptimize(QGuiApplication::primaryScreen()->grabWindow(
                    0, area.x(), area.y(), area.width(), area.height()));
            return scene;
        };
        for (int look = 0; look < kLooksPerChange; ++look) {
            if (frames->CaptureAndQueue(QRect(0, 0, kWidth, kHeight), shot) == FrameSender::Outcome::Queued)
                Carry();
            now += kChangeEveryMs / kLooksPerChange;
        }
    }
    qint64 TapeBytes() const { return recorders[1] ? recorders[1]->BytesWritten() : 0; }

    MemoryStream senderStream, receiverStream;
    std::unique_ptr<SessionEngine> sender, receiver;
    std::unique_ptr<FrameSender> frames;
    std::unique_ptr<CardReceiver> cards;
    std::unique_ptr<TapeRecorder> recorders[2];
    QImage shown;
    std::uint32_t now = 0;
    qint64 wireBytes = 0;
    static inline int serial = 0;
};

bool Scenes(benchmark::State& state, QImage (&out)[3]) {
    App();
    const scenes::Variant variants[] = {scenes::Variant::Table, scenes::Variant::CardChanged,
                                        scenes::Variant::TextChanged};
    for (int i = 0; i < 3; ++i) {
        QString error;
        out[i] = scenes::CardTable(kWidth, kHeight, variants[i], &error);
        if (out[i].isNull()) {
            state.SkipWithError(error.toStdString().c_str());
            return false;
        }
    }
    return true;
}

// The same two seconds of session, unrecorded and recorded on both sides,
// one after the other in every iteration; the counters give the CPU of each
// and the overhead of recording. With the argument 1 the sender also grabs
// its target from the screen at every look, as the program does (run under
// Xvfb); with 0 the session is the codec and the engines alone.
void BM_TapeRecordingCpu(benchmark::State& state) {
    const bool grab = state.range(0) != 0;
    QImage scene[3];
    if (!Scenes(state, scene))
        return;
    QTemporaryDir dir;
    Session plain(false, dir.path()), recorded(true, dir.path());
    plain.TwoSeconds(scene[0], grab);
    recorded.TwoSeconds(scene[0], grab);
    double plainCpu = 0, recordedCpu = 0;
    int i = 0;
    for (auto _ : state) {
        const QImage& next = scene[++i % 3];
        double t0 = CpuSeconds();
        plain.TwoSeconds(next, grab);
        double t1 = CpuSeconds();
        recorded.TwoSeconds(next, grab);
        double t2 = CpuSeconds();
        plainCpu += t1 - t0;
        recordedCpu += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["unrecorded_us"] = plainCpu / n * 1e6;
    state.counters["recorded_us"] = recordedCpu / n * 1e6;
    state.counters["overhead_pct"] = (recordedCpu / plainCpu - 1) * 100;
}
BENCHMARK(BM_TapeRecordingCpu)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(900);

// An hour of the scene, recorded on the receiving side: its tape's bytes,
// seek points included, against every byte both sides put on the wire.
struct Hour {
    QTemporaryDir dir;
    QString tape;
    qint64 wire = 0, tapeBytes = 0, seekBytes = 0;
    int seekPoints = 0;
};

const Hour* HourTape(benchmark::State& state) {
    static std::unique_ptr<Hour> hour;
    if (hour)
        return hour.get();
    QImage scene[3];
    if (!Scenes(state, scene))
        return nullptr;
    auto h = std::make_unique<Hour>();
    {
        Session s(true, h->dir.path());
        for (int i = 0; i < kChangesPerHour; ++i)
            s.TwoSeconds(scene[i % 3], false);
        h->wire = s.wireBytes;
        h->tapeBytes = s.TapeBytes();
        h->seekPoints = s.recorders[1]->SeekPointsWritten();
        h->tape = s.recorders[1]->path();
    }
    TapeReader reader;
    if (reader.Open(h->tape))
        for (const TapeReader::Entry& e : reader.entries())
            h->seekBytes += e.type == tape::RecordType::Seek ? e.length : 0;
    hour = std::move(h);
    return hour.get();
}

void BM_TapeBytesPerWireByte(benchmark::State& state) {
    const Hour* hour = HourTape(state);
    if (!hour)
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(hour->tapeBytes);
    state.counters["wire_bytes"] = static_cast<double>(hour->wire);
    state.counters["tape_bytes"] = static_cast<double>(hour->tapeBytes);
    state.counters["tape/wire"] = static_cast<double>(hour->tapeBytes) / static_cast<double>(hour->wire);
    state.counters["seekpoints"] = hour->seekPoints;
    state.counters["seekpoint_bytes"] =
        hour->seekPoints > 0 ? static_cast<double>(hour->seekBytes) / hour->seekPoints : 0.0;
}
BENCHMARK(BM_TapeBytesPerWireByte)->Iterations(1);

// Moments anywhere in the hour, in random order, each from a player that
// has just shown another far-off moment: the time until its picture and
// transcript are there. The slowest one is a counter of its own.
void BM_TapeSeekAnyMoment(benchmark::State& state) {
    const Hour* hour = HourTape(state);
    if (!hour)
        return;
    TapePlayer player;
    if (!player.Open(hour->tape)) {
        state.SkipWithError("the hour's tape does not open");
        return;
    }
    std::mt19937 rng(1);
    std::uniform_int_distribution<std::uint32_t> anywhere(0, player.Duration());
    double slowest = 0;
    for (auto _ : state) {
        const std::uint32_t t = anywhere(rng);
        QElapsedTimer timer;
        timer.start();
        const QImage picture = player.PictureAt(TapePlayer::Side::Partner, t);
        benchmark::DoNotOptimize(player.LinesAt(t));
        slowest = std::max(slowest, static_cast<double>(timer.nsecsElapsed()) / 1e6);
        if (picture.isNull())
            state.SkipWithError("a moment of the hour shows no picture");
    }
    state.counters["slowest_ms"] = slowest;
    state.counters["duration_s"] = player.Duration() / 1000.0;
}
BENCHMARK(BM_TapeSeekAnyMoment)->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace
