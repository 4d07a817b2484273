/*
 * Tests the settings store behind the global gSettings: loading, saving, flushing, recording
 * recent hosts and reading other modules' entries through SettingValue. Each fixture owns a
 * TempSettings store, whose file the tests also read raw. The values sit in an INI file with a
 * [General] section and a [RecentHosts] group keyed 1 to 10, while the struct holds ten slots
 * indexed 0 to 9. Parameterized suites cover stored numbers that fall back to defaults, how
 * recording reorders the host list, and text stored in Windows-1252 or UTF-8. Recording a host
 * does not write at once, so tests call FlushSettings before they need the change on disk.
 */
#include "support/tempsettings.h"
#include "util/appsettings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTest>
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using Hosts = std::vector<QString>;

Hosts HostsOf(const AppSettings& s) {
    // Copies the ten slots into a vector so that EXPECT_EQ can compare and print them.
    return Hosts(s.RecentHosts.begin(), s.RecentHosts.end());
}

// Ten array from the given entries, the rest free.
std::array<QString, 10> Slots(const Hosts& filled) {
    std::array<QString, 10> array;
    // Entries past ten are dropped, and the unused slots stay as default-constructed empty
    // strings.
    for (std::size_t i = 0; i < filled.size() && i < array.size(); ++i)
        array[i] = filled[i];
    return array;
}

// Pads an expected list with empty strings to ten so it can be compared with HostsOf; a longer
// list would be cut to ten.
Hosts Padded(Hosts filled) {
    filled.resize(10);
    return filled;
}

class Settings : public ::testing::Test {
protected:
    // Each test gets its own store file, but gSettings itself is global, so each test sets the
    // fields it depends on.
    TempSettings store;
};

TEST_F(Settings, EmptyStoreGivesDefaults) {
    // Every field is set away from its default first, so the checks prove that a load from an
    // empty store resets each one and leaves none as it was.
    gSettings.NickName = "Someone";
    gSettings.LastConnect = 2;
    gSettings.RecentHosts[3] = "x";
    gSettings.LastTargetWidth = 1;
    LoadSettings();
    EXPECT_EQ(gSettings.NickName, "Player");
    EXPECT_EQ(gSettings.LastConnect, 1);
    // Hosts(10) is ten empty strings.
    EXPECT_EQ(HostsOf(gSettings), Hosts(10));
    EXPECT_EQ(gSettings.LastTargetWidth, 180);
    EXPECT_EQ(gSettings.LastTargetHeight, 110);
}

TEST_F(Settings, StoredUnderTheExecutablesNameInTwoSections) {
    // The application name comes from the running executable, which here is the test binary.
    EXPECT_EQ(SettingsApplicationName(), "appsettings_test");
    gSettings.NickName = "Bob";
    gSettings.LastConnect = 2;
    gSettings.LastTargetWidth = 300;
    gSettings.LastTargetHeight = 200;
    // Slot 0 is stored under RecentHosts/1, since the keys are counted from one.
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
    // Keys 1 to 10 are all expected to exist even when a slot is empty.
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
    // Quotes, commas, equals signs, semicolons, brackets and @ all have meaning in INI files, and
    // the name must come back unchanged.
    gSettings.NickName = QString::fromUtf8("Zoë, \"the\" =dealer= ; [x] @y");
    gSettings.LastConnect = 2;
    gSettings.LastTargetWidth = 640;
    gSettings.LastTargetHeight = 480;
    for (int i = 0; i < 10; ++i)
        gSettings.RecentHosts[i] = QString("10.0.0.%1 (P%1)").arg(i);
    // The last slot is cleared, so an empty slot is part of the round trip as well.
    gSettings.RecentHosts[9].clear();
    const AppSettings saved = gSettings;
    SaveSettings();
    // Reset to a default-constructed struct before the load, so each match proves the value was
    // read from the file.
    gSettings = AppSettings();
    LoadSettings();
    EXPECT_EQ(gSettings.NickName, saved.NickName);
    EXPECT_EQ(gSettings.LastConnect, 2);
    EXPECT_EQ(gSettings.LastTargetWidth, 640);
    EXPECT_EQ(gSettings.LastTargetHeight, 480);
    EXPECT_EQ(HostsOf(gSettings), HostsOf(saved));
}

TEST_F(Settings, AnEmptyNameIsKeptNotReplacedByTheDefault) {
    // An empty name saved to the store loads as empty; the "Player" default shows only when the
    // store is empty, as in the first test.
    gSettings.NickName = "";
    SaveSettings();
    gSettings.NickName = "Player";
    LoadSettings();
    EXPECT_EQ(gSettings.NickName, "");
}

TEST_F(Settings, OtherModulesReadTheirOwnEntries) {
    // A key that is absent gives the caller's fallback. Keys written outside any group are read
    // through the group name "General".
    EXPECT_EQ(SettingValue("General", "WebSite", "http://fallback/"), "http://fallback/");
    {
        const auto raw = store.Raw();
        raw->setValue("WebSite", "http://example.org/");
        // This key lies in the group Other, so it is read back with group "Other" and key "Key".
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
    // Picks the field that matches the key under test; any key other than the first two reads the
    // height.
    const int actual = key == "LastConnect"       ? gSettings.LastConnect
                       : key == "LastTargetWidth" ? gSettings.LastTargetWidth
                                                  : gSettings.LastTargetHeight;
    EXPECT_EQ(actual, c.expected) << c.key << "=" << c.text;
}

// Surrounding spaces are accepted (" 2 " reads as 2). LastConnect keeps only 1 and 2, so "0", "3"
// and "256" read as 1. Words, empty text, fractions, an exponent, zero, negative numbers and
// 99999999999 all fall back to the default, and so does a height of 40000.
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
    // The starting list is saved first, so the file shows only what recording changes.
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

// Entries match only as whole, case-sensitive strings: the same address under another name, or a
// name differing only in case, becomes a second entry. A match moves to the front while the rest
// keep their order; a new entry in a full list drops the tenth.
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
    // "A" is already first, so the list does not change and no write is expected; the NickName
    // changed in memory must therefore not reach the file, even after the flush.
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
    // 3000 records cycling through 20 names; the last has i = 2999, and 2999 % 20 = 19, so Bob19
    // must be the entry that finally lands in slot 1.
    for (int i = 0; i < 3000; ++i)
        RecordRecentHost(QString("10.0.0.1 (Bob%1)").arg(i % 20));
    // Straight after the burst the file's modification time and its first slot are still as saved.
    EXPECT_EQ(QFileInfo(file).lastModified(), before) << "nothing written while the flood lasts";
    EXPECT_EQ(store.Raw()->value("RecentHosts/1").toString(), "");
    // Polls for up to 3000 ms, processing events, until the deferred write shows up in the file.
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.Raw()->value("RecentHosts/1").toString() != ""; }, 3000));
    EXPECT_EQ(store.Raw()->value("RecentHosts/1").toString(), "10.0.0.1 (Bob19)");
}

// ------------------------------------------------- text in Windows-1252

// A store file written by another program or an editor in Windows-1252 (of
// which Latin-1 is the most part), and one in UTF-8.
struct StoredText {
    const char* name;
    QByteArray bytes; // the value as it stands in the file
    QString expected; // the text read from it
};

void PrintTo(const StoredText& c, std::ostream* os) {
    *os << c.name;
}

class StoredTexts : public ::testing::TestWithParam<StoredText> {
protected:
    TempSettings store;

    // An unreadable file gives marker text instead of empty bytes, so a comparison fails visibly.
    QByteArray FileBytes() const {
        QFile file(store.FilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    }
};

TEST_P(StoredTexts, ReadAsTheirTextAndWrittenBackAsUtf8) {
    const StoredText& c = GetParam();
    // The name, a recent host and another module's entry all hold the value.
    const QByteArray file = "[General]\nNickName=" + c.bytes + "\nLastConnect=2\nNote=" + c.bytes +
                            "\n\n[RecentHosts]\n1=10.0.0.7 (" + c.bytes + ")\n2=10.0.0.8 (Bob)\n";
    // The store's folder may not exist before the first save, so it is created before the file is
    // written by hand.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(store.FilePath()).path()));
    {
        QFile out(store.FilePath());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(file), file.size());
    }
    const QString host = "10.0.0.7 (" + c.expected + ")";

    LoadSettings();
    EXPECT_EQ(gSettings.NickName, c.expected);
    EXPECT_EQ(gSettings.LastConnect, 2);
    EXPECT_EQ(HostsOf(gSettings), Padded({host, "10.0.0.8 (Bob)"}));
    EXPECT_EQ(SettingValue("General", "Note", ""), c.expected);
    // Loading alone must not rewrite the file, even when its text is not UTF-8.
    EXPECT_EQ(FileBytes(), file) << "reading leaves the file alone";

    SaveSettings();
    const QByteArray saved = FileBytes();
    // Decoding the saved bytes as UTF-8 checks that Windows-1252 input was re-encoded; an error or
    // a replacement character would mean bytes were written back as they were read.
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString savedText = utf8.decode(saved);
    EXPECT_FALSE(utf8.hasError()) << saved.toStdString();
    EXPECT_FALSE(savedText.contains(QChar(QChar::ReplacementCharacter))) << saved.toStdString();
    EXPECT_TRUE(saved.contains("NickName=" + c.expected.toUtf8())) << saved.toStdString();
    EXPECT_TRUE(saved.contains("Note=" + c.expected.toUtf8())) << "another module's entry is kept\n"
                                                               << saved.toStdString();

    // A fresh start reads the same texts from the file as saved.
    gSettings = AppSettings();
    LoadSettings();
    EXPECT_EQ(gSettings.NickName, c.expected);
    EXPECT_EQ(HostsOf(gSettings), Padded({host, "10.0.0.8 (Bob)"}));
    EXPECT_EQ(SettingValue("General", "Note", ""), c.expected);
    SaveSettings();
    // Text read from a UTF-8 file must save to the same bytes again.
    EXPECT_EQ(FileBytes(), saved) << "a second save changes nothing";
}

// Latin-1 letters, Windows-1252 marks in 0x80 to 0x9F, UTF-8 text, UTF-8 text that Windows-1252
// cannot hold, and plain ASCII must all read as the same expected text.
INSTANTIATE_TEST_SUITE_P(
    Settings, StoredTexts,
    ::testing::Values(StoredText{"Latin1Accent", "Jos\xe9", QStringLiteral(u"Jos\u00e9")},
                      StoredText{"Latin1Umlaut", "M\xfcller", QStringLiteral(u"M\u00fcller")},
                      StoredText{"Latin1Several", "Fran\xe7ois \xc5str\xf6m",
                                 QStringLiteral(u"Fran\u00e7ois \u00c5str\u00f6m")},
                      // 0x80 to 0x9F hold Windows-1252's own letters and marks.
                      StoredText{"Windows1252Marks", "\x93Zo\xeb\x94 \x80 \x8a",
                                 QStringLiteral(u"\u201cZo\u00eb\u201d \u20ac \u0160")},
                      StoredText{"Utf8Accent", "Jos\xc3\xa9", QStringLiteral(u"Jos\u00e9")},
                      // Also Latin-1 letters ("Ã©"), but valid UTF-8 reads as UTF-8.
                      StoredText{"Utf8ThatCouldBeLatin1", "Zo\xc3\xab", QStringLiteral(u"Zo\u00eb")},
                      StoredText{"Utf8OutsideWindows1252", "\xe6\x9d\x8e \xf0\x9f\x82\xa1",
                                 QStringLiteral(u"\u674e \U0001F0A1")},
                      StoredText{"Ascii", "Bob", QStringLiteral("Bob")}),
    [](const ::testing::TestParamInfo<StoredText>& info) { return std::string(info.param.name); });

} // namespace
