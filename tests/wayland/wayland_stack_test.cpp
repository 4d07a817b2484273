// The screen-cast source on a real Wayland desktop: a headless sway with
// PipeWire, WirePlumber and the screen-cast portal, brought up by
// run_wayland_stack.sh. A window of this test, placed by sway at 100,50,
// shows a known picture; the source must deliver exactly those pixels.
#include "cardwindows/frmregionpicker.h"
#include "platform/portalscreensource.h"
#include "privatebus.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kStepMs = 15000;       // any one step of the stack
constexpr QPoint kWindowAt{100, 50}; // where sway's rule puts the window titled "target"
constexpr QSize kWindowSize{160, 100};
// The headless output's mode at the start of each test; frames must come at this size, and the
// resize test sets it back to this.
constexpr QSize kOutputSize{1024, 768};
constexpr int kBlinkMs = 200; // a scene that changes keeps frames coming
// Seven changes use states 2 to 8; after sorting, samples[3] is the median.
constexpr int kLatencySamples = 7;

// State 0 and 1 blink; higher states are single changes to time.
QImage Scene(int state) {
    // Red runs from 0 at x 0 to 255 at x 159 (x*255/159), and green likewise over y. Blue adds 53
    // per state, so state 2 at x 0 has blue 106. Because 53 is odd, states 0 to 8 all give
    // different blues at the same x, so an exact comparison tells every state apart.
    QImage image(kWindowSize, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            row[x] =
                qRgb(x * 255 / (image.width() - 1), y * 255 / (image.height() - 1), (state * 53 + x) & 0xff);
    }
    QPainter p(&image);
    // Even states paint the square black and odd states paint it white, so states 0 and 1 differ
    // here as well as in blue.
    p.fillRect(QRect(8, 8, 24, 24), state % 2 ? Qt::white : Qt::black);
    return image;
}

// The window is frameless, so sway's content rectangle is exactly the picture. Opaque painting is
// allowed because paintEvent covers every pixel.
class SceneWindow : public QWidget {
public:
    SceneWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
        setWindowTitle(QStringLiteral("target"));
        setAttribute(Qt::WA_OpaquePaintEvent);
        setFixedSize(kWindowSize);
        blink_.setInterval(kBlinkMs);
        // The timer only flips between 0 and 1. A tick after a higher state goes to 0, which is
        // why the timer is stopped before the latency states are set.
        QObject::connect(&blink_, &QTimer::timeout, this, [this] { SetState(state_ == 0 ? 1 : 0); });
    }
    // repaint paints before it returns, so a caller that starts timing after SetState does not
    // count the paint itself.
    void SetState(int state) {
        state_ = state;
        repaint();
    }
    int State() const { return state_; }
    // Turning the blink on first resets the state to 0, so later checks need only accept {0, 1}.
    // Turning it off keeps the current state on screen.
    void Blink(bool on) {
        if (on) {
            SetState(0);
            blink_.start();
        } else {
            blink_.stop();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(0, 0, Scene(state_));
    }

private:
    QTimer blink_;
    int state_ = 0;
};

QString Env(const char* name) {
    return qEnvironmentVariable(name);
}

// The chooser log gets one line per chooser request. A missing log counts as 0, so a difference
// taken across a test still holds.
int ChooserCalls() {
    QFile f(Env("HARLUNE_TEST_CHOOSER_LOG"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return static_cast<int>(f.readAll().count('\n'));
}

// Keeps the frame for a look afterwards when a comparison fails.
void SaveForInspection(const QImage& image, const char* name) {
    // Nothing is saved without an artifacts directory or before any frame exists.
    const QString dir = Env("HARLUNE_TEST_ARTIFACTS");
    if (dir.isEmpty() || image.isNull())
        return;
    const QString path = dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    image.save(path);
    std::printf("saved %s\n", qPrintable(path));
}

// The crop must equal one of the states pixel for pixel: a shifted, scaled or colour-converted
// frame fails. A null crop, such as before any frame or with no source, gives false.
bool ShowsScene(const PortalScreenSource& source, std::initializer_list<int> states, QPoint at = kWindowAt) {
    const QImage crop = source.Grab(QRect(at, kWindowSize));
    if (crop.isNull())
        return false;
    return std::any_of(states.begin(), states.end(), [&](int s) { return crop == Scene(s); });
}

class WaylandStack : public ::testing::Test {
protected:
    void SetUp() override {
        if (Env("WAYLAND_DISPLAY").isEmpty())
            GTEST_SKIP() << "no Wayland display: run this through tests/wayland/run_wayland_stack.sh";
        // Skips only when there is no Wayland display. A display that the portal source does not
        // want is a failure that reports the Qt platform.
        ASSERT_TRUE(PortalScreenSource::Wanted())
            << "platform is " << qPrintable(QGuiApplication::platformName());
        window_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_, kStepMs));
        // The blink starts only after the window is exposed, so frames keep coming during the
        // whole test.
        window_.Blink(true);
    }
    void TearDown() override { window_.Blink(false); }

    // Starts a cast and waits for `started`; gives the new token.
    QString StartCast(PortalScreenSource& source, const QString& token) {
        // The spies exist before Start, so a signal emitted during Start is still recorded.
        QSignalSpy started(&source, &PortalScreenSource::started);
        QSignalSpy failed(&source, &PortalScreenSource::failed);
        QElapsedTimer clock;
        clock.start();
        source.Start(token);
        // These are EXPECTs, so a timeout or failure returns an empty token and leaves the
        // stopping to the caller's check of it. value(0).value(0) yields an empty string when
        // failed is empty.
        const bool ok = QTest::qWaitFor([&] { return !started.isEmpty() || !failed.isEmpty(); }, kStepMs);
        EXPECT_TRUE(ok) << "the portal answered neither way within " << kStepMs << " ms";
        EXPECT_TRUE(failed.isEmpty()) << "failed: " << qPrintable(failed.value(0).value(0).toString());
        if (started.isEmpty())
            return {};
        std::printf("cast started %lld ms after Start\n", static_cast<long long>(clock.elapsed()));
        return started.first().first().toString();
    }

    // Polls the latest frame until it shows any of the states or ms runs out.
    bool WaitForScene(PortalScreenSource& source, std::initializer_list<int> states, int ms = kStepMs,
                      QPoint at = kWindowAt) {
        return QTest::qWaitFor([&] { return ShowsScene(source, states, at); }, ms);
    }

    SceneWindow window_;
};

TEST_F(WaylandStack, FrameCropEqualsTheWindowsPixels) {
    PortalScreenSource source;
    QSignalSpy sizes(&source, &PortalScreenSource::streamSizeChanged);
    QSignalSpy frames(&source, &PortalScreenSource::frameArrived);
    QElapsedTimer clock;
    clock.start();
    // An empty token makes the portal ask the desktop's chooser.
    const QString token = StartCast(source, QString());
    ASSERT_EQ(source.CurrentState(), PortalScreenSource::State::Streaming);
    EXPECT_FALSE(token.isEmpty()) << "the portal kept no choice although it was asked to";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frames.isEmpty(); }, kStepMs)) << "no frame arrived";
    std::printf("first frame %lld ms after Start\n", static_cast<long long>(clock.elapsed()));
    // The blink may be in either phase when the frame is taken, so both 0 and 1 count.
    if (!WaitForScene(source, {0, 1})) {
        SaveForInspection(source.LatestFrame(), "frame-without-window");
        FAIL() << "no frame showed the window's pixels at " << kWindowAt.x() << "," << kWindowAt.y();
    }
    EXPECT_EQ(source.LatestFrame().size(), kOutputSize);
    EXPECT_EQ(source.LatestFrame().format(), QImage::Format_RGB32);
    ASSERT_FALSE(sizes.isEmpty());
    EXPECT_EQ(sizes.first().first().toSize(), kOutputSize);

    // A rectangle reaching past the stream keeps its size; the part beyond
    // reads black.
    const QImage edge = source.Grab(QRect(kOutputSize.width() - 10, 20, 30, 5));
    ASSERT_EQ(edge.size(), QSize(30, 5));
    EXPECT_EQ(edge.pixel(9, 0), source.LatestFrame().pixel(kOutputSize.width() - 1, 20));
    EXPECT_EQ(edge.pixel(10, 0), qRgb(0, 0, 0));
    EXPECT_EQ(edge.pixel(29, 4), qRgb(0, 0, 0));

    // Latency: from a change of the window to the frame that shows it,
    // read on this (the UI) thread.
    window_.Blink(false);
    std::vector<qint64> samples;
    for (int i = 0; i < kLatencySamples; ++i) {
        const int state = 2 + i;
        // The timer starts after SetState returns, so each sample is the time from a painted
        // change until the UI thread reads a frame that shows it.
        QTest::qWait(50);
        QElapsedTimer t;
        window_.SetState(state);
        t.start();
        if (!WaitForScene(source, {state})) {
            SaveForInspection(source.LatestFrame(), "frame-after-change");
            FAIL() << "the change to state " << state << " never arrived";
        }
        samples.push_back(t.elapsed());
    }
    std::sort(samples.begin(), samples.end());
    std::printf("latency from a window change to its frame on the UI thread (ms):");
    for (qint64 s : samples)
        std::printf(" %lld", static_cast<long long>(s));
    std::printf("; median %lld\n", static_cast<long long>(samples[samples.size() / 2]));

    // Nothing changes now: the last frame stands, and still shows the window.
    const int last = window_.State();
    // The still-second frame count is printed only: the test claims no number of frames, only that
    // the last state is still readable.
    frames.clear();
    QTest::qWait(1000);
    std::printf("frames during one still second: %lld\n", static_cast<long long>(frames.count()));
    EXPECT_TRUE(ShowsScene(source, {last}));

    // Stop returns the source to Idle but keeps LatestFrame, so the same crop still matches.
    source.Stop();
    EXPECT_EQ(source.CurrentState(), PortalScreenSource::State::Idle);
    EXPECT_TRUE(ShowsScene(source, {last})) << "Stop must keep the last frame readable";
}

TEST_F(WaylandStack, SecondSessionReusesTheRestoreTokenWithoutAsking) {
    // The first session must call the chooser once, and the two sessions after it must not call it
    // again.
    const int before = ChooserCalls();
    QString token;
    {
        PortalScreenSource source;
        token = StartCast(source, QString());
        ASSERT_FALSE(token.isEmpty());
        ASSERT_TRUE(WaitForScene(source, {0, 1}));
        source.Stop();
    }
    EXPECT_EQ(ChooserCalls(), before + 1) << "the first session should ask the user once";

    PortalScreenSource source;
    QElapsedTimer clock;
    clock.start();
    const QString next = StartCast(source, token);
    ASSERT_EQ(source.CurrentState(), PortalScreenSource::State::Streaming);
    ASSERT_TRUE(WaitForScene(source, {0, 1})) << "the restored session delivered no picture of the window";
    std::printf("restored session showed the window %lld ms after Start\n",
                static_cast<long long>(clock.elapsed()));
    EXPECT_EQ(ChooserCalls(), before + 1) << "the restored session asked the user again";
    ASSERT_FALSE(next.isEmpty());
    // The same object is started again after Stop, with the token that the restored session handed
    // back rather than the first one.
    source.Stop();

    // The token the restored session handed back serves the next one.
    const QString third = StartCast(source, next);
    ASSERT_EQ(source.CurrentState(), PortalScreenSource::State::Streaming);
    EXPECT_TRUE(WaitForScene(source, {0, 1}));
    EXPECT_EQ(ChooserCalls(), before + 1) << "the third session asked the user again";
    EXPECT_FALSE(third.isEmpty());
}

TEST_F(WaylandStack, UserCancellingTheChooserGivesTheReason) {
    // An empty file at this path exists only between Start and the failed signal. It is removed
    // before any assertion can end the test, so the second StartCast below gets a normal choice.
    const QString flag = Env("HARLUNE_TEST_CHOOSER_CANCEL");
    ASSERT_FALSE(flag.isEmpty());
    {
        QFile f(flag);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    PortalScreenSource source;
    QSignalSpy started(&source, &PortalScreenSource::started);
    QSignalSpy failed(&source, &PortalScreenSource::failed);
    source.Start();
    const bool answered = failed.wait(kStepMs);
    QFile::remove(flag);
    ASSERT_TRUE(answered);
    EXPECT_EQ(failed.first().first().toString(),
              QStringLiteral("Screen sharing was cancelled in the desktop's chooser."));
    EXPECT_TRUE(started.isEmpty());
    // A cancelled request leaves the source Idle with no frame at all.
    EXPECT_EQ(source.CurrentState(), PortalScreenSource::State::Idle);
    EXPECT_TRUE(source.LatestFrame().isNull());

    // The user may choose again right away.
    EXPECT_FALSE(StartCast(source, QString()).isEmpty());
    EXPECT_TRUE(WaitForScene(source, {0, 1}));
}

TEST_F(WaylandStack, StreamSizeChangeIsFollowedAndSelectionClamped) {
    const QString swaysock = Env("HARLUNE_TEST_SWAYSOCK");
    ASSERT_FALSE(swaysock.isEmpty());
    // Sets the headless output's resolution through swaymsg, with the sanitizer preload removed.
    // It is true only for a normal finish with exit code 0.
    auto setMode = [&](QSize size) {
        QProcess swaymsg;
        // Not a sanitizer build: the preload of a sanitizer run is not for it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("LD_PRELOAD"));
        swaymsg.setProcessEnvironment(env);
        swaymsg.start(QStringLiteral("swaymsg"),
                      {QStringLiteral("-s"), swaysock, QStringLiteral("output"), QStringLiteral("HEADLESS-1"),
                       QStringLiteral("resolution"),
                       QStringLiteral("%1x%2").arg(size.width()).arg(size.height())});
        return swaymsg.waitForFinished(kStepMs) && swaymsg.exitCode() == 0;
    };
    PortalScreenSource source;
    QSignalSpy sizes(&source, &PortalScreenSource::streamSizeChanged);
    ASSERT_FALSE(StartCast(source, QString()).isEmpty());
    ASSERT_TRUE(WaitForScene(source, {0, 1}));
    // At 1024 x 768 this fits. At 800 x 600 it lies wholly outside, which exercises the clamp.
    const QRect chosen(900, 700, 100, 60); // near the far corner of 1024 x 768

    const QSize smaller(800, 600);
    {
        // The output goes back to its first mode whatever happens here.
        const std::unique_ptr<void, std::function<void(void*)>> restore(&sizes,
                                                                        [&](void*) { setMode(kOutputSize); });
        ASSERT_TRUE(setMode(smaller));
        ASSERT_TRUE(QTest::qWaitFor([&] { return source.StreamSize() == smaller; }, kStepMs))
            << "the stream stayed at " << source.StreamSize().width() << "x" << source.StreamSize().height();
        EXPECT_EQ(sizes.last().first().toSize(), smaller);
        // The new size's frames still show the window where sway keeps it.
        EXPECT_TRUE(WaitForScene(source, {0, 1}));
        // Moves the rectangle back inside the stream and keeps its size: x becomes 800 - 100 = 700
        // and y becomes 600 - 60 = 540.
        const QRect kept = frmRegionPicker::ClampToStream(chosen, source.StreamSize());
        EXPECT_EQ(kept, QRect(700, 540, 100, 60));
        const QImage crop = source.Grab(kept);
        ASSERT_EQ(crop.size(), kept.size());
        EXPECT_TRUE(crop == source.LatestFrame().copy(kept));
        // The unclamped rectangle spans x 900 to 999 and y 700 to 759. Its last pixel, at 999,
        // 759, lies outside 800 x 600 and must read black.
        EXPECT_EQ(source.Grab(chosen).pixel(99, 59), qRgb(0, 0, 0))
            << "outside the smaller stream reads black";
    }
    // Waits for the restore above to reach the stream, then checks the signal and the picture at
    // the first size again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return source.StreamSize() == kOutputSize; }, kStepMs));
    EXPECT_EQ(sizes.last().first().toSize(), kOutputSize);
    EXPECT_TRUE(WaitForScene(source, {0, 1}));
}

TEST_F(WaylandStack, AbsentPortalGivesTheReasonAndNoCrash) {
    // The same desktop, but a session bus on which no portal runs.
    PrivateBus bus;
    ASSERT_TRUE(bus.IsUp());
    // This source talks only to the private bus, where no portal answers. A token is passed to
    // show that even a restore attempt fails with the reason.
    PortalScreenSource source(bus.Connect("harlune-no-portal"));
    QSignalSpy started(&source, &PortalScreenSource::started);
    QSignalSpy failed(&source, &PortalScreenSource::failed);
    source.Start(QStringLiteral("token-from-another-desktop"));
    ASSERT_TRUE(failed.wait(kStepMs));
    EXPECT_EQ(
        failed.first().first().toString(),
        QStringLiteral("The desktop offers no screen-sharing portal (xdg-desktop-portal is not running)."));
    EXPECT_TRUE(started.isEmpty());
    // No frame ever arrived, so a grab yields a null image instead of black pixels.
    EXPECT_TRUE(source.Grab(QRect(kWindowAt, kWindowSize)).isNull());
}

} // namespace
