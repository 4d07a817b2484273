/*
 * Runs the program under test through ProgramCopy in a temporary folder, with its own settings and
 * log file, and steers it by window captions and key presses. Start builds the Launch from
 * Settings; Host and ConnectAsClient need a started program, and each waits for the connect
 * caption, sends two keys and then waits for the caption that shows the result. Running reads
 * /proc, while EndDescription reads the QProcess state for the report. The destructor stops the
 * process before the dir_ member deletes the folder that holds the log.
 */
#include "program.h"

#include "xwindows.h"

#include <QFile>
#include <QProcessEnvironment>

#include <cstring>
#include <memory>

namespace {

bool ProcessAlive(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    // A missing /proc entry or a pid of 0 or less counts as not alive, and so does a zombie
    // ("State:\tZ"), which has ended but has not been reaped.
    if (pid <= 0 || !f.open(QIODevice::ReadOnly))
        return false;
    return !f.readAll().contains("\nState:\tZ");
}

} // namespace

Program::Program(QString executable) : ProgramCopy(std::move(executable), std::make_unique<XDisplay>()) {}

Program::~Program() {
    // Before the folder with its log goes.
    Stop();
}

QString Program::LogFile() const {
    return dir_.filePath(QStringLiteral("harlune.log"));
}

QString Program::LastLogLines() const {
    // Gives an empty string when no log lines can be read.
    return toolsupport::LastLogLines(LogFile(), 240).value_or(QString());
}

QString Program::NoConnectScreen() const {
    return QStringLiteral("the program shows no connect screen (%1)").arg(LastLogLines());
}

bool Program::Start(const Settings& settings, QString* why) {
    // why is written without a null check, so callers must pass a valid pointer.
    if (!dir_.isValid()) {
        *why = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    Launch launch;
    launch.configHome = dir_.filePath(QStringLiteral("config"));
    launch.settingsIni = "[General]\nNickName=Hal\nWebSite=" + settings.webSite.toUtf8() +
                         "\nLastConnect=" + QByteArray::number(settings.lastConnect) +
                         // The probes speak the base protocol, which a host refuses by default.
                         "\nAllowPlainPartners=1\n";
    if (!settings.recentHost.isEmpty())
        launch.settingsIni += "\n[RecentHosts]\n1=" + settings.recentHost.toUtf8() + "\n";
    launch.environment = QProcessEnvironment::systemEnvironment();
    // A platform setting inherited by the tool is not passed on, so the program opens real windows
    // for the window-driven steps.
    launch.environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    launch.workingDirectory = dir_.path();
    launch.logFile = LogFile();
    return ProgramCopy::Start(launch, why);
}

bool Program::Running() const {
    return ProcessAlive(Pid());
}

QString Program::EndDescription() {
    // Waits up to 3 s for a process that is still running; without an end, the exit status would
    // mean nothing.
    if (Process().state() != QProcess::NotRunning && !Process().waitForFinished(3000))
        return QStringLiteral("still running");
    if (Process().exitStatus() == QProcess::CrashExit) {
        // On a crash the code reads exitCode as the signal number; sigabbrev_np gives the name
        // without "SIG", or null for an unknown number, which becomes "?".
        const int sig = Process().exitCode();
        const char* name = sigabbrev_np(sig);
        return QStringLiteral("signal %1 (SIG%2)").arg(sig).arg(QString::fromLatin1(name ? name : "?"));
    }
    return QStringLiteral("exit %1").arg(Process().exitCode());
}

bool Program::Move(xcb_window_t w, int x, int y) {
    return Xdo({QStringLiteral("windowmove"), QString::number(w), QString::number(x), QString::number(y)});
}

bool Program::Host(QString* why) {
    const xcb_window_t connect =
        WaitWindow(QRegularExpression(QStringLiteral("^Harlune v 1\\.0 - Connect$")), 10000);
    if (!connect) {
        *why = QStringLiteral("no connect screen");
        return false;
    }
    // The two keys are sent in this order; only the caption that follows shows whether they took
    // effect.
    Keys(connect, {QStringLiteral("alt+s"), QStringLiteral("alt+r")});
    if (!WaitWindow(QRegularExpression(QStringLiteral("^Harlune v 1\\.0 - Waiting\\.\\.\\.$")), 20000)) {
        *why = QStringLiteral("the program does not wait for a client");
        return false;
    }
    return true;
}

bool Program::ConnectAsClient(QString* why) {
    const xcb_window_t connect =
        WaitWindow(QRegularExpression(QStringLiteral("^Harlune v 1\\.0 - Connect$")), 10000);
    if (!connect) {
        *why = QStringLiteral("no connect screen");
        return false;
    }
    Keys(connect, {QStringLiteral("alt+a"), QStringLiteral("alt+c")});
    // Accepts the caption while connecting as well as once connected, so success does not depend
    // on the connection completing within 20 s.
    if (!WaitWindow(QRegularExpression(QStringLiteral("^Harlune v 1\\.0 - Connect(ing\\.\\.\\.|ed to .*)$")),
                    20000)) {
        *why = QStringLiteral("the program does not connect");
        return false;
    }
    return true;
}
