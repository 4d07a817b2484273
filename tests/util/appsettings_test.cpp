#include "support/tempsettings.h"
#include "util/appsettings.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <gtest/gtest.h>

#include <vector>

namespace {

using Hosts = std::vector<QString>;

Hosts HostsOf(const AppSettings& s) {
    return Hosts(s.RecentHosts.begin(), s.RecentHosts.end());
}

// Ten array from the given entries, the rest free.
std::array<QString, 10> Slots(const Hosts& filled) {
    std::array<QString, 10> array;
    for (std::size_t i = 0; i < filled.size() && i < array.size(); ++i)
        array[i] = filled[i];
    return array;
}

Hosts Padded(Hosts filled) {
    filled.resize(10);
    return filled;
}

class Settings : public ::testing::Test {
protected:
    TempSettings store;
};

TEST_F(Settings, EmptyStoreGivesDefaults) {
    gSettings.NickName = "Someone";
    gSettings.LastConnect = 2;
    gSettings.RecentHosts[3] = "x";
    gSettings.LastTargetWidth = 1;
    LoadSettings();
    EXPECT_EQ(gSettings.NickName, "Player");
    EXPECT_EQ(gSettings.LastConnect, 1);
    EXPECT_EQ(HostsOf(gSettings), Hosts(10));
    EXPECT_EQ(gSettings.LastTargetWidth, 180);
    EXPECT_EQ(gSettings.LastTargetHeight, 110);
}

TEST_F(Settings, StoredUnderTheExecutablesNameInTwoSections) {
    EXPECT_EQ(SettingsApplicationName(), "appsettings_test");
    gSettings.NickName = "Bob";
    gSettings.LastConnect = 2;
    gSettings.LastTargetWidth = 300;
    gSettings.LastTargetHeight = 200;
    gSettings.RecentHosts[0] = "10.0.0.7 (Bob)";
    SaveSettings();
    ASSERT_TRUE(QFileInfo::exists(store.FilePath())) << store.FilePath().toStdString();

    QFile file(store.FilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(content.contains("[General]\n")) << content.toStdString();
    EXPECT_TRUE(content.contains("[RecentHosts]\n")) << content.toStdString();

    const auto raw = store.Raw();
    EXPECT_EQ(raw->value("NickName").toString(), "Bob");
    EXPECT_EQ(raw->value("LastConnect").toString(), "2");
    EXPECT_EQ(raw->value("LastTargetWidth").toString(), "300");
    EXPECT_EQ(raw->value("LastTargetHeight").toString(), "200");
    EXPECT_EQ(raw->value("RecentHosts/1").toString(), "10.0.0.7 (Bob)");
}

TEST_F(Settings, EverySaveWritesAllTenSlots) {
    SaveSettings();
    const auto raw = store.Raw();
    raw->beginGroup("RecentHosts");
    QStringList keys = raw->childKeys();
    keys.sort();
    QStringList expected;
    for (int i = 1; i <= 10; ++i)
        expected << QString::number(i);
    expected.sort();
    EXPECT_EQ(keys, expected);
    for (int i = 1; i <= 10; ++i) {
        EXPECT_TRUE(raw->contains(QString::number(i)));
        EXPECT_EQ(raw->value(QString::number(i)).toString(), "");
    }
}

TEST_F(Settings, RoundTripKeepsEveryField) {
    gSettings.NickName = QString::fromUtf8("Zoë, \"the\" =dealer= ; [x] @y");
    gSettings.LastConnect = 2;
    gSettings.LastTargetWidth = 640;
    gSettings.LastTargetHeight = 480;
    for (int i = 0; i < 10; ++i)
        gSettings.RecentHosts[i] = QString("10.0.0.%1 (P%1)").arg(i);
    gSettings.RecentHosts[9].clear();
    const AppSettings saved = gSettings;
    SaveSettings();
    gSettings = AppSettings();
    LoadSettings();
    EXPECT_EQ(gSettings.NickName, saved.NickName);
    EXPECT_EQ(gSettings.LastConnect, 2);
    EXPECT_EQ(gSettings.LastTargetWidth, 640);
    EXPECT_EQ(gSettings.LastTargetHeight, 480);
    EXPECT_EQ(HostsOf(gSettings), HostsOf(saved));
}

TEST_F(Settings, AnEmptyNameIsKeptNotReplacedByTheDefault) {
    gSettings.NickName = "";
    SaveSettings();
    gSettings.NickName = "Player";
    LoadSettings();
    EXPECT_EQ(gSettings.NickName, "");
}

TEST_F(Settings, OtherModulesReadTheirOwnEntries) {
    EXPECT_EQ(SettingValue("General", "WebSite", "http://fallback/"), "http://fallback/");
    {
        const auto raw = store.Raw();
        raw->setValue("WebSite", "http://example.org/");
        raw->setValue("Other/Key", "value");
    }
    EXPECT_EQ(SettingValue("General", "WebSite", "http://fallback/"), "http://example.org/");
    EXPECT_EQ(SettingValue("Other", "Key", ""), "value");
}

// A number in the store that the program would not have written reads as
// the field's default.
struct StoredNumber {
    const char* key;
    const char* text;
    int expected;
};

class StoredNumbers : public ::testing::TestWithParam<StoredNumber> {
protected:
    TempSettings store;
};

TEST_P(StoredNumbers, ReadAsNumberOrDefault) {
    const StoredNumber& c = GetParam();
    // Keys outside any group are the INI file's [General] section.
    store.Raw()->setValue(c.key, c.text);
    LoadSettings();
    const QString key = c.key;
    const int actual = key == "LastConnect"       ? gSettings.LastConnect
                       : key == "LastTargetWidth" ? gSettings.LastTargetWidth
                                                  : gSettings.LastTargetHeight;
    EXPECT_EQ(actual, c.expected) << c.key << "=" << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StoredNumbers,
    ::testing::Values(StoredNumber{"LastConnect", "2", 2}, StoredNumber{"LastConnect", "1", 1},
                      StoredNumber{"LastConnect", " 2 ", 2}, StoredNumber{"LastConnect", "abc", 1},
                      StoredNumber{"LastConnect", "", 1}, StoredNumber{"LastConnect", "0", 1},
                      StoredNumber{"LastConnect", "3", 1}, StoredNumber{"LastConnect", "256", 1},
                      StoredNumber{"LastConnect", "2.5", 1}, StoredNumber{"LastTargetWidth", "640", 640},
                      StoredNumber{"LastTargetWidth", "wide", 180}, StoredNumber{"LastTargetWidth", "0", 180},
                      StoredNumber{"LastTargetWidth", "-40", 180},
                      StoredNumber{"LastTargetWidth", "99999999999", 180},
                      StoredNumber{"LastTargetHeight", "250", 250},
                      StoredNumber{"LastTargetHeight", "1e3", 110},
                      StoredNumber{"LastTargetHeight", "40000", 110}));

struct RecordCase {
    const char* name;
    Hosts before;
    QString entry;
    Hosts after;
};

class RecentHosts : public ::testing::TestWithParam<RecordCase> {
protected:
    TempSettings store;
};

TEST_P(RecentHosts, RecordMovesTheEntryToTheFront) {
    const RecordCase& c = GetParam();
    gSettings.RecentHosts = Slots(c.before);
    SaveSettings();
    RecordRecentHost(c.entry);
    EXPECT_EQ(HostsOf(gSettings), Padded(c.after));
    // Saved as well: a fresh load sees the same list.
    FlushSettings();
    gSettings = AppSettings();
    LoadSettings();
    EXPECT_EQ(HostsOf(gSettings), Padded(c.after));
}

Hosts Numbered(int from, int to) {
    Hosts hosts;
    for (int i = from; i <= to; ++i)
        hosts.push_back(QString("10.0.0.%1 (P%1)").arg(i));
    return hosts;
}

Hosts Concat(Hosts a, const Hosts& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RecentHosts,
    ::testing::Values(RecordCase{"IntoEmpty", {}, "10.0.0.7 (Bob)", {"10.0.0.7 (Bob)"}},
                      RecordCase{"ExistingMovesToFront", {"A", "B", "C", "D"}, "C", {"C", "A", "B", "D"}},
                      RecordCase{"LastOfFullListMovesToFront", Numbered(1, 10), "10.0.0.10 (P10)",
                                 Concat({"10.0.0.10 (P10)"}, Numbered(1, 9))},
                      RecordCase{"NewIntoFullListDropsTheTenth", Numbered(1, 10), "E",
                                 Concat({"E"}, Numbered(1, 9))},
                      RecordCase{"SameAddressOtherNameKeepsBoth",
                                 {"10.0.0.7 (Bob)"},
                                 "10.0.0.7 (Robert)",
                                 {"10.0.0.7 (Robert)", "10.0.0.7 (Bob)"}},
                      RecordCase{"CaseDifferenceKeepsBoth",
                                 {"10.0.0.7 (Bob)"},
                                 "10.0.0.7 (bob)",
                                 {"10.0.0.7 (bob)", "10.0.0.7 (Bob)"}},
                      RecordCase{"AlreadyFirstUnchanged", {"A", "B"}, "A", {"A", "B"}}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

TEST_F(Settings, RecordingAnUnchangedListWritesNothing) {
    gSettings.RecentHosts = Slots({"A", "B"});
    SaveSettings();
    gSettings.NickName = "Changed";
    RecordRecentHost("A");
    FlushSettings();
    EXPECT_EQ(store.Raw()->value("NickName").toString(), "Player")
        << "a partner announcing the same name again must not rewrite the file";
}

TEST_F(Settings, ManyChangesWithinASecondAreOneWriteThatComesSoon) {
    gSettings.RecentHosts = Slots({});
    SaveSettings();
    const QString file = store.Raw()->fileName();
    const QDateTime before = QFileInfo(file).lastModified();
    for (int i = 0; i < 3000; ++i)
        RecordRecentHost(QString("10.0.0.1 (Bob%1)").arg(i % 20));
    EXPECT_EQ(QFileInfo(file).lastModified(), before) << "nothing written while the flood lasts";
    EXPECT_EQ(store.Raw()->value("RecentHosts/1").toString(), "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.Raw()->value("RecentHosts/1").toString() != ""; }, 3000));
    EXPECT_EQ(store.Raw()->value("RecentHosts/1").toString(), "10.0.0.1 (Bob19)");
}

} // namespace
