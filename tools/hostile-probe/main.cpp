// hostile-probe: plays a hostile partner (or address page) against the real
// program, one input class at a time, and prints for each the program's peak
// resident memory, the longest time its window went unanswered, and whether
// it ended. Run it under an X server, as root for a private network.
#include "attacks.h"
#include "toolstart.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QThread>

#include <cstdio>

namespace {

// Goals for every class that is not calibration, compared in KiB as the Outcome fields are; a peak
// of exactly 307200 KiB (300 MiB) already misses.
constexpr qint64 kPeakGoalKiB = 300 * 1024;
// A stall of 250 ms or more misses the goal, and 249 still meets it.
constexpr qint64 kStallGoalMs = 250;

// Printed after each usage error below and also handed to StartTool.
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
    "  --class N       a class (1..11) or one case of it (1a, 2b...); repeat or separate by\n"
    "                  commas; all classes when not given. Class 0 checks the tool itself:\n"
    "                  it freezes the program for 1 s, which must read as a stall of 1 s.\n"
    "                  Class 8 plays the host's router: as root, in the private namespace\n"
    "  --keep          keep each run's folder (settings file, program log)\n"
    "  --no-netns      stay in the shared network even as root\n"
    "\n"
    "Exit status: 0 every class met the goals (peak < 300 MiB, no stall of 250 ms or more,\n"
    "no crash), 1 some class missed one, 2 usage error or a class could not be set up.\n";

// The one-minute load average.
QByteArray LoadAverage() {
    // Only the first blank-separated field is kept, so "0.52 0.40 0.31 ..." gives "0.52"; "?" when
    // the file cannot be opened.
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0) : QByteArray("?");
}

// Escapes pipes so that free text such as inputs, notes or setup errors cannot split a cell of the
// Markdown table: "a|b" becomes "a\|b".
QString Cell(QString text) {
    return text.replace(QLatin1Char('|'), QStringLiteral("\\|"));
}

} // namespace

int main(int argc, char** argv) {
    // StartTool can end the run before Qt starts, and its status is returned as is; its
    // privateNetwork and sharedWhy fields are used further down.
    const toolsupport::ToolStart start = toolsupport::StartTool("hostile-probe", kUsage, argc, argv);
    if (start.exitStatus)
        return *start.exitStatus;

    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption programOption(QStringLiteral("program"), QString(), QStringLiteral("path"));
    const QCommandLineOption classOption(QStringLiteral("class"), QString(), QStringLiteral("N"));
    const QCommandLineOption keepOption(QStringLiteral("keep"));
    const QCommandLineOption noNetnsOption(QStringLiteral("no-netns"));
    parser.addOptions({programOption, classOption, keepOption, noNetnsOption});
    // A parse error or any positional argument is a usage error with status 2; when the parser
    // gives no text, the positional argument is the cause.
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
    // Both existence and the execute bit are checked before any class runs, and the path is then
    // made absolute so it no longer depends on the current directory.
    const QFileInfo exe(options.program);
    if (!exe.isFile() || !exe.isExecutable()) {
        std::fprintf(stderr, "hostile-probe: %s is not an executable file\n", qPrintable(options.program));
        return 2;
    }
    options.program = exe.absoluteFilePath();
    // Only the variable's presence is checked here; whether a server answers shows up later, when
    // a class starts its monitor.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "hostile-probe: needs an X display; run it under xvfb-run\n");
        return 2;
    }

    // Classes keep the order in which they were first named, without repeats: "--class 2,2a" runs
    // 2a and 2b once each.
    std::vector<const InputClass*> chosen;
    QStringList wanted;
    for (const QString& value : parser.values(classOption))
        wanted += value.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& w : wanted) {
        bool matched = false;
        for (const InputClass& c : InputClasses()) {
            // "10" names both of 10a and 10b, and never 1a.
            QString number = c.id;
            // A trailing letter is dropped only from ids longer than one character, so "10a" gives
            // "10", "1a" gives "1" and "0" stays; "1" then matches 1a and 1b, while "10" matches
            // only 10a and 10b.
            if (number.size() > 1 && number.back().isLetter())
                number.chop(1);
            if (c.id == w || number == w) {
                if (std::find(chosen.begin(), chosen.end(), &c) == chosen.end())
                    chosen.push_back(&c);
                matched = true;
            }
        }
        // One unknown name stops the whole run with status 2 before any class runs.
        if (!matched) {
            std::fprintf(
                stderr,
                "hostile-probe: no class '%s'; classes are 0 1a 1b 2a 2b 3a 3b 4 5 6 7 8 9 10a 10b 11a 11b\n",
                qPrintable(w));
            return 2;
        }
    }
    // With no --class at all, every class but calibration runs; calibration runs only when named,
    // as in "--class 0".
    if (wanted.isEmpty())
        for (const InputClass& c : InputClasses())
            if (!c.calibration)
                chosen.push_back(&c);

    if (start.privateNetwork) {
        std::fprintf(stderr, "hostile-probe: in a private network namespace (loopback only)\n");
    } else {
        std::fprintf(stderr,
                     "hostile-probe: WARNING: %s; running on the shared 127.0.0.1, where another copy of the "
                     "program or a test may use ports 4554 and 4555\n",
                     qPrintable(start.sharedWhy));
        // The ports are checked once, before the first class.
        for (const quint16 port : {quint16(4554), quint16(4555)}) {
            if (!toolsupport::PortFree(port)) {
                std::fprintf(stderr, "hostile-probe: port %u is in use; try again later or as root\n", port);
                return 2;
            }
        }
    }

    // Stalls grow with whatever else the machine is doing; the load tells.
    const QByteArray loadAtStart = LoadAverage();
    // Printed in the header in UTC ISO form, next to the two load averages.
    const QDateTime started = QDateTime::currentDateTimeUtc();
    std::vector<Outcome> outcomes;
    // Classes run one after another, each filling its own Outcome; progress goes to stderr and the
    // table to stdout only after all have run, so the table can be redirected on its own.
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
        start.privateNetwork ? "private network namespace" : "shared loopback", QThread::idealThreadCount(),
        loadAtStart.constData(), loadAtEnd.constData());
    std::printf("| Class | Input | Peak MiB | End MiB | Longest stall ms | Crash | Goals | Notes |\n");
    std::printf("|---|---|---:|---:|---:|---|---|---|\n");
    // 0 when all goals are met, 1 when some class missed one, 2 when a class could not be set up;
    // a 2 is never lowered, since a miss only raises a status of 0.
    int status = 0;
    for (const Outcome& o : outcomes) {
        // A class that could not be set up shows no figures and forces status 2 even after an
        // earlier 1.
        if (!o.setupError.isEmpty()) {
            std::printf("| %s | %s | - | - | - | - | not run | setup failed: %s |\n", qPrintable(o.id),
                        qPrintable(Cell(o.input)), qPrintable(Cell(o.setupError)));
            status = 2;
            continue;
        }
        // Calibration rows show their figures but are never judged against the goals and never
        // change the status.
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
        // A stall of -1 means the window never answered, and that counts as a miss.
        if (o.stallMs < 0 || o.stallMs >= kStallGoalMs)
            missed << QStringLiteral("stall");
        if (o.crashed)
            missed << QStringLiteral("crash");
        if (!missed.isEmpty() && status == 0)
            status = 1;
        QStringList notes = o.notes;
        // The seconds are whole: an attackMs of 12345 reads "12 s".
        if (o.busyAtEnd)
            notes << QStringLiteral("still busy when the class's %1 s were up").arg(o.attackMs / 1000);
        // KiB are shown as whole MiB by truncation, so 307199 KiB prints 299; an unset end memory
        // prints "-".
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
