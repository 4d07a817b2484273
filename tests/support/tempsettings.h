#pragma once

#include "util/appsettings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

// Points the per-user settings store at a fresh temporary folder for the
// lifetime of the object and starts from a record of defaults, so no test
// reads or writes the user's own settings.
class TempSettings {
public:
    TempSettings() {
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
        gSettings = AppSettings();
    }

    // Where the store of this executable lives.
    QString FilePath() const { return dir.path() + "/Harlune/" + SettingsApplicationName() + ".conf"; }

    // Direct access to the store, as another program would see it.
    std::unique_ptr<QSettings> Raw() const {
        return std::make_unique<QSettings>(FilePath(), QSettings::IniFormat);
    }

    QTemporaryDir dir;
};
