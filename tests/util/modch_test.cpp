/*
 * Checks small shared helpers: how a colour number splits into channels, how TextBetween cuts text
 * between two markers, how the application folder is formed, how loaded windows are found by name,
 * how ShellOpen hands targets to the desktop, and how PlayWave handles bad paths and removes its
 * sound object. UrlCatcher is registered as the handler for https and file URLs, so ShellOpen's
 * hand-off is recorded and nothing is launched. The moc include at the end is needed because
 * UrlCatcher declares Q_OBJECT in this .cpp file.
 */
#include "util/modch.h"

#include <QApplication>
#include <QAudioDevice>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

namespace {

struct Channels {
    quint32 colour;
    int red, green, blue;
};

class ColourChannels : public ::testing::TestWithParam<Channels> {};

// Red is the lowest byte, green the next and blue the third, and the top byte is ignored: 0x123456
// gives red 0x56, green 0x34, blue 0x12, and 0x80000005 gives red 5.
TEST_P(ColourChannels, SplitTheBgrLayout) {
    const Channels& c = GetParam();
    EXPECT_EQ(RedOf(c.colour), c.red);
    EXPECT_EQ(GreenOf(c.colour), c.green);
    EXPECT_EQ(BlueOf(c.colour), c.blue);
    // ColourOf must give the QColor with the same three channels.
    EXPECT_EQ(ColourOf(c.colour), QColor(c.red, c.green, c.blue));
}

INSTANTIATE_TEST_SUITE_P(Modch, ColourChannels,
                         ::testing::Values(Channels{128, 128, 0, 0}, Channels{0x8000, 0, 128, 0},
                                           Channels{0x800080, 128, 0, 128}, Channels{0x80000005u, 5, 0, 0},
                                           Channels{0x8080FF, 255, 128, 128},
                                           Channels{0xEEEEEE, 238, 238, 238},
                                           Channels{0xFFFFFFFFu, 255, 255, 255},
                                           Channels{0x123456, 0x56, 0x34, 0x12}));

struct Between {
    const char* name;
    QString text, open, close;
    bool keep, matchCase;
    QString expected;
};

class TextBetweenCases : public ::testing::TestWithParam<Between> {};

TEST_P(TextBetweenCases, CutsFromTheGivenText) {
    const Between& c = GetParam();
    EXPECT_EQ(TextBetween(c.text, c.open, c.close, c.keep, c.matchCase), c.expected);
}

const QString kReply = QStringLiteral("Your IP Address Is: 10.0.0.7\r\nThanks for visiting");

// The opening marker is matched without case unless matchCase is set, and the result keeps the
// text's own case. The search for the closing marker begins one character after the opening marker
// ends. In "[]x]" the opening ends at index 1, the search starts at 2 and finds ']' at 3, which
// gives "]x"; in "[]" nothing is found, so the result is empty. A missing marker also gives an
// empty result.
INSTANTIATE_TEST_SUITE_P(
    Modch, TextBetweenCases,
    ::testing::Values(
        Between{"PublicAddress", kReply, "your ip address is: ", "\r\n", false, false, "10.0.0.7"},
        Between{"PublicAddressExactCase", kReply, "Your IP Address Is: ", "\r\n", false, true, "10.0.0.7"},
        Between{"CaseMattersWhenAsked", kReply, "your ip address is: ", "\r\n", false, true, ""},
        Between{"ResultKeepsItsCase", "xxABcDyy", "xx", "YY", false, false, "ABcD"},
        Between{"KeepOpeningMarker", "say [hello] there", "[", "]", true, false, "[hello"},
        Between{"BracketsSideBySide", "[]", "[", "]", false, false, ""},
        Between{"OneLetterBetween", "[a]", "[", "]", false, false, "a"},
        Between{"CloseRightAfterOpenIsSkipped", "[]x]", "[", "]", false, false, "]x"},
        Between{"MissingOpening", "no markers here", "[", "]", false, false, ""},
        Between{"MissingClosing", "[open only", "[", "]", false, false, ""},
        Between{"OpeningAtTheEnd", "text[", "[", "]", false, false, ""},
        Between{"FirstOpeningCounts", "[a][b]", "[", "]", false, false, "a"},
        Between{"EmptyText", "", "[", "]", false, false, ""}),
    [](const ::testing::TestParamInfo<Between>& info) { return std::string(info.param.name); });

TEST(Modch, AppFolderEndsWithOneSeparator) {
    // The expected paths use native separators and end in exactly one separator; a root is not
    // given a second one.
    const QString sep = QDir::separator();
    EXPECT_EQ(AppFolderOf("/opt/harlune"), QDir::toNativeSeparators("/opt/harlune/"));
    EXPECT_EQ(AppFolderOf("/opt/harlune/"), QDir::toNativeSeparators("/opt/harlune/"));
    EXPECT_EQ(AppFolderOf("/"), sep);
#ifdef Q_OS_WIN
    EXPECT_EQ(AppFolderOf("C:\\"), "C:\\"); // a drive root is not doubled
    EXPECT_EQ(AppFolderOf("C:/Program Files/Harlune"), "C:\\Program Files\\Harlune\\");
#endif
    const QString folder = AppFolder();
    EXPECT_TRUE(folder.endsWith(sep));
    EXPECT_FALSE(folder.endsWith(sep + sep));
    // AppFolder must name the same folder as the application's directory once both are made
    // canonical.
    EXPECT_EQ(QDir(folder).canonicalPath(), QDir(QCoreApplication::applicationDirPath()).canonicalPath());
}

// Names are matched without case, and only exactly: "frmCard" does not match. Only top-level
// widgets count, shown or not, and a widget no longer counts once it is destroyed.
TEST(Modch, IsFormLoadedIgnoresCaseAndVisibility) {
    EXPECT_FALSE(IsFormLoaded("frmCardWindow"));
    {
        QWidget card;
        card.setObjectName("frmCardWindow");
        EXPECT_TRUE(IsFormLoaded("frmCardWindow")) << "loaded but not shown still counts";
        EXPECT_TRUE(IsFormLoaded("FRMCARDWINDOW"));
        EXPECT_FALSE(IsFormLoaded("frmCard"));
        QWidget child(&card);
        child.setObjectName("frmChild");
        EXPECT_FALSE(IsFormLoaded("frmChild")) << "only windows count";
    }
    EXPECT_FALSE(IsFormLoaded("frmCardWindow"));
}

// Records each URL it receives; setUrlHandler calls the member by its name "open", so it has to be
// a slot.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

TEST(Modch, ShellOpenHandsTheTargetToTheDesktop) {
    UrlCatcher catcher;
    // Both schemes are unset again after the calls, so later tests get the desktop's usual
    // handlers.
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    ShellOpen("https://www.example.org/usersguide.htm");
    ShellOpen("/opt/harlune/handstrength.rtf");
    // An empty target opens nothing, so only two URLs are recorded, and the local path arrives as
    // a file URL.
    ShellOpen("");
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(catcher.opened.size(), 2);
    EXPECT_EQ(catcher.opened[0], QUrl("https://www.example.org/usersguide.htm"));
    EXPECT_EQ(catcher.opened[1], QUrl::fromLocalFile("/opt/harlune/handstrength.rtf"));
}

TEST(Modch, PlayWaveOfAMissingFileDoesNothing) {
    QTemporaryDir dir;
    PlayWave(dir.filePath("connected.wav"));
    PlayWave(dir.path()); // a folder is no sound either
    PlayWave("");
    // No sound object may remain under qApp for a missing file, a folder or an empty path.
    EXPECT_TRUE(qApp->findChildren<QSoundEffect*>().isEmpty());
}

// A short silent WAV: the sound object goes away again once it has played
// or, without an audio device, failed.
TEST(Modch, PlayWaveCleansUpAfterItself) {
    QTemporaryDir dir;
    const QString path = dir.filePath("connected.wav");
    {
        // 400 unsigned 8-bit samples of 0x80, which is silence in that format, at 8000 Hz last 50
        // ms.
        const int rate = 8000, samples = 400;
        QByteArray data(samples, char(0x80));
        QByteArray wav;
        auto put32 = [&](quint32 v) {
            for (int i = 0; i < 4; ++i)
                wav.append(char((v >> (8 * i)) & 0xFF));
        };
        auto put16 = [&](quint16 v) {
            wav.append(char(v & 0xFF));
            wav.append(char(v >> 8));
        };
        wav.append("RIFF");
        // The RIFF size counts everything after its own eight bytes: the 36 header bytes that
        // remain plus the data.
        put32(36 + data.size());
        wav.append("WAVEfmt ");
        // A 16-byte fmt chunk: format 1 (PCM), one channel, the sample rate, a byte rate equal to
        // the rate since each sample is one byte, a block align of 1 and 8 bits per sample.
        put32(16);
        put16(1);
        put16(1);
        put32(rate);
        put32(rate);
        put16(1);
        put16(8);
        wav.append("data");
        put32(data.size());
        wav.append(data);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(wav);
    }
    PlayWave(path);
    // Without an audio output PlayWave must not leave a sound object behind.
    if (QMediaDevices::audioOutputs().isEmpty()) {
        EXPECT_TRUE(qApp->findChildren<QSoundEffect*>().isEmpty()) << "no device: nothing is started";
        return;
    }
    EXPECT_EQ(qApp->findChildren<QSoundEffect*>().size(), 1);
    // Waits up to 20 s for the sound object to remove itself after playing.
    EXPECT_TRUE(QTest::qWaitFor([] { return qApp->findChildren<QSoundEffect*>().isEmpty(); }, 20000));
}

} // namespace

#include "modch_test.moc"
