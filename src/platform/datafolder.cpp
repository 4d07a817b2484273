#include "platform/datafolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString DataFolder() {
    const QString appDir = QCoreApplication::applicationDirPath();
    const QString installed = QDir::cleanPath(appDir + QStringLiteral("/../share/harlune"));
    // The connection sound is always shipped, so its presence tells the layouts apart.
    const bool besideProgram = QFileInfo::exists(appDir + QStringLiteral("/connected.wav"));
    const QString folder = besideProgram || !QFileInfo::exists(installed) ? appDir : installed;
    return QDir::toNativeSeparators(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}
