// The screen-cast source without a desktop: frame copying from every pixel
// layout the stream may use, and the reasons it gives when there is no bus,
// no portal, or a portal that cannot share the screen.
#include "platform/portalscreensource.h"
#include "privatebus.h"

#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <spa/param/video/raw.h>

#include <atomic>
#include <vector>

namespace {

// Upper bound for every wait on a D-Bus answer. A wait ends as soon as the answer arrives, so a
// large value costs nothing when things work.
constexpr int kAnswerMs = 10000;

// One packed 32-bit pixel layout: the SPA format and the byte position of each channel within the
// four bytes.
struct LayoutCase {
    const char* name;
    quint32 format;
    // Byte positions of red, green, blue and the fourth byte.
    int r, g, b, a;
};

class CopyFrameLayout : public ::testing::TestWithParam<LayoutCase> {};

// Builds a 3×2 frame with 12 bytes of pixels and 4 bytes of 0xAB filler per row, writing channels
// at the case's byte positions. CopyFrame must read only the pixel bytes of each row and return
// RGB32 with alpha forced to 0xff.
TEST_P(CopyFrameLayout, EveryPixelBecomesOpaqueRgbWhateverTheStride) {
    const LayoutCase& c = GetParam();
    constexpr int kW = 3;
    constexpr int kH = 2;
    constexpr int kStride = 16; // four bytes of padding after each row
    std::vector<uchar> buffer(kStride * kH, 0xAB);
    // Every pixel gets its own colour, so a swapped channel or a misread row shows. For example,
    // (2,1) gives red 10+80=90, green 200-70=130 and blue 14+90+1=105.
    auto colourAt = [](int x, int y) { return qRgb(10 + 40 * x, 200 - 70 * y, 7 * x + 90 * y + 1); };
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uchar* px = &buffer[y * kStride + x * 4];
            const QRgb colour = colourAt(x, y);
            px[c.r] = uchar(qRed(colour));
            px[c.g] = uchar(qGreen(colour));
            px[c.b] = uchar(qBlue(colour));
            px[c.a] = uchar(0x11 * (x + 1)); // a transparent-looking alpha must not leak through
        }
    const QImage image = portalscreen::CopyFrame(buffer.data(), kW, kH, kStride, c.format);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    ASSERT_EQ(image.size(), QSize(kW, kH));
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            EXPECT_EQ(image.pixel(x, y), 0xff000000u | colourAt(x, y)) << "at " << x << "," << y;
    // Every layout that CopyFrame converts must also be reported as supported, so the two
    // functions agree.
    EXPECT_TRUE(portalscreen::IsSupportedFormat(c.format));
}

// A format with an x byte and its counterpart with an alpha byte share byte positions, because the
// fourth byte is discarded either way.
INSTANTIATE_TEST_SUITE_P(SpaFormats, CopyFrameLayout,
                         ::testing::Values(LayoutCase{"BGRx", SPA_VIDEO_FORMAT_BGRx, 2, 1, 0, 3},
                                           LayoutCase{"BGRA", SPA_VIDEO_FORMAT_BGRA, 2, 1, 0, 3},
                                           LayoutCase{"RGBx", SPA_VIDEO_FORMAT_RGBx, 0, 1, 2, 3},
                                           LayoutCase{"RGBA", SPA_VIDEO_FORMAT_RGBA, 0, 1, 2, 3},
                                           LayoutCase{"xRGB", SPA_VIDEO_FORMAT_xRGB, 1, 2, 3, 0},
                                           LayoutCase{"ARGB", SPA_VIDEO_FORMAT_ARGB, 1, 2, 3, 0},
                                           LayoutCase{"xBGR", SPA_VIDEO_FORMAT_xBGR, 3, 2, 1, 0},
                                           LayoutCase{"ABGR", SPA_VIDEO_FORMAT_ABGR, 3, 2, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Input that CopyFrame must reject. When nullData is set, a null pointer is passed instead of the
// buffer.
struct RefusedCase {
    const char* name;
    int width, height, stride;
    quint32 format;
    bool nullData;
};

class CopyFrameRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CopyFrameRefuses, GivesNullImage) {
    const RefusedCase& c = GetParam();
    // The 4096-byte buffer is far larger than the 64 bytes that 16-byte stride times 4 rows needs.
    // A null result therefore comes from the input checks, not from a short buffer.
    std::vector<uchar> buffer(4096, 0);
    EXPECT_TRUE(
        portalscreen::CopyFrame(c.nullData ? nullptr : buffer.data(), c.width, c.height, c.stride, c.format)
            .isNull());
}

// A row of 4 four-byte pixels takes 16 bytes, so stride 15 is one byte short. Three-byte RGB and
// planar I420 are not four-byte packed formats.
INSTANTIATE_TEST_SUITE_P(
    BadInput, CopyFrameRefuses,
    ::testing::Values(RefusedCase{"ThreeByteRgb", 4, 4, 16, SPA_VIDEO_FORMAT_RGB, false},
                      RefusedCase{"PlanarI420", 4, 4, 16, SPA_VIDEO_FORMAT_I420, false},
                      RefusedCase{"StrideShorterThanRow", 4, 4, 15, SPA_VIDEO_FORMAT_BGRx, false},
                      RefusedCase{"NegativeStride", 4, 4, -16, SPA_VIDEO_FORMAT_BGRx, false},
                      RefusedCase{"ZeroWidth", 0, 4, 16, SPA_VIDEO_FORMAT_BGRx, false},
                      RefusedCase{"ZeroHeight", 4, 0, 16, SPA_VIDEO_FORMAT_BGRx, false},
                      RefusedCase{"NoData", 4, 4, 16, SPA_VIDEO_FORMAT_BGRx, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Packed three-byte, unknown and two-plane formats all fall outside the supported set.
TEST(CopyFrame, UnsupportedFormatsAreNamedAsSuch) {
    EXPECT_FALSE(portalscreen::IsSupportedFormat(SPA_VIDEO_FORMAT_RGB));
    EXPECT_FALSE(portalscreen::IsSupportedFormat(SPA_VIDEO_FORMAT_UNKNOWN));
    EXPECT_FALSE(portalscreen::IsSupportedFormat(SPA_VIDEO_FORMAT_NV12));
}

// Waits for the one failure of an attempt and returns its reason.
QString FailureOf(PortalScreenSource& source, QSignalSpy& failed, QSignalSpy& started) {
    // A failure the spy has already caught is used as is. Otherwise the wait runs the event loop
    // until the signal or the timeout. A timeout comes back as a reason string, so the caller's
    // comparison prints it.
    if (failed.isEmpty() && !failed.wait(kAnswerMs))
        return QStringLiteral("<no failure within %1 ms>").arg(kAnswerMs);
    // Each attempt must end in exactly one failed signal and no started signal, with the source
    // back in Idle so that it can be started again.
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(source.CurrentState(), PortalScreenSource::State::Idle);
    return failed.first().first().toString();
}

// An address whose socket path does not exist yields a connection that is not connected.
TEST(PortalScreenSource, WithoutSessionBusSaysSo) {
    const QDBusConnection bus = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent/harlune-no-bus"), "harlune-nobus");
    ASSERT_FALSE(bus.isConnected());
    {
        // The inner scope destroys the source and its spies before the named connection is removed
        // below.
        PortalScreenSource source(bus);
        QSignalSpy failed(&source, &PortalScreenSource::failed);
        QSignalSpy started(&source, &PortalScreenSource::started);
        source.Start();
        // The answer comes from the event loop, never from inside Start.
        EXPECT_EQ(failed.count(), 0);
        // Start returns with the source in Negotiating even though the bus is down; the failure is
        // delivered later.
        EXPECT_EQ(source.CurrentState(), PortalScreenSource::State::Negotiating);
        EXPECT_EQ(
            FailureOf(source, failed, started),
            QStringLiteral("Screen sharing needs the desktop's session bus, and none could be reached."));
        // After a failure no frame is held, so both the latest frame and a grab of any area are
        // null.
        EXPECT_TRUE(source.LatestFrame().isNull());
        EXPECT_TRUE(source.Grab(QRect(0, 0, 10, 10)).isNull());
    }
    QDBusConnection::disconnectFromBus("harlune-nobus");
}

// Each test gets a fresh dbus-daemon. A missing binary skips the test, while a binary that fails
// to start fails it.
class PortalOnPrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus_.HaveDaemon())
            GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
        ASSERT_TRUE(bus_.IsUp()) << "the private dbus-daemon did not start";
    }
    PrivateBus bus_;
};

TEST_F(PortalOnPrivateBus, AbsentPortalGivesItsReasonAndNoCrash) {
    PortalScreenSource source(bus_.Connect("harlune-client"));
    QSignalSpy failed(&source, &PortalScreenSource::failed);
    QSignalSpy started(&source, &PortalScreenSource::started);
    // A restore token must not change the outcome when nobody owns the portal's name.
    source.Start(QStringLiteral("some-old-token"));
    EXPECT_EQ(
        FailureOf(source, failed, started),
        QStringLiteral("The desktop offers no screen-sharing portal (xdg-desktop-portal is not running)."));
    // A second try fails the same way: nothing stayed behind from the first.
    failed.clear();
    source.Start();
    EXPECT_EQ(
        FailureOf(source, failed, started),
        QStringLiteral("The desktop offers no screen-sharing portal (xdg-desktop-portal is not running)."));
}

TEST_F(PortalOnPrivateBus, PortalWithoutScreenCastGivesItsReason) {
    // A desktop portal that exports no screen-cast interface, as when no
    // backend for the desktop is installed.
    QDBusConnection portal = bus_.Connect("harlune-portal");
    // Owning the well-known name with no object registered puts a portal on the bus that exposes
    // no screen-cast interface.
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    PortalScreenSource source(bus_.Connect("harlune-client"));
    QSignalSpy failed(&source, &PortalScreenSource::failed);
    QSignalSpy started(&source, &PortalScreenSource::started);
    source.Start();
    EXPECT_EQ(FailureOf(source, failed, started),
              QStringLiteral(
                  "The desktop's portal cannot share the screen (no screen-cast backend for this desktop)."));
}

// Takes every call and never answers, like a portal that hangs.
class SilentPortal : public QDBusVirtualObject {
public:
    // An empty introspection answer advertises no interfaces.
    QString introspect(const QString&) const override { return {}; }
    // Returning true claims every message, so no error reply goes back and the caller keeps
    // waiting. calls counts the messages so tests can tell when a request has arrived.
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override {
        ++calls;
        return true;
    }
    std::atomic<int> calls{0};
};

TEST_F(PortalOnPrivateBus, PortalThatLeavesMidRequestGivesItsReasonAtOnce) {
    QDBusConnection portal = bus_.Connect("harlune-portal");
    SilentPortal silent;
    ASSERT_TRUE(portal.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &silent));
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    PortalScreenSource source(bus_.Connect("harlune-client"));
    QSignalSpy failed(&source, &PortalScreenSource::failed);
    QSignalSpy started(&source, &PortalScreenSource::started);
    source.Start();
    // Waiting for the first call ensures that the request is in flight before the name is dropped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.calls > 0; }, kAnswerMs));
    EXPECT_EQ(failed.count(), 0);
    // Well before the bus's own 25-second reply timeout.
    ASSERT_TRUE(portal.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop")));
    // The source must react to the name losing its owner and fail with a reason of its own.
    EXPECT_EQ(FailureOf(source, failed, started),
              QStringLiteral("The desktop's screen-sharing portal went away."));
    portal.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
}

// Two ways to abandon a pending request: Stop, and deleting the source. No signal may be emitted
// after either one.
TEST_F(PortalOnPrivateBus, StopOrDestroyWhileWaitingLeavesNoSignalBehind) {
    QDBusConnection portal = bus_.Connect("harlune-portal");
    SilentPortal silent;
    ASSERT_TRUE(portal.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &silent));
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    const QDBusConnection client = bus_.Connect("harlune-client");
    {
        PortalScreenSource source(client);
        QSignalSpy failed(&source, &PortalScreenSource::failed);
        QSignalSpy started(&source, &PortalScreenSource::started);
        source.Start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return silent.calls > 0; }, kAnswerMs));
        source.Stop();
        EXPECT_EQ(source.CurrentState(), PortalScreenSource::State::Idle);
        // The portal leaving now concerns nobody.
        ASSERT_TRUE(portal.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop")));
        // The short wait lets any late signal arrive before the counts are checked.
        QTest::qWait(300);
        EXPECT_EQ(failed.count(), 0);
        EXPECT_EQ(started.count(), 0);
    }
    // The name is owned again so that a new request reaches the silent portal. before holds the
    // calls so far, so the wait below sees only the new request.
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    const int before = silent.calls;
    {
        // The source is on the heap so that it can be deleted mid-request. No spy is attached, so
        // the check is that the deletion and the later loss of the name pass without incident.
        auto* source = new PortalScreenSource(client);
        source->Start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return silent.calls > before; }, kAnswerMs));
        delete source;
    }
    // Dropping the name after the deletion sends the owner change that a source still subscribed
    // would receive.
    ASSERT_TRUE(portal.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop")));
    QTest::qWait(300);
    portal.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
}

} // namespace
