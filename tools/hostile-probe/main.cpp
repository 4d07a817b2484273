// hostile-probe: plays a hostile partner (or address page) against the real
// program, one input class at a time, and prints for each the program's peak
// resident memory, the longest time its window went unanswered, and whether
// it ended. Run it under an X server, as root for a private network.
#include "attacks.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSysInfo>
#include <QTcpServer>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qint64 kPeakGoalKiB = 300 * 1024;
constexpr qint64 kStallGoalMs = 250;

const char kUsage[] =
    "usage: hostile-probe --program path/to/harlune [--class N]... [--keep] [--no-netns]\n"
    "\n"
    "Plays a hostile partner against the real program, one input class at a time, and prints\n"
    "a Markdown table: peak resident memory, longest unanswered stretch of its window, crash.\n"
    "Needs an X display (xvfb-run -a -s \"-screen 0 1280x1024x24\" hostile-probe ...) and\n"
    "xdotool. As root it runs in a private network namespace of its own; otherwise on the\n"
    "shared 127.0.0.1, where ports 4554 and 4555 must be free.\n"
    "\n"
    "  --program PATH  the harlune executable to test\n"
    "  --class N       a class (1..7) or one case of it (1a, 2b...); repeat or separate by\n"
    "                  commas; all classes when not given. Class 0 checks the tool itself:\n"
    "                  it freezes the program for 1 s, which must read as a stall of 1 s\n"
    "  --keep          keep each run's folder (settings file, program log)\n"
    "  --no-netns      stay in the shared network even as root\n"
    "\n"
    "Exit status: 0 every class met the goals (peak < 300 MiB, no stall of 250 ms or more,\n"
    "no crash), 1 some class missed one, 2 usage error or a class could not be set up.\n";

// A network of our own with only a loopback interface: the program's fixed
// ports can then never meet another copy of it on this machine.
bool EnterPrivateNetwork(QString* why) {
    if (::geteuid() != 0) {
        *why = QStringLiteral("not running as root");
        return false;
    }
    // An X display reached over TCP would be left behind in the old network.
    const QByteArray display = qgetenv("DISPLAY");
    if (!display.startsWith(':') && !display.startsWith("unix:")) {
        *why = QStringLiteral("the X display '%1' is not a local one").arg(QString::fromLocal8Bit(display));
        return false;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        *why = QStringLiteral("unshare(CLONE_NEWNET): %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                    ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (!up) {
        std::fprintf(stderr,
                     "hostile-probe: cannot bring up the loopback interface of the private network: %s\n",
                     std::strerror(error));
        std::exit(2);
    }
    return true;
}

bool PortFree(quint16 port) {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

// The one-minute load average.
QByteArray LoadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0) : QByteArray("?");
}

QString Cell(QString text) {
    return text.replace(QLatin1Char('|'), QStringLiteral("\\|"));
}

} // namespace

int main(int argc, char** argv) {
    bool sharedNetwork = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-netns") == 0)
            sharedNetwork = true;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // Before any thread exists: a namespace applies to the calling thread only.
    QString why = QStringLiteral("--no-netns given");
    const bool privateNetwork = !sharedNetwork && EnterPrivateNetwork(&why);

    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption programOption(QStringLiteral("program"), QString(), QStringLiteral("path"));
    const QCommandLineOption classOption(QStringLiteral("class"), QString(), QStringLiteral("N"));
    const QCommandLineOption keepOption(QStringLiteral("keep"));
    const QCommandLineOption noNetnsOption(QStringLiteral("no-netns"));
    parser.addOptions({programOption, classOption, keepOption, noNetnsOption});
    if (!parser.parse(app.arguments()) || !parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "hostile-probe: %s\n%s",
                     qPrintable(parser.errorText().isEmpty() ? QStringLiteral("unexpected argument")
                                                             : parser.errorText()),
                     kUsage);
        return 2;
    }
    ProbeOptions options;
    options.program = parser.value(programOption);
    options.keep = parser.isSet(keepOption);
    if (options.program.isEmpty()) {
        std::fprintf(stderr, "hostile-probe: --program is required\n%s", kUsage);
        return 2;
    }
    const QFileInfo exe(options.program);
    if (!exe.isFile() || !exe.isExecutable()) {
        std::fprintf(stderr, "hostile-probe: %s is not an executable file\n", qPrintable(options.program));
        return 2;
    }
    options.program = exe.absoluteFilePath();
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "hostile-probe: needs an X display; run it under xvfb-run\n");
        return 2;
    }

    std::vector<const InputClass*> chosen;
    QStringList wanted;
    for (const QString& value : parser.values(classOption))
        wanted += value.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& w : wanted) {
        bool matched = false;
        for (const InputClass& c : InputClasses()) {
            if (c.id == w || c.id.left(1) == w) {
                if (std::find(chosen.begin(), chosen.end(), &c) == chosen.end())
                    chosen.push_back(&c);
                matched = true;
            }
        }
        if (!matched) {
            std::fprintf(stderr, "hostile-probe: no class '%s'; classes are 0 1a 1b 2a 2b 3a 3b 4 5 6 7\n",
                         qPrintable(w));
            return 2;
        }
    }
    if (wanted.isEmpty())
        for (const InputClass& c : InputClasses())
            if (!c.calibration)
                chosen.push_back(&c);

    if (privateNetwork) {
        std::fprintf(stderr, "hostile-probe: in a private network namespace (loopback only)\n");
    } else {
        std::fprintf(stderr,
                     "hostile-probe: WARNING: %s; running on the shared 127.0.0.1, where another copy of the "
                     "program or a test may use ports 4554 and 4555\n",
                     qPrintable(why));
        for (const quint16 port : {quint16(4554), quint16(4555)}) {
            if (!PortFree(port)) {
                std::fprintf(stderr, "hostile-probe: port %u is in use; try again later or as root\n", port);
                return 2;
            }
        }
    }

    // Stalls grow with whatever else the machine is doing; the load tells.
    const QByteArray loadAtStart = LoadAverage();
    const QDateTime started = QDateTime::currentDateTimeUtc();
    std::vector<Outcome> outcomes;
    for (const InputClass* c : chosen) {
        std::fprintf(stderr, "class %s: %s\n", qPrintable(c->id), qPrintable(c->input));
        Outcome o;
        o.id = c->id;
        o.input = c->input;
        o.calibration = c->calibration;
        c->run(options, &o);
        outcomes.push_back(std::move(o));
    }

    const QByteArray loadAtEnd = LoadAverage();
    std::printf(
        "\nProgram: %s\nRun: %s, %s, %s, %d processors, load average %s at the start, %s at the end\n\n",
        qPrintable(options.program), qPrintable(started.toString(Qt::ISODate)),
        qPrintable(QSysInfo::prettyProductName()),
        privateNetwork ? "private network namespace" : "shared loopback", QThread::idealThreadCount(),
        loadAtStart.constData(), loadAtEnd.constData());
    std::printf("| Class | Input | Peak MiB | End MiB | Longest stall ms | Crash | Goals | Notes |\n");
    std::printf("|---|---|---:|---:|---:|---|---|---|\n");
    int status = 0;
    for (const Outcome& o : outcomes) {
        if (!o.setupError.isEmpty()) {
            std::printf("| %s | %s | - | - | - | - | not run | setup failed: %s |\n", qPrintable(o.id),
                        qPrintable(Cell(o.input)), qPrintable(Cell(o.setupError)));
            status = 2;
            continue;
        }
        if (o.calibration) {
            std::printf("| %s | %s | %lld | - | %s | %s | calibration | %s |\n", qPrintable(o.id),
                        qPrintable(Cell(o.input)), static_cast<long long>(o.peakKiB / 1024),
                        qPrintable(QString::number(o.stallMs)), o.crashed ? "yes" : "no",
                        qPrintable(Cell(o.notes.join(QStringLiteral("; ")))));
            continue;
        }
        QStringList missed;
        if (o.peakKiB >= kPeakGoalKiB)
            missed << QStringLiteral("memory");
        if (o.stallMs < 0 || o.stallMs >= kStallGoalMs)
            missed << QStringLiteral("stall");
        if (o.crashed)
            missed << QStringLiteral("crash");
        if (!missed.isEmpty() && status == 0)
            status = 1;
        QStringList notes = o.notes;
        if (o.busyAtEnd)
            notes << QStringLiteral("still busy when the class's %1 s were up").arg(o.attackMs / 1000);
        std::printf("| %s | %s | %lld | %s | %s | %s | %s | %s |\n", qPrintable(o.id),
                    qPrintable(Cell(o.input)), static_cast<long long>(o.peakKiB / 1024),
                    o.endKiB >= 0 ? qPrintable(QString::number(o.endKiB / 1024)) : "-",
                    o.stallMs >= 0 ? qPrintable(QString::number(o.stallMs)) : "no answer",
                    o.crashed ? qPrintable(QStringLiteral("yes: ") + o.end) : "no",
                    missed.isEmpty()
                        ? "met"
                        : qPrintable(QStringLiteral("missed: ") + missed.join(QStringLiteral(", "))),
                    qPrintable(Cell(notes.join(QStringLiteral("; ")))));
    }
    std::fflush(stdout);
    return status;
}
