#include "util/appsettings.h"

#include "common/cp1252.h"
#include "util/logging.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QPointer>
#include <QSaveFile>
#include <QSettings>
#include <QStringDecoder>
#include <QStringList>
#include <QTemporaryFile>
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

// Where the store is a text file, a line that another program or an editor
// wrote in Windows-1252 is not UTF-8, and Qt would read every such byte as
// U+FFFD and write that back on the next save. The names in it are the same
// Windows-1252 text the program exchanges everywhere else, so the line is
// read in that code page instead; a line that is valid UTF-8 stays as it is.
constexpr bool kStoreIsTextFile =
#if defined(Q_OS_WIN) || defined(Q_OS_DARWIN)
    false;
#else
    true;
#endif

bool IsUtf8(QByteArrayView line) {
    // Stateless, so that a sequence cut short at the end counts as an error.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // It decodes only when its result is taken.
    [[maybe_unused]] const QString text = decoder.decode(line);
    return !decoder.hasError();
}

QByteArray Cp1252ToUtf8(QByteArrayView line) {
    QString text;
    text.reserve(line.size());
    for (const char c : line)
        text.append(QChar(cp1252::ToUnicode(static_cast<unsigned char>(c))));
    return text.toUtf8();
}

// The file's content with every line that is not UTF-8 converted; null when
// there is none (or no file to read).
QByteArray WithLinesInUtf8(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray content = file.readAll();
    if (IsUtf8(content))
        return QByteArray();
    QByteArray converted;
    converted.reserve(content.size() + content.size() / 4);
    int lines = 0;
    qsizetype from = 0;
    while (from < content.size()) {
        qsizetype end = content.indexOf('\n', from);
        end = end < 0 ? content.size() : end + 1;
        const QByteArrayView line = QByteArrayView(content).sliced(from, end - from);
        if (IsUtf8(line)) {
            converted += line;
        } else {
            converted += Cp1252ToUtf8(line);
            ++lines;
        }
        from = end;
    }
    qCInfo(lcUtil).nospace() << "settings file " << path << ": " << lines
                             << " line(s) not valid UTF-8, read as Windows-1252";
    return converted;
}

// A store to read from. Lines in Windows-1252 are read from a converted copy,
// leaving the file itself for the next save to write.
struct StoreForReading {
    std::unique_ptr<QTemporaryFile> copy; // outlives `settings`, which reads it
    std::unique_ptr<QSettings> settings;
};

StoreForReading OpenStoreForReading() {
    StoreForReading store;
    store.settings = OpenStore();
    if (!kStoreIsTextFile)
        return store;
    const QByteArray converted = WithLinesInUtf8(store.settings->fileName());
    if (converted.isNull())
        return store;
    auto copy = std::make_unique<QTemporaryFile>();
    if (!copy->open() || copy->write(converted) != converted.size() || !copy->flush()) {
        qCWarning(lcUtil) << "settings: no temporary copy for converting" << store.settings->fileName()
                          << "- its Windows-1252 text reads as U+FFFD";
        return store;
    }
    store.settings = std::make_unique<QSettings>(copy->fileName(), QSettings::IniFormat);
    store.copy = std::move(copy);
    return store;
}

// A store to write to. Lines in Windows-1252 are converted in the file first,
// since a save writes back every entry of the file, other modules' too.
std::unique_ptr<QSettings> OpenStoreForWriting() {
    const QString path = OpenStore()->fileName();
    if (kStoreIsTextFile && QFileInfo::exists(path)) {
        // The same lock that QSettings takes around its own writes.
        QLockFile lock(path + QStringLiteral(".lock"));
        lock.lock();
        const QByteArray converted = WithLinesInUtf8(path);
        if (!converted.isNull()) {
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(converted) != converted.size() ||
                !file.commit())
                qCWarning(lcUtil) << "settings: could not convert the Windows-1252 text of" << path;
        }
    }
    // Opened after the conversion, so that it reads the converted file.
    return OpenStore();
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
    const StoreForReading opened = OpenStoreForReading();
    const QSettings* store = opened.settings.get();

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
    const auto store = OpenStoreForWriting();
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
        qCWarning(lcUtil) << "settings could not be written to" << store->fileName();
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
    const StoreForReading store = OpenStoreForReading();
    const QString text = ReadText(*store.settings, section, key);
    return text.isNull() ? fallback : text;
}

void SetSettingValue(const QString& section, const QString& key, const QString& value) {
    OpenStoreForWriting()->setValue(StoreKey(section, key), value);
}
