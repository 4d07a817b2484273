// harlune-latency: how long a change on the sender's screen takes to show in
// the partner's card window. Two copies of the real program on one X display,
// joined over loopback directly or through a rate-limited relay; the tool
// changes a card-table picture of its own and watches the receiver's card
// window on the X server. It measures; it judges nothing.
#include "harlunecopy.h"
#include "pattern.h"
#include "relay.h"
#include "toolstart.h"
#include "xscreen.h"

#include "session/cardcodec.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// Printed after every usage error in main and handed to StartTool; the exit statuses it names are
// the ones Run and main return.
const char kUsage[] =
    "usage: harlune-latency BUILD_DIR [--samples N] [--size WxH] [--relay-kbit K]\n"
    "                       [--sample-timeout S] [--max-wait MS] [--seed N] [--keep]\n"
    "                       [--no-netns]\n"
    "\n"
    "Starts two copies of BUILD_DIR/bin/harlune on the X display, one hosting and one\n"
    "connecting to it; the connecting one sends a card-table picture shown by this tool, the\n"
    "host shows it in its card window. Then, N times, turns one card of the picture face down\n"
    "(and the one turned down before face up again) and measures how long the host's card\n"
    "window takes to show that (polled every 5 ms on the X server), waiting a random 0 to 1 s\n"
    "after each change has arrived. Prints a Markdown table with every latency, the median\n"
    "and the maximum.\n"
    "Needs an X display: xvfb-run -a -s \"-screen 0 1280x1024x24\" harlune-latency ...\n"
    "(800x600 needs a wider screen, e.g. -screen 0 1920x1280x24). As root it runs in a\n"
    "private network namespace; otherwise on the shared 127.0.0.1, where ports 4554 and\n"
    "4555 must be free.\n"
    "\n"
    "  --samples N         changes to measure (default 10)\n"
    "  --size WxH          the picture: 625x241 (default), 180x110 or 800x600\n"
    "  --relay-kbit K      join the two through a relay in this tool that forwards each\n"
    "                      direction at no more than K kbit/s (1000 = 1 Mbit/s)\n"
    "  --sample-timeout S  give up on a change after S seconds (default 120)\n"
    "  --max-wait MS       the longest random wait before a change (default 1000); to sample\n"
    "                      every phase of a sender that captures every T ms, give T or more\n"
    "  --seed N            seed of the random waits (default: random, printed)\n"
    "  --keep              keep the work folder (settings, the programs' logs and, for a\n"
    "                      change that did not arrive, PNG files of what was wanted and\n"
    "                      what the receiver's card window and the screen showed)\n"
    "  --no-netns          stay in the shared network even as root\n"
    "\n"
    "Exit status: 0 every change arrived; 1 some change did not arrive in time; 2 usage error\n"
    "or the setup failed (the message says where).\n";

// The step of the measuring loop in Run: a latency is read at the first poll that sees the change,
// so it can be late by up to one step plus the time of the grabs.
constexpr int kPollMs = 5;
// Each channel on its own: a wanted red of 200 accepts 184 to 216.
constexpr int kTolerance = 16; // per channel: a lossy codec may soften a colour a little
// The backs a change shows, in colours far apart from each other and from a
// card's face.
const QRgb kBacks[] = {qRgb(200, 9, 9),    qRgb(9, 70, 200),  qRgb(255, 200, 9), qRgb(9, 150, 80),
                       qRgb(150, 60, 190), qRgb(255, 120, 9), qRgb(9, 180, 200), qRgb(120, 120, 120)};

// The command line's choices once main has checked them; samples, size, sampleTimeoutS and
// maxWaitMs keep these defaults when their option is not given, and relayKbit 0 means no relay.
struct Options {
    QString program;
    int samples = 10;
    QSize size{625, 241};
    qint64 relayKbit = 0;
    int sampleTimeoutS = 120;
    int maxWaitMs = 1000;
    quint32 seed = 0;
    bool keep = false;
    // From StartTool's result; when set, PrepareCopies skips the check of ports 4554 and 4555.
    bool privateNetwork = false;
};

// Red, green and blue are compared; the alpha byte is not, so a grab with any alpha still
// compares.
bool Near(QRgb got, QRgb want) {
    return std::abs(qRed(got) - qRed(want)) <= kTolerance &&
           std::abs(qGreen(got) - qGreen(want)) <= kTolerance &&
           std::abs(qBlue(got) - qBlue(want)) <= kTolerance;
}

// cardcodec::Reduce applied to each channel, as the receiver may show the colour after the base
// codec.
QRgb Reduced(QRgb c) {
    return qRgb(cardcodec::Reduce(static_cast<std::uint8_t>(qRed(c))),
                cardcodec::Reduce(static_cast<std::uint8_t>(qGreen(c))),
                cardcodec::Reduce(static_cast<std::uint8_t>(qBlue(c))));
}

// A pixel on the receiver shows the sender's colour, as sent or as the base
// codec reduces it, give or take the tolerance.
bool Matches(QRgb got, QRgb want) {
    // The colour as sent is tried first, its reduced form only when that fails.
    return Near(got, want) || Near(got, Reduced(want));
}

// Every pixel of `shot` shows the one of `want` at the same place.
bool Shows(const QImage& shot, const QImage& want) {
    // A null grab or one of another size is a plain no, so the loop in Run goes on polling.
    if (shot.isNull() || shot.size() != want.size())
        return false;
    for (int y = 0; y < shot.height(); ++y) {
        // Each scan line is read as QRgb values, which takes both images to have 32 bits per
        // pixel.
        const QRgb* got = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        const QRgb* exp = reinterpret_cast<const QRgb*>(want.constScanLine(y));
        for (int x = 0; x < shot.width(); ++x)
            if (!Matches(got[x], exp[x]))
                return false;
    }
    return true;
}

// Where in `shot` (the card window) the picture lies, trying the few pixels
// of margin a card window may have. A pixel counts as right when it shows
// the picture's colour as sent or as the base codec reduces it; the close
// marks in the picture's top-right corner and a hundredth of the rest may
// differ. Of the offsets within that, the one with the fewest wrong pixels:
// on a large picture of flat cards, one shifted by a pixel can stay within
// the hundredth too, and a change would then be looked for a pixel off.
std::optional<QPoint> FindPicture(const QImage& shot, const QImage& picture) {
    const int w = picture.width();
    const int h = picture.height();
    // The budget of wrong pixels starts at a hundredth of the picture: 625x241 allows 150625 / 100
    // = 1506.
    qint64 fewest = qint64(w) * h / 100;
    std::optional<QPoint> best;
    // Offsets from 0 to 8 each way, fewer when the shot is less than 8 pixels larger; a shot
    // smaller than the picture gives a negative bound and no offset at all.
    for (int dy = 0; dy <= std::min(8, shot.height() - h); ++dy) {
        for (int dx = 0; dx <= std::min(8, shot.width() - w); ++dx) {
            qint64 wrong = 0;
            // A row loop stops as soon as this offset is already worse than the budget, which cuts
            // most of the work at wrong offsets.
            for (int y = 0; y < h && wrong <= fewest; ++y) {
                const QRgb* want = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
                const QRgb* got = reinterpret_cast<const QRgb*>(shot.constScanLine(y + dy)) + dx;
                for (int x = 0; x < w; ++x) {
                    // The 24 by 22 pixel block at the top right, the close marks, is not counted.
                    if (x >= w - 24 && y < 22)
                        continue;
                    if (!Matches(got[x], want[x]))
                        ++wrong;
                }
            }
            // The first offset within the budget is taken even at the budget, a later one only
            // with strictly fewer wrong pixels, so a tie keeps the smaller dy, then the smaller
            // dx; fewest shrinks with each pick and tightens the cut-off above.
            if (wrong <= fewest && (!best || wrong < fewest)) {
                fewest = wrong;
                best = QPoint(dx, dy);
            }
        }
    }
    return best;
}

// The size of the base protocol's PIX frame for this picture, and the
// refresh interval that a frame of that size sets on the sender.
std::pair<qint64, int> BaseFrame(const QImage& picture) {
    // Converted first so that the byte offsets given below hold whatever format the picture came
    // in.
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    cardcodec::ImageView view;
    view.data = rgb.constBits();
    view.width = rgb.width();
    view.height = rgb.height();
    view.bytesPerLine = rgb.bytesPerLine();
    view.bytesPerPixel = 4;
    view.redOffset = 2; // RGB32 in memory on a little-endian machine: B G R X
    view.greenOffset = 1;
    view.blueOffset = 0;
    // The encoded payload's size plus kFrameOverhead.
    const qint64 bytes = qint64(cardcodec::EncodeCardPayload(view).size()) + cardcodec::kFrameOverhead;
    // Whole steps of 4000 bytes: below 20000 bytes the interval is 5 s, and 30000 bytes gives 7
    // steps, so 7 + 2 = 9 s.
    const qint64 n = bytes / 4000;
    return {bytes, n <= 4 ? 5 : static_cast<int>(n + 2)};
}

// Read beside clock_ in Run because the relay's first-byte time is subtracted from this value, not
// from clock_.
qint64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nanoseconds as milliseconds with one decimal: 12345678 ns prints "12.3".
QString Ms(qint64 ns) {
    return QString::number(double(ns) / 1e6, 'f', 1);
}

// One measurement: Run calls Setup, which shows the picture and then runs PrepareCopies, Connect,
// TargetPattern and ShowCardWindow in that order, each needing what the one before found; then the
// timed changes and Report. The members hold the windows and places found on the way, and every
// later grab depends on them staying put.
class LatencyRun {
public:
    explicit LatencyRun(Options options) : o_(std::move(options)) {}
    int Run();

private:
    bool Setup(QString* why);
    bool PrepareCopies(QString* why);
    bool Connect(QString* why);
    bool TargetPattern(QString* why);
    bool ShowCardWindow(QString* why);
    // Exact equality with no tolerance: the tool's own picture never goes through a codec, so any
    // pixel off means it is covered or not painted yet.
    bool PatternOnScreen() { return x_.Grab(QRect(QPoint(0, 0), o_.size)) == pattern_->Picture(); }
    // Before each change: both programs still run and the card window is
    // still where it was put.
    bool StillSetUp(QString* why);
    void Report(const std::vector<qint64>& latencies, const std::vector<int>& waits,
                const std::vector<int>& cards, const std::vector<qint64>& leaving);

    Options o_;
    XScreen x_;
    // Holds prog, config, both logs and, with --keep, the PNG files of changes that did not
    // arrive; removed at the end unless --keep.
    QTemporaryDir work_;
    std::unique_ptr<PatternWindow> pattern_;
    std::unique_ptr<Relay> relay_;
    // 0 until PrepareCopies finds a free odd port whose even neighbour below is free too.
    quint16 relayPort_ = 0;
    std::unique_ptr<HarluneCopy> sender_;
    std::unique_ptr<HarluneCopy> receiver_;
    xcb_window_t senderMain_ = 0;
    xcb_window_t receiverMain_ = 0;
    // 0 until ShowCardWindow finds it; StillSetUp checks its place before each change.
    xcb_window_t cardWindow_ = 0;
    QPoint cardAt_;       // where the card window is kept
    // cardAt_ plus the margin FindPicture found; Run adds it to each card face to grab the
    // receiver's copy of that face.
    QPoint pictureAt_;    // where its picture lies on the screen
    QPoint senderMainAt_; // where the main windows are kept, off the pattern
    QPoint receiverMainAt_;
    // Started in Run; the set-up time and every latency are read from it.
    QElapsedTimer clock_;
};

bool LatencyRun::Setup(QString* why) {
    if (!x_.Ok()) {
        *why = x_.Error();
        return false;
    }
    // The pattern in the top-left corner, the card window beside it or below
    // it, the main windows where they cover neither.
    const QSize s = x_.Size();
    const int w = o_.size.width();
    const int h = o_.size.height();
    // Side by side when twice the width plus 14 fits: 625x241 on a 1280-wide screen needs 1264, so
    // the card window goes to x 635 and both main windows below, at y 271.
    if (2 * w + 14 <= s.width()) {
        cardAt_ = QPoint(w + 10, 0);
        senderMainAt_ = QPoint(0, h + 30);
        receiverMainAt_ = QPoint(s.width() / 2, h + 30);
    } else if (2 * h + 14 <= s.height()) {
        cardAt_ = QPoint(0, h + 10);
        senderMainAt_ = QPoint(w + 10, 0);
        receiverMainAt_ = QPoint(w + 10, s.height() / 2);
    } else {
        *why = QStringLiteral("the screen (%1x%2) has no room for a %3x%4 picture and the card window beside "
                              "it; run under xvfb-run -s \"-screen 0 1920x1280x24\"")
                   .arg(s.width())
                   .arg(s.height())
                   .arg(w)
                   .arg(h);
        return false;
    }

    // At 0,0 because TargetPattern puts the sender's target window on that same rectangle.
    pattern_ = std::make_unique<PatternWindow>(o_.size);
    pattern_->setGeometry(QRect(QPoint(0, 0), o_.size));
    pattern_->show();
    QElapsedTimer t;
    t.start();
    // Up to 10 s for the picture to show exactly, so everything after starts from a painted
    // picture.
    while (!PatternOnScreen()) {
        if (t.hasExpired(10000)) {
            *why = QStringLiteral("the tool's own picture does not show on the screen");
            return false;
        }
        Idle(50);
    }
    // Stops at the first step that fails; its reason is in why and the later steps do not run.
    return PrepareCopies(why) && Connect(why) && TargetPattern(why) && ShowCardWindow(why);
}

bool LatencyRun::PrepareCopies(QString* why) {
    if (!work_.isValid()) {
        *why = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    // With --keep the folder stays after the run, for its logs and PNG files.
    work_.setAutoRemove(!o_.keep);
    // Two copies of the program under their own names, so that each keeps
    // its own settings file; everything else of the build's bin folder (data
    // files, the control's library) is linked beside them.
    const QDir bin = QFileInfo(o_.program).absoluteDir();
    const QString prog = work_.filePath(QStringLiteral("prog"));
    QDir().mkpath(prog);
    for (const QFileInfo& entry : bin.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        if (entry.fileName() != QFileInfo(o_.program).fileName())
            QFile::link(entry.absoluteFilePath(), prog + QLatin1Char('/') + entry.fileName());
    }
    const QString config = work_.filePath(QStringLiteral("config"));
    // Real copies rather than links, so each has its own name and so its own settings file, though
    // both use one config folder; the owner's execute bit is added to the original's permissions.
    for (const char* name : {"harlune-sender", "harlune-receiver"}) {
        const QString copy = prog + QLatin1Char('/') + QLatin1String(name);
        if (!QFile::copy(o_.program, copy) ||
            !QFile::setPermissions(copy, QFile::permissions(o_.program) | QFile::ExeOwner)) {
            *why = QStringLiteral("cannot copy %1 to %2").arg(o_.program, copy);
            return false;
        }
    }
    sender_ =
        std::make_unique<HarluneCopy>(QStringLiteral("the sender"), prog + QStringLiteral("/harlune-sender"),
                                      config, work_.filePath(QStringLiteral("harlune-sender.log")));
    receiver_ = std::make_unique<HarluneCopy>(QStringLiteral("the receiver"),
                                              prog + QStringLiteral("/harlune-receiver"), config,
                                              work_.filePath(QStringLiteral("harlune-receiver.log")));

    if (!o_.privateNetwork) {
        // On the shared loopback these two ports must be free before anything starts, as the usage
        // says.
        for (const quint16 port : {quint16(4554), quint16(4555)}) {
            if (!toolsupport::PortFree(port)) {
                *why =
                    QStringLiteral("port %1 is in use on 127.0.0.1; try again later, or as root").arg(port);
                return false;
            }
        }
    }
    if (o_.relayKbit > 0) {
        // The sender dials the relay's port and binds the one below it.
        for (quint16 p = 4601; p < 4800 && relayPort_ == 0; p += 2)
            if (toolsupport::PortFree(p) && toolsupport::PortFree(p - 1))
                relayPort_ = p;
        if (relayPort_ == 0) {
            *why = QStringLiteral("no free pair of ports for the relay between 4600 and 4800");
            return false;
        }
        // Kbit/s to bytes per second: 1000 kbit gives 125000 bytes each way; the relay forwards to
        // the host's port 4555.
        relay_ = std::make_unique<Relay>(relayPort_, quint16(4555), o_.relayKbit * 1000 / 8);
        if (!relay_->Start(why))
            return false;
    }
    return true;
}

bool LatencyRun::Connect(QString* why) {
    // The lines both copies share; each copy's own lines are appended after them under [General].
    const QByteArray common = "[General]\nWebSite=127.0.0.1:1\nPortMapping=0\n";
    // The sender dials from its connect screen without a session code.
    if (!receiver_->Start(common + "NickName=Bob\nLastConnect=2\nAllowPlainPartners=1\n", {}, why))
        return false;
    // The whole title must match, version 1.0 included.
    const QRegularExpression connectScreen(QStringLiteral("^Harlune v 1\\.0 - Connect$"));
    xcb_window_t w = receiver_->WaitWindow(connectScreen, 10000);
    // The two keys go to the connect screen in order; they count as working only if the waiting
    // window follows within 20 s.
    if (!w || !receiver_->Keys(w, {QStringLiteral("alt+s"), QStringLiteral("alt+r")}) ||
        !receiver_->WaitWindow(QRegularExpression(QStringLiteral("^Harlune v 1\\.0 - Waiting\\.\\.\\.$")),
                               20000)) {
        *why = QStringLiteral("the receiver does not wait for a client (its log: %1)")
                   .arg(receiver_->LastLogLines());
        return false;
    }

    QProcessEnvironment env;
    // With a relay the sender gets the relay's port and the one below it, in that order; without
    // one nothing is set, and Start removes any inherited value.
    if (relay_)
        env.insert(QStringLiteral("HARLUNE_SESSION_PORTS"),
                   QStringLiteral("%1,%2").arg(relayPort_).arg(relayPort_ - 1));
    // The target size is the picture's, so the target window TargetPattern waits for can match the
    // picture's rectangle exactly.
    const QByteArray senderIni =
        common + "NickName=Ann\nLastConnect=1\nLastTargetWidth=" + QByteArray::number(o_.size.width()) +
        "\nLastTargetHeight=" + QByteArray::number(o_.size.height()) + "\n\n[RecentHosts]\n1=127.0.0.1\n";
    if (!sender_->Start(senderIni, env, why))
        return false;
    w = sender_->WaitWindow(connectScreen, 10000);
    if (!w || !sender_->Keys(w, {QStringLiteral("alt+a"), QStringLiteral("alt+c")})) {
        *why = QStringLiteral("the sender's connect screen takes no keys");
        return false;
    }
    // Each main window names the partner, Bob on the sender and Ann on the receiver, so both
    // titles together show both sides met.
    senderMain_ = sender_->WaitWindow(
        QRegularExpression(QStringLiteral("^Bob \\(127\\.0\\.0\\.1\\) - Conversation$")), 30000);
    receiverMain_ = receiver_->WaitWindow(
        QRegularExpression(QStringLiteral("^Ann \\(127\\.0\\.0\\.1\\) - Conversation$")), 30000);
    if (!senderMain_ || !receiverMain_) {
        *why = QStringLiteral("the two copies do not meet (sender's log: %1; receiver's log: %2)")
                   .arg(sender_->LastLogLines(), receiver_->LastLogLines());
        return false;
    }
    // Without a connection through the relay the numbers would not be those of the limited path.
    if (relay_ && relay_->Connections() == 0) {
        *why = QStringLiteral("the sender reached the host without passing the relay: the program does not "
                              "take HARLUNE_SESSION_PORTS");
        return false;
    }
    // Moved off the picture and the card window's place; 300 ms for the moves to settle.
    x_.Move(senderMain_, senderMainAt_);
    x_.Move(receiverMain_, receiverMainAt_);
    Idle(300);
    return true;
}

// The sender's Set Target Area and Send, with its target window put exactly
// over the picture.
bool LatencyRun::TargetPattern(QString* why) {
    // Window ids before Ctrl+T, so the new one is a viewable window not in this list (the last
    // such listed, if several).
    std::vector<xcb_window_t> before;
    for (const auto& w : sender_->Windows())
        before.push_back(w.id);
    sender_->Keys(senderMain_, {QStringLiteral("ctrl+t")});
    xcb_window_t target = 0;
    QElapsedTimer t;
    t.start();
    while (!target && !t.hasExpired(10000)) {
        for (const auto& w : sender_->Windows())
            if (w.viewable && std::find(before.begin(), before.end(), w.id) == before.end())
                target = w.id;
        if (!target)
            Idle(100);
    }
    if (!target) {
        *why = QStringLiteral("Ctrl+T on the sender shows no target window");
        return false;
    }
    // After the move, up to 5 s until the geometry equals the picture's rectangle, size included;
    // a window with no geometry ends the wait at once and fails.
    const QRect want(QPoint(0, 0), o_.size);
    x_.Move(target, want.topLeft());
    t.restart();
    std::optional<QRect> at;
    while ((at = x_.GeometryOf(target)) && *at != want && !t.hasExpired(5000))
        Idle(50);
    if (!at || *at != want) {
        *why = QStringLiteral("the sender's target window lies at %1,%2 %3x%4, not over the picture")
                   .arg(at ? at->x() : -1)
                   .arg(at ? at->y() : -1)
                   .arg(at ? at->width() : -1)
                   .arg(at ? at->height() : -1);
        return false;
    }
    // Then up to 5 s for the target window to stop being viewable; if it stays, the run goes on.
    sender_->Keys(target, {QStringLiteral("alt+o")});
    t.restart();
    while (!t.hasExpired(5000)) {
        bool open = false;
        for (const auto& w : sender_->Windows())
            open = open || (w.id == target && w.viewable);
        if (!open)
            break;
        Idle(50);
    }
    // Raised by Qt and on the X server alike, so nothing of the sender's covers the picture it
    // captures.
    pattern_->raise();
    x_.Raise(pattern_->winId());
    Idle(200);
    return true;
}

// The receiver's Show Received Cards Window, put beside the picture, and the
// wait for its first picture.
bool LatencyRun::ShowCardWindow(QString* why) {
    // Same new-window test as TargetPattern, on the receiver.
    std::vector<xcb_window_t> before;
    for (const auto& w : receiver_->Windows())
        before.push_back(w.id);
    receiver_->Keys(receiverMain_, {QStringLiteral("ctrl+r")});
    QElapsedTimer t;
    t.start();
    while (!cardWindow_ && !t.hasExpired(10000)) {
        for (const auto& w : receiver_->Windows())
            if (w.viewable && std::find(before.begin(), before.end(), w.id) == before.end())
                cardWindow_ = w.id;
        if (!cardWindow_)
            Idle(100);
    }
    if (!cardWindow_) {
        *why = QStringLiteral("Ctrl+R on the receiver shows no card window");
        return false;
    }
    // The card window may open over the picture, and the sender's captures
    // until it is moved away show the card window itself: the picture shifted
    // by the window's margin, which at 800x600 differs from the picture by
    // less than FindPicture's hundredth. So once the window is out of the way,
    // the last card goes face down (the first change turns it up again), and
    // only a card window showing that is searched: the sender captured it
    // after the move.
    const int waitMs = std::max(60, o_.sampleTimeoutS) * 1000;
    t.restart();
    QString seen = QStringLiteral("nothing");
    bool turned = false;
    bool found = false;
    while (!found && !t.hasExpired(waitMs)) {
        const std::optional<QRect> g = x_.GeometryOf(cardWindow_);
        if (!g) {
            *why = QStringLiteral("the receiver's card window closed (its log: %1)")
                       .arg(receiver_->LastLogLines());
            return false;
        }
        // Not yet in place: moved, and looked at again on the next pass.
        if (g->topLeft() != cardAt_) {
            x_.Move(cardWindow_, cardAt_);
            Idle(100);
            continue;
        }
        // Turned only once the window is in place and the picture shows whole; every grab after
        // this can count.
        if (!turned) {
            if (!PatternOnScreen()) {
                seen = QStringLiteral("nothing yet: something covers the picture on the sender's screen");
                Idle(100);
                continue;
            }
            // The last card gets the last back colour; -1 is passed as the card to turn up, as Run
            // passes when no other card comes up.
            pattern_->Turn(pattern_->Cards() - 1, kBacks[std::size(kBacks) - 1], -1);
            turned = true;
        }
        seen = QStringLiteral("a window of %1x%2").arg(g->width()).arg(g->height());
        // Only a window at least the picture's size is searched; FindPicture finds nothing in a
        // smaller shot.
        if (g->width() >= o_.size.width() && g->height() >= o_.size.height()) {
            if (const auto offset = FindPicture(x_.Grab(*g), pattern_->Picture())) {
                // In screen coordinates: the window's corner plus the margin found.
                pictureAt_ = g->topLeft() + *offset;
                found = true;
                continue;
            }
            seen += QStringLiteral(" not showing the picture with its last card face down");
        }
        Idle(100);
    }
    if (!found) {
        *why = QStringLiteral("the receiver's card window does not show the sender's picture within %1 s "
                              "(it shows %2)")
                   .arg(waitMs / 1000)
                   .arg(seen);
        return false;
    }
    // Checked again, since a window over the picture now would spoil every change that follows.
    if (!PatternOnScreen()) {
        *why = QStringLiteral("something covers the picture on the sender's screen");
        return false;
    }
    return true;
}

bool LatencyRun::StillSetUp(QString* why) {
    // Names whichever copy ended; when both have, the sender.
    if (!sender_->Running() || !receiver_->Running()) {
        *why = QStringLiteral("%1 ended (its log: %2)")
                   .arg(sender_->Running() ? receiver_->Label() : sender_->Label(),
                        sender_->Running() ? receiver_->LastLogLines() : sender_->LastLogLines());
        return false;
    }
    const std::optional<QRect> g = x_.GeometryOf(cardWindow_);
    // Must still be at cardAt_, since pictureAt_ was found there and every grab of the receiver
    // relies on it.
    if (!g || g->topLeft() != cardAt_) {
        *why = QStringLiteral("the receiver's card window closed or moved");
        return false;
    }
    return true;
}

int LatencyRun::Run() {
    clock_.start();
    QString why;
    // A failed set-up exits with 2; the folder is named only with --keep, as otherwise it is
    // removed.
    if (!Setup(&why)) {
        std::fprintf(stderr, "harlune-latency: setup failed: %s\n", qPrintable(why));
        if (o_.keep)
            std::fprintf(stderr, "harlune-latency: work folder kept: %s\n", qPrintable(work_.path()));
        return 2;
    }
    std::fprintf(stderr, "harlune-latency: set up in %.1f s; measuring %d changes\n",
                 clock_.elapsed() / 1000.0, o_.samples);

    // Seeded, so the same --seed repeats the same waits.
    QRandomGenerator random(o_.seed);
    std::vector<qint64> latencies; // -1: never arrived
    std::vector<int> waits;
    std::vector<int> cards;
    std::vector<qint64> leaving; // the change's first byte through the relay; -1: none, or no relay
    for (int i = 0; i < o_.samples; ++i) {
        // bounded(max + 1) gives 0 to max inclusive: with the default, 0 to 1000 ms.
        const int wait = static_cast<int>(random.bounded(o_.maxWaitMs + 1));
        Idle(wait);
        if (!StillSetUp(&why)) {
            std::fprintf(stderr, "harlune-latency: setup broke during the measurement: %s\n",
                         qPrintable(why));
            return 2;
        }
        // Card i goes face down, the one turned down before (for the first
        // change, the last card, turned down at set-up) comes up again.
        const int card = i % pattern_->Cards();
        const int up = (i + pattern_->Cards() - 1) % pattern_->Cards();
        // The backs cycle through all eight colours, so two changes in a row never share one.
        const QRgb colour = kBacks[i % std::size(kBacks)];
        std::vector<QRect> faces{pattern_->Face(card)};
        if (up != card)
            faces.push_back(pattern_->Face(up));

        // Armed before the change, so the relay notes the first byte after it.
        if (relay_)
            relay_->WatchForByteToTarget();
        // Two clocks read back to back: steady0 for the relay's first-byte time, t0 for the
        // latency.
        const qint64 steady0 = SteadyNs();
        const qint64 t0 = clock_.nsecsElapsed();
        pattern_->Turn(card, colour, up == card ? -1 : up);
        // Taken after the turn, so each image shows its face as it should now look.
        std::vector<QImage> want;
        for (const QRect& face : faces)
            want.push_back(pattern_->Picture().copy(face));
        // Exact compare on the sender's screen: tells when the tool's own repaint has reached the
        // X server.
        const auto senderShows = [&] {
            for (std::size_t k = 0; k < faces.size(); ++k)
                if (x_.Grab(faces[k]) != want[k])
                    return false;
            return true;
        };
        // Tolerant compare, each face shifted by pictureAt_ into the receiver's card window.
        const auto receiverShows = [&] {
            for (std::size_t k = 0; k < faces.size(); ++k)
                if (!Shows(x_.Grab(faces[k].translated(pictureAt_)), want[k]))
                    return false;
            return true;
        };
        qint64 shown = -1;
        qint64 arrived = -1;
        // The timeout in nanoseconds after t0: 120 s is 120000000000.
        const qint64 deadline = t0 + qint64(o_.sampleTimeoutS) * 1000000000;
        qint64 nextPoll = t0;
        while (clock_.nsecsElapsed() < deadline) {
            if (shown < 0 && senderShows())
                shown = clock_.nsecsElapsed();
            if (receiverShows()) {
                arrived = clock_.nsecsElapsed();
                break;
            }
            // nextPoll moves 5 ms on from t0 whatever the grabs took; when they run late, left is
            // negative and the next poll follows at once, so the polls do not drift but may bunch.
            nextPoll += qint64(kPollMs) * 1000000;
            // Lets the tool's own windows repaint between polls.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            const qint64 left = nextPoll - clock_.nsecsElapsed();
            if (left > 0)
                QThread::usleep(static_cast<unsigned long>(left / 1000));
        }
        // One more look, in case the tool's repaint landed after the last poll.
        if (shown < 0 && senderShows())
            shown = clock_.nsecsElapsed();
        // A change the tool itself never showed is a set-up failure with status 2, not a late
        // arrival.
        if (shown < 0) {
            std::fprintf(stderr, "harlune-latency: the tool's own change does not show on the screen\n");
            return 2;
        }
        // What the receiver showed instead, to tell a slow program from one that
        // paints something else.
        if (arrived < 0 && o_.keep) {
            // Numbered from 1 like the printed changes, with k for each face.
            for (std::size_t k = 0; k < faces.size(); ++k) {
                want[k].save(work_.filePath(QStringLiteral("change-%1-want-%2.png").arg(i + 1).arg(k)));
                x_.Grab(faces[k].translated(pictureAt_))
                    .save(work_.filePath(QStringLiteral("change-%1-got-%2.png").arg(i + 1).arg(k)));
            }
            if (const auto g = x_.GeometryOf(cardWindow_))
                x_.Grab(*g).save(work_.filePath(QStringLiteral("change-%1-cardwindow.png").arg(i + 1)));
            x_.Grab(QRect(QPoint(0, 0), x_.Size()))
                .save(work_.filePath(QStringLiteral("change-%1-screen.png").arg(i + 1)));
        }
        // The relay's first-byte time minus steady0; no first byte or no relay stays -1.
        const qint64 onWire = relay_ ? relay_->FirstByteToTarget() : -1;
        leaving.push_back(onWire < 0 ? -1 : onWire - steady0);
        latencies.push_back(arrived < 0 ? -1 : arrived - t0);
        waits.push_back(wait);
        // Cards are reported from 1.
        cards.push_back(card + 1);
        std::fprintf(stderr, "  change %d: card %d, %s\n", i + 1, card + 1,
                     arrived < 0 ? qPrintable(QStringLiteral("did not arrive in %1 s").arg(o_.sampleTimeoutS))
                                 : qPrintable(Ms(arrived - t0) + QStringLiteral(" ms")));
    }
    Report(latencies, waits, cards, leaving);
    // Status 1 when any change timed out.
    const bool allArrived = std::none_of(latencies.begin(), latencies.end(), [](qint64 l) { return l < 0; });
    return allArrived ? 0 : 1;
}

void LatencyRun::Report(const std::vector<qint64>& latencies, const std::vector<int>& waits,
                        const std::vector<int>& cards, const std::vector<qint64>& leaving) {
    // Computed from the picture as it stands after the last change.
    const auto [frameBytes, intervalS] = BaseFrame(pattern_->Picture());
    std::printf("\nProgram: %s\n", qPrintable(o_.program));
    std::printf("Picture: %dx%d card table, one card face down; its base-protocol PIX frame is %lld bytes "
                "(refresh interval %d s)\n",
                o_.size.width(), o_.size.height(), static_cast<long long>(frameBytes), intervalS);
    if (relay_)
        std::printf("Path: through a relay of %lld kbit/s each way (127.0.0.1:%u to :4555)\n",
                    static_cast<long long>(o_.relayKbit), relayPort_);
    else
        std::printf("Path: direct over loopback\n");
    std::printf("Network: %s; random waits of 0 to %d ms before each change, seeded %u\n",
                o_.privateNetwork ? "private network namespace" : "shared loopback", o_.maxWaitMs, o_.seed);
    std::printf(
        "Latency: from the picture's repaint to the first poll (every %d ms) that sees the change in the "
        "receiver's card window\n",
        kPollMs);
    if (relay_)
        std::printf("First byte: when the relay passed the first byte towards the host after the change, "
                    "roughly when the sender captured it\n");
    // The First byte column appears only with a relay, in the header, the alignment row and every
    // row alike.
    std::printf("\n| Change | Card | Wait before ms |%s Latency ms |\n|---:|---:|---:|%s---:|\n",
                relay_ ? " First byte ms |" : "", relay_ ? "---:|" : "");
    std::vector<qint64> arrived;
    for (std::size_t i = 0; i < latencies.size(); ++i) {
        QString first;
        if (relay_)
            first = (leaving[i] < 0 ? QStringLiteral(" - ")
                                    : QLatin1Char(' ') + Ms(leaving[i]) + QLatin1Char(' ')) +
                    QLatin1Char('|');
        // A change that timed out prints ">" and the timeout in ms: 120 s gives "> 120000".
        std::printf("| %zu | %d | %d |%s %s |\n", i + 1, cards[i], waits[i], qPrintable(first),
                    latencies[i] < 0
                        ? qPrintable(QStringLiteral("> %1").arg(qint64(o_.sampleTimeoutS) * 1000))
                        : qPrintable(Ms(latencies[i])));
        if (latencies[i] >= 0)
            arrived.push_back(latencies[i]);
    }
    std::printf("\n");
    if (arrived.empty()) {
        std::printf("No change arrived.\n");
    } else {
        std::sort(arrived.begin(), arrived.end());
        const std::size_t n = arrived.size();
        // Median of the arrived changes only: for 10, 12, 20 and 30 ms it is (12 + 20) / 2 = 16
        // ms.
        const qint64 median = n % 2 ? arrived[n / 2] : (arrived[n / 2 - 1] + arrived[n / 2]) / 2;
        std::printf("Arrived %zu of %zu: median %s ms, max %s ms, min %s ms\n", n, latencies.size(),
                    qPrintable(Ms(median)), qPrintable(Ms(arrived.back())), qPrintable(Ms(arrived.front())));
    }
    if (relay_)
        std::printf("Relay: %d connection(s); %lld bytes to the host, %lld bytes to the sender\n",
                    relay_->Connections(), static_cast<long long>(relay_->BytesToTarget()),
                    static_cast<long long>(relay_->BytesFromTarget()));
    if (o_.keep)
        std::printf("Work folder (settings, logs): %s\n", qPrintable(work_.path()));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    // A set exitStatus ends the tool with it; privateNetwork and sharedWhy come from the same
    // result.
    const toolsupport::ToolStart start = toolsupport::StartTool("harlune-latency", kUsage, argc, argv);
    if (start.exitStatus)
        return *start.exitStatus;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "harlune-latency: needs an X display; run it under xvfb-run\n%s", kUsage);
        return 2;
    }
    // The picture must be on the X server the programs capture from; Qt
    // would abort on a display it cannot open, so that is tried first.
    if (const XScreen probe; !probe.Ok()) {
        std::fprintf(stderr, "harlune-latency: %s\n", qPrintable(probe.Error()));
        return 2;
    }
    // Forced before QApplication is made, so the tool's windows go to the X server the probe just
    // opened.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);

    QCommandLineParser parser;
    const QCommandLineOption samplesOption(QStringLiteral("samples"), QString(), QStringLiteral("N"));
    const QCommandLineOption sizeOption(QStringLiteral("size"), QString(), QStringLiteral("WxH"));
    const QCommandLineOption relayOption(QStringLiteral("relay-kbit"), QString(), QStringLiteral("K"));
    const QCommandLineOption timeoutOption(QStringLiteral("sample-timeout"), QString(), QStringLiteral("S"));
    const QCommandLineOption maxWaitOption(QStringLiteral("max-wait"), QString(), QStringLiteral("MS"));
    const QCommandLineOption seedOption(QStringLiteral("seed"), QString(), QStringLiteral("N"));
    const QCommandLineOption keepOption(QStringLiteral("keep"));
    const QCommandLineOption noNetnsOption(QStringLiteral("no-netns"));
    parser.addOptions({samplesOption, sizeOption, relayOption, timeoutOption, maxWaitOption, seedOption,
                       keepOption, noNetnsOption});
    const auto usageError = [](const QString& text) {
        std::fprintf(stderr, "harlune-latency: %s\n%s", qPrintable(text), kUsage);
        return 2;
    };
    // parse rather than process, so an error goes through usageError with the usage and status 2.
    if (!parser.parse(app.arguments()))
        return usageError(parser.errorText());
    if (parser.positionalArguments().size() != 1)
        return usageError(QStringLiteral("give exactly one build folder"));

    Options o;
    o.privateNetwork = start.privateNetwork;
    o.keep = parser.isSet(keepOption);
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
        std::fprintf(stderr, "harlune-latency: xdotool is not installed; it drives the programs' windows\n");
        return 2;
    }
    o.program = QDir(parser.positionalArguments().first()).absoluteFilePath(QStringLiteral("bin/harlune"));
    const QFileInfo exe(o.program);
    if (!exe.isFile() || !exe.isExecutable())
        return usageError(
            QStringLiteral("%1 is not an executable file; build the harlune target first").arg(o.program));
    // Whole numbers in a range, or a usage error naming the option.
    const auto number = [&parser](const QCommandLineOption& option, qint64 lowest, qint64 highest,
                                  qint64 fallback, qint64* out) {
        // An option not given yields the fallback without a range check; a given one must be a
        // whole number from lowest to highest, so "10x", or 0 for --samples, fails.
        if (!parser.isSet(option)) {
            *out = fallback;
            return true;
        }
        bool ok = false;
        *out = parser.value(option).toLongLong(&ok);
        return ok && *out >= lowest && *out <= highest;
    };
    qint64 value = 0;
    if (!number(samplesOption, 1, 1000, o.samples, &value))
        return usageError(QStringLiteral("--samples takes a number from 1 to 1000"));
    o.samples = static_cast<int>(value);
    // Fallback 0 is below the lowest 8, but a fallback is never checked, so no --relay-kbit means
    // no relay.
    if (!number(relayOption, 8, 10000000, 0, &value))
        return usageError(QStringLiteral("--relay-kbit takes a number from 8 to 10000000"));
    o.relayKbit = value;
    if (!number(timeoutOption, 1, 3600, o.sampleTimeoutS, &value))
        return usageError(QStringLiteral("--sample-timeout takes seconds from 1 to 3600"));
    o.sampleTimeoutS = static_cast<int>(value);
    if (!number(maxWaitOption, 0, 600000, o.maxWaitMs, &value))
        return usageError(QStringLiteral("--max-wait takes milliseconds from 0 to 600000"));
    o.maxWaitMs = static_cast<int>(value);
    // The random fallback is drawn even when --seed is given; Report prints the seed, so a run can
    // be repeated.
    if (!number(seedOption, 0, 0xFFFFFFFFLL, QRandomGenerator::system()->generate(), &value))
        return usageError(QStringLiteral("--seed takes a number from 0 to 4294967295"));
    o.seed = static_cast<quint32>(value);
    // Only these three sizes are taken.
    if (parser.isSet(sizeOption)) {
        const QString size = parser.value(sizeOption);
        if (size == QLatin1String("625x241"))
            o.size = QSize(625, 241);
        else if (size == QLatin1String("180x110"))
            o.size = QSize(180, 110);
        else if (size == QLatin1String("800x600"))
            o.size = QSize(800, 600);
        else
            return usageError(QStringLiteral("--size takes 625x241, 180x110 or 800x600"));
    }

    if (start.privateNetwork)
        std::fprintf(stderr, "harlune-latency: in a private network namespace (loopback only)\n");
    else
        std::fprintf(stderr, "harlune-latency: on the shared 127.0.0.1 (%s)\n", qPrintable(start.sharedWhy));
    LatencyRun run(std::move(o));
    return run.Run();
}
