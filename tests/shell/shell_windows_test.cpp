/*
 * Drives the program's two windows, the connect screen (frmMain) and the main chat window
 * (frmChat), through Qt's test helpers with real keys, clicks and focus. Each test resets the
 * shared gSettings record before it builds a window, since the tests set that record and then
 * expect the new window to reflect it. The checks cover shortcuts from any focused chat control,
 * the status labels' click menus, the connect screen's size and option state, the full menu map,
 * and the connecting panel's effect on the menus and layout.
 */
#include "chat/chatpane.h"
#include "shell/frmchat.h"
#include "shell/frmmain.h"
#include "util/appsettings.h"
#include "util/uistyle.h"

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

namespace {

// Starts from a default record with a nick name, the client option (LastConnect 1) and no recent
// hosts; without this, one test's hosts or option would carry into the next window built.
void ResetSettings() {
    gSettings = AppSettings{};
    gSettings.NickName = "Player";
    gSettings.LastConnect = 1;
    for (auto& h : gSettings.RecentHosts)
        h.clear();
}

// Each enabled shortcut must fire its action exactly once from each of four chat controls and
// leave the typed line as it was, so no control swallows the key or takes it as text.
TEST(MainWindowKeys, MenuShortcutsWorkWhateverControlHasTheFocus) {
    ResetSettings();
    frmChat w;
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    std::vector<QAction*> actions;
    // Actions without a shortcut have nothing to press, and disabled ones cannot fire, so both are
    // left out of the count.
    for (QAction* a : w.findChildren<QAction*>()) {
        // Record (until connected) and Copy Invitation (while waiting) are off here.
        if (a->shortcut().isEmpty() || !a->isEnabled())
            continue;
        // Count the key's effect without running the command.
        QObject::disconnect(a, &QAction::triggered, nullptr, nullptr);
        actions.push_back(a);
    }
    // The count is fixed, so a shortcut that is added or lost fails here instead of going
    // unchecked.
    ASSERT_EQ(actions.size(), 16u);
    const std::vector<QWidget*> places = {w.chat->txtChatOut, w.chat->rtbChat, w.chat->cmbGame,
                                          w.chat->cmbMacro};
    for (QWidget* place : places) {
        for (QAction* a : actions) {
            // Focus is set again before every key because a key may move it, and the wait is
            // needed because focus changes arrive through the event loop.
            place->setFocus(Qt::OtherFocusReason);
            ASSERT_TRUE(QTest::qWaitFor([&] { return place->hasFocus(); }, 2000));
            // A line with the cursor in its middle gives a stray key something to change: a typed
            // character or a deletion would show in the check at the end of the loop.
            w.chat->txtChatOut->setText("typed line");
            w.chat->txtChatOut->setCursorPosition(5);
            int fired = 0;
            // The counter is a local, so the connection is removed right after the key, before
            // later keys could reach it.
            const auto c = QObject::connect(a, &QAction::triggered, [&] { ++fired; });
            // Only the first key of the sequence is sent; every shortcut in the menu map is a
            // single key.
            const QKeyCombination key = a->shortcut()[0];
            QTest::keyClick(place, key.key(), key.keyboardModifiers());
            QObject::disconnect(c);
            EXPECT_EQ(fired, 1) << a->objectName().toStdString() << " from "
                                << place->objectName().toStdString();
            EXPECT_EQ(w.chat->txtChatOut->text(), "typed line")
                << a->objectName().toStdString() << " from " << place->objectName().toStdString();
        }
    }
}

// A menu opens only for a left press and release that both fall inside its label.
TEST(MainWindowClicks, StatusLabelsOpenTheirMenusOnlyOnALeftClickInside) {
    ResetSettings();
    frmChat w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    for (auto [label, menu] :
         {std::pair{w.lblSending, w.mnuSending}, std::pair{w.lblReceiving, w.mnuReceiving}}) {
        // A right click, a middle click, and then a left press inside released 40 pixels below the
        // label must all leave the menu closed.
        QTest::mouseClick(label, Qt::RightButton, {}, QPoint(5, 5));
        QTest::mouseClick(label, Qt::MiddleButton, {}, QPoint(5, 5));
        QTest::mousePress(label, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(5, label->height() + 40));
        // The short wait gives a wrongly opened menu time to appear before the check.
        QTest::qWait(50);
        EXPECT_FALSE(menu->isVisible()) << label->objectName().toStdString();
        // A plain left click at the same point must open it; the wait allows up to 2 s because the
        // popup shows through the event loop.
        QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(5, 5));
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 2000))
            << label->objectName().toStdString();
        // Hiding it means the second label starts with no popup open.
        menu->hide();
    }
}

// Twips are converted per axis through the window itself, so the check holds at any dpi; at 96
// dpi, with 15 twips to a pixel, this is 411 by 360 pixels.
TEST(ConnectScreen, OuterSizeFollowsTheDesign) {
    ResetSettings();
    frmMain w;
    // The design's height plus the row of the session code and its note.
    EXPECT_EQ(w.size(), QSize(TwipsToPixelsX(&w, 6165), TwipsToPixelsY(&w, 5400)));
}

// On a first start the client option is chosen, the button reads Connect, and the address box is
// enabled and empty with a black label.
TEST(ConnectScreen, FirstStartOffersTheClientOptionWithAnEmptyAddress) {
    ResetSettings();
    frmMain w;
    EXPECT_EQ(w.windowTitle(), "Harlune v 1.0 - Connect");
    EXPECT_TRUE(w.optConnect[1]->isChecked());
    EXPECT_EQ(w.cmdConnect->text(), "&Connect");
    EXPECT_TRUE(w.cmbHost->isEnabled());
    EXPECT_EQ(w.cmbHost->count(), 0);
    EXPECT_EQ(w.cmbHost->currentText(), "");
    EXPECT_EQ(w.Label1->text(), "Harlune 1.0 - Setup");
    EXPECT_EQ(w.Label2->text(), "Select Your Connection Method");
    EXPECT_EQ(w.optConnect[1]->text(), "Connect to &Another Computer for a Tutoring Session (Client)");
    EXPECT_EQ(w.optConnect[2]->text(), "&Start a Tutoring Session and Wait for Connection (Host)");
    EXPECT_EQ(w.cmdExit->text(), "E&xit");
    EXPECT_EQ(w.cmdHelp->text(), "Help?");
    EXPECT_EQ(w.cmbHost->toolTip(), "Enter the address of the computer to connect with here.");
    EXPECT_EQ(w.lblA->palette().color(QPalette::WindowText), QColor(0, 0, 0));
}

// With the host option from the last run, the button reads Ready and the address box is disabled
// with a grey label, yet all three recent hosts stay listed with the first one shown.
TEST(ConnectScreen, HostOptionFromLastRunKeepsTheAddressShown) {
    ResetSettings();
    gSettings.LastConnect = 2;
    gSettings.RecentHosts[0] = "10.0.0.7 (Bob)";
    gSettings.RecentHosts[1] = "10.0.0.8 (Cy)";
    gSettings.RecentHosts[2] = "example.org (Di)";
    frmMain w;
    EXPECT_TRUE(w.optConnect[2]->isChecked());
    EXPECT_EQ(w.cmdConnect->text(), "&Ready");
    EXPECT_FALSE(w.cmbHost->isEnabled());
    EXPECT_EQ(w.lblA->palette().color(QPalette::WindowText), QColor(128, 128, 128));
    ASSERT_EQ(w.cmbHost->count(), 3);
    EXPECT_EQ(w.cmbHost->itemText(0), "10.0.0.7 (Bob)");
    EXPECT_EQ(w.cmbHost->itemText(2), "example.org (Di)");
    EXPECT_EQ(w.cmbHost->currentText(), "10.0.0.7 (Bob)");

    // Typed text must survive switching between the options and back again.
    w.cmbHost->setEditText("typed.example");
    // Index 3 is not one of the two options and must leave the text alone as well.
    for (int i : {1, 2, 1, 3, 2}) {
        w.ApplyOption(i);
        EXPECT_EQ(w.cmbHost->currentText(), "typed.example");
    }
    EXPECT_EQ(w.cmdConnect->text(), "&Ready") << "an unknown option index changes nothing";
}

// A LastConnect outside 1 and 2 falls back to the client option.
TEST(ConnectScreen, OutOfRangeLastConnectFallsBackToClient) {
    ResetSettings();
    gSettings.LastConnect = 7;
    frmMain w;
    EXPECT_TRUE(w.optConnect[1]->isChecked());
}

TEST(ConnectScreen, AddressIsTheTextBeforeTheFirstBlank) {
    const std::pair<QString, QString> cases[] = {{"10.0.0.7 (Bob)", "10.0.0.7"},
                                                 {"host.example", "host.example"},
                                                 {" 10.0.0.7", " 10.0.0.7"},
                                                 {"a b c", "a"},
                                                 {"", ""},
                                                 {"x ", "x"}};
    for (const auto& [text, address] : cases)
        EXPECT_EQ(frmChat::AddressOf(text), address) << text.toStdString();
}

// One row of the expected menu map: the action's object name, its caption with the & mnemonic, its
// shortcut, and the object name of the menu that holds it.
struct MenuItem {
    const char* object;
    const char* caption;
    QKeySequence shortcut;
    const char* menu;
};

// Actions and menus are found by object name, so renaming one fails here as well as changing its
// caption, key or place.
TEST(MainWindow, MenuMapHasEveryCaptionShortcutAndPlace) {
    ResetSettings();
    frmChat w;
    // "&&" in a caption is an escaped ampersand that shows as "&", not a mnemonic.
    const MenuItem items[] = {
        {"mnuSetTarget", "Set &Target Area and Send", QKeySequence("Ctrl+T"), "mnuSending"},
        {"mnuStopSend", "&Stop Sending", QKeySequence("Ctrl+S"), "mnuSending"},
        {"mnuForceSend", "Force &Update", QKeySequence("Ctrl+U"), "mnuSending"},
        {"mnuShowReceived", "Show &Received Cards Window", QKeySequence("Ctrl+R"), "mnuReceiving"},
        {"mnuHideReceived", "&Hide Received Cards Window", QKeySequence("Ctrl+H"), "mnuReceiving"},
        {"mnuAOT", "Card Window Always on &Top", QKeySequence("Ctrl+A"), "mnuReceiving"},
        {"mnuRequestCards", "Request &Cards", QKeySequence("F3"), "mnuReceiving"},
        {"mnuRetarget", "Request Retargeting", QKeySequence("F4"), "mnuReceiving"},
        {"mnuForceRefresh", "Force &Refresh", QKeySequence("F5"), "mnuReceiving"},
        {"mnuRecord", "Record This &Session", QKeySequence("Ctrl+E"), "mnuGeneral"},
        {"mnuSetNick", "&Set Chat Name", QKeySequence("Ctrl+N"), "mnuGeneral"},
        {"mnuClearChat", "&Clear Chat Window", QKeySequence("F2"), "mnuGeneral"},
        {"mnuDisconnect", "&Disconnect", QKeySequence("Ctrl+D"), "mnuGeneral"},
        {"mnuExit", "E&xit Program", QKeySequence("Ctrl+F4"), "mnuGeneral"},
        {"mnuUserGuide", "&User's Guide", QKeySequence("F1"), "mnuHelp"},
        {"mnuPokerStrength", "&Poker Hand Strength Chart", QKeySequence("F9"), "mnuHelp"},
        {"mnuSitAndGo", "&The Art of Winning Sit && Go Tournaments", QKeySequence("F11"), "mnuHelp"},
    };
    for (const MenuItem& item : items) {
        auto* action = w.findChild<QAction*>(item.object);
        ASSERT_TRUE(action) << item.object;
        EXPECT_EQ(action->text(), item.caption) << item.object;
        EXPECT_EQ(action->shortcut(), item.shortcut) << item.object;
        auto* menu = w.findChild<QMenu*>(item.menu);
        ASSERT_TRUE(menu) << item.menu;
        EXPECT_TRUE(menu->actions().contains(action)) << item.object << " in " << item.menu;
    }
    // The menu bar holds only General and Help; Sending Cards and Receiving Cards are the first
    // two entries inside General.
    const QList<QAction*> top = w.menuBar()->actions();
    ASSERT_EQ(top.size(), 2);
    EXPECT_EQ(top[0]->text(), "&General");
    EXPECT_EQ(top[1]->text(), "&Help");
    const QList<QAction*> general = w.mnuGeneral->actions();
    ASSERT_EQ(general.size(), 10);
    EXPECT_EQ(general[0]->text(), "&Sending Cards");
    EXPECT_EQ(general[1]->text(), "&Receiving Cards");
    EXPECT_EQ(general[2]->text(), "Record This &Session");
    EXPECT_TRUE(general[3]->isSeparator());
    EXPECT_TRUE(w.mnuAOT->isCheckable());
    EXPECT_EQ(w.lblSending->text(), "Currently Not Sending Cards");
    EXPECT_EQ(w.lblReceiving->text(), "Currently Not Receiving Cards");
    EXPECT_EQ(w.lblSending->palette().color(QPalette::WindowText), QColor(128, 0, 0));
    EXPECT_EQ(w.lblSending->toolTip(), "Click here for card sending options...");
    EXPECT_EQ(w.lblReceiving->toolTip(), "Click here for options on receiving cards...");
}

// Showing the connecting panel over a started client disables the chat, the tool frame and the
// General menu, but leaves Help and its entries usable.
TEST(MainWindow, ConnectingPanelDisablesTheChatAndTheGeneralMenuOnly) {
    ResetSettings();
    frmChat w;
    w.StartClient("");
    w.ShowConnecting();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_TRUE(w.fmeConnecting->isVisible());
    EXPECT_FALSE(w.fmeChat->isEnabled());
    EXPECT_FALSE(w.fmeTool->isEnabled());
    EXPECT_FALSE(w.mnuGeneral->menuAction()->isEnabled());
    // Exit is checked on its own action because its shortcut follows that action's enabled state,
    // not the state of the menu holding it.
    EXPECT_FALSE(w.mnuExit->isEnabled()) << "its shortcut must not work while the panel shows";
    EXPECT_TRUE(w.mnuHelp->menuAction()->isEnabled());
    EXPECT_TRUE(w.mnuPokerStrength->isEnabled());
    EXPECT_EQ(w.cmdCancel->text(), "&Cancel");
    // Centred, 240 twips above the middle (16 pixels at 96 dpi).
    const QRect frame = w.frameGeometry();
    // Centring is measured against the frame geometry, borders included: for a frame 640 wide and
    // a panel 300 wide, the expected left is 170.
    const int expectedLeft = (frame.width() - w.fmeConnecting->width()) / 2;
    EXPECT_NEAR(w.fmeConnecting->x(), expectedLeft, 1);
    EXPECT_NEAR(w.fmeConnecting->y(), (frame.height() - w.fmeConnecting->height()) / 2 - 16, 1);

    // After a resize the panel centres again, the input line sits directly below the chat text,
    // and the macro box's right edge lines up with the chat area's right edge.
    w.resize(900, 700);
    // The wait lets the resize event be handled before the positions are read.
    QTest::qWait(20);
    EXPECT_NEAR(w.fmeConnecting->x(), (w.frameGeometry().width() - w.fmeConnecting->width()) / 2, 1);
    EXPECT_EQ(w.chat->txtChatOut->y(), w.chat->rtbChat->y() + w.chat->rtbChat->height());
    EXPECT_NEAR(w.chat->cmbMacro->x() + w.chat->cmbMacro->width(),
                w.chat->rtbChat->x() + w.chat->rtbChat->width(), 1);
}

} // namespace
