#include "chat/chatpane.h"
#include "shell/appinfo.h"
#include "shell/frmchat.h"
#include "shell/frmmain.h"
#include "util/appsettings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTcpServer>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

quint16 FreePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Each test moves the session ports to free ones so runs never collide.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        gSettings = AppSettings{};
        gSettings.NickName = "Ann";
        gSettings.LastConnect = 1;
        for (auto& h : gSettings.RecentHosts)
            h.clear();
        Ports().host = FreePort();
        Ports().client = FreePort();
        // A waiting host's address lookup must stay on loopback.
        ASSERT_EQ(WebSiteHost(), "127.0.0.1:1");
    }
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            w->deleteLater();
        QTest::qWait(10);
    }

    static QString Transcript(frmChat* w) { return w->chat->rtbChat->toPlainText(); }

    static bool Conversing(frmChat* w) {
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
    EXPECT_EQ(gSettings.LastConnect, 2);

    QPointer<frmChat> client = new frmChat();
    client->StartClient("127.0.0.1 (Bob)");
    client->ShowConnecting();
    EXPECT_EQ(client->lblMethod->text(), "Attempting to Connect...");
    EXPECT_EQ(client->lblConnectStatus->text(), "Connecting to: \r\n127.0.0.1 (Bob)");
    EXPECT_EQ(client->windowTitle(), "Harlune v 1.0 - Connecting...");
    EXPECT_EQ(gSettings.LastConnect, 1);

    ASSERT_TRUE(QTest::qWaitFor([&] { return Conversing(host) && Conversing(client); }, 10000));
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
    bool refused = false;
    QObject::connect(&stranger, &Winsock::Error, [&] { refused = true; });
    stranger.Connect("127.0.0.1", Ports().host);
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused; }, 5000));

    client->Disconnect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.isNull(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Transcript(host).contains("***Remote User Disconnected!"); }, 5000));
    EXPECT_FALSE(host->fmeConnecting->isVisible()) << "the chat stays for 750 ms";
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->fmeConnecting->isVisible(); }, 3000));
    EXPECT_EQ(host->windowTitle(), "Harlune v 1.0 - Waiting...");
    EXPECT_EQ(host->lblConnectStatus->text(), "Obtaining IP Address");
    EXPECT_FALSE(host->fmeChat->isEnabled());
    ASSERT_TRUE(LoadedConnectScreen()) << "disconnect returns to the connect screen";
    EXPECT_EQ(LoadedConnectScreen()->cmbHost->itemText(0), "127.0.0.1 (Ann)");

    // A new partner is greeted the same way, into the same transcript.
    QPointer<frmChat> second = new frmChat();
    second->StartClient("127.0.0.1");
    second->ShowConnecting();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Conversing(host) && Conversing(second); }, 10000));
    EXPECT_EQ(Transcript(host).count("*Connected and chatting with: Ann"), 2);
    EXPECT_TRUE(Transcript(host).contains("***Remote User Disconnected!"));
}

TEST_F(Lifecycle, ClientWhoseHostLeavesSeesConnectionLostAndReturns) {
    QPointer<frmChat> host = new frmChat();
    host->StartHost();
    QPointer<frmChat> client = new frmChat();
    client->StartClient("127.0.0.1");
    client->ShowConnecting();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Conversing(host) && Conversing(client); }, 10000));

    QString boxTitle, boxText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxTitle = box->windowTitle();
            boxText = box->text();
            icon = box->icon();
            box->button(QMessageBox::Ok)->click();
        }
    });
    closer.start(20);
    host->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.isNull(); }, 10000));
    EXPECT_EQ(boxTitle, "Connection Lost!");
    EXPECT_EQ(boxText, "Remote user has disconnected, returning to Main Menu!");
    EXPECT_EQ(icon, QMessageBox::Critical);
    ASSERT_TRUE(LoadedConnectScreen());
    EXPECT_TRUE(LoadedConnectScreen()->isVisible());
    EXPECT_EQ(LoadedConnectScreen()->cmbHost->currentText(), "127.0.0.1 (Ann)");
}

TEST_F(Lifecycle, FailuresAreExplainedOnThePanelWhichStaysForCancel) {
    // Port taken by someone else.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, Ports().host));
    QPointer<frmChat> host = new frmChat();
    host->StartHost();
    host->ShowConnecting();
    EXPECT_TRUE(host->lblConnectStatus->text().contains("already in use")) << host->lblConnectStatus->text().toStdString();
    EXPECT_TRUE(host->fmeConnecting->isVisible());
    host->Cancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return host.isNull(); }, 5000));
    squatter.close();

    struct Case {
        QString typed;
        const char* says;
    };
    const Case cases[] = {{"", "There is no address"},
                          {"127.0.0.1", "refused the connection"},
                          {"no-such-host.invalid", "could not be found"}};
    for (const Case& c : cases) {
        QPointer<frmChat> client = new frmChat();
        client->StartClient(c.typed);
        client->ShowConnecting();
        ASSERT_TRUE(QTest::qWaitFor([&] { return client->lblConnectStatus->text().contains(c.says); }, 10000))
            << c.typed.toStdString() << ": " << client->lblConnectStatus->text().toStdString();
        EXPECT_TRUE(client->fmeConnecting->isVisible());
        EXPECT_TRUE(client->cmdCancel->isVisible());
        client->Cancel();
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.isNull(); }, 5000));
        ASSERT_TRUE(LoadedConnectScreen() && LoadedConnectScreen()->isVisible());
    }
}

TEST_F(Lifecycle, BusyLocalClientPortStillConnects) {
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, Ports().client));
    QPointer<frmChat> host = new frmChat();
    host->StartHost();
    QPointer<frmChat> client = new frmChat();
    client->StartClient("127.0.0.1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Conversing(host) && Conversing(client); }, 10000));
}

TEST_F(Lifecycle, ClosingTheWindowWhileWaitingBringsBackTheConnectScreenAsLeft) {
    gSettings.LastConnect = 1;
    frmMain* screen = ShowConnectScreen();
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
