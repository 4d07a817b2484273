// The real program on a real Wayland desktop: a headless sway with PipeWire
// and the screen-cast portal, brought up by run_wayland_stack.sh. The program
// connects to a protocol peer of this test on 127.0.0.1; the test then does
// what a person would: presses Ctrl+T in the main window, lets the desktop's
// chooser pick the monitor, drags a rectangle over the picture in the
// program's picker with a pointer device of its own and clicks OK. The peer
// must receive a PIX whose payload is the encoding of exactly that rectangle
// of the screen, where a window of this test shows a known picture.
// Keys go through wtype, windows are found and focused through swaymsg.
#include "cardwindows/frmregionpicker.h"
#include "session/cardcodec.h"
#include "session/wire.h"
#include "virtualpointer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLayout>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr int kStepMs = 15000;
// A capture every 5 s, a send every second, and room for a slow machine.
constexpr int kPixMs = 25000;
constexpr quint16 kHostPort = 4555;
constexpr QSize kDesktop{1024, 768};
constexpr QSize kSceneSize{160, 100};
// The blinking square keeps the desktop sending pictures; it lies outside the
// rectangle the test chooses, so the rectangle changes only when the test
// changes the scene.
constexpr QRect kBlinkSquare{8, 8, 24, 24};
constexpr int kBlinkMs = 200;
// The drag over the picker's picture, in its (scaled) pixels.
constexpr QPoint kDragFrom{112, 56};
constexpr QPoint kDragTo{160, 88};
constexpr int kLatencySamples = 3;
constexpr int kTickPhaseStepMs = 1250;
const QString kPeerName = QStringLiteral("Tess");

QString Env(const char* name) {
    return qEnvironmentVariable(name);
}

// Every pixel of a variant differs from its neighbours, so a shifted or
// rescaled rectangle cannot pass for the right one.
QImage Scene(int variant, bool blinkOn) {
    QImage image(kSceneSize, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            row[x] = qRgb(60 + x, 60 + y, (variant * 71 + 3 * x + 5 * y) & 0xff);
    }
    QPainter p(&image);
    p.fillRect(kBlinkSquare, blinkOn ? Qt::white : Qt::black);
    return image;
}

class SceneWindow : public QWidget {
public:
    SceneWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
        setWindowTitle(QStringLiteral("target"));
        setAttribute(Qt::WA_OpaquePaintEvent);
        setFixedSize(kSceneSize);
        blink_.setInterval(kBlinkMs);
        QObject::connect(&blink_, &QTimer::timeout, this, [this] {
            blinkOn_ = !blinkOn_;
            repaint();
        });
        blink_.start();
    }
    void SetVariant(int variant) {
        variant_ = variant;
        repaint();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(0, 0, Scene(variant_, blinkOn_));
    }

private:
    QTimer blink_;
    int variant_ = 0;
    bool blinkOn_ = false;
};

QByteArray EncodedCrop(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    cardcodec::ImageView view{rgb.constBits(), rgb.width(), rgb.height(), rgb.bytesPerLine(), 3, 0, 1, 2};
    const std::string payload = cardcodec::EncodeCardPayload(view);
    return QByteArray(payload.data(), static_cast<qsizetype>(payload.size()));
}

// ---- the desktop --------------------------------------------------------

struct SwayWindow {
    qint64 id = 0;
    qint64 pid = 0;
    QString title;
    QRect content; // desktop pixels, decorations left out
};

QByteArray Run(const QString& program, const QStringList& args, int ms = kStepMs, int* exitCode = nullptr) {
    QProcess p;
    // The desktop's tools are not sanitizer builds: what the stack preloads
    // for this test and the program under test is not for them.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LD_PRELOAD"));
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished(1000);
        if (exitCode)
            *exitCode = -1;
        return {};
    }
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return p.readAllStandardOutput();
}

bool Sway(const QStringList& command) {
    int rc = 0;
    Run(QStringLiteral("swaymsg"), QStringList{QStringLiteral("-s"), Env("HARLUNE_TEST_SWAYSOCK")} + command,
        kStepMs, &rc);
    return rc == 0;
}

void CollectWindows(const QJsonObject& node, std::vector<SwayWindow>& out) {
    if (node.contains(QStringLiteral("pid")) && node.value(QStringLiteral("pid")).toInteger() > 0) {
        const QJsonObject r = node.value(QStringLiteral("rect")).toObject();
        const QJsonObject w = node.value(QStringLiteral("window_rect")).toObject();
        SwayWindow win;
        win.id = node.value(QStringLiteral("id")).toInteger();
        win.pid = node.value(QStringLiteral("pid")).toInteger();
        win.title = node.value(QStringLiteral("name")).toString();
        win.content =
            QRect(r.value("x").toInt() + w.value("x").toInt(), r.value("y").toInt() + w.value("y").toInt(),
                  w.value("width").toInt(), w.value("height").toInt());
        out.push_back(win);
    }
    for (const char* key : {"nodes", "floating_nodes"})
        for (const QJsonValue child : node.value(QLatin1String(key)).toArray())
            CollectWindows(child.toObject(), out);
}

std::vector<SwayWindow> Windows() {
    const QByteArray json = Run(QStringLiteral("swaymsg"),
                                {QStringLiteral("-s"), Env("HARLUNE_TEST_SWAYSOCK"), QStringLiteral("-r"),
                                 QStringLiteral("-t"), QStringLiteral("get_tree")});
    std::vector<SwayWindow> out;
    CollectWindows(QJsonDocument::fromJson(json).object(), out);
    return out;
}

std::optional<SwayWindow> FindWindow(qint64 pid, const QRegularExpression& title) {
    for (const SwayWindow& w : Windows())
        if (w.pid == pid && title.match(w.title).hasMatch())
            return w;
    return std::nullopt;
}

std::optional<SwayWindow> WaitForWindow(qint64 pid, const QString& titlePattern, int ms = kStepMs) {
    const QRegularExpression title(titlePattern);
    std::optional<SwayWindow> found;
    (void)QTest::qWaitFor([&] { return (found = FindWindow(pid, title)).has_value(); }, ms);
    return found;
}

bool WaitForNoWindow(qint64 pid, const QString& titlePattern, int ms = kStepMs) {
    const QRegularExpression title(titlePattern);
    return QTest::qWaitFor([&] { return !FindWindow(pid, title).has_value(); }, ms);
}

bool Focus(const SwayWindow& w) {
    return Sway({QStringLiteral("[con_id=%1]").arg(w.id), QStringLiteral("focus")});
}

// Keys as a keyboard would send them. wtype brings a keyboard of its own for
// each call; the pause lets the program take the new keyboard before the
// first key.
bool Keys(const QStringList& keys) {
    int rc = 0;
    Run(QStringLiteral("wtype"),
        QStringList{QStringLiteral("-s"), QStringLiteral("300")} + keys +
            QStringList{QStringLiteral("-s"), QStringLiteral("100")},
        kStepMs, &rc);
    return rc == 0;
}

int ChooserCalls() {
    QFile f(Env("HARLUNE_TEST_CHOOSER_LOG"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return static_cast<int>(f.readAll().count('\n'));
}

// ---- the partner --------------------------------------------------------

// The other side of the session: waits on the host port, names itself when
// the program has, and keeps every message with the time it was complete.
class Peer {
public:
    struct Message {
        std::string command;
        QByteArray payload;
        qint64 at;
    };

    explicit Peer(const QElapsedTimer& clock) : clock_(clock) {
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                delete socket_;
                socket_ = s;
                buffer_.clear();
                QObject::connect(s, &QTcpSocket::readyRead, [this, s] { Read(s); });
                ++connections;
            }
        });
    }
    ~Peer() { delete socket_; }

    bool Listen() { return server_.listen(QHostAddress(QStringLiteral("127.0.0.1")), kHostPort); }
    QString Error() const { return server_.errorString(); }
    bool Connected() const { return socket_ && socket_->state() == QAbstractSocket::ConnectedState; }

    std::vector<Message> messages;
    int connections = 0;

private:
    void Read(QTcpSocket* s) {
        if (s != socket_)
            return;
        buffer_ += s->readAll();
        for (;;) {
            const std::string_view view(buffer_.constData(), static_cast<std::size_t>(buffer_.size()));
            const std::size_t end = wire::FindEndMarker(view);
            if (end == std::string_view::npos)
                break;
            if (const auto split = wire::SplitMessage(view.substr(0, end))) {
                messages.push_back(
                    {split->command,
                     QByteArray(split->payload.data(), static_cast<qsizetype>(split->payload.size())),
                     clock_.elapsed()});
                if (split->command == "mynick") {
                    const std::string nick = wire::Frame(wire::kMyNick, kPeerName.toStdString());
                    s->write(nick.data(), static_cast<qint64>(nick.size()));
                }
            }
            buffer_.remove(0, static_cast<qsizetype>(end + wire::kEndMarker.size()));
        }
    }

    const QElapsedTimer& clock_;
    QTcpServer server_;
    QTcpSocket* socket_ = nullptr;
    QByteArray buffer_;
};

// ---- the program --------------------------------------------------------

class Program {
public:
    Program(const QString& configHome, const QString& log) {
        const QString exe = Env("HARLUNE_TEST_PROGRAM");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), QFileInfo(exe).absolutePath());
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardOutputFile(log);
        log_ = log;
        process_.start(exe, {});
        process_.waitForStarted(kStepMs);
    }
    ~Program() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    qint64 Pid() const { return process_.processId(); }
    bool Running() const { return process_.state() == QProcess::Running; }
    bool WaitForExit(int ms) {
        return QTest::qWaitFor([&] { return process_.state() == QProcess::NotRunning; }, ms);
    }
    bool ExitedCleanly() const {
        return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    }
    int ExitCode() const { return process_.exitCode(); }
    QString LogTail() const {
        QFile f(log_);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray all = f.readAll();
        return QString::fromUtf8(all.right(3000));
    }

private:
    QProcess process_;
    QString log_;
};

class ProgramOnWayland : public ::testing::Test {
protected:
    void SetUp() override {
        if (Env("WAYLAND_DISPLAY").isEmpty())
            GTEST_SKIP() << "no Wayland display: run this through tests/wayland/run_wayland_stack.sh";
        const QString exe = Env("HARLUNE_TEST_PROGRAM");
        ASSERT_FALSE(exe.isEmpty()) << "HARLUNE_TEST_PROGRAM names no program";
        ASSERT_TRUE(QFileInfo(exe).isExecutable()) << qPrintable(exe) << " cannot be run";
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("wtype")).isEmpty())
            << "wtype is not installed";
        ASSERT_FALSE(Env("HARLUNE_TEST_SWAYSOCK").isEmpty());
        ASSERT_TRUE(config_.isValid());
        clock_.start();

        scene_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&scene_, kStepMs));
        const auto scene = WaitForWindow(QCoreApplication::applicationPid(), QStringLiteral("^target$"));
        ASSERT_TRUE(scene.has_value()) << "sway does not list the scene window";
        ASSERT_EQ(scene->content.size(), kSceneSize);
        sceneAt_ = scene->content.topLeft();

        ASSERT_TRUE(peer_.Listen()) << "the peer cannot wait on 127.0.0.1:" << kHostPort << ": "
                                    << qPrintable(peer_.Error());
        WriteSettings();
    }

    QString SettingsFile() const { return config_.filePath(QStringLiteral("Harlune/harlune.conf")); }

    void WriteSettings() {
        QDir().mkpath(config_.filePath(QStringLiteral("Harlune")));
        QFile f(SettingsFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A chat name, so no name dialog; the last host to connect to; the
        // address page of a waiting host on a closed loopback port; no router.
        f.write("[General]\nNickName=Wes\nLastConnect=1\nWebSite=127.0.0.1:1\nPortMapping=0\n\n"
                "[RecentHosts]\n1=127.0.0.1\n");
    }

    QString Token() const {
        QSettings s(SettingsFile(), QSettings::IniFormat);
        return s.value(QStringLiteral("ScreenCastToken")).toString();
    }

    QString Log(int run) const {
        const QString dir = Env("HARLUNE_TEST_ARTIFACTS");
        return (dir.isEmpty() ? config_.path() : dir) + QStringLiteral("/harlune-%1.log").arg(run);
    }

    // Starts the program and connects it to the peer with its own keys; gives
    // its main window.
    std::optional<SwayWindow> Connect(Program& program) {
        const auto connectScreen = WaitForWindow(program.Pid(), QStringLiteral(" - Connect$"), 30000);
        EXPECT_TRUE(connectScreen.has_value()) << "no connect screen\n" << qPrintable(program.LogTail());
        if (!connectScreen)
            return std::nullopt;
        const int before = peer_.connections;
        EXPECT_TRUE(Focus(*connectScreen));
        EXPECT_TRUE(Keys({QStringLiteral("-M"), QStringLiteral("alt"), QStringLiteral("-k"),
                          QStringLiteral("c"), QStringLiteral("-m"), QStringLiteral("alt")}));
        const bool connected =
            QTest::qWaitFor([&] { return peer_.connections > before && peer_.Connected(); }, kStepMs);
        EXPECT_TRUE(connected) << "Alt+C on the connect screen reached no peer\n"
                               << qPrintable(program.LogTail());
        if (!connected)
            return std::nullopt;
        const auto chat = WaitForWindow(
            program.Pid(), QStringLiteral("^%1 \\(127\\.0\\.0\\.1\\) - Conversation$").arg(kPeerName));
        EXPECT_TRUE(chat.has_value()) << "the main window does not name the peer";
        return chat;
    }

    std::vector<const Peer::Message*> PixSince(qint64 t) const {
        std::vector<const Peer::Message*> out;
        for (const Peer::Message& m : peer_.messages)
            if (m.command == "pix" && m.at >= t)
                out.push_back(&m);
        return out;
    }

    // Waits for a PIX with this payload that arrived at or after t; gives its
    // arrival time, or -1.
    qint64 WaitForPix(const QByteArray& payload, qint64 t, int ms = kPixMs) {
        qint64 at = -1;
        (void)QTest::qWaitFor(
            [&] {
                for (const Peer::Message* m : PixSince(t))
                    if (m->payload == payload) {
                        at = m->at;
                        return true;
                    }
                return false;
            },
            ms);
        return at;
    }

    static QStringList CtrlKey(const char* key) {
        return {QStringLiteral("-M"), QStringLiteral("ctrl"), QStringLiteral("-k"),
                QLatin1String(key),   QStringLiteral("-m"),   QStringLiteral("ctrl")};
    }

    QTemporaryDir config_;
    QElapsedTimer clock_;
    SceneWindow scene_;
    QPoint sceneAt_;
    Peer peer_{clock_};
};

// The rectangle of the stream that a drag between two view pixels marks on a
// picture of `stream` pixels shown at `view` pixels: edges are exclusive, a
// partly covered stream pixel belongs to it.
QRect StreamRectOfDrag(QPoint a, QPoint b, QSize stream, QSize view) {
    const qint64 left = std::min(a.x(), b.x());
    const qint64 top = std::min(a.y(), b.y());
    const qint64 right = std::max(a.x(), b.x()) + 1;
    const qint64 bottom = std::max(a.y(), b.y()) + 1;
    const auto floorScale = [](qint64 v, qint64 to, qint64 from) { return v * to / from; };
    const auto ceilScale = [](qint64 v, qint64 to, qint64 from) { return (v * to + from - 1) / from; };
    const int l = int(floorScale(left, stream.width(), view.width()));
    const int t = int(floorScale(top, stream.height(), view.height()));
    const int r = int(ceilScale(right, stream.width(), view.width()));
    const int btm = int(ceilScale(bottom, stream.height(), view.height()));
    return QRect(l, t, r - l, btm - t);
}

TEST_F(ProgramOnWayland, SendsTheRectangleChosenOnTheScreenCast) {
    const int chooserBefore = ChooserCalls();
    qint64 firstPixAfterOk = -1;
    {
        Program program(config_.path(), Log(1));
        ASSERT_TRUE(program.Running()) << "the program did not start";
        const auto chat = Connect(program);
        ASSERT_TRUE(chat.has_value());
        ASSERT_TRUE(std::any_of(peer_.messages.begin(), peer_.messages.end(), [](const Peer::Message& m) {
            return m.command == "mynick" && m.payload == "Wes";
        }));

        // Ctrl+T: the desktop's chooser (which picks the monitor), then the
        // program's picker with the first picture.
        ASSERT_TRUE(Focus(*chat));
        const qint64 askedAt = clock_.elapsed();
        ASSERT_TRUE(Keys(CtrlKey("t")));
        const auto picker = WaitForWindow(program.Pid(), QStringLiteral("^Set Target Area$"));
        ASSERT_TRUE(picker.has_value()) << "Ctrl+T showed no picker\n" << qPrintable(program.LogTail());
        std::printf("picker shown %lld ms after Ctrl+T (chooser and first picture included)\n",
                    static_cast<long long>(clock_.elapsed() - askedAt));
        EXPECT_EQ(ChooserCalls(), chooserBefore + 1) << "the desktop's chooser should have been asked once";

        // Where the picture lies inside the picker: the same dialog, laid out
        // here with the same toolkit, fonts and desktop.
        QImage desktop(kDesktop, QImage::Format_RGB32);
        desktop.fill(Qt::black);
        frmRegionPicker probe(desktop);
        probe.layout()->activate();
        ASSERT_EQ(probe.size(), picker->content.size())
            << "the program's picker is " << picker->content.width() << "x" << picker->content.height()
            << ", a picker laid out here " << probe.width() << "x" << probe.height();
        const QPoint canvasAt = picker->content.topLeft() + probe.Canvas()->mapTo(&probe, QPoint());
        const QPoint okAt =
            picker->content.topLeft() + probe.cmdOK->mapTo(&probe, probe.cmdOK->rect().center());
        const QSize view = probe.ViewSize();

        // The drag and the click, with a pointer of the test's own.
        VirtualPointer pointer(kDesktop);
        ASSERT_TRUE(pointer.Ok()) << qPrintable(pointer.Error());
        QTest::qWait(300);
        pointer.MoveTo(canvasAt + kDragFrom);
        QTest::qWait(150);
        pointer.Press();
        QTest::qWait(100);
        pointer.MoveTo(canvasAt + (kDragFrom + kDragTo) / 2);
        QTest::qWait(100);
        pointer.MoveTo(canvasAt + kDragTo);
        QTest::qWait(100);
        pointer.Release();
        QTest::qWait(200);
        pointer.MoveTo(okAt);
        QTest::qWait(150);
        pointer.Press();
        QTest::qWait(80);
        pointer.Release();
        const qint64 okAtMs = clock_.elapsed();
        QTest::qWait(150);
        // Out of the way of everything the test looks at.
        pointer.MoveTo(QPoint(kDesktop.width() - 4, kDesktop.height() - 4));
        ASSERT_TRUE(WaitForNoWindow(program.Pid(), QStringLiteral("^Set Target Area$"), 5000))
            << "the picker stayed open after OK: the drag marked no area";

        // What the peer must get: the chosen rectangle of the screen, which
        // lies on the scene window clear of its blinking square.
        const QRect chosen = StreamRectOfDrag(kDragFrom, kDragTo, kDesktop, view);
        const QRect inScene = chosen.translated(-sceneAt_);
        std::printf("dragged over %d,%d - %d,%d of a %dx%d picture: stream rectangle %d,%d %dx%d\n",
                    kDragFrom.x(), kDragFrom.y(), kDragTo.x(), kDragTo.y(), view.width(), view.height(),
                    chosen.x(), chosen.y(), chosen.width(), chosen.height());
        ASSERT_TRUE(QRect(QPoint(), kSceneSize).contains(inScene)) << "the test's drag misses its own scene";
        ASSERT_FALSE(inScene.intersects(kBlinkSquare));
        const QByteArray expected = EncodedCrop(Scene(0, false).copy(inScene));
        ASSERT_EQ(expected, EncodedCrop(Scene(0, true).copy(inScene)));

        firstPixAfterOk = WaitForPix(expected, okAtMs);
        if (firstPixAfterOk < 0) {
            const auto got = PixSince(okAtMs);
            std::printf("PIX received after OK: %zu\n", got.size());
            for (const Peer::Message* m : got)
                std::printf("  %lld bytes, header %s\n", static_cast<long long>(m->payload.size()),
                            m->payload.left(8).toHex().constData());
            FAIL() << "no PIX with the chosen rectangle reached the peer within " << kPixMs << " ms\n"
                   << qPrintable(program.LogTail());
        }
        std::printf("first PIX with the chosen rectangle %lld ms after OK; PIX before it: %zu\n",
                    static_cast<long long>(firstPixAfterOk - okAtMs), PixSince(okAtMs).size() - 1);
        for (const Peer::Message* m : PixSince(okAtMs))
            EXPECT_EQ(m->payload, expected) << "a PIX before the scene changed showed something else";

        // Latency: from a change inside the rectangle to the PIX that shows
        // it. The program captures on its 5-second tick and sends once a
        // second, so most of this is waiting for those; the changes come at
        // different points of the tick.
        std::vector<qint64> samples;
        for (int variant = 1; variant <= kLatencySamples; ++variant) {
            const QByteArray next = EncodedCrop(Scene(variant, false).copy(inScene));
            ASSERT_NE(next, expected);
            QTest::qWait(kTickPhaseStepMs * variant);
            const qint64 changedAt = clock_.elapsed();
            scene_.SetVariant(variant);
            const qint64 at = WaitForPix(next, changedAt);
            ASSERT_GE(at, 0) << "the change to variant " << variant << " never reached the peer";
            samples.push_back(at - changedAt);
        }
        std::printf("latency from a change on the screen to its PIX at the peer (ms):");
        for (qint64 s : samples)
            std::printf(" %lld", static_cast<long long>(s));
        std::sort(samples.begin(), samples.end());
        std::printf("; median %lld\n", static_cast<long long>(samples[samples.size() / 2]));

        // Exit Program (Ctrl+F4) with the cast running: a clean end.
        ASSERT_TRUE(Focus(*chat));
        ASSERT_TRUE(Keys(CtrlKey("F4")));
        ASSERT_TRUE(program.WaitForExit(kStepMs)) << "Ctrl+F4 did not end the program";
        EXPECT_TRUE(program.ExitedCleanly()) << "exit code " << program.ExitCode() << "\n"
                                             << qPrintable(program.LogTail());
    }
    const QString token = Token();
    EXPECT_FALSE(token.isEmpty()) << "the program kept no restore token";

    // The next run reuses the choice: Ctrl+T goes straight to the picker.
    {
        Program program(config_.path(), Log(2));
        ASSERT_TRUE(program.Running());
        const auto chat = Connect(program);
        ASSERT_TRUE(chat.has_value());
        ASSERT_TRUE(Focus(*chat));
        ASSERT_TRUE(Keys(CtrlKey("t")));
        const auto picker = WaitForWindow(program.Pid(), QStringLiteral("^Set Target Area$"));
        ASSERT_TRUE(picker.has_value()) << "Ctrl+T showed no picker in the second run\n"
                                        << qPrintable(program.LogTail());
        EXPECT_EQ(ChooserCalls(), chooserBefore + 1) << "the second run asked the desktop's chooser again";
        ASSERT_TRUE(Focus(*picker));
        ASSERT_TRUE(Keys({QStringLiteral("-k"), QStringLiteral("Escape")}));
        EXPECT_TRUE(WaitForNoWindow(program.Pid(), QStringLiteral("^Set Target Area$"), 5000));
        ASSERT_TRUE(Focus(*chat));
        ASSERT_TRUE(Keys(CtrlKey("F4")));
        ASSERT_TRUE(program.WaitForExit(kStepMs)) << "Ctrl+F4 did not end the second run";
        EXPECT_TRUE(program.ExitedCleanly()) << qPrintable(program.LogTail());
    }
    EXPECT_FALSE(Token().isEmpty());
}

} // namespace
