/*
 * Launches a program through QProcess with a freshly written settings file, then drives it through
 * the X server. Windows are found by matching the program's process id through the XConnection,
 * and keys are sent by running xdotool as a child process. Start sets pid_, so WaitWindow, Windows
 * and Keys only find the program's windows after it. The destructor stops the process.
 * LastLogLines reads the end of a log so a caller can report why a program failed.
 */
#include "programcopy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

#include <signal.h>
#include <sys/prctl.h>

namespace toolsupport {

std::optional<QString> LastLogLines(const QString& logFile, int maxChars) {
    QFile log(logFile);
    if (!log.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Only the last 4096 bytes are read, so a long log costs no more; the first line in that
    // window may be cut part-way.
    constexpr qint64 kTail = 4096;
    // For example, a 10000-byte log is read from offset 5904, and a 1000-byte log from 0.
    log.seek(std::max<qint64>(0, log.size() - kTail));
    QStringList lines;
    for (const QByteArray& line : log.read(kTail).split('\n'))
        if (!line.trimmed().isEmpty())
            lines << QString::fromUtf8(line.simplified());
    const QString last = lines.mid(std::max<qsizetype>(0, lines.size() - 3)).join(QStringLiteral(" / "));
    // The "..." is added after the cut, so a shortened result is maxChars + 3 characters long.
    return last.size() > maxChars ? last.left(maxChars) + QStringLiteral("...") : last;
}

ProgramCopy::ProgramCopy(QString executable, std::unique_ptr<XConnection> x)
    : executable_(std::move(executable)), x_(std::move(x)) {}

// Stopping here kills a still-running copy when its owner goes away.
ProgramCopy::~ProgramCopy() {
    Stop();
}

bool ProgramCopy::Start(const Launch& launch, QString* why) {
    // Without a working X connection no window can be found, so the start is refused before
    // anything is written.
    if (!x_->Ok()) {
        *why = x_->Error();
        return false;
    }
    const QString folder = launch.configHome + QStringLiteral("/Harlune");
    // The name comes from the executable: "/opt/bin/game.x" gives "game.conf" in the folder under
    // configHome.
    settingsFile_ =
        folder + QLatin1Char('/') + QFileInfo(executable_).completeBaseName() + QStringLiteral(".conf");
    QFile conf(settingsFile_);
    // A short write fails the start just as a failed mkpath or open does.
    if (!QDir().mkpath(folder) || !conf.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        conf.write(launch.settingsIni) != launch.settingsIni.size()) {
        *why = QStringLiteral("cannot write %1").arg(settingsFile_);
        return false;
    }
    // Closing flushes the settings to disk before the program can read them.
    conf.close();

    QProcessEnvironment env = launch.environment;
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), launch.configHome);
    proc_.setProcessEnvironment(env);
    proc_.setWorkingDirectory(launch.workingDirectory);
    // Merged channels plus an output file send all of the program's output to the log.
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    proc_.setStandardOutputFile(launch.logFile, launch.logMode);
    proc_.setStandardInputFile(QProcess::nullDevice());
    // PR_SET_PDEATHSIG is set in the child after the fork, so the kernel sends it SIGKILL when its
    // parent goes away.
    if (launch.endWithTool)
        proc_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // A busy X server now and then refuses a program's first connection, and
    // the program then ends at once; it is started again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        proc_.start(executable_, {});
        // A failure to start at all is returned at once and not retried; only a missing connect
        // screen leads to another attempt.
        if (!proc_.waitForStarted(10000)) {
            *why = QStringLiteral("cannot start %1: %2").arg(executable_, proc_.errorString());
            return false;
        }
        pid_ = proc_.processId();
        // WaitWindow returns 0 early if Running() reports the copy has ended, so a crash does not
        // cost the full 60 seconds.
        if (WaitWindow(QRegularExpression(QStringLiteral("^Harlune v 1\\.0 - Connect$")), 60000))
            return true;
        *why = NoConnectScreen();
        // The failed copy is killed before the next attempt; after the third, false is returned
        // with the last reason.
        Stop();
    }
    return false;
}

void ProgramCopy::Stop() {
    // Only a running process is killed, and finishing is awaited for up to 10 seconds.
    if (proc_.state() != QProcess::NotRunning) {
        proc_.kill();
        proc_.waitForFinished(10000);
    }
}

void ProgramCopy::Pause(int ms) const {
    QThread::msleep(static_cast<unsigned long>(ms));
}

xcb_window_t ProgramCopy::WaitWindow(const QRegularExpression& caption, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    do {
        // The window list is fetched again on each pass, because the program creates and maps
        // windows while it runs.
        for (const auto& w : x_->WindowsOf(pid_)) {
            if (!w.viewable)
                continue;
            const auto c = x_->CaptionOf(w.id);
            if (c && caption.match(c->text).hasMatch())
                return w.id;
        }
        // The ended check comes after the scan, so a matching window found in the same pass still
        // wins.
        if (!Running())
            return 0;
        Pause(100);
    } while (!t.hasExpired(timeoutMs));
    return 0;
}

bool ProgramCopy::Xdo(const QStringList& args, int timeoutMs) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForStarted(timeoutMs))
        return false;
    // On timeout xdotool is killed and reaped before false is returned.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    // Success means a normal exit with code 0.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool ProgramCopy::Keys(xcb_window_t window, const QStringList& keys) {
    const QString id = QString::number(window);
    // Without a window manager --sync can wait for a focus change that is
    // never reported; the plain request then does.
    if (!Xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}, 3000))
        Xdo({QStringLiteral("windowfocus"), id});
    Pause(200);
    for (const QString& key : keys) {
        // The first key that fails stops the sequence; the keys before it have already been sent.
        if (!Xdo({QStringLiteral("key"), key}))
            return false;
        Pause(300);
    }
    return true;
}

} // namespace toolsupport
