// The real program hosts a session and this test plays a hostile peer against
// it over TCP on 127.0.0.1: a stranger knocking while the host is busy, a
// message that never ends, a partner that leaves in the middle of a card
// frame, and bytes of every value. The program is driven through its windows
// with xdotool and checked by what a person would see: its captions, its
// transcript (selected with the mouse, read from the X selection) and
// screenshots; its memory is read from /proc.
#include "session/cardcodec.h"
#include "session/wire.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr quint16 kHostPort = 4555;
const QString kWaitingCaption = QStringLiteral("Harlune v 1.0 - Waiting...");
const QString kConnectedCaption = QStringLiteral("Harlune v 1.0 - Connected to 127.0.0.1");
const QString kPartnerLeft = QStringLiteral("***Remote User Disconnected!");
constexpr qint64 kMiB = 1024 * 1024;
// What the program accepts of one message before it cuts the sender off.
constexpr qint64 kMessageLimit = 64 * kMiB;

QByteArray Bytes(const std::string& s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}
QByteArray Frame(std::string_view command, std::string_view payload) {
    return Bytes(wire::Frame(command, payload));
}
QByteArray EndMarker() {
    return QByteArray(wire::kEndMarker.data(), static_cast<qsizetype>(wire::kEndMarker.size()));
}

// Runs a helper tool to its end, bounded in time; its standard output, or
// nothing when it failed or took too long.
std::optional<QByteArray> Run(const QString& program, const QStringList& args, int timeoutMs = 10000) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(timeoutMs))
        return std::nullopt;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return p.readAllStandardOutput();
}

std::optional<QByteArray> Xdo(const QStringList& args) {
    return Run(QStringLiteral("xdotool"), args);
}

// Lines of /proc/net/tcp and tcp6 split into fields, without the headings.
std::vector<QList<QByteArray>> TcpTable() {
    std::vector<QList<QByteArray>> rows;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(path));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() > 9)
                rows.push_back(std::move(fields));
        }
    }
    return rows;
}

quint16 PortOf(const QByteArray& address) {
    return static_cast<quint16>(address.mid(address.lastIndexOf(':') + 1).toUInt(nullptr, 16));
}

// Somebody listens on the port or holds a live connection on it: another
// copy of the program may be in a session there.
bool PortInUse(quint16 port) {
    for (const auto& row : TcpTable()) {
        const QByteArray& state = row[3]; // 01 established, 02/03 opening, 0A listening
        if (PortOf(row[1]) == port && (state == "01" || state == "02" || state == "03" || state == "0A"))
            return true;
    }
    return false;
}

// Whether process pid itself listens on the port.
bool Listens(qint64 pid, quint16 port) {
    QSet<QByteArray> inodes;
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fdDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        char target[128] = {};
        const QByteArray link = QFile::encodeName(fdDir + QLatin1Char('/') + fd);
        const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
        const QByteArray t(target, n > 0 ? n : 0);
        if (t.startsWith("socket:["))
            inodes.insert(t.mid(8, t.size() - 9));
    }
    for (const auto& row : TcpTable()) {
        if (PortOf(row[1]) == port && row[3] == "0A" && inodes.contains(row[9]))
            return true;
    }
    return false;
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or -1.
qint64 StatusKiB(qint64 pid, const char* field) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The most a single arrival can bring: a socket's receive queue never holds
// more than the kernel's largest receive buffer.
qint64 LargestArrivalKiB() {
    QFile f(QStringLiteral("/proc/sys/net/ipv4/tcp_rmem"));
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> v = f.readAll().simplified().split(' ');
        if (v.size() == 3 && v[2].toLongLong() > 0)
            return v[2].toLongLong() / 1024;
    }
    return 32 * 1024;
}

// How far the program's resident memory may grow while it reads one endless
// message. Its receive buffer holds up to the limit plus one arrival; while
// that buffer grows, the old block and the new one live side by side for a
// moment, so twice that, plus a margin for what drawing the transcript and
// waiting again allocate. An AddressSanitizer build (the program is built
// with the same flags as this test) also keeps freed blocks resident in its
// quarantine, 256 MiB unless ASAN_OPTIONS says otherwise, and adds one byte
// of shadow for every eight.
qint64 MemoryAllowanceKiB() {
    qint64 kib = 2 * (kMessageLimit / 1024 + LargestArrivalKiB()) + 32 * 1024;
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    constexpr bool kAsan = true;
#else
    constexpr bool kAsan = false;
#endif
#else
    constexpr bool kAsan = false;
#endif
    if (kAsan) {
        qint64 quarantineMiB = 256;
        for (const QString& option : qEnvironmentVariable("ASAN_OPTIONS").split(QRegularExpression("[:,]"))) {
            if (option.startsWith(QLatin1String("quarantine_size_mb=")))
                quarantineMiB = std::max(0LL, option.section(QLatin1Char('='), 1).toLongLong());
        }
        kib = (kib + quarantineMiB * 1024) * 9 / 8;
    }
    return kib;
}

// The program, started with settings of its own, hosting through its windows.
class HostProgram {
public:
    ~HostProgram() { Stop(); }

    // Starts the program and makes it host; true once it waits for a client
    // and listens on the session port. Waits first while another copy of the
    // program uses the port, and starts over when it was taken meanwhile.
    bool Start(QString* why) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!WaitForFreePort(why))
                return false;
            if (StartOnce(why))
                return true;
            Stop();
            std::cerr << "host start failed (" << why->toStdString() << "); trying again\n";
        }
        return false;
    }

    void Stop() {
        if (proc_.state() != QProcess::NotRunning) {
            proc_.kill();
            proc_.waitForFinished(10000);
        }
        window_.clear();
    }

    qint64 Pid() const { return proc_.processId(); }
    bool Running() const { return proc_.state() == QProcess::Running; }
    bool Listening() const { return Listens(Pid(), kHostPort); }

    QString Caption() const {
        const auto out = Xdo({QStringLiteral("getwindowname"), window_});
        return out ? QString::fromUtf8(out->trimmed()) : QString();
    }

    // Polls the caption of the chat window until it reads `caption`; the
    // time it took in *elapsedMs.
    bool WaitCaption(const QString& caption, int timeoutMs, qint64* elapsedMs = nullptr) const {
        QElapsedTimer t;
        t.start();
        while (!t.hasExpired(timeoutMs)) {
            if (Caption() == caption) {
                if (elapsedMs)
                    *elapsedMs = t.elapsed();
                return true;
            }
            QThread::msleep(10);
        }
        return false;
    }

    // Selects the whole transcript with the mouse, as a person would before
    // copying it, and returns its lines.
    QStringList Transcript() const {
        const QString w = window_;
        Xdo({"mousemove", "--window", w,           "22",        "112",      "sleep", "0.1", "mousedown",
             "1",         "sleep",    "0.1",       "mousemove", "--window", w,       "300", "300",
             "sleep",     "0.1",      "mousemove", "--window",  w,          "620",   "465", "sleep",
             "0.1",       "mouseup",  "1",         "sleep",     "0.3"});
        const auto text = Run(QStringLiteral("xclip"), {"-o", "-selection", "primary"});
        if (!text)
            return {};
        QStringList lines = QString::fromUtf8(*text).split(QLatin1Char('\n'));
        for (QString& l : lines)
            l.remove(QLatin1Char('\r'));
        while (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    // Waits until the transcript holds `line`; the transcript seen last.
    QStringList WaitTranscriptLine(const QString& line, int timeoutMs) const {
        QElapsedTimer t;
        t.start();
        QStringList lines;
        do {
            lines = Transcript();
            if (lines.contains(line))
                break;
            QThread::msleep(300);
        } while (!t.hasExpired(timeoutMs));
        return lines;
    }

    QImage Screenshot() const {
        const auto png = Run(QStringLiteral("import"), {"-window", window_, "png:-"});
        return png ? QImage::fromData(*png, "PNG") : QImage();
    }

    // The first visible window of the program whose caption matches the
    // regular expression, waiting up to timeoutMs.
    QString FindWindow(const QString& regex, int timeoutMs) const {
        QElapsedTimer t;
        t.start();
        while (!t.hasExpired(timeoutMs) && Running()) {
            const auto out =
                Xdo({"search", "--all", "--onlyvisible", "--pid", QString::number(Pid()), "--name", regex});
            if (out && !out->trimmed().isEmpty())
                return QString::fromLatin1(out->trimmed().split('\n').first());
            QThread::msleep(100);
        }
        return {};
    }

private:
    static bool WaitForFreePort(QString* why) {
        QElapsedTimer t;
        t.start();
        bool told = false;
        while (PortInUse(kHostPort)) {
            if (!told) {
                std::cerr << "port " << kHostPort << " is in use by another session; waiting\n";
                told = true;
            }
            if (t.hasExpired(180000)) {
                *why = QStringLiteral("port %1 stayed in use for three minutes").arg(kHostPort);
                return false;
            }
            QThread::msleep(500);
        }
        return true;
    }

    bool StartOnce(QString* why) {
        const QString config = dir_.path() + QStringLiteral("/config");
        QDir().mkpath(config + QStringLiteral("/Harlune"));
        const QString exe = QStringLiteral(HARLUNE_EXE);
        QFile conf(config + QStringLiteral("/Harlune/") + QFileInfo(exe).baseName() +
                   QStringLiteral(".conf"));
        // The address page of a waiting host is looked up on a closed
        // loopback port; a set chat name skips the name dialog.
        if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            conf.write(
                "[General]\nWebSite=127.0.0.1:1\nPortMapping=0\nNickName=Hal\nAllowPlainPartners=1\n") < 0) {
            *why = QStringLiteral("cannot write %1").arg(conf.fileName());
            return false;
        }
        conf.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        proc_.setProcessEnvironment(env);
        proc_.setWorkingDirectory(dir_.path());
        proc_.setProcessChannelMode(QProcess::ForwardedChannels);
        proc_.start(exe, {});
        if (!proc_.waitForStarted(10000)) {
            *why = QStringLiteral("cannot start %1").arg(exe);
            return false;
        }
        const QString connect = FindWindow(QStringLiteral("^Harlune v 1.0 - Connect$"), 60000);
        if (connect.isEmpty()) {
            *why = QStringLiteral("the program shows no connect screen");
            return false;
        }
        Xdo({"windowfocus", "--sync", connect});
        QThread::msleep(200);
        Xdo({"key", "alt+s"});
        QThread::msleep(300);
        Xdo({"key", "alt+r"});
        window_ = FindWindow(QStringLiteral("^Harlune v 1.0 - Waiting...$"), 20000);
        if (window_.isEmpty()) {
            *why = QStringLiteral("the program does not wait for a client");
            return false;
        }
        QElapsedTimer t;
        t.start();
        while (!Listening() && !t.hasExpired(5000))
            QThread::msleep(50);
        if (!Listening()) {
            *why = QStringLiteral("the program waits but does not listen on port %1").arg(kHostPort);
            return false;
        }
        return true;
    }

    QTemporaryDir dir_;
    QProcess proc_;
    QString window_;
};

// The far end of a session as this test plays it, with blocking calls.
class Peer {
public:
    Peer() { sock.setSocketOption(QAbstractSocket::LowDelayOption, 1); }

    bool Connect(int timeoutMs = 5000) {
        sock.connectToHost(QHostAddress::LocalHost, kHostPort);
        return sock.waitForConnected(timeoutMs);
    }

    bool Connected() const { return sock.state() == QAbstractSocket::ConnectedState; }

    // Queues the bytes and waits until the socket took all of them.
    bool Send(const QByteArray& bytes, int timeoutMs = 10000) {
        if (!Connected() || sock.write(bytes) != bytes.size())
            return false;
        QElapsedTimer t;
        t.start();
        while (sock.bytesToWrite() > 0) {
            if (!Connected() || t.hasExpired(timeoutMs))
                return false;
            sock.waitForBytesWritten(100);
        }
        return true;
    }

    // Reads until what arrived holds `needle`.
    bool WaitFor(const QByteArray& needle, int timeoutMs) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            received += sock.readAll();
            if (received.contains(needle))
                return true;
            if (t.hasExpired(timeoutMs) || !Connected())
                return false;
            sock.waitForReadyRead(100);
        }
    }

    // Reads until the other side has closed the connection.
    bool WaitClosed(int timeoutMs) {
        QElapsedTimer t;
        t.start();
        while (Connected() && !t.hasExpired(timeoutMs)) {
            sock.waitForReadyRead(100);
            received += sock.readAll();
        }
        received += sock.readAll();
        return !Connected();
    }

    QTcpSocket sock;
    QByteArray received;
};

class HostilePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "needs an X display; run under xvfb-run";
        QString why;
        ASSERT_TRUE(host.Start(&why)) << why.toStdString();
    }
    void TearDown() override { host.Stop(); }

    // Connects a peer, takes the host's greeting and introduces it by name;
    // the host's caption then names it.
    void Greet(Peer& peer, const QString& name) {
        ASSERT_TRUE(peer.Connect()) << peer.sock.errorString().toStdString();
        ASSERT_TRUE(peer.WaitFor(Frame(wire::kMyNick, "Hal"), 10000)) << "the host sends no MyNick";
        EXPECT_TRUE(host.WaitCaption(kConnectedCaption, 5000)) << host.Caption().toStdString();
        ASSERT_TRUE(peer.Send(Frame(wire::kMyNick, name.toStdString())));
        ASSERT_TRUE(host.WaitCaption(Conversation(name), 10000)) << host.Caption().toStdString();
    }

    static QString Conversation(const QString& name) {
        return name + QStringLiteral(" (127.0.0.1) - Conversation");
    }

    HostProgram host;
};

TEST_F(HostilePeerTest, StrangerIsRefusedWhileTheHostIsBusy) {
    Peer a;
    ASSERT_NO_FATAL_FAILURE(Greet(a, "Ann"));
    EXPECT_FALSE(host.Listening()) << "a busy host still listens for callers";

    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        Peer b;
        if (b.Connect(3000)) {
            // Something took the call: it must hang up at once, unheard.
            b.Send(Frame(wire::kMyNick, "Mallory"), 2000);
            EXPECT_TRUE(b.WaitClosed(3000)) << "the stranger stays connected";
            EXPECT_FALSE(b.received.contains("MyNick")) << "the stranger was greeted";
        } else {
            EXPECT_EQ(b.sock.error(), QAbstractSocket::ConnectionRefusedError)
                << b.sock.errorString().toStdString();
        }
        EXPECT_TRUE(b.received.isEmpty());
    }

    // Whatever a stranger sent would have taken effect by now.
    QThread::msleep(1500);
    EXPECT_EQ(host.Caption(), Conversation("Ann"));
    ASSERT_TRUE(a.Connected()) << "the partner lost the connection";
    ASSERT_TRUE(a.Send(Frame(wire::kRegChat, "<Ann> still here")));
    const QStringList lines = host.WaitTranscriptLine("<Ann> still here", 10000);
    EXPECT_TRUE(lines.contains("<Ann> still here")) << lines.join('\n').toStdString();
    EXPECT_FALSE(lines.join('\n').contains("Mallory"));
    EXPECT_FALSE(lines.contains(kPartnerLeft));
}

TEST_F(HostilePeerTest, EndlessMessageIsCutOffWithBoundedMemory) {
    Peer a;
    ASSERT_NO_FATAL_FAILURE(Greet(a, "Ann"));
    const qint64 pid = host.Pid();
    const qint64 baselineKiB = StatusKiB(pid, "VmRSS");
    ASSERT_GT(baselineKiB, 0);

    // Every byte value but the end marker's last one, so no end marker can
    // ever form; the bytes that start and split messages are among them.
    QByteArray chunk(kMiB, '\0');
    for (qsizetype i = 0; i < chunk.size(); ++i) {
        const int v = static_cast<int>(i % 255);
        chunk[i] = static_cast<char>(v >= 0x13 ? v + 1 : v);
    }
    const qint64 total = 100 * kMiB;
    qint64 queued = 0;
    qint64 peakSampleKiB = baselineKiB;
    QElapsedTimer t;
    t.start();
    while (a.Connected() && !t.hasExpired(180000)) {
        if (queued < total && a.sock.bytesToWrite() < 4 * kMiB) {
            a.sock.write(chunk);
            queued += chunk.size();
        }
        if (queued >= total && a.sock.bytesToWrite() == 0)
            break;
        a.sock.waitForBytesWritten(100);
        a.received += a.sock.readAll();
        peakSampleKiB = std::max(peakSampleKiB, StatusKiB(pid, "VmRSS"));
    }
    const qint64 accepted = queued - a.sock.bytesToWrite();
    // Everything sent may still sit in socket buffers; the host cuts the
    // connection once it has read past its limit.
    EXPECT_TRUE(a.WaitClosed(30000)) << "the host keeps the connection after " << accepted << " bytes";
    ASSERT_TRUE(host.Running()) << "the program ended";
    const qint64 peakKiB = std::max(StatusKiB(pid, "VmHWM"), peakSampleKiB);
    const qint64 grownMiB = (peakKiB - baselineKiB) / 1024;
    std::cout << "[ measured ] baseline VmRSS " << baselineKiB / 1024 << " MiB, peak " << peakKiB / 1024
              << " MiB (+" << grownMiB << " MiB), disconnected after " << accepted / kMiB
              << " MiB handed to the socket" << std::endl;
    RecordProperty("baseline_rss_mib", static_cast<int>(baselineKiB / 1024));
    RecordProperty("peak_rss_mib", static_cast<int>(peakKiB / 1024));

    const qint64 allowanceKiB = MemoryAllowanceKiB();
    std::cout << "[ measured ] allowed growth " << allowanceKiB / 1024 << " MiB" << std::endl;
    EXPECT_LT(peakKiB - baselineKiB, allowanceKiB)
        << "the program grew by " << grownMiB << " MiB reading one endless message";

    EXPECT_TRUE(host.WaitCaption(kWaitingCaption, 10000)) << host.Caption().toStdString();
    EXPECT_TRUE(host.Listening());

    // The next partner is served as usual; the transcript, hidden while the
    // host waits, tells of the last one's leaving.
    Peer b;
    ASSERT_NO_FATAL_FAILURE(Greet(b, "Bob"));
    const QStringList lines = host.WaitTranscriptLine("*Connected and chatting with: Bob", 10000);
    EXPECT_TRUE(lines.contains(kPartnerLeft)) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains("*Connected and chatting with: Bob")) << lines.join('\n').toStdString();
}

TEST_F(HostilePeerTest, PartnerVanishingMidCardFrameLeavesTheHostWaiting) {
    // A small complete frame, then the first half of a larger one.
    std::vector<std::uint8_t> pixels(3 * 120 * 90);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 7);
    cardcodec::ImageView big{pixels.data(), 120, 90, 3 * 120};
    cardcodec::ImageView small{pixels.data(), 2, 1, 3 * 120};
    const std::string frame = cardcodec::EncodeCardPayload(big);
    ASSERT_GT(frame.size(), 8u);
    const QByteArray whole = Frame(wire::kPix, cardcodec::EncodeCardPayload(small));
    const QByteArray half = Frame(wire::kPix, frame).left(static_cast<qsizetype>(frame.size() / 2));

    struct Leaving {
        const char* name;
        bool abort; // reset the connection instead of closing it
    };
    for (const Leaving leaving : {Leaving{"Ann", false}, Leaving{"Bob", true}}) {
        SCOPED_TRACE(leaving.name);
        Peer a;
        ASSERT_NO_FATAL_FAILURE(Greet(a, leaving.name));
        ASSERT_TRUE(a.Send(whole + half));
        // Let the host take in the half frame before the peer goes.
        QThread::msleep(300);
        QElapsedTimer t;
        t.start();
        if (leaving.abort) {
            a.sock.abort();
        } else {
            a.sock.disconnectFromHost();
            if (a.sock.state() != QAbstractSocket::UnconnectedState)
                a.sock.waitForDisconnected(3000);
        }
        EXPECT_TRUE(host.WaitCaption(kWaitingCaption, 3000)) << host.Caption().toStdString();
        const qint64 ms = t.elapsed();
        std::cout << "[ measured ] " << (leaving.abort ? "reset" : "closed")
                  << " mid card frame: the host waits again " << ms << " ms after the peer left" << std::endl;
        RecordProperty(leaving.abort ? "rehost_after_reset_ms" : "rehost_after_close_ms",
                       static_cast<int>(ms));
        EXPECT_TRUE(host.Listening());
    }

    // Nothing of the half frame reaches the next partner's session.
    Peer c;
    ASSERT_NO_FATAL_FAILURE(Greet(c, "Cy"));
    ASSERT_TRUE(c.Send(Frame(wire::kRegChat, "<Cy> hello")));
    const QStringList lines = host.WaitTranscriptLine("<Cy> hello", 10000);
    EXPECT_TRUE(lines.contains("<Cy> hello")) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.count(kPartnerLeft), 2) << lines.join('\n').toStdString();
}

// Bytes of every value in several orders, and whole messages that no copy of
// the program sends: commands it does not know, commands with stray bytes, no
// separator at all.
QByteArray Garbage() {
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    QByteArray out = all;
    QByteArray reversed = all;
    std::reverse(reversed.begin(), reversed.end());
    out += reversed;
    std::mt19937 rng(8);
    for (int round = 0; round < 4; ++round) {
        QByteArray shuffled = all;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        out += shuffled;
    }
    for (int b = 0; b < 256; ++b)
        out += QByteArray(7, static_cast<char>(b));
    // Near misses of the end marker, and one hit (b == 0x13) in the midst of junk.
    for (int b = 0; b < 256; ++b)
        out += QByteArray("\xAE\xAE\xAE", 3) + static_cast<char>(b) + "\x99\x99";
    out += EndMarker();
    for (const char* command :
         {"Bogus", "MyNick ", " MyNick", "xxMyNick", "RegChatt", "Emotes", "PIXX", "", "\xA9\xA9RegChat",
          "Reg\x99\x99"
          "Chat"})
        out += Frame(command, "<Eve> unknown command");
    for (int b = 0; b < 256; ++b)
        out += Frame(std::string(1, static_cast<char>(b)), "<Eve> one-byte command");
    out += QByteArray("\xA9\xA9\xA9RegChat<Eve> no separator") + EndMarker();
    out += QByteArray("\xA9\xA9\xA9RegChat\x99\x99<Eve> short separator") + EndMarker();
    out += QByteArray("\xA9\xA9\xA9NoSending\xAE\xAE\xAE-") + EndMarker();
    out += EndMarker() + EndMarker();
    out += QByteArray("\x99\x99\x99") + EndMarker();
    // A last round of every value with no end behind it.
    out += all;
    return out;
}

// Pixels that differ between two shots within the rectangle.
int Differences(const QImage& a, const QImage& b, const QRect& r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

TEST_F(HostilePeerTest, GarbageOfEveryByteValueIsDroppedWithoutVisibleEffect) {
    Peer a;
    ASSERT_NO_FATAL_FAILURE(Greet(a, "Ann"));
    const QStringList before = host.WaitTranscriptLine("*Connected and chatting with: Ann", 10000);
    ASSERT_TRUE(before.contains("*Connected and chatting with: Ann")) << before.join('\n').toStdString();
    const QImage shotBefore = host.Screenshot();
    ASSERT_FALSE(shotBefore.isNull());

    const QByteArray garbage = Garbage();
    const int sizes[] = {1, 2, 3, 5, 64, 255, 1000, 4000, 1, 17};
    qsizetype at = 0;
    for (int i = 0; at < garbage.size(); ++i) {
        const qsizetype n = std::min<qsizetype>(sizes[i % std::size(sizes)], garbage.size() - at);
        ASSERT_TRUE(a.Send(garbage.mid(at, n))) << "the host cut the connection at byte " << at;
        at += n;
        if (i % 5 == 0)
            QThread::msleep(3);
    }
    // Ends whatever junk is still open, so the next message stands alone.
    ASSERT_TRUE(a.Send(EndMarker() + EndMarker()));
    QThread::msleep(1500);

    ASSERT_TRUE(a.Connected()) << "the host dropped the connection";
    EXPECT_EQ(host.Caption(), Conversation("Ann"));
    // Everything above the input line (menu, card labels, transcript) looks
    // as before; the input line changes its colour with the focus.
    const QImage shotAfter = host.Screenshot();
    ASSERT_EQ(shotAfter.size(), shotBefore.size());
    const QRect compared(0, 0, shotBefore.width(), std::min(468, shotBefore.height()));
    const int changed = Differences(shotBefore, shotAfter, compared);
    if (changed) {
        const QString dir = QDir::currentPath();
        shotBefore.save(dir + "/hostile-garbage-before.png");
        shotAfter.save(dir + "/hostile-garbage-after.png");
        ADD_FAILURE() << changed << " pixels changed; shots in " << dir.toStdString()
                      << "/hostile-garbage-*.png";
    }

    // The program still understands its partner, and the transcript holds
    // that line and nothing else new.
    ASSERT_TRUE(a.Send(Frame(wire::kRegChat, "<Ann> after the noise")));
    const QStringList after = host.WaitTranscriptLine("<Ann> after the noise", 10000);
    EXPECT_EQ(after, before + QStringList{"<Ann> after the noise"}) << after.join('\n').toStdString();
    EXPECT_EQ(host.Caption(), Conversation("Ann"));
    EXPECT_TRUE(a.Connected());
}

} // namespace
