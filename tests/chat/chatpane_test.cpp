/*
 * Tests the chat pane by driving real widgets with QTest and reading back both the engine's send
 * queue and the transcript, where each line must carry one colour and weight. The Chat fixture
 * builds one Side, with its own socket, engine and window, and makes that window active.
 * Conversation builds two Sides joined over loopback TCP, so that what A queues and sends shows up
 * in B's transcript. In both fixtures the TempSettings member is declared before the sides, so it
 * is constructed before them and destroyed after them. The nickname is set in SetUp, before
 * anything is typed.
 */
#include "chat/chatpane.h"
#include "chatbytes.h"
#include "session/sessionengine.h"
#include "support/tempsettings.h"
#include "util/modch.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// One transcript paragraph as Lines reports it; the defaulted == lets whole vectors be compared in
// EXPECT_EQ, and the operator<< below lets gtest print a mismatch.
struct Line {
    QString text;
    QColor colour;
    bool bold;
    bool operator==(const Line&) const = default;
};

// Prints the text in quotes, the colour as QColor::name gives it (#rrggbb), and " bold" only when
// set, e.g. "<Alice> hi" #000000.
std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << '"' << l.text.toStdString() << "\" " << l.colour.name().toStdString()
              << (l.bold ? " bold" : "");
}

// The foregrounds the tests expect; kGreen is what a ChatColour::DarkGreen append must yield, as
// EveryKindOfLineHasItsColourAndWeight shows.
const QColor kBlack(0, 0, 0), kGreen(0, 128, 0), kPurple(128, 0, 128), kDarkRed(128, 0, 0), kRed(255, 0, 0);

// The transcript line by line, each with the one colour and weight it must
// carry throughout.
std::vector<Line> Lines(const QTextEdit* rtb) {
    std::vector<Line> lines;
    // A QTextDocument always has at least one block; a transcript that ends with a newline leaves
    // an empty last block, which is checked and then dropped.
    for (QTextBlock block = rtb->document()->begin(); block.isValid(); block = block.next()) {
        // The last block is found by its invalid next(); breaking before push_back means "a\n"
        // gives one line, not two.
        if (!block.next().isValid()) {
            EXPECT_TRUE(block.text().isEmpty()) << "the transcript ends with an empty line";
            break;
        }
        // An empty line has no text to carry a colour.
        Line line{block.text(), QColor(), false};
        // An empty block has no fragments, so its colour stays the invalid QColor() and bold stays
        // false; AnEmptyPayloadGivesAnEmptyLine compares against exactly that.
        bool first = true;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            const QColor colour = f.foreground().color();
            // Any weight at or above QFont::Bold counts as bold.
            const bool bold = f.fontWeight() >= QFont::Bold;
            if (first) {
                line.colour = colour;
                line.bold = bold;
                first = false;
            } else {
                // Every later fragment must match the first, so a line split into differently
                // formatted runs fails here, naming the line's text.
                EXPECT_EQ(colour, line.colour) << line.text.toStdString();
                EXPECT_EQ(bold, line.bold) << line.text.toStdString();
            }
        }
        lines.push_back(line);
    }
    return lines;
}

// One side of a conversation: a chat window with its pane and its engine.
struct Side {
    // The socket is made first because the engine takes its raw pointer. fmeChat and pane are
    // parented to frmChat, so those raw pointers live exactly as long as frmChat; members are
    // destroyed in reverse order, window first, then engine, then socket.
    explicit Side(const QString& name) {
        socket = std::make_unique<Winsock>();
        engine = std::make_unique<SessionEngine>(socket.get());
        engine->tmrSendNext.stop(); // the tests move the queue themselves
        frmChat = std::make_unique<QWidget>();
        frmChat->setObjectName("frmChat");
        frmChat->setWindowTitle(name);
        frmChat->resize(648, 570);
        fmeChat = new QFrame(frmChat.get());
        // The frame is the area the pane lays its controls into; ControlsSitAtTheirDesignPlaces
        // checks the children against it.
        fmeChat->setGeometry(8, 76, 633, 249);
        pane = new ChatPane(frmChat.get(), fmeChat, engine.get(), frmChat.get());
    }

    // The input's colour and the attention signal both depend on whether this window is active. An
    // ASSERT inside a void helper only returns from the helper, not from the calling test.
    void ShowActive() {
        frmChat->show();
        frmChat->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(frmChat.get()));
    }

    // Clicking first gives the input the focus; APlainLineIsQueuedAndEchoedInBlack shows the click
    // also clears the placeholder text.
    void Type(const QString& text) {
        QTest::mouseClick(pane->txtChatOut, Qt::LeftButton);
        QTest::keyClicks(pane->txtChatOut, text);
    }
    // Return goes straight to the input; tests tell whether the pane consumed it by spying on
    // returnPressed.
    void Enter() { QTest::keyClick(pane->txtChatOut, Qt::Key_Return); }

    std::unique_ptr<Winsock> socket;
    std::unique_ptr<SessionEngine> engine;
    std::unique_ptr<QWidget> frmChat;
    QFrame* fmeChat = nullptr;
    ChatPane* pane = nullptr;
};

class Chat : public ::testing::Test {
protected:
    // The nickname is set before any typing, since every sent message embeds it.
    void SetUp() override {
        gSettings.NickName = "Alice";
        a.ShowActive();
    }
    // With tmrSendNext stopped, whatever a test queues stays in sSendQueue for it to read.
    QByteArray Queued() { return a.engine->sSendQueue; }

    TempSettings store;
    Side a{"Alice"};
};

TEST_F(Chat, ControlsSitAtTheirDesignPlaces) {
    // Design sizes are in twips, 1440 per inch; px scales by the frame's logical DPI and rounds,
    // e.g. 120 twips at 96 dpi gives 120 * 96 / 1440 = 8 pixels.
    const int dpi = a.fmeChat->logicalDpiX();
    auto px = [dpi](int twips) { return qRound(twips * dpi / 1440.0); };
    EXPECT_EQ(a.pane->rtbChat->parentWidget(), a.fmeChat);
    EXPECT_EQ(a.pane->rtbChat->geometry(), QRect(px(120), px(120), px(9135), px(2775)));
    EXPECT_EQ(a.pane->txtChatOut->geometry(), QRect(px(120), px(2895), px(9135), px(285)));
    EXPECT_EQ(a.pane->cmbGame->geometry(), QRect(px(120), px(3210), px(1335), px(345)));
    EXPECT_EQ(a.pane->cmbMacro->geometry(), QRect(px(1440), px(3210), px(7815), px(345)));
    // The same check in plain pixels at 96 dpi: 9135 / 15 = 609 and 2775 / 15 = 185.
    if (dpi == 96) {
        EXPECT_EQ(a.pane->rtbChat->geometry(), QRect(8, 8, 609, 185)) << "15 twips per pixel";
    }
}

TEST_F(Chat, LooksAsDesigned) {
    // The casts give the braced list one element type, since the two members have different
    // pointer types.
    for (QWidget* w : {static_cast<QWidget*>(a.pane->rtbChat), static_cast<QWidget*>(a.pane->txtChatOut)}) {
        EXPECT_EQ(w->font().families().value(0), "Verdana");
        EXPECT_DOUBLE_EQ(w->font().pointSizeF(), 8.25);
    }
    EXPECT_EQ(a.pane->rtbChat->palette().color(QPalette::Base), QColor(238, 238, 238));
    EXPECT_TRUE(a.pane->rtbChat->isReadOnly());
    EXPECT_TRUE(a.pane->rtbChat->toPlainText().isEmpty());
    EXPECT_EQ(a.pane->txtChatOut->text(), "Type Here to Send Chat Messages...");
    EXPECT_EQ(a.pane->txtChatOut->palette().color(QPalette::Base), QColor(255, 128, 128));
    EXPECT_EQ(a.pane->cmbGame->toolTip(), "Select Which Game for Quick Chat");
    EXPECT_EQ(a.pane->cmbMacro->toolTip(), "Select which quick chat message you'd like to send.");
}

TEST_F(Chat, APlainLineIsQueuedAndEchoedInBlack) {
    // A count of zero afterwards shows the pane took Return before QLineEdit could emit
    // returnPressed.
    QSignalSpy returns(a.pane->txtChatOut, &QLineEdit::returnPressed);
    a.Type("hi");
    EXPECT_EQ(a.pane->txtChatOut->text(), "hi") << "the click removed the placeholder";
    a.Enter();
    // WireMessage spells the frame out from chatbytes.h; the hex below gives the same bytes a
    // second, independent way.
    EXPECT_EQ(Queued(), WireMessage("RegChat", "<Alice> hi"));
    EXPECT_EQ(Queued(), QByteArray::fromHex("A9A9A952656743686174999999"
                                            "3C416C6963653E206869AEAEAE13"));
    // The local echo is one black, non-bold line, and the plain text ends with the newline that
    // Lines expects.
    EXPECT_EQ(Lines(a.pane->rtbChat), (std::vector<Line>{{"<Alice> hi", kBlack, false}}));
    EXPECT_EQ(a.pane->rtbChat->toPlainText(), "<Alice> hi\n");
    EXPECT_TRUE(a.pane->txtChatOut->text().isEmpty()) << "the placeholder does not come back";
    EXPECT_EQ(returns.count(), 0) << "Enter was consumed";
}

TEST_F(Chat, EnterOnAnEmptyInputSendsNothingAndIsNotConsumed) {
    QSignalSpy returns(a.pane->txtChatOut, &QLineEdit::returnPressed);
    // Typing nothing still clicks into the input, so the focus is where Enter lands.
    a.Type("");
    ASSERT_TRUE(a.pane->txtChatOut->text().isEmpty());
    a.Enter();
    // One returnPressed means the pane let the key pass on to the line edit.
    EXPECT_EQ(returns.count(), 1) << "the key went on to the text box";
    EXPECT_TRUE(Queued().isEmpty());
    EXPECT_TRUE(a.pane->rtbChat->toPlainText().isEmpty());
}

// Spaces are not trimmed: the name, its separating space, then the three typed spaces.
TEST_F(Chat, ALineOfSpacesIsSentAsTyped) {
    a.Type("   ");
    a.Enter();
    EXPECT_EQ(Queued(), WireMessage("RegChat", "<Alice>    "));
    EXPECT_EQ(Lines(a.pane->rtbChat), (std::vector<Line>{{"<Alice>    ", kBlack, false}}));
}

TEST_F(Chat, ShortcutWordsGoOutAsEmotesInGreen) {
    // A whole-line shortcut ignores case and surrounding spaces: "psr", "PSR" and " psr " all send
    // the same emote. Clearing the queue each round makes every comparison see a single message.
    for (const QString& typed : {QString("psr"), QString("PSR"), QString(" psr ")}) {
        a.engine->sSendQueue.clear();
        a.Type(typed);
        a.Enter();
        EXPECT_EQ(Queued(), WireMessage("Emote", "Alice suggests that you raise.")) << typed.toStdString();
        EXPECT_TRUE(a.pane->txtChatOut->text().isEmpty());
        EXPECT_TRUE(a.pane->txtChatOut->hasFocus());
    }
    const Line emote{"Alice suggests that you raise.", kGreen, false};
    // Each of the three emotes is echoed locally in green, with no leading asterisk.
    EXPECT_EQ(Lines(a.pane->rtbChat), (std::vector<Line>{emote, emote, emote}));
}

TEST_F(Chat, AShortcutWordInsideALineIsPlainChat) {
    // Only a whole line is a shortcut: "psr now" and the unknown "psx" both go out as RegChat,
    // queued in order.
    a.Type("psr now");
    a.Enter();
    a.Type("psx");
    a.Enter();
    EXPECT_EQ(Queued(), WireMessage("RegChat", "<Alice> psr now") + WireMessage("RegChat", "<Alice> psx"));
}

TEST_F(Chat, AnEmptyNameIsUsedAsIs) {
    // There is no fallback name: RegChat shows "<>" and the emote begins with a space. The typed
    // psa wording, "suggests that you go All-In!", differs from the Poker list entry's.
    gSettings.NickName = "";
    a.Type("hello");
    a.Enter();
    a.Type("psa");
    a.Enter();
    EXPECT_EQ(Queued(),
              WireMessage("RegChat", "<> hello") + WireMessage("Emote", " suggests that you go All-In!"));
}

TEST_F(Chat, EveryKindOfLineHasItsColourAndWeight) {
    using namespace ChatColour;
    // AppendChat takes text, a ChatColour and a bold flag; the expected list pairs each ChatColour
    // with its RGB value.
    a.pane->AppendChat("<Alice> hi", Black, false);
    a.pane->AppendChat("Alice is laughing out loud.", DarkGreen, false);
    a.pane->AppendChat("*Connected and chatting with: Bob", Purple, true);
    a.pane->AppendChat("*No longer receiving cards from remote user!", DarkRed, true);
    a.pane->AppendChat("***Remote User Disconnected!", Red, true);
    a.pane->AppendChat("<Alice> after", Black, false);
    EXPECT_EQ(Lines(a.pane->rtbChat), (std::vector<Line>{
                                          {"<Alice> hi", kBlack, false},
                                          {"Alice is laughing out loud.", kGreen, false},
                                          {"*Connected and chatting with: Bob", kPurple, true},
                                          {"*No longer receiving cards from remote user!", kDarkRed, true},
                                          {"***Remote User Disconnected!", kRed, true},
                                          {"<Alice> after", kBlack, false},
                                      }));
}

TEST_F(Chat, LinesGoToTheEndWhateverTheUserSelected) {
    a.pane->AppendChat("first line", ChatColour::Black, false);
    a.pane->AppendChat("second line", ChatColour::Black, false);
    // The selection covers positions 2 to 8 of the first line; the append must neither replace it
    // nor insert there.
    QTextCursor selection(a.pane->rtbChat->document());
    selection.setPosition(2);
    selection.setPosition(8, QTextCursor::KeepAnchor);
    a.pane->rtbChat->setTextCursor(selection);
    a.pane->AppendChat("third line", ChatColour::Purple, true);
    QCoreApplication::processEvents(); // lines of one burst move the caret once, after the last
    EXPECT_EQ(a.pane->rtbChat->toPlainText(), "first line\nsecond line\nthird line\n");
    // characterCount includes the final paragraph separator, so count - 1 is the position at the
    // very end.
    EXPECT_EQ(a.pane->rtbChat->textCursor().position(), a.pane->rtbChat->document()->characterCount() - 1)
        << "the caret follows the newest line";
}

TEST_F(Chat, TextIsNeverTakenAsMarkup) {
    // HTML tags, an entity, an image and RTF control words must all appear verbatim, so the append
    // inserts plain text only.
    const QString markup = "<b>bold</b> &amp; <i>x</i> <img src=\"y.png\"> {\\rtf1 \\b z}";
    a.pane->AppendChat(markup, ChatColour::Black, false);
    EXPECT_EQ(Lines(a.pane->rtbChat), (std::vector<Line>{{markup, kBlack, false}}));
}

TEST_F(Chat, LineBreaksInsideAnAppendStayOnOneLine) {
    // "\r\n" becomes two spaces, "\n" one, and the control character \x01 a space, giving "one
    // two three ".
    a.pane->AppendChat("one\r\ntwo\nthree\x01", ChatColour::Black, false);
    EXPECT_EQ(Lines(a.pane->rtbChat), (std::vector<Line>{{"one  two three ", kBlack, false}}));
}

TEST_F(Chat, OverlongLinesAndTranscriptsAreBounded) {
    // A line kMaxLineChars + 100 long is cut to kMaxLineChars characters followed by the ellipsis
    // U+2026.
    a.pane->AppendChat(QString(ChatPane::kMaxLineChars + 100, 'x'), ChatColour::Black, false);
    const std::vector<Line> one = Lines(a.pane->rtbChat);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].text, QString(ChatPane::kMaxLineChars, 'x') + QChar(0x2026));

    const QString chunk(30000, 'y');
    // Integer division plus ten guarantees the appends exceed kMaxTranscriptChars by at least ten
    // chunks, so trimming must happen.
    const int count = ChatPane::kMaxTranscriptChars / chunk.size() + 10;
    for (int i = 0; i < count; ++i)
        a.pane->AppendChat(QString::number(i) + chunk, ChatColour::Black, false);
    // The bound applies to the document's characterCount, separators included.
    EXPECT_LE(a.pane->rtbChat->document()->characterCount(), ChatPane::kMaxTranscriptChars);
    const std::vector<Line> lines = Lines(a.pane->rtbChat);
    ASSERT_FALSE(lines.empty());
    // The newest line survives whole, and the oldest kept line starts with the number count -
    // lines.size(), so lines are dropped whole from the front and no kept line is missing.
    EXPECT_EQ(lines.back().text, QString::number(count - 1) + chunk);
    EXPECT_TRUE(lines.front().text.startsWith(QString::number(count - lines.size())));
}

// Clearing touches only the transcript: the queued bytes are unchanged, and the next append starts
// a fresh transcript with no leftover empty line.
TEST_F(Chat, ClearChatEmptiesOnlyTheLocalTranscript) {
    a.Type("hi");
    a.Enter();
    const QByteArray queued = Queued();
    a.pane->ClearChat();
    EXPECT_TRUE(a.pane->rtbChat->toPlainText().isEmpty());
    EXPECT_EQ(Queued(), queued);
    a.pane->AppendChat("next", ChatColour::Black, false);
    EXPECT_EQ(Lines(a.pane->rtbChat), (std::vector<Line>{{"next", kBlack, false}}));
}

TEST_F(Chat, ClickingTheTranscriptMovesTheFocusToTheInput) {
    a.pane->cmbGame->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.pane->cmbGame->hasFocus(); }, 2000));
    // A click in the transcript's viewport hands the focus to the input, not to the read-only
    // transcript.
    QTest::mouseClick(a.pane->rtbChat->viewport(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return a.pane->txtChatOut->hasFocus(); }, 2000));
}

TEST_F(Chat, TheInputShowsWhetherTypingReachesIt) {
    // Idle is the pink the input starts with; active matches the transcript's grey base.
    const QColor idle(255, 128, 128), active(238, 238, 238);
    auto base = [&] { return a.pane->txtChatOut->palette().color(QPalette::Base); };
    EXPECT_EQ(base(), idle);
    QTest::mouseClick(a.pane->txtChatOut, Qt::LeftButton);
    EXPECT_EQ(base(), active);
    a.pane->cmbMacro->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return base() == idle; }, 2000)) << "losing the focus";
    a.pane->txtChatOut->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return base() == active; }, 2000)) << "getting the focus";

    // A tick while the chat window is active leaves it alone.
    a.engine->SendNextChunk();
    EXPECT_EQ(base(), active);

    // Activating another top-level window takes activation from the chat window, and the input
    // turns idle.
    QWidget other;
    other.setWindowTitle("another program");
    other.setGeometry(700, 40, 200, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_EQ(base(), idle) << "the chat window lost the focus";

    // A key press marks the input active even while another window is active; the next engine tick
    // turns it idle again.
    QTest::keyClick(a.pane->txtChatOut, Qt::Key_A);
    EXPECT_EQ(base(), active) << "every key press";
    a.engine->SendNextChunk();
    EXPECT_EQ(base(), idle) << "a tick while another window is active";
}

TEST_F(Chat, LinesArrivingWhileAnotherWindowIsActiveFlashOnce) {
    // attentionRequested is spied on; appends while the chat window is active emit none.
    QSignalSpy flashes(a.pane, &ChatPane::attentionRequested);
    a.pane->AppendChat("while active", ChatColour::Black, false);
    EXPECT_EQ(flashes.count(), 0);

    QWidget other;
    other.setGeometry(700, 40, 200, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    a.pane->AppendChat("one", ChatColour::Black, false);
    a.pane->AppendChat("two", ChatColour::Black, false);
    // While another window is active, each appended line emits the signal once.
    EXPECT_EQ(flashes.count(), 2) << "one flash per line";
}

TEST_F(Chat, TheGameListStartsWithGeneral) {
    QStringList games;
    for (int i = 0; i < a.pane->cmbGame->count(); ++i)
        games << a.pane->cmbGame->itemText(i);
    // Four games with General first; the macro list holds the header plus the five General
    // entries.
    EXPECT_EQ(games, QStringList({"General", "Poker", "Euchre", "Spades"}));
    EXPECT_EQ(a.pane->cmbGame->currentIndex(), 0);
    EXPECT_EQ(a.pane->cmbMacro->count(), 6);
    EXPECT_EQ(a.pane->cmbMacro->currentText(), "  --Select Text to Send--");
}

TEST_F(Chat, KeyboardChoiceSendsAndTheHeaderComesBack) {
    a.pane->cmbMacro->setFocus();
    // From the header, Down picks entry 1, which sends it and resets the list to the header, so a
    // second Down picks and sends the same entry again.
    QTest::keyClick(a.pane->cmbMacro, Qt::Key_Down);
    EXPECT_EQ(a.pane->cmbMacro->currentIndex(), 0);
    QTest::keyClick(a.pane->cmbMacro, Qt::Key_Down);
    EXPECT_EQ(a.pane->cmbMacro->currentIndex(), 0);
    const QByteArray once = WireMessage("Emote", "Alice is going away from keyboard.");
    EXPECT_EQ(Queued(), once + once) << "the same entry twice is sent twice";
    // After a choice the focus goes back to the chat input.
    EXPECT_TRUE(QTest::qWaitFor([&] { return a.pane->txtChatOut->hasFocus(); }, 2000));
}

TEST_F(Chat, TheWheelReachesAListOnlyWithTheFocus) {
    auto wheel = [](QWidget* target) {
        const QPointF at(target->width() / 2.0, target->height() / 2.0);
        // One synthetic notch down (angle delta -120) at the widget's centre, sent straight to the
        // widget with sendEvent.
        QWheelEvent notch(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &notch);
    };
    a.pane->txtChatOut->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.pane->txtChatOut->hasFocus(); }, 2000));
    // Three notches on each list while the input holds the focus must neither change a list nor
    // send anything.
    for (int i = 0; i < 3; ++i) {
        wheel(a.pane->cmbMacro);
        wheel(a.pane->cmbGame);
    }
    EXPECT_TRUE(Queued().isEmpty()) << "scrolling past the lists sends nothing";
    EXPECT_EQ(a.pane->cmbGame->currentIndex(), 0);
    EXPECT_TRUE(a.pane->txtChatOut->hasFocus()) << "and does not take the focus";

    a.pane->cmbMacro->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.pane->cmbMacro->hasFocus(); }, 2000));
    // With the focus on the macro list, one notch picks and sends the first entry.
    wheel(a.pane->cmbMacro);
    EXPECT_EQ(Queued(), WireMessage("Emote", "Alice is going away from keyboard."))
        << "a focused list still sends";
}

TEST_F(Chat, MouseChoiceFromTheOpenList) {
    QComboBox* combo = a.pane->cmbMacro;
    combo->setFocus();
    // F4 opens the popup list; row 3 is the third General entry, since row 0 is the header.
    QTest::keyClick(combo, Qt::Key_F4); // opens the list
    QAbstractItemView* view = combo->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }, 2000));
    const QRect item = view->visualRect(combo->model()->index(3, 0));
    // Moving the mouse first lets the hover make row 3 current before the click picks it.
    QTest::mouseMove(view->viewport(), item.center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->currentIndex().row() == 3; }, 2000));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Queued().isEmpty(); }, 2000));
    EXPECT_EQ(Queued(), WireMessage("Emote", "Alice is laughing out loud."));
    // The header is back after the choice, and the echo is a single green emote line.
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(Lines(a.pane->rtbChat), (std::vector<Line>{{"Alice is laughing out loud.", kGreen, false}}));
}

TEST_F(Chat, ChangingTheGameSendsNothing) {
    a.pane->cmbGame->setFocus();
    // Down on the game list changes the game to Poker, which fills the macro list with the header
    // plus 15 entries. Choosing the header afterwards sends nothing.
    QTest::keyClick(a.pane->cmbGame, Qt::Key_Down);
    EXPECT_EQ(a.pane->cmbGame->currentText(), "Poker");
    EXPECT_EQ(a.pane->cmbMacro->count(), 16);
    EXPECT_EQ(a.pane->cmbMacro->currentIndex(), 0);
    a.pane->cmbMacro->setCurrentIndex(0);
    EXPECT_TRUE(Queued().isEmpty());
    EXPECT_TRUE(a.pane->rtbChat->toPlainText().isEmpty());
}

// The quick-chat lists: label shown, message sent.
struct Entry {
    const char* label;
    const char* message;
};
// A game's index in cmbGame, its name (used as the test suffix) and its entries in list order.
struct GameList {
    int index;
    const char* name;
    std::vector<Entry> entries;
};

// The expected lists; entry i of a game appears at macro row i + 1, under the header.
const GameList kLists[] = {
    {0,
     "General",
     {{"Away From Keyboard (afk)", "MyNick is going away from keyboard."},
      {"Be Right Back (brb)", "MyNick will be right back."},
      {"Laugh Out Loud (lol)", "MyNick is laughing out loud."},
      {"Send Your Cards (gsyc)", "MyNick asks you to send your cards."},
      {"Reset Your Target (gryt)", "MyNick asks you to reset your target area."}}},
    {1,
     "Poker",
     {{"Suggest Check (psck)", "MyNick suggests that you check."},
      {"Suggest Call (psc)", "MyNick suggests that you call."},
      {"Suggest Bet (psb)", "MyNick suggests that you bet."},
      {"Suggest Raise (psr)", "MyNick suggests that you raise."},
      {"Suggest All-In (psa)", "MyNick suggests you go All-In!"},
      {"Suggest Fold (psf)", "MyNick suggests you fold."},
      {"Suggest Slow Play (pssp)", "MyNick suggests you slow play your hand."},
      {"Suggest Bluff (psbl)", "MyNick suggests you try a bluff."},
      {"I'm Calling (pic)", "MyNick is going to call."},
      {"I'm Betting (pib)", "MyNick is going to bet."},
      {"I'm Raising (pir)", "MyNick is going to raise."},
      {"I'm All-In (pia)", "MyNick is going All-In!"},
      {"I'm Folding (pif)", "MyNick is folding."},
      {"I'm Bluffing (pibl)", "MyNick is going to try a bluff."},
      {"They're Bluffing! (ptbl)", "MyNick thinks the bettor is bluffing!"}}},
    {2,
     "Euchre",
     {{"You Order It Up! (euou)", "MyNick thinks you should order it up!"},
      {"You Pass! (eup)", "MyNick thinks you should pass!"},
      {"You Go Alone! (euga)", "MyNick thinks you should go it alone!"},
      {"Call Clubs! (ecc)", "MyNick wants to call clubs!"},
      {"Call Diamonds! (ecd)", "MyNick wants to call diamonds!"},
      {"Call Hearts! (ech)", "MyNick wants to call hearts!"},
      {"Call Spades! (ecs)", "MyNick wants to call spades!"}}},
    {3,
     "Spades",
     {{"Go Nil! (sgn)", "MyNick thinks you should go Nil!"},
      {"Go Double-Nil! (sgdn)", "MyNick thinks you should go Double-Nil!"},
      {"I'm going Nil! (sign)", "MyNick is going Nil!"},
      {"Take More Tricks! (stmt)", "MyNick wants your help to take more tricks!"},
      {"Don't Sandbag! (sds)", "MyNick says to try to avoid taking any more tricks!"}}},
};

// Runs the Chat fixture once per GameList in kLists.
class QuickChatLists : public Chat, public ::testing::WithParamInterface<GameList> {};

TEST_P(QuickChatLists, ShowTheLabelsAndSendTheMessages) {
    const GameList& list = GetParam();
    gSettings.NickName = "Bob";
    // Setting the game from code refills the macro list without sending anything.
    a.pane->cmbGame->setCurrentIndex(list.index);
    QComboBox* macro = a.pane->cmbMacro;
    ASSERT_EQ(macro->count(), static_cast<int>(list.entries.size()) + 1);
    EXPECT_EQ(macro->itemText(0), "  --Select Text to Send--");
    EXPECT_EQ(macro->currentIndex(), 0);
    EXPECT_TRUE(Queued().isEmpty()) << "changing the game sends nothing";

    std::vector<Line> expectedLines;
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
        const int item = static_cast<int>(i) + 1;
        EXPECT_EQ(macro->itemText(item), list.entries[i].label);
        a.engine->sSendQueue.clear();
        // Setting the index from code sends as well, so sending follows the index change itself.
        // The queue is cleared first so each comparison sees one message; toLatin1 turns the
        // sentence into payload bytes.
        macro->setCurrentIndex(item);
        QString sentence = list.entries[i].message;
        sentence.replace("MyNick", "Bob");
        EXPECT_EQ(Queued(), WireMessage("Emote", sentence.toLatin1())) << list.entries[i].label;
        EXPECT_EQ(macro->currentIndex(), 0) << "the header is back";
        expectedLines.push_back({sentence, kGreen, false});
    }
    EXPECT_EQ(Lines(a.pane->rtbChat), expectedLines);
    a.engine->sSendQueue.clear();
    // Choosing the header row sends nothing.
    macro->setCurrentIndex(0);
    EXPECT_TRUE(Queued().isEmpty()) << "the header sends nothing";
}

INSTANTIATE_TEST_SUITE_P(Chat, QuickChatLists, ::testing::ValuesIn(kLists),
                         [](const ::testing::TestParamInfo<GameList>& info) {
                             // Names each instance after its game, e.g.
                             // ShowTheLabelsAndSendTheMessages/Poker.
                             return std::string(info.param.name);
                         });

// Two chat windows joined over TCP on loopback: what one side types appears
// in the other's transcript.
class Conversation : public ::testing::Test {
protected:
    void SetUp() override {
        gSettings.NickName = "Alice";
        a.ShowActive();
        // B is placed to the right of A and shown, but not activated here.
        b.frmChat->move(660, 0);
        b.frmChat->show();
        // Port 0 lets the system pick a free port, read back through ListeningPort for B.
        a.socket->LocalPort = 0;
        ASSERT_TRUE(a.socket->Listen()) << a.socket->LastError().toStdString();
        // On a connection request the listener is closed and the same Winsock accepts the request
        // id, so A's single socket turns from listener into the connection.
        QObject::connect(a.socket.get(), &Winsock::ConnectionRequest, a.socket.get(), [this](qintptr id) {
            a.socket->Close();
            a.socket->Accept(id);
        });
        b.socket->Connect("127.0.0.1", a.socket->ListeningPort());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return a.socket->State() == Winsock::sckConnected &&
                       b.socket->State() == Winsock::sckConnected;
            },
            5000));
    }

    // Hands A's queue to the socket and waits for B to show `lines` lines.
    std::vector<Line> DeliverToB(std::size_t lines) {
        // One SendNextChunk hands over A's queue. The snapshot is returned even after a timeout,
        // so the caller's comparison shows what did arrive.
        a.engine->SendNextChunk();
        EXPECT_TRUE(QTest::qWaitFor([&] { return Lines(b.pane->rtbChat).size() >= lines; }, 5000));
        return Lines(b.pane->rtbChat);
    }

    TempSettings store;
    Side a{"Alice"};
    Side b{"Bob"};
};

TEST_F(Conversation, ThePartnerShowsLinesAndEmotes) {
    a.Type("hi there");
    a.Enter();
    a.Type("psr");
    a.Enter();
    a.pane->cmbGame->setCurrentIndex(1);
    a.pane->cmbMacro->setCurrentIndex(5); // Suggest All-In: its own wording
    // B prefixes emotes with "*", while A's own echo has none; plain chat reads the same on both
    // sides.
    EXPECT_EQ(DeliverToB(3), (std::vector<Line>{{"<Alice> hi there", kBlack, false},
                                                {"*Alice suggests that you raise.", kGreen, false},
                                                {"*Alice suggests you go All-In!", kGreen, false}}));
    EXPECT_EQ(Lines(a.pane->rtbChat), (std::vector<Line>{{"<Alice> hi there", kBlack, false},
                                                         {"Alice suggests that you raise.", kGreen, false},
                                                         {"Alice suggests you go All-In!", kGreen, false}}));
}

TEST_F(Conversation, APartnersMarkupAppearsLiterally) {
    // A nickname with markup is framed with < and > like any other, and B shows the whole line
    // literally.
    gSettings.NickName = "<b>Eve</b>";
    a.Type("<font color=red>&lt;hi&gt;</font> <a href=\"x\">link</a>");
    a.Enter();
    const std::vector<Line> shown = DeliverToB(1);
    EXPECT_EQ(shown,
              (std::vector<Line>{
                  {"<<b>Eve</b>> <font color=red>&lt;hi&gt;</font> <a href=\"x\">link</a>", kBlack, false}}));
}

TEST_F(Conversation, APartnersLineBreaksDoNotMakeNewLines) {
    // Frames written straight to A's socket bypass A's pane. B turns their line breaks into
    // spaces, and a status-like text inside chat stays part of the black line.
    a.socket->SendData(WireMessage("RegChat", "<Eve> one\r\n*Connected and chatting with: Mallory"));
    a.socket->SendData(WireMessage("Emote", "waves\nagain"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return Lines(b.pane->rtbChat).size() >= 2; }, 5000));
    EXPECT_EQ(Lines(b.pane->rtbChat),
              (std::vector<Line>{{"<Eve> one  *Connected and chatting with: Mallory", kBlack, false},
                                 {"*waves again", kGreen, false}}));
}

TEST_F(Conversation, AnEmptyPayloadGivesAnEmptyLine) {
    // An empty RegChat payload still yields one line, with no text and so no colour.
    a.socket->SendData(WireMessage("RegChat", ""));
    EXPECT_TRUE(QTest::qWaitFor([&] { return Lines(b.pane->rtbChat).size() >= 1; }, 5000));
    EXPECT_EQ(Lines(b.pane->rtbChat), (std::vector<Line>{{"", QColor(), false}}));
}

} // namespace
