#include "harlunecopy.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

#include <signal.h>
#include <sys/prctl.h>

void Idle(int ms) {
    QElapsedTimer t;
    t.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(static_cast<unsigned long>(std::clamp<qint64>(ms - t.elapsed(), 0, 5)));
    } while (!t.hasExpired(ms));
}

HarluneCopy::HarluneCopy(QString label, QString executable, QString configHome, QString logFile)
    : label_(std::move(label)), executable_(std::move(executable)), configHome_(std::move(configHome)),
      logFile_(std::move(logFile)) {}

HarluneCopy::~HarluneCopy() {
    Stop();
}

bool HarluneCopy::Start(const QByteArray& settingsIni, const QProcessEnvironment& extraEnvironment,
                        QString* why) {
    if (!x_.Ok()) {
        *why = x_.Error();
        return false;
    }
    const QString folder = configHome_ + QStringLiteral("/Harlune");
    const QString settings =
        folder + QLatin1Char('/') + QFileInfo(executable_).completeBaseName() + QStringLiteral(".conf");
    QFile conf(settings);
    if (!QDir().mkpath(folder) || !conf.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        conf.write(settingsIni) != settingsIni.size()) {
        *why = QStringLiteral("cannot write %1").arg(settings);
        return false;
    }
    conf.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome_);
    // The X11 screen source, whatever session the tool was started from.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // A sanitizer build's leak report at a kill would only be noise.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    // Only what the caller gives moves the ports.
    env.remove(QStringLiteral("HARLUNE_SESSION_PORTS"));
    for (const QString& key : extraEnvironment.keys())
        env.insert(key, extraEnvironment.value(key));
    proc_.setProcessEnvironment(env);
    proc_.setWorkingDirectory(QFileInfo(executable_).absolutePath());
    // Logged lines go to a file, so that a full pipe can never block the program.
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    proc_.setStandardOutputFile(logFile_, QIODevice::Append);
    proc_.setStandardInputFile(QProcess::nullDevice());
    // The copies end with the tool, even when it is killed.
    proc_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // A busy X server now and then refuses a program's first connection, and
    // the program then ends at once; it is started again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        proc_.start(executable_, {});
        if (!proc_.waitForStarted(10000)) {
            *why = QStringLiteral("cannot start %1: %2").arg(executable_, proc_.errorString());
            return false;
        }
        pid_ = proc_.processId();
        if (WaitWindow(QRegularExpression(QStringLiteral("^Harlune v 1\\.0 - Connect$")), 60000))
            return true;
        *why = QStringLiteral("%1 shows no connect screen (its log: %2)").arg(label_, LastLogLines());
        Stop();
    }
    return false;
}

void HarluneCopy::Stop() {
    if (proc_.state() != QProcess::NotRunning) {
        proc_.kill();
        proc_.waitForFinished(10000);
    }
}

bool HarluneCopy::Running() const {
    return proc_.state() == QProcess::Running;
}

QString HarluneCopy::LastLogLines() const {
    QFile log(logFile_);
    if (!log.open(QIODevice::ReadOnly))
        return QStringLiteral("none");
    constexpr qint64 kTail = 4096;
    log.seek(std::max<qint64>(0, log.size() - kTail));
    QStringList lines;
    for (const QByteArray& line : log.read(kTail).split('\n'))
        if (!line.trimmed().isEmpty())
            lines << QString::fromUtf8(line.simplified());
    const QString last = lines.mid(std::max<qsizetype>(0, lines.size() - 3)).join(QStringLiteral(" / "));
    if (last.isEmpty())
        return QStringLiteral("empty");
    return last.size() > 300 ? last.left(300) + QStringLiteral("...") : last;
}

xcb_window_t HarluneCopy::WaitWindow(const QRegularExpression& caption, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    do {
        for (const auto& w : x_.WindowsOf(pid_)) {
            if (w.viewable && caption.match(x_.CaptionOf(w.id)).hasMatch())
                return w.id;
        }
        if (!Running())
            return 0;
        Idle(100);
    } while (!t.hasExpired(timeoutMs));
    return 0;
}

bool HarluneCopy::Xdo(const QStringList& args, int timeoutMs) {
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

bool HarluneCopy::Keys(xcb_window_t window, const QStringList& keys) {
    const QString id = QString::number(window);
    // Without a window manager --sync can wait for a focus change that is
    // never reported; the plain request then does.
    if (!Xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}, 3000))
        Xdo({QStringLiteral("windowfocus"), id});
    Idle(200);
    for (const QString& key : keys) {
        if (!Xdo({QStringLiteral("key"), key}))
            return false;
        Idle(300);
    }
    return true;
}
