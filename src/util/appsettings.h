#pragma once

#include <QString>

#include <array>

// The settings the program keeps per user between runs. There is one record,
// gSettings, filled once at start-up; whoever changes a field that must
// survive calls SaveSettings, which writes the whole record back.
struct AppSettings {
    QString NickName = QStringLiteral("Player");
    // 1 = connect to another computer, 2 = wait for a connection.
    int LastConnect = 1;
    // Slot 0 is the most recent host; an empty text is a free slot.
    std::array<QString, 10> RecentHosts;
    // Outer size of the target window in screen pixels.
    int LastTargetWidth = 180;
    int LastTargetHeight = 110;
};

extern AppSettings gSettings;

// Reads every entry into gSettings; absent or unusable entries take the defaults.
void LoadSettings();
// Writes every entry of gSettings, all ten recent-host slots included.
void SaveSettings();
// Makes `entry` the most recent host and removes a later copy of it. When the
// list changed it is saved within about a second (and at the latest when the
// program quits); an unchanged list writes nothing.
void RecordRecentHost(const QString& entry);
inline constexpr int kSaveDelayMs = 1000;
// Writes a save that is still waiting, at once.
void FlushSettings();

// A text entry of another module's own settings, or `fallback` when absent.
QString SettingValue(const QString& section, const QString& key, const QString& fallback);
// Stores one text value of another module's own settings.
void SetSettingValue(const QString& section, const QString& key, const QString& value);

// The name under which the settings are stored: the executable's file name
// without its extension, so every differently named copy has its own.
QString SettingsApplicationName();
