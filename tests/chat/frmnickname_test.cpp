/*
 * Tests the chat-name dialog through SetChatNameCommand and AskChatNameWhileDefault. Each test
 * first arms WhenDialogShows, then makes the call that opens the dialog modally, so the scripted
 * action runs inside the dialog's own event loop. The assertions after the call then see what that
 * loop left behind. The ChatName fixture gives every test a settings store, an engine whose send
 * timer is stopped so sent messages stay in sSendQueue, and a shown owner window. The tests cover
 * the dialog's look, Save, Enter and the close box, the twenty-character typing limit against
 * longer stored names, and an engine or owner destroyed while the dialog is open.
 */
#include "chat/frmnickname.h"
#include "chatbytes.h"
#include "session/sessionengine.h"
#include "support/tempsettings.h"
#include "util/modch.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Runs `action` on the chat-name dialog as soon as it shows modally and is
// active. A dialog the action leaves open is closed, so a test cannot hang.
void WhenDialogShows(std::function<void(frmNickName*)> action) {
    // Polling is needed because the call that shows the dialog blocks in its modal loop until the
    // dialog closes. Parenting the timer to qApp keeps it alive across that loop until it deletes
    // itself.
    auto* poll = new QTimer(qApp);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, action] {
        auto* dialog = qobject_cast<frmNickName*>(QApplication::activeModalWidget());
        // Ticks before the dialog is modal and visible do nothing, so the timer keeps polling.
        if (!dialog || !dialog->isVisible())
            return;
        // Stopping the timer before the action runs means the action runs once, even if it spins
        // the event loop. deleteLater defers destruction because this lambda is running inside the
        // timer's own signal.
        poll->stop();
        poll->deleteLater();
        dialog->activateWindow();
        // Waiting for the window to become active lets the key clicks that follow reach txtNick.
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
        action(dialog);
        // If the action left the dialog open, the test fails and the dialog is rejected, so the
        // modal call returns instead of hanging.
        if (QApplication::activeModalWidget() == dialog && dialog->isVisible()) {
            ADD_FAILURE() << "the dialog stayed open";
            dialog->reject();
        }
    });
    poll->start();
}

class ChatName : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts with the name Bob, and tests that expect the name unchanged compare
        // against it.
        gSettings.NickName = "Bob";
        socket = std::make_unique<Winsock>();
        engine = std::make_unique<SessionEngine>(socket.get());
        // With the send timer stopped, whatever the code sends stays in sSendQueue for comparison.
        engine->tmrSendNext.stop();
        owner = std::make_unique<QWidget>();
        owner->setObjectName("frmChat");
        owner->setGeometry(50, 50, 300, 200);
        owner->show();
        // The owner must be exposed before any test opens the dialog over it; a failure here ends
        // the test.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(owner.get()));
    }

    // Reads straight from the backing store, so a saved name can be told apart from one only set
    // in gSettings. A missing key reads as an empty string.
    QString StoredName() { return store.Raw()->value("NickName").toString(); }

    // Members are destroyed in reverse order: owner, then engine, then socket, then store. So the
    // engine goes before the socket it was given.
    TempSettings store;
    std::unique_ptr<Winsock> socket;
    std::unique_ptr<SessionEngine> engine;
    std::unique_ptr<QWidget> owner;
};

TEST_F(ChatName, LooksAsDesigned) {
    frmNickName dialog(owner.get());
    EXPECT_EQ(dialog.objectName(), "frmNickName");
    EXPECT_EQ(dialog.windowTitle(), "Set Chat Name");
    EXPECT_FALSE(dialog.windowIcon().isNull());
    EXPECT_FALSE(dialog.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowCloseButtonHint);
    // Equal minimum and maximum sizes mean the dialog cannot be resized.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize()) << "fixed border";
    const int dpi = dialog.logicalDpiX();
    // The size is given in 1440 units per inch and scaled by the logical DPI. At 96 dpi,
    // 6135·96/1440 = 409 and 3615·96/1440 = 241, so the expected size is 409×241.
    EXPECT_EQ(dialog.size(),
              QSize(qRound(6135 * dpi / 1440.0), qRound(3615 * dialog.logicalDpiY() / 1440.0)));
    EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor(224, 224, 224));

    EXPECT_EQ(dialog.lblTitle->text(), "Set Chat Name");
    EXPECT_EQ(dialog.lblTitle->font().families().value(0), "Verdana");
    EXPECT_DOUBLE_EQ(dialog.lblTitle->font().pointSizeF(), 14.25);
    EXPECT_TRUE(dialog.lblTitle->font().bold());
    EXPECT_EQ(dialog.lblPrompt->text(), "Enter the name you would like to use for chatting in Harlune:");
    EXPECT_DOUBLE_EQ(dialog.lblPrompt->font().pointSizeF(), 12);
    EXPECT_TRUE(dialog.lblPrompt->font().bold());
    for (const QLabel* label : {dialog.lblTitle, dialog.lblPrompt}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
    }
    EXPECT_EQ(dialog.imgLogo->pixmap().size(), QSize(40, 40));

    EXPECT_DOUBLE_EQ(dialog.txtNick->font().pointSizeF(), 9.75);
    EXPECT_EQ(dialog.txtNick->palette().color(QPalette::Base), QColor(238, 238, 238));
    EXPECT_EQ(dialog.cmdSave->text(), "&Save");
    EXPECT_EQ(dialog.cmdSave->toolTip(), "Proceed to the connecting screen...");

    // Centred on the screen, not over its owner.
    const QRect screen = dialog.screen()->availableGeometry();
    // A tolerance of two pixels allows for rounding when an odd size is centred.
    EXPECT_LE((dialog.geometry().center() - screen.center()).manhattanLength(), 2);
}

TEST_F(ChatName, OpensWithTheCurrentNameSelected) {
    QString selected, text;
    WhenDialogShows([&](frmNickName* d) {
        // Text and selection are captured inside the action, because the dialog is gone by the
        // time SetChatNameCommand returns.
        text = d->txtNick->text();
        selected = d->txtNick->selectedText();
        d->close();
    });
    SetChatNameCommand(owner.get(), engine.get());
    EXPECT_EQ(text, "Bob");
    EXPECT_EQ(selected, "Bob");
}

TEST_F(ChatName, SaveStoresTheNameClosesAndAnnounces) {
    WhenDialogShows([](frmNickName* d) {
        // The typed text replaces the whole selected name, so the result is Carol and not
        // BobCarol.
        QTest::keyClicks(d->txtNick, "Carol");
        QTest::mouseClick(d->cmdSave, Qt::LeftButton);
    });
    SetChatNameCommand(owner.get(), engine.get());
    EXPECT_EQ(gSettings.NickName, "Carol");
    EXPECT_EQ(StoredName(), "Carol");
    // Saving also sends a MyNick message carrying the new name.
    EXPECT_EQ(engine->sSendQueue, WireMessage("MyNick", "Carol"));
    EXPECT_FALSE(IsFormLoaded("frmNickName")) << "the dialog exists only while shown";
}

TEST_F(ChatName, TheCloseBoxChangesNothingButTheNameIsStillAnnounced) {
    WhenDialogShows([](frmNickName* d) {
        QTest::keyClicks(d->txtNick, "Zed");
        // Closing discards Zed. The command still announces the unchanged name Bob, and the store
        // stays empty.
        d->close();
    });
    SetChatNameCommand(owner.get(), engine.get());
    EXPECT_EQ(gSettings.NickName, "Bob");
    EXPECT_TRUE(StoredName().isEmpty()) << "nothing was saved";
    EXPECT_EQ(engine->sSendQueue, WireMessage("MyNick", "Bob"));
}

TEST_F(ChatName, AnEmptyNameIsStoredAndAnnounced) {
    WhenDialogShows([](frmNickName* d) {
        // A single Backspace clears the whole name because it opens fully selected.
        QTest::keyClick(d->txtNick, Qt::Key_Backspace);
        QTest::mouseClick(d->cmdSave, Qt::LeftButton);
    });
    SetChatNameCommand(owner.get(), engine.get());
    EXPECT_EQ(gSettings.NickName, "");
    // Saving an empty name still writes the key, so it is present with an empty value rather than
    // missing.
    EXPECT_TRUE(store.Raw()->contains("NickName"));
    EXPECT_EQ(StoredName(), "");
    // The expected bytes are spelled out literally here instead of built with WireMessage.
    EXPECT_EQ(engine->sSendQueue, QByteArray::fromHex("A9A9A94D794E69636B999999AEAEAE13"));
}

TEST_F(ChatName, EnterSaves) {
    WhenDialogShows([](frmNickName* d) {
        QTest::keyClicks(d->txtNick, "Dana");
        // Return in the text box saves just as clicking the button does.
        QTest::keyClick(d->txtNick, Qt::Key_Return);
    });
    SetChatNameCommand(owner.get(), engine.get());
    EXPECT_EQ(gSettings.NickName, "Dana");
}

TEST_F(ChatName, TypingStopsAtTwentyCharacters) {
    QString typed, pasted;
    WhenDialogShows([&](frmNickName* d) {
        // All 26 letters are typed, but only the first twenty are kept.
        QTest::keyClicks(d->txtNick, "abcdefghijklmnopqrstuvwxyz");
        typed = d->txtNick->text();
        QApplication::clipboard()->setText("0123456789012345678901234567890123456789");
        d->txtNick->selectAll();
        // The forty pasted digits replace the selection and are cut to twenty as well.
        QTest::keySequence(d->txtNick, QKeySequence::Paste);
        pasted = d->txtNick->text();
        d->close();
    });
    SetChatNameCommand(owner.get(), engine.get());
    EXPECT_EQ(typed, "abcdefghijklmnopqrst");
    EXPECT_EQ(pasted, "01234567890123456789");
}

const QString kLongName = "A name of thirty characters!!!";

TEST_F(ChatName, ALongerStoredNameIsShownWholeAndSavedUnchanged) {
    // Guards the constant, so the twenty-versus-thirty checks below mean what they claim.
    ASSERT_EQ(kLongName.size(), 30);
    gSettings.NickName = kLongName;
    QString shown, selected;
    WhenDialogShows([&](frmNickName* d) {
        shown = d->txtNick->text();
        selected = d->txtNick->selectedText();
        QTest::mouseClick(d->cmdSave, Qt::LeftButton);
    });
    SetChatNameCommand(owner.get(), engine.get());
    EXPECT_EQ(shown, kLongName);
    // The whole thirty-character name is shown, but the initial selection covers only its first
    // twenty characters.
    EXPECT_EQ(selected, kLongName.left(20)) << "the first twenty characters";
    EXPECT_EQ(gSettings.NickName, kLongName);
    EXPECT_EQ(StoredName(), kLongName);
    EXPECT_EQ(engine->sSendQueue, WireMessage("MyNick", kLongName.toLatin1()));
}

TEST_F(ChatName, ALongerStoredNameCannotGrowByTyping) {
    gSettings.NickName = kLongName;
    QString afterTyping, afterBackspace;
    WhenDialogShows([&](frmNickName* d) {
        // Moving to the end without selecting drops the selection, so the next key appends instead
        // of replacing the name.
        d->txtNick->end(false);
        QTest::keyClick(d->txtNick, Qt::Key_X);
        afterTyping = d->txtNick->text();
        QTest::keyClick(d->txtNick, Qt::Key_Backspace);
        QTest::keyClick(d->txtNick, Qt::Key_Y);
        afterBackspace = d->txtNick->text();
        QTest::mouseClick(d->cmdSave, Qt::LeftButton);
    });
    SetChatNameCommand(owner.get(), engine.get());
    // X is refused at thirty characters. After Backspace leaves 29, Y is still refused because the
    // text is still above twenty. The 29-character name is then saved.
    EXPECT_EQ(afterTyping, kLongName) << "no growth beyond what is there";
    EXPECT_EQ(afterBackspace, kLongName.left(29));
    EXPECT_EQ(gSettings.NickName, kLongName.left(29));
}

TEST_F(ChatName, TheAnnouncementSurvivesTheEngineGoingAway) {
    WhenDialogShows([this](frmNickName* d) {
        engine.reset();
        d->close();
    });
    // engine.get() is read before the action runs, so the command keeps a pointer to an engine
    // destroyed during the modal loop. The test passes if that call returns without touching the
    // engine.
    SetChatNameCommand(owner.get(), engine.get());
    EXPECT_EQ(engine, nullptr);
}

TEST_F(ChatName, TheDialogSurvivesItsOwnerGoingAway) {
    // The action destroys the owner and leaves the dialog to end. The dialog ends without a save,
    // so the current name Bob is announced.
    WhenDialogShows([this](frmNickName*) { owner.reset(); });
    SetChatNameCommand(owner.get(), engine.get());
    EXPECT_EQ(engine->sSendQueue, WireMessage("MyNick", "Bob"));
}

TEST_F(ChatName, StartUpAsksOnlyWhileTheNameIsExactlyPlayer) {
    gSettings.NickName = "player";
    // The check is case-sensitive: a lowercase "player" does not open the dialog and the call
    // returns false.
    EXPECT_FALSE(AskChatNameWhileDefault());
    gSettings.NickName = "Player";
    WhenDialogShows([](frmNickName* d) {
        QTest::keyClicks(d->txtNick, "Erin");
        QTest::mouseClick(d->cmdSave, Qt::LeftButton);
    });
    // The call returns true after the dialog was shown. Once Erin is saved, a second call no
    // longer asks.
    EXPECT_TRUE(AskChatNameWhileDefault());
    EXPECT_EQ(gSettings.NickName, "Erin");
    EXPECT_FALSE(AskChatNameWhileDefault());
    EXPECT_TRUE(engine->sSendQueue.isEmpty()) << "start-up announces nothing";
}

TEST_F(ChatName, StartUpGoesOnWhenTheDialogIsClosed) {
    gSettings.NickName = "Player";
    WhenDialogShows([](frmNickName* d) { d->close(); });
    // Closing still reports that the dialog was asked, and it leaves the default name in place.
    EXPECT_TRUE(AskChatNameWhileDefault());
    EXPECT_EQ(gSettings.NickName, "Player");
}

} // namespace
