#include "util/appsettings.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <memory>

AppSettings gSettings;

namespace {

QPointer<QTimer> gSaveTimer;
bool gSavePending = false;

const QString kGeneral = QStringLiteral("General");
const QString kRecentHosts = QStringLiteral("RecentHosts");

// The largest target-window side we accept from the store; anything beyond is
// not a size the program wrote and would overflow when converted to twips.
constexpr int kMaxTargetSide = 32767;

QString StoreKey(const QString& section, const QString& key) {
#if defined(Q_OS_WIN) || defined(Q_OS_DARWIN)
    return section + QLatin1Char('/') + key;
#else
    // The INI format keeps keys outside any group in a section called
    // [General] and escapes a group of that name; writing them ungrouped keeps
    // the file's sections named as the program names them.
    if (section == kGeneral)
        return key;
    return section + QLatin1Char('/') + key;
#endif
}

std::unique_ptr<QSettings> OpenStore() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Harlune"), SettingsApplicationName());
}

// Null when the entry is absent.
QString ReadText(const QSettings& store, const QString& section, const QString& key) {
    const QVariant value = store.value(StoreKey(section, key));
    if (!value.isValid())
        return QString();
    // A hand-edited INI value with unquoted commas reads back as a list.
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QStringLiteral(", "));
    QString text = value.toString();
    if (text.isNull())
        text = QLatin1String(""); // present but empty stays distinguishable from absent
    return text;
}

int ReadNumber(const QSettings& store, const QString& key, int fallback, int lowest, int highest) {
    const QString text = ReadText(store, kGeneral, key);
    bool ok = false;
    const int number = text.trimmed().toInt(&ok, 10);
    if (!ok || number < lowest || number > highest)
        return fallback;
    return number;
}

} // namespace

QString SettingsApplicationName() {
    QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    if (name.isEmpty())
        name = QStringLiteral("Harlune");
    return name;
}

void LoadSettings() {
    const AppSettings defaults;
    const auto store = OpenStore();

    const QString nick = ReadText(*store, kGeneral, QStringLiteral("NickName"));
    gSettings.NickName = nick.isNull() ? defaults.NickName : nick;
    // Only the two connection options exist; anything else was not written by us.
    gSettings.LastConnect = ReadNumber(*store, QStringLiteral("LastConnect"), defaults.LastConnect, 1, 2);
    gSettings.LastTargetWidth =
        ReadNumber(*store, QStringLiteral("LastTargetWidth"), defaults.LastTargetWidth, 1, kMaxTargetSide);
    gSettings.LastTargetHeight =
        ReadNumber(*store, QStringLiteral("LastTargetHeight"), defaults.LastTargetHeight, 1, kMaxTargetSide);
    for (std::size_t slot = 0; slot < gSettings.RecentHosts.size(); ++slot) {
        gSettings.RecentHosts[slot] = ReadText(*store, kRecentHosts, QString::number(slot + 1));
    }
}

void SaveSettings() {
    gSavePending = false;
    if (gSaveTimer)
        gSaveTimer->stop();
    const auto store = OpenStore();
    store->setValue(StoreKey(kGeneral, QStringLiteral("NickName")), gSettings.NickName);
    store->setValue(StoreKey(kGeneral, QStringLiteral("LastConnect")),
                    QString::number(gSettings.LastConnect));
    store->setValue(StoreKey(kGeneral, QStringLiteral("LastTargetWidth")),
                    QString::number(gSettings.LastTargetWidth));
    store->setValue(StoreKey(kGeneral, QStringLiteral("LastTargetHeight")),
                    QString::number(gSettings.LastTargetHeight));
    for (std::size_t slot = 0; slot < gSettings.RecentHosts.size(); ++slot)
        store->setValue(StoreKey(kRecentHosts, QString::number(slot + 1)), gSettings.RecentHosts[slot]);
    store->sync();
    if (store->status() != QSettings::NoError)
        qWarning("Harlune: the settings could not be written to %s", qPrintable(store->fileName()));
}

namespace {

// Several changes within a second reach the disk as one write: a partner
// that renames itself in a loop cannot keep the disk busy.
void ScheduleSave() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        SaveSettings();
        return;
    }
    gSavePending = true;
    if (!gSaveTimer) {
        gSaveTimer = new QTimer(app);
        gSaveTimer->setSingleShot(true);
        gSaveTimer->setInterval(kSaveDelayMs);
        QObject::connect(gSaveTimer, &QTimer::timeout, app, [] { FlushSettings(); });
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { FlushSettings(); });
    }
    if (!gSaveTimer->isActive())
        gSaveTimer->start();
}
} // namespace

void FlushSettings() {
    if (gSavePending)
        SaveSettings();
}

void RecordRecentHost(const QString& entry) {
    auto hosts = gSettings.RecentHosts;
    const std::size_t count = hosts.size();
    for (std::size_t slot = count - 1; slot >= 1; --slot)
        hosts[slot] = hosts[slot - 1];
    hosts[0] = entry;
    // Drop a later copy so the entry appears once, the others keeping their order.
    for (std::size_t i = 1; i < count; ++i) {
        if (hosts[i] == entry) {
            for (std::size_t j = i; j + 1 < count; ++j)
                hosts[j] = hosts[j + 1];
            hosts[count - 1].clear();
        }
    }
    if (hosts == gSettings.RecentHosts)
        return;
    gSettings.RecentHosts = hosts;
    ScheduleSave();
}

QString SettingValue(const QString& section, const QString& key, const QString& fallback) {
    const auto store = OpenStore();
    const QString text = ReadText(*store, section, key);
    return text.isNull() ? fallback : text;
}

void SetSettingValue(const QString& section, const QString& key, const QString& value) {
    OpenStore()->setValue(StoreKey(section, key), value);
}
