// F1 and the connect screen's "Help?" open the guide of an installed tree.
//
// The program finds its data next to itself or, installed, in
// <prefix>/share/harlune. So the test installs the build tree, puts a copy of
// this very binary into <prefix>/bin and runs it there: that copy sees the
// folders exactly as the installed program does, and its tests (the
// InstalledGuide suite) press the keys and catch what is handed to the desktop.
#include "guide_install.h"

#include "platform/datafolder.h"
#include "shell/frmchat.h"
#include "shell/frmmain.h"
#include "util/appsettings.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

constexpr const char* kPrefixVariable = "HARLUNE_GUIDE_PREFIX";
constexpr int kInstalledTests = 2;

// Catches what would be handed to the desktop's browser or file viewer.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher() {
        for (const char* scheme : {"http", "https", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "Open");
    }
    ~UrlCatcher() override {
        for (const char* scheme : {"http", "https", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QList<QUrl> opened;
public slots:
    void Open(const QUrl& url) { opened.append(url); }
};

QString Prefix() {
    return qEnvironmentVariable(kPrefixVariable);
}

// Presses the connect screen's "Help?" and F1 in the main window; answers
// what each handed over, one URL a line.
std::string PressBothHelps() {
    UrlCatcher catcher;
    {
        frmMain screen;
        screen.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&screen));
        QTest::mouseClick(screen.cmdHelp, Qt::LeftButton);
    }
    {
        frmChat chat;
        chat.show();
        chat.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&chat));
        QTest::keyClick(&chat, Qt::Key_F1);
    }
    QStringList opened;
    for (const QUrl& url : catcher.opened)
        opened << url.toString();
    return opened.join(QLatin1Char('\n')).toStdString();
}

TEST(InstalledGuide, DataFolderIsTheInstalledShare) {
    EXPECT_EQ(QDir::cleanPath(QCoreApplication::applicationDirPath()).toStdString(),
              QDir::cleanPath(Prefix() + "/bin").toStdString());
    EXPECT_EQ(QDir::fromNativeSeparators(DataFolder()).toStdString(),
              InstalledGuideFolder(Prefix()).toStdString());
    EXPECT_TRUE(QFileInfo(InstalledGuideFolder(Prefix()) + "user-guide.html").isFile());
}

TEST(InstalledGuide, HelpOpensTheShippedPageOrTheSitesGuide) {
    // No site set: the page that came with the program, as a local file.
    const QUrl page = QUrl::fromLocalFile(InstalledGuideFolder(Prefix()) + "user-guide.html");
    EXPECT_EQ(PressBothHelps(), (page.toString() + "\n" + page.toString()).toStdString());
    QFile shipped(page.toLocalFile());
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    EXPECT_TRUE(shipped.readAll().contains("User's Guide</h1>"));

    // A site set: its guide, exactly as before there was a shipped page.
    SetSettingValue("General", "WebSite", "127.0.0.1:1");
    EXPECT_EQ(PressBothHelps(), "http://127.0.0.1:1/usersguide.htm\nhttp://127.0.0.1:1/usersguide.htm");
    SetSettingValue("General", "WebSite", QString());
}

TEST(GuideFromInstalledTree, F1AndHelpOpenTheInstalledPage) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString prefix = dir.filePath("prefix");
    const QString error = InstallBuildTree(prefix);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const QString copy = prefix + "/bin/guide_open_probe";
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner));

    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kPrefixVariable, prefix);
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(copy, {});
    ASSERT_TRUE(probe.waitForStarted(10000));
    ASSERT_TRUE(probe.waitForFinished(120000));
    const QString out = QString::fromLocal8Bit(probe.readAll());
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(probe.exitCode(), 0) << out.toStdString();
    // Every test of the installed copy ran and passed; none was skipped.
    EXPECT_EQ(out.count("[       OK ] InstalledGuide."), kInstalledTests) << out.toStdString();
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    // Nothing here may reach a router or a site.
    SetSettingValue("General", "PortMapping", "0");
    ::testing::InitGoogleTest(&argc, argv);
    // The installed copy runs the InstalledGuide suite only; the test in the
    // build tree runs everything else.
    std::string filter = ::testing::GTEST_FLAG(filter);
    if (qEnvironmentVariableIsSet(kPrefixVariable))
        filter = "InstalledGuide.*";
    else
        filter += filter.find('-') == std::string::npos ? "-InstalledGuide.*" : ":InstalledGuide.*";
    ::testing::GTEST_FLAG(filter) = filter;
    return RUN_ALL_TESTS();
}

#include "guide_open_test.moc"
