/*
 * Starts one copy of the program through the base class's Start, with an environment built from
 * the tool's own plus fixed overrides plus the caller's keys, and reports whether it runs and what
 * it last logged, for failure messages. Idle keeps the tool's event loop turning while it waits.
 */
#include "harlunecopy.h"

#include "xscreen.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <memory>

// Turns the event loop and sleeps in slices of at most 5 ms, so a 12 ms wait runs about 5, 5 and
// 2; it runs at least one pass and goes on until more than `ms` milliseconds have passed.
void Idle(int ms) {
    QElapsedTimer t;
    t.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(static_cast<unsigned long>(std::clamp<qint64>(ms - t.elapsed(), 0, 5)));
    } while (!t.hasExpired(ms));
}

HarluneCopy::HarluneCopy(QString label, QString executable, QString configHome, QString logFile)
    : ProgramCopy(std::move(executable), std::make_unique<XScreen>()), label_(std::move(label)),
      configHome_(std::move(configHome)), logFile_(std::move(logFile)) {}

bool HarluneCopy::Start(const QByteArray& settingsIni, const QProcessEnvironment& extraEnvironment,
                        QString* why) {
    Launch launch;
    launch.configHome = configHome_;
    launch.settingsIni = settingsIni;
    QProcessEnvironment& env = launch.environment;
    env = QProcessEnvironment::systemEnvironment();
    // The X11 screen source, whatever session the tool was started from.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // A sanitizer build's leak report at a kill would only be noise.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    // Only what the caller gives moves the ports.
    env.remove(QStringLiteral("HARLUNE_SESSION_PORTS"));
    // Added after the removals and overrides above, so a key the caller gives wins, and
    // HARLUNE_SESSION_PORTS can come back only from here.
    for (const QString& key : extraEnvironment.keys())
        env.insert(key, extraEnvironment.value(key));
    // The executable's own folder, where PrepareCopies links the build's other files beside it.
    launch.workingDirectory = QFileInfo(Executable()).absolutePath();
    launch.logFile = logFile_;
    launch.logMode = QIODevice::Append;
    launch.endWithTool = true;
    return ProgramCopy::Start(launch, why);
}

bool HarluneCopy::Running() const {
    return Process().state() == QProcess::Running;
}

QString HarluneCopy::NoConnectScreen() const {
    return QStringLiteral("%1 shows no connect screen (its log: %2)").arg(label_, LastLogLines());
}

QString HarluneCopy::LastLogLines() const {
    const std::optional<QString> last = toolsupport::LastLogLines(logFile_, 300);
    // No value becomes "none" and an empty tail "empty", so a message never ends on a blank.
    if (!last)
        return QStringLiteral("none");
    return last->isEmpty() ? QStringLiteral("empty") : *last;
}
