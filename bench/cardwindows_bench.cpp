// Card sharing speed: grabbing the screen, capture and queue, decode and
// paint, each beside a baseline measured in the same run (a memcpy of the
// same pixel bytes, the bare grab, the bare decode). Meant to run under an X
// server; without one it falls back to Qt's offscreen platform.
#include "cardwindows/cardsharing.h"
#include "cardwindows/frmcardwindow.h"
#include "cardwindows/targetrect.h"
#include "platform/screensource.h"
#include "platform/winsock.h"
#include "session/cardcodec.h"
#include "session/sessionengine.h"

#include <QApplication>

#include "benchapp.h"
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QWidget>
#include <QWindow>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// A card table: felt with a gradient, a few cards with black and red pips,
// text and chips; the kind of picture a target usually holds.
QImage CardTable(int w, int h) {
    App();
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient felt(w / 2.0, h / 2.0, std::max(w, h) * 0.7);
    felt.setColorAt(0, QColor(20, 120, 50));
    felt.setColorAt(1, QColor(10, 70, 30));
    p.fillRect(image.rect(), felt);
    const char* ranks[] = {"A", "K", "Q", "J", "10", "9", "8"};
    const char* suits[] = {"\u2660", "\u2665", "\u2666", "\u2663"};
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    for (int i = 0; i < 7; ++i) {
        const QRect card(12 + i * (w - 24) / 7, h / 3, std::max(20, (w - 24) / 7 - 8), std::max(30, h / 3));
        p.setPen(QPen(Qt::darkGray, 1));
        p.setBrush(Qt::white);
        p.drawRoundedRect(card, 4, 4);
        p.setPen(i % 2 ? QColor(200, 0, 0) : Qt::black);
        font.setPixelSize(std::max(8, card.height() / 5));
        p.setFont(font);
        p.drawText(card.adjusted(3, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop, QString::fromLatin1(ranks[i]));
        font.setPixelSize(std::max(10, card.height() / 2));
        p.setFont(font);
        p.drawText(card, Qt::AlignCenter, QString::fromUtf8(suits[i % 4]));
    }
    p.setPen(Qt::white);
    font.setPixelSize(14);
    p.setFont(font);
    p.drawText(QRect(0, h - 24, w, 20), Qt::AlignCenter, QStringLiteral("Pot: $320   You: $1,450"));
    p.end();
    return image;
}

// Lets pending window-system events run until `done` or a second has passed.
template <typename Done> void Settle(Done done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The picture shown on screen at a known place, so that grabs read it.
class PictureWindow : public QWidget {
public:
    explicit PictureWindow(const QImage& picture)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), picture_(picture) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setGeometry(QRect(QPoint(16, 16), picture.size()));
        show();
        Settle([this] { return isVisible() && windowHandle() && windowHandle()->isExposed(); });
        Settle([] { return false; }); // let it paint
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(0, 0, picture_);
    }

private:
    QImage picture_;
};

// Two connected sides, so that a capture passes its connection check.
struct Connected {
    Connected() {
        host.LocalPort = 0;
        host.Listen();
        QObject::connect(&host, &Winsock::ConnectionRequest, &host, [this](qintptr id) {
            host.Close();
            host.Accept(id);
        });
        client.Connect(QStringLiteral("127.0.0.1"), host.ListeningPort());
        Settle([this] {
            return host.State() == Winsock::sckConnected && client.State() == Winsock::sckConnected;
        });
    }
    Winsock host;
    Winsock client;
};

QByteArray PayloadOf(const QImage& rgb32) {
    cardcodec::ImageView view{
        rgb32.constBits(), rgb32.width(), rgb32.height(), rgb32.bytesPerLine(), 4, 2, 1, 0};
    const std::string payload = cardcodec::EncodeCardPayload(view);
    return QByteArray(payload.data(), static_cast<qsizetype>(payload.size()));
}

void SetPixelBytes(benchmark::State& state, int w, int h) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
    state.counters["pixels"] = w * h;
}

// ---- baselines and the codec on an 800 x 600 picture ----------------------

void BM_Memcpy(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    // The baseline: copying the payload's raw pixel bytes, three per pixel.
    const std::vector<uchar> in(static_cast<size_t>(w) * h * 3, 0x5A);
    std::vector<uchar> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetPixelBytes(state, w, h);
}

void BM_Encode(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const QImage image = CardTable(w, h);
    cardcodec::ImageView view{image.constBits(), w, h, image.bytesPerLine(), 4, 2, 1, 0};
    size_t bytes = 0;
    for (auto _ : state) {
        std::string payload = cardcodec::EncodeCardPayload(view);
        bytes = payload.size();
        benchmark::DoNotOptimize(payload.data());
    }
    SetPixelBytes(state, w, h);
    state.counters["payload_bytes"] = static_cast<double>(bytes);
}

// As a sender encoding again and again does: into the same string.
void BM_EncodeInto(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const QImage image = CardTable(w, h);
    cardcodec::ImageView view{image.constBits(), w, h, image.bytesPerLine(), 4, 2, 1, 0};
    std::string payload;
    for (auto _ : state) {
        cardcodec::EncodeCardPayload(view, payload);
        benchmark::DoNotOptimize(payload.data());
    }
    SetPixelBytes(state, w, h);
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
}

void BM_Decode(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const QByteArray payload = PayloadOf(CardTable(w, h));
    for (auto _ : state) {
        auto card = cardcodec::DecodeCardPayload(std::string_view(payload.constData(), payload.size()));
        benchmark::DoNotOptimize(card.pixels.data());
    }
    SetPixelBytes(state, w, h);
}

// ---- the screen -------------------------------------------------------------

void BM_Grab(benchmark::State& state) {
    if (!App()) {
        state.SkipWithError("another kind of application object exists");
        return;
    }
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    PictureWindow window(CardTable(w, h));
    TakeScreenSource();
    const QRect rect(window.geometry());
    for (auto _ : state) {
        QImage shot = hScreenDC()->Grab(rect);
        benchmark::DoNotOptimize(shot.constBits());
    }
    SetPixelBytes(state, w, h);
}

void BM_CaptureAndQueue(benchmark::State& state) {
    if (!App()) {
        state.SkipWithError("another kind of application object exists");
        return;
    }
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    PictureWindow window(CardTable(w, h));
    TakeScreenSource();
    Connected link;
    SessionEngine engine(&link.host);
    engine.tmrSendNext.stop();
    QWidget chat;
    QLabel sending(&chat), receiving(&chat);
    QAction aot(&chat);
    CardSharing cards(&chat, &engine, CardSharing::Ui{&sending, &receiving, &aot, {}});
    cards.tmrRefresh.stop();
    const QRect g = window.geometry();
    rcTarget = {g.left(), g.top(), g.left() + w, g.top() + h};
    cards.bSending = true;
    qsizetype frame = 0;
    for (auto _ : state) {
        // Every round a frame that must be queued: grab, encode, compare,
        // append.
        cards.ForceUpdate();
        frame = engine.sSendQueue.size();
        engine.sSendQueue.clear();
    }
    if (frame == 0)
        state.SkipWithError("nothing was captured");
    rcTarget = {};
    SetPixelBytes(state, w, h);
    state.counters["frame_bytes"] = static_cast<double>(frame);
}

void BM_PaintCardFrame(benchmark::State& state) {
    if (!App()) {
        state.SkipWithError("another kind of application object exists");
        return;
    }
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const QByteArray payload = PayloadOf(CardTable(w, h));
    frmCardWindow window;
    window.show();
    Settle([&] { return window.windowHandle() && window.windowHandle()->isExposed(); });
    for (auto _ : state) {
        window.PaintCardFrame(payload);
        benchmark::DoNotOptimize(window.Picture().constBits());
    }
    if (window.Picture().size() != QSize(w, h))
        state.SkipWithError("the frame was not painted");
    SetPixelBytes(state, w, h);
}

// Peak resident memory since the last reset, in bytes (Linux).
qint64 PeakResident() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}
qint64 Resident() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// The largest frame a receiver accepts (9999 x 3318 pixels, within the pixel
// cap), painted into a shown card window: what it costs at the peak, against
// its raw pixel bytes. Goal: about three times the raw bytes at most.
void BM_LargestFramePeak(benchmark::State& state) {
    if (!App()) {
        state.SkipWithError("another kind of application object exists");
        return;
    }
    const int w = 9999, h = 3318;
    // All white: the payload is small, the picture is not.
    std::string payload = "99993318";
    payload.append(static_cast<size_t>(w) * h / 9, '\x06');
    const QByteArray bytes(payload.data(), static_cast<qsizetype>(payload.size()));
    double peakMiB = 0;
    for (auto _ : state) {
        frmCardWindow window;
        window.show();
        Settle([&] { return window.windowHandle() && window.windowHandle()->isExposed(); });
        QFile reset(QStringLiteral("/proc/self/clear_refs"));
        if (!reset.open(QIODevice::WriteOnly) || reset.write("5") != 1) {
            state.SkipWithError("cannot reset the peak resident memory");
            return;
        }
        reset.close();
        const qint64 before = Resident();
        window.PaintCardFrame(bytes);
        // Expanded on a worker: wait for it to be shown, then let it paint.
        QElapsedTimer wait;
        wait.start();
        while (window.Picture().size() != QSize(w, h) && wait.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        Settle([] { return false; });
        peakMiB = static_cast<double>(PeakResident() - before) / (1024.0 * 1024.0);
        if (window.Picture().size() != QSize(w, h))
            state.SkipWithError("the frame was not painted");
    }
    const double rawMiB = 3.0 * w * h / (1024.0 * 1024.0);
    state.counters["peak_MiB"] = peakMiB;
    state.counters["raw_MiB"] = rawMiB;
    state.counters["peak_per_raw"] = peakMiB / rawMiB;
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Args({180, 110})->Args({625, 241})->Args({800, 600});
}

} // namespace

BENCHMARK(BM_Memcpy)->Name("Memcpy")->Apply(Sizes);
BENCHMARK(BM_Encode)->Name("Encode")->Apply(Sizes);
BENCHMARK(BM_EncodeInto)->Name("EncodeInto")->Apply(Sizes);
BENCHMARK(BM_Decode)->Name("Decode")->Apply(Sizes);
BENCHMARK(BM_Grab)->Name("Grab")->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureAndQueue)->Name("CaptureAndQueue")->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargestFramePeak)->Name("LargestFramePeak")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintCardFrame)->Name("PaintCardFrame")->Apply(Sizes)->Unit(benchmark::kMicrosecond);
