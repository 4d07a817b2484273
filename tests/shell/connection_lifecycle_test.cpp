/*
 * Drives real host and client chat windows against each other over loopback through a whole
 * session: waiting, connecting, greeting, either side leaving, failure messages and the return to
 * the connect screen. Each test starts from fresh global settings with the nickname Ann and fresh
 * free ports, so both windows in this one process greet each other as Ann. QTest::qWaitFor
 * processes events while polling labels, captions and transcripts. Windows are held by QPointer
 * because the tests expect them to be deleted when a session ends, and isNull is how a test sees
 * that; TearDown deletes all remaining top-level windows.
 */
#include "chat/chatpane.h"
#include "shell/appinfo.h"
#include "shell/frmchat.h"
#include "shell/frmmain.h"
#include "support/freeport.h"
#include "util/appsettings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpServer>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <gtest/gtest.h>

#include <QProcess>
#include <unistd.h>

namespace {

// Each test moves the session ports to free ones so runs never collide.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh AppSettings and empty RecentHosts mean that any recent entry a test checks was
        // written by that test alone.
        gSettings = AppSettings{};
        gSettings.NickName = "Ann";
        gSettings.LastConnect = 1;
        for (auto& h : gSettings.RecentHosts)
            h.clear();
        Ports().host = harlune_test::FreeLoopbackPort();
        Ports().client = harlune_test::FreeLoopbackPort();
        // A waiting host's address lookup must stay on loopback.
        ASSERT_EQ(WebSiteHost(), "127.0.0.1:1");
    }
    void TearDown() override {
        // deleteLater acts only once events run, which the short wait that follows allows.
        for (QWidget* w : QApplication::topLevelWidgets())
            w->deleteLater();
        QTest::qWait(10);
    }

    static QString Transcript(frmChat* w) { return w->chat->rtbChat->toPlainText(); }

    static bool Conversing(frmChat* w) {
        // A null pointer gives false, so a window that has closed never counts as conversing.
        return w && w->windowTitle().endsWith(" - Conversation") && !w->fmeConnecting->isVisible();
    }
};

TEST_F(Lifecycle, HostAndClientGreetEachOtherAndTheHostWaitsAgainAfterTheClientLeaves) {
    QPointer<frmChat> host = new frmChat();
    host->StartHost();
    host->ShowConnecting();
    EXPECT_EQ(host->lblMethod->text(), "Waiting For Client...");
    EXPECT_EQ(host->lblConnectStatus->text(), "Obtaining IP Address");
    EXPECT_EQ(host->windowTitle(), "Harlune v 1.0 - Waiting...");
    // The test expects StartHost to leave LastConnect at 2, and StartClient below to set it back
    // to 1.
    EXPECT_EQ(gSettings.LastConnect, 2);

    QPointer<frmChat> client = new frmChat();
    // Passes the host's session code; the failure cases further down call StartClient without one.
    client->StartClient("127.0.0.1 (Bob)", host->connection->SessionCode());
    client->ShowConnecting();
    EXPECT_EQ(client->lblMethod->text(), "Attempting to Connect...");
    EXPECT_EQ(client->lblConnectStatus->text(), "Connecting to: \r\n127.0.0.1 (Bob)");
    EXPECT_EQ(client->windowTitle(), "Harlune v 1.0 - Connecting...");
    EXPECT_EQ(gSettings.LastConnect, 1);

    ASSERT_TRUE(QTest::qWaitFor([&] { return Conversing(host) && Conversing(client); }, 10000));
    // Both sides share the nickname Ann, so each caption names Ann at 127.0.0.1.
    EXPECT_EQ(host->windowTitle(), "Ann (127.0.0.1) - Conversation");
    EXPECT_EQ(client->windowTitle(), "Ann (127.0.0.1) - Conversation");
    EXPECT_TRUE(Transcript(host).contains("*Connected and chatting with: Ann"));
    EXPECT_TRUE(Transcript(client).contains("*Connected and chatting with: Ann"));
    EXPECT_TRUE(host->fmeChat->isEnabled());
    EXPECT_TRUE(host->mnuGeneral->menuAction()->isEnabled());
    // Only the side that connected records its partner.
    EXPECT_EQ(gSettings.RecentHosts[0], "127.0.0.1 (Ann)");
    EXPECT_EQ(gSettings.RecentHosts[1], "");
    EXPECT_EQ(host->lblMethod->text(), "Waiting For Client...") << "a host keeps its heading while connected";

    // Nothing listens while a partner is connected.
    Winsock stranger;
    // An Error signal from this plain Winsock counts as the refusal; the wait allows 5 s.
    bool refused = false;
    QObject::connect(&stranger, &Winsock::Error, [&] { refused = true; });
    stranger.Connect("127.0.0.1", Ports().host);
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused; }, 5000));

    // After the client leaves, its window is expected to close, and the host logs the loss and
    // later returns to its waiting panel.
    client->Disconnect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.isNull(); }, 5000));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return Transcript(host).contains("***Remote User Disconnected!"); }, 5000));
    EXPECT_FALSE(host->fmeConnecting->isVisible()) << "the chat stays for 750 ms";
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->fmeConnecting->isVisible(); }, 3000));
    EXPECT_EQ(host->windowTitle(), "Harlune v 1.0 - Waiting...");
    EXPECT_EQ(host->lblConnectStatus->text(), "Obtaining IP Address");
    EXPECT_FALSE(host->fmeChat->isEnabled());
    ASSERT_TRUE(LoadedConnectScreen()) << "disconnect returns to the connect screen";
    EXPECT_EQ(LoadedConnectScreen()->cmbHost->itemText(0), "127.0.0.1 (Ann)");

    // A new partner is greeted the same way, into the same transcript.
    QPointer<frmChat> second = new frmChat();
    second->StartClient("127.0.0.1", host->connection->SessionCode());
    second->ShowConnecting();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Conversing(host) && Conversing(second); }, 10000));
    EXPECT_EQ(Transcript(host).count("*Connected and chatting with: Ann"), 2);
    EXPECT_TRUE(Transcript(host).contains("***Remote User Disconnected!"));
}

TEST_F(Lifecycle, ClientWhoseHostLeavesSeesConnectionLostAndReturns) {
    QPointer<frmChat> host = new frmChat();
    host->StartHost();
    QPointer<frmChat> client = new frmChat();
    client->StartClient("127.0.0.1", host->connection->SessionCode());
    client->ShowConnecting();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Conversing(host) && Conversing(client); }, 10000));

    QString boxTitle, boxText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QTimer closer;
    // Fires every 20 ms, also inside a modal box's own event loop. It records the box's title,
    // text and icon and clicks OK, so the wait below is not blocked.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxTitle = box->windowTitle();
            boxText = box->text();
            icon = box->icon();
            box->button(QMessageBox::Ok)->click();
        }
    });
    closer.start(20);
    // Closing the host window ends the session from the host's side.
    host->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.isNull(); }, 10000));
    EXPECT_EQ(boxTitle, "Connection Lost!");
    EXPECT_EQ(boxText, "Remote user has disconnected, returning to Main Menu!");
    EXPECT_EQ(icon, QMessageBox::Critical);
    ASSERT_TRUE(LoadedConnectScreen());
    EXPECT_TRUE(LoadedConnectScreen()->isVisible());
    // The client recorded the host's nickname as a recent host, and the connect screen shows it as
    // its current text.
    EXPECT_EQ(LoadedConnectScreen()->cmbHost->currentText(), "127.0.0.1 (Ann)");
}

TEST_F(Lifecycle, FailuresAreExplainedOnThePanelWhichStaysForCancel) {
    // Port taken by someone else.
    QTcpServer squatter;
    // Holding the host port on every interface before StartHost makes the host's listen fail.
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, Ports().host));
    QPointer<frmChat> host = new frmChat();
    host->StartHost();
    host->ShowConnecting();
    EXPECT_TRUE(host->lblConnectStatus->text().contains("already in use"))
        << host->lblConnectStatus->text().toStdString();
    EXPECT_TRUE(host->fmeConnecting->isVisible());
    host->Cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.isNull(); }, 5000));
    squatter.close();

    struct Case {
        QString typed;
        const char* says;
    };
    // An empty address, a loopback port with nothing listening (the ports from SetUp are free),
    // and a name in the .invalid domain, which does not resolve.
    const Case cases[] = {{"", "There is no address"},
                          {"127.0.0.1", "refused the connection"},
                          {"no-such-host.invalid", "could not be found"}};
    for (const Case& c : cases) {
        QPointer<frmChat> client = new frmChat();
        client->StartClient(c.typed);
        client->ShowConnecting();
        // For each case the panel and its Cancel button must stay visible; Cancel then closes the
        // window and brings the connect screen back.
        ASSERT_TRUE(QTest::qWaitFor([&] { return client->lblConnectStatus->text().contains(c.says); }, 10000))
            << c.typed.toStdString() << ": " << client->lblConnectStatus->text().toStdString();
        EXPECT_TRUE(client->fmeConnecting->isVisible());
        EXPECT_TRUE(client->cmdCancel->isVisible());
        client->Cancel();
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.isNull(); }, 5000));
        ASSERT_TRUE(LoadedConnectScreen() && LoadedConnectScreen()->isVisible());
    }
}

TEST_F(Lifecycle, AFailureInsideTheConnectCallIsExplainedToo) {
    // With the loopback interface down, connecting fails within the connect
    // call itself ("network unreachable"). That needs a network namespace of
    // the test's own, so the test runs itself again inside one.
    if (qEnvironmentVariableIsSet("HARLUNE_IN_EMPTY_NETNS")) {
        // Reached only in the child run, where the status must show a failure raised inside the
        // connect call.
        QPointer<frmChat> client = new frmChat();
        client->StartClient("127.0.0.1");
        client->ShowConnecting();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return client->lblConnectStatus->text().contains("Could not connect"); }, 5000))
            << client->lblConnectStatus->text().toStdString();
        EXPECT_TRUE(client->fmeConnecting->isVisible());
        return;
    }
    // unshare -n needs root to make a network namespace, so other users skip the test.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace (unshare -n)";
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HARLUNE_IN_EMPTY_NETNS", "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Reruns this binary with only this test selected and the flag set. The parent requires exit
    // code 0 and one passed test, because a skipped child would also exit with 0.
    child.start("unshare", {"-n", QCoreApplication::applicationFilePath(),
                            "--gtest_filter=Lifecycle.AFailureInsideTheConnectCallIsExplainedToo"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray out = child.readAll();
    ASSERT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

TEST_F(Lifecycle, NamesCrossWithoutEndingTheirMessageAndAreShownBounded) {
    const struct {
        const char* what;
        QString nick;
        QString shown;   // in the transcript and the recent-host entry
        QString caption; // the name part of the caption
    } cases[] = {
        {"an end marker in the name", QString::fromLatin1("Ann\xAE\xAE\xAE\x13x"),
         QString::fromLatin1("Ann\xAE\xAE\xAEx"), QString::fromLatin1("Ann\xAE\xAE\xAEx")},
        {"a very long name", QString(20000, QLatin1Char('A')), QString(64, QLatin1Char('A')) + QChar(0x2026),
         QString(64, QLatin1Char('A')) + QChar(0x2026)},
        {"control characters",
         QStringLiteral("Ann\tB\x01"
                        "C"),
         QStringLiteral("Ann\tB C"), QStringLiteral("Ann\tB C")},
        {"a name that fakes the address", QStringLiteral("Eve (10.9.9.9)"), QStringLiteral("Eve (10.9.9.9)"),
         QStringLiteral("Eve [10.9.9.9]")},
    };
    // Both windows read the same gSettings, so each side's partner name is the case's nickname. A
    // 20000-character name is cut to 64 characters plus an ellipsis. The 0x01 control character
    // becomes a space while the tab stays. Parentheses in a name turn into brackets in the caption
    // only.
    for (const auto& c : cases) {
        gSettings.NickName = c.nick;
        for (auto& h : gSettings.RecentHosts)
            h.clear();
        QPointer<frmChat> host = new frmChat();
        host->StartHost();
        QPointer<frmChat> client = new frmChat();
        client->StartClient("127.0.0.1", host->connection->SessionCode());
        client->ShowConnecting();
        ASSERT_TRUE(QTest::qWaitFor([&] { return Conversing(host) && Conversing(client); }, 10000)) << c.what;
        EXPECT_EQ(client->windowTitle(), c.caption + " (127.0.0.1) - Conversation") << c.what;
        EXPECT_TRUE(Transcript(host).contains("*Connected and chatting with: " + c.shown + "\n")) << c.what;
        EXPECT_EQ(gSettings.RecentHosts[0], "127.0.0.1 (" + c.shown + ")") << c.what;
        EXPECT_EQ(client->focusWidget(), static_cast<QWidget*>(client->chat->txtChatOut))
            << "typing reaches the input";
        // Both windows must be gone before the next case reuses the same ports.
        client->Disconnect();
        host->Cancel();
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.isNull() && host.isNull(); }, 5000));
    }
}

TEST_F(Lifecycle, BusyLocalClientPortStillConnects) {
    // The client's local port from SetUp is held by another listener; connecting must still
    // succeed.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, Ports().client));
    QPointer<frmChat> host = new frmChat();
    host->StartHost();
    QPointer<frmChat> client = new frmChat();
    client->StartClient("127.0.0.1", host->connection->SessionCode());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Conversing(host) && Conversing(client); }, 10000));
}

TEST_F(Lifecycle, ClosingTheWindowWhileWaitingBringsBackTheConnectScreenAsLeft) {
    gSettings.LastConnect = 1;
    frmMain* screen = ShowConnectScreen();
    // Chooses the third connect option and types a host, then closes the chat while its connecting
    // panel still shows. The same frmMain must come back with both choices kept.
    screen->optConnect[2]->click();
    screen->cmbHost->setEditText("kept.example");
    screen->cmdConnect->click();
    EXPECT_FALSE(screen->isVisible());
    QPointer<frmChat> chat = LoadedChatWindow();
    ASSERT_TRUE(chat);
    EXPECT_TRUE(chat->fmeConnecting->isVisible());
    chat->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat.isNull(); }, 5000));
    ASSERT_EQ(LoadedConnectScreen(), screen) << "the same screen, not a new one";
    EXPECT_TRUE(screen->isVisible());
    EXPECT_TRUE(screen->optConnect[2]->isChecked());
    EXPECT_EQ(screen->cmbHost->currentText(), "kept.example");
}

} // namespace
