#include "program.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <cstring>

namespace {

bool ProcessAlive(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !f.open(QIODevice::ReadOnly))
        return false;
    return !f.readAll().contains("\nState:\tZ");
}

} // namespace

Program::Program(QString executable) : executable_(std::move(executable)) {}

Program::~Program() {
    Stop();
}

QString Program::LogFile() const {
    return dir_.filePath(QStringLiteral("harlune.log"));
}

QString Program::LastLogLines() const {
    QFile log(LogFile());
    if (!log.open(QIODevice::ReadOnly))
        return {};
    constexpr qint64 kTail = 4096;
    log.seek(std::max<qint64>(0, log.size() - kTail));
    QStringList lines;
    for (const QByteArray& line : log.read(kTail).split('\n'))
        if (!line.trimmed().isEmpty())
            lines << QString::fromUtf8(line.simplified());
    const QString last = lines.mid(std::max<qsizetype>(0, lines.size() - 3)).join(QStringLiteral(" / "));
    return last.size() > 240 ? last.left(240) + QStringLiteral("...") : last;
}

bool Program::Start(const Settings& settings, QString* why) {
    if (!dir_.isValid()) {
        *why = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    if (!x_.Ok()) {
        *why = x_.Error();
        return false;
    }
    const QString config = dir_.filePath(QStringLiteral("config"));
    QDir().mkpath(config + QStringLiteral("/Harlune"));
    settingsFile_ = config + QStringLiteral("/Harlune/") + QFileInfo(executable_).completeBaseName() +
                    QStringLiteral(".conf");
    QByteArray ini = "[General]\nNickName=Hal\nWebSite=" + settings.webSite.toUtf8() +
                     "\nLastConnect=" + QByteArray::number(settings.lastConnect) + "\n";
    if (!settings.recentHost.isEmpty())
        ini += "\n[RecentHosts]\n1=" + settings.recentHost.toUtf8() + "\n";
    QFile conf(settingsFile_);
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate) || conf.write(ini) != ini.size()) {
        *why = QStringLiteral("cannot write %1").arg(settingsFile_);
        return false;
    }
    conf.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    proc_.setProcessEnvironment(env);
    proc_.setWorkingDirectory(dir_.path());
    // Whatever the program logs goes to a file, so that a flood of log lines
    // can never block it on a full pipe.
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    proc_.setStandardOutputFile(LogFile());
    proc_.setStandardInputFile(QProcess::nullDevice());
    // A busy X server now and then refuses the program's first connection,
    // and the program then ends at once; it is started again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        proc_.start(executable_, {});
        if (!proc_.waitForStarted(10000)) {
            *why = QStringLiteral("cannot start %1: %2").arg(executable_, proc_.errorString());
            return false;
        }
        pid_ = proc_.processId();
        if (WaitWindow(QRegularExpression(QStringLiteral("^Harlune v 1\\.0 - Connect$")), 60000))
            return true;
        *why = QStringLiteral("the program shows no connect screen (%1)").arg(LastLogLines());
        Stop();
    }
    return false;
}

void Program::Stop() {
    if (proc_.state() != QProcess::NotRunning) {
        proc_.kill();
        proc_.waitForFinished(10000);
    }
}

bool Program::Running() const {
    return ProcessAlive(pid_);
}

QString Program::EndDescription() {
    if (proc_.state() != QProcess::NotRunning && !proc_.waitForFinished(3000))
        return QStringLiteral("still running");
    if (proc_.exitStatus() == QProcess::CrashExit) {
        const int sig = proc_.exitCode();
        const char* name = sigabbrev_np(sig);
        return QStringLiteral("signal %1 (SIG%2)").arg(sig).arg(QString::fromLatin1(name ? name : "?"));
    }
    return QStringLiteral("exit %1").arg(proc_.exitCode());
}

xcb_window_t Program::WaitWindow(const QRegularExpression& caption, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    do {
        for (const auto& w : x_.WindowsOf(pid_)) {
            if (!w.viewable)
                continue;
            const auto c = x_.CaptionOf(w.id);
            if (c && caption.match(c->text).hasMatch())
                return w.id;
        }
        if (!Running())
            return 0;
        QThread::msleep(100);
    } while (!t.hasExpired(timeoutMs));
    return 0;
}

bool Program::Xdo(const QStringList& args, int timeoutMs) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForStarted(timeoutMs))
        return false;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool Program::Keys(xcb_window_t w, const QStringList& keys) {
    const QString id = QString::number(w);
    // Without a window manager --sync can wait for a focus change that is
    // never reported; the plain request then does.
    if (!Xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}, 3000))
        Xdo({QStringLiteral("windowfocus"), id});
    QThread::msleep(200);
    for (const QString& key : keys) {
        if (!Xdo({QStringLiteral("key"), key}))
            return false;
        QThread::msleep(300);
    }
    return true;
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
    if (!WaitWindow(QRegularExpression(QStringLiteral("^Harlune v 1\\.0 - Connect(ing\\.\\.\\.|ed to .*)$")),
                    20000)) {
        *why = QStringLiteral("the program does not connect");
        return false;
    }
    return true;
}
