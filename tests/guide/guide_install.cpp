/*
 * Runs cmake's install step for the build tree into a given prefix as a child process, with time
 * limits on starting and finishing, and reports any failure as text. Tests call InstallBuildTree
 * first, then read the installed files under InstalledGuideFolder.
 */
#include "guide_install.h"

#include <QDir>
#include <QProcess>

QString InstallBuildTree(const QString& prefix) {
    QProcess install;
    // Merged channels let the failure text carry cmake's errors, whichever stream it wrote them
    // to.
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(
        QStringLiteral(HARLUNE_CMAKE_COMMAND),
        {QStringLiteral("--install"), QStringLiteral(HARLUNE_BUILD_DIR), QStringLiteral("--prefix"), prefix});
    if (!install.waitForStarted(30000))
        return QStringLiteral("cmake does not start: ") + install.errorString();
    if (!install.waitForFinished(120000)) {
        // The process is killed and reaped before returning, so it is not still running when the
        // QProcess object is destroyed.
        install.kill();
        install.waitForFinished();
        return QStringLiteral("cmake --install took longer than two minutes");
    }
    if (install.exitStatus() != QProcess::NormalExit || install.exitCode() != 0)
        return QStringLiteral("cmake --install failed: ") +
               QString::fromLocal8Bit(install.readAll().right(2000));
    return QString();
}

QString InstalledGuideFolder(const QString& prefix) {
    // cleanPath removes a doubled slash, so the prefix "/tmp/p/" gives "/tmp/p/share/harlune/".
    return QDir::cleanPath(prefix + QStringLiteral("/share/harlune")) + QLatin1Char('/');
}
