/*
 * Builds the chat controls inside the chat frame and runs them. The input line, the two quick-chat
 * lists, the transcript's viewport and the chat window all route their events through one filter,
 * which sends typed lines and tracks whether typing reaches the input; that state is held only in
 * the input's background colour. Incoming lines and emotes reach AppendChat through handlers bound
 * in the session engine. Each append adds one line, trims the oldest text and queues at most one
 * scroll per burst. When the frame is destroyed, Detach nulls the control pointers, so the methods
 * that touch a control check it first.
 */
#include "chat/chatpane.h"

#include "chat/logging.h"
#include "chat/quickchat.h"
#include "session/messages.h"
#include "session/sessionengine.h"
#include "session/wiretext.h"
#include "util/appsettings.h"
#include "util/modch.h"
#include "util/uistyle.h"

#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

namespace {

// How long the window asks for attention for one line.
constexpr int kFlashMs = 1000;

// One append is one line: characters that would break it or act on the
// display (line breaks, other control characters) show as blanks.
QString DisplayLine(const QString& text) {
    // Only the log line depends on this test; the text itself comes from PlainLine with the same
    // limit.
    if (text.size() > ChatPane::kMaxLineChars)
        qCInfo(lcChat) << "a line of" << text.size() << "characters was shown cut to"
                       << ChatPane::kMaxLineChars;
    return PlainLine(text, ChatPane::kMaxLineChars);
}

} // namespace

ChatPane::ChatPane(QWidget* frmChat, QWidget* fmeChat, SessionEngine* engine, QObject* parent)
    : QObject(parent ? parent : fmeChat), frmChat_(frmChat), engine_(engine) {
    rtbChat = new QTextEdit(fmeChat);
    rtbChat->setObjectName(QStringLiteral("rtbChat"));
    rtbChat->setReadOnly(true);
    rtbChat->setAcceptRichText(false);
    rtbChat->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    rtbChat->setFont(VerdanaFont(8.25));
    // The transcript only grows at its end; an undo history would only cost memory.
    rtbChat->document()->setUndoRedoEnabled(false);
    {
        QPalette pal = rtbChat->palette();
        pal.setColor(QPalette::Base, ColourOf(kTranscriptBackground));
        pal.setColor(QPalette::Text, Qt::black);
        rtbChat->setPalette(pal);
    }
    rtbChat->setGeometry(TwipsToPixels(fmeChat, 120, 120, 9135, 2775));

    txtChatOut = new QLineEdit(fmeChat);
    txtChatOut->setObjectName(QStringLiteral("txtChatOut"));
    txtChatOut->setFont(VerdanaFont(8.25));
    // The placeholder is real text in the input, with the caret at its start; InputTouched removes
    // it on the first click or focus.
    txtChatOut->setText(QString::fromLatin1(kPlaceholder));
    txtChatOut->setCursorPosition(0);
    txtChatOut->setGeometry(TwipsToPixels(fmeChat, 120, 2895, 9135, 285));
    // InputIsIdle reads the state back from this colour, so the input must start in a known one.
    SetInputBackground(kIdleBackground);

    cmbGame = new QComboBox(fmeChat);
    cmbGame->setObjectName(QStringLiteral("cmbGame"));
    cmbGame->setFont(VerdanaFont(8.25));
    cmbGame->setToolTip(QStringLiteral("Select Which Game for Quick Chat"));
    cmbGame->setGeometry(TwipsToPixels(fmeChat, 120, 3210, 1335, 345));

    cmbMacro = new QComboBox(fmeChat);
    cmbMacro->setObjectName(QStringLiteral("cmbMacro"));
    cmbMacro->setFont(VerdanaFont(8.25));
    cmbMacro->setToolTip(QStringLiteral("Select which quick chat message you'd like to send."));
    cmbMacro->setMaxVisibleItems(16); // the longest list shows whole
    cmbMacro->setGeometry(TwipsToPixels(fmeChat, 1440, 3210, 7815, 345));

    QWidget::setTabOrder(txtChatOut, cmbGame);
    QWidget::setTabOrder(cmbGame, cmbMacro);
    // A list under a scrolling mouse must not send: the wheel reaches a list
    // only once the user has put the focus there.
    for (QComboBox* list : {cmbGame, cmbMacro}) {
        list->setFocusPolicy(Qt::StrongFocus);
        list->installEventFilter(this);
    }

    // The pane's filter sees the input's clicks, focus and keys, the releases in the transcript,
    // and the chat window's deactivation.
    txtChatOut->installEventFilter(this);
    rtbChat->viewport()->installEventFilter(this);
    if (frmChat)
        frmChat->installEventFilter(this);
    connect(fmeChat, &QObject::destroyed, this, &ChatPane::Detach);

    cmbGame->addItems(QuickChat::GameNames());
    connect(cmbGame, &QComboBox::currentIndexChanged, this, &ChatPane::OnGameSelected);
    connect(cmbMacro, &QComboBox::currentIndexChanged, this, &ChatPane::OnMacroSelected);
    // OnGameSelected is called directly so the macro list is filled even when this index was
    // already current and no change signal fires.
    cmbGame->setCurrentIndex(QuickChat::General);
    OnGameSelected(cmbGame->currentIndex());

    if (engine) {
        // The handlers stored in the engine can outlive the pane; the guarded pointer turns a late
        // payload into nothing, and the destructor also replaces both handlers with empty ones.
        QPointer<ChatPane> self(this);
        engine->Bind(messages::kBindRegChat, [self](const QByteArray& payload) {
            if (self)
                self->AppendChat(messages::ReadRegChat(payload), ChatColour::Black, false);
        });
        engine->Bind(messages::kBindEmote, [self](const QByteArray& payload) {
            if (self)
                self->AppendChat(QLatin1Char('*') + messages::ReadEmote(payload), ChatColour::DarkGreen,
                                 false);
        });
        // Each send tick notices when the chat window lost the user's attention.
        connect(engine, &SessionEngine::sendNextChunkStarting, this, [this] {
            // The input goes idle when the chat window is gone or not active. SetInputBackground
            // returns at once when the colour already matches, so repeating this on every tick
            // costs little.
            if (txtChatOut && (!frmChat_ || QApplication::activeWindow() != frmChat_->window()))
                SetInputBackground(kIdleBackground);
        });
    }
}

ChatPane::~ChatPane() {
    if (engine_) {
        engine_->Bind(messages::kBindRegChat, {});
        engine_->Bind(messages::kBindEmote, {});
    }
}

void ChatPane::Detach() {
    rtbChat = nullptr;
    txtChatOut = nullptr;
    cmbGame = nullptr;
    cmbMacro = nullptr;
}

void ChatPane::AppendChat(const QString& text, quint32 colour, bool bold) {
    if (!rtbChat)
        return;
    // A null active window also counts as another window. attentionRequested is emitted for each
    // such line, but the window system is asked only once per burst.
    if (frmChat_ && QApplication::activeWindow() != frmChat_->window()) {
        // Lines that arrive together ask the window system once; the flash
        // runs for all of them.
        if (!alertPending_)
            QApplication::alert(frmChat_->window(), kFlashMs);
        alertPending_ = true;
        emit attentionRequested();
    }
    QTextCharFormat format;
    format.setForeground(ColourOf(colour));
    format.setFontWeight(bold ? QFont::Bold : QFont::Normal);
    // A cursor of its own inserts the line without touching the user's caret or selection; only
    // ScrollToEnd moves the caret.
    QTextCursor cursor(rtbChat->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(DisplayLine(text), format);
    // Each line ends with a new block, so the transcript always ends in an empty block where the
    // next line starts.
    cursor.insertBlock(QTextBlockFormat(), format);
    TrimTranscript();
    // Moving the caret and scrolling lay the transcript out; lines that
    // arrive in one burst do that once, after the last of them.
    if (!scrollPending_) {
        scrollPending_ = true;
        // Queued, the call runs once control returns to the event loop, after every line of the
        // current burst has been appended.
        QMetaObject::invokeMethod(this, &ChatPane::ScrollToEnd, Qt::QueuedConnection);
    }
}

void ChatPane::ScrollToEnd() {
    scrollPending_ = false;
    // Clearing alertPending_ here ends the burst: the next line that arrives while the window is
    // inactive asks the window system again.
    alertPending_ = false;
    if (!rtbChat)
        return;
    QTextCursor cursor(rtbChat->document());
    cursor.movePosition(QTextCursor::End);
    rtbChat->setTextCursor(cursor);
    rtbChat->ensureCursorVisible();
}

// Called only from AppendChat, after rtbChat has been checked. For example, at 1,000,100
// characters the excess is 100 and the target is 250,100; everything before the block after
// position 250,100 is removed, leaving at most about 750,000 characters.
void ChatPane::TrimTranscript() {
    QTextDocument* doc = rtbChat->document();
    const int excess = doc->characterCount() - kMaxTranscriptChars;
    if (excess <= 0)
        return;
    // Drop whole lines from the top, down to three quarters of the limit, so
    // trimming happens rarely.
    const int target = excess + kMaxTranscriptChars / 4;
    const QTextBlock last = doc->findBlock(target);
    const QTextBlock keepFrom = last.next();
    // When the target falls inside the last block, there is no whole line to drop, and the
    // transcript keeps its size until a later append.
    if (!keepFrom.isValid())
        return;
    QTextCursor cut(doc);
    cut.setPosition(0);
    cut.setPosition(keepFrom.position(), QTextCursor::KeepAnchor);
    cut.removeSelectedText();
}

void ChatPane::ClearChat() {
    if (rtbChat)
        rtbChat->clear();
}

// ::CheckShortcut decides whether the input is a shortcut and, through the callback, echoes the
// sentence it sent. The input is cleared and refocused only when something was sent.
bool ChatPane::CheckShortcut() {
    if (!txtChatOut)
        return false;
    const bool sent = ::CheckShortcut(txtChatOut->text(), engine_, [this](const QString& sentence) {
        AppendChat(sentence, ChatColour::DarkGreen, false);
    });
    if (!sent)
        return false;
    txtChatOut->clear();
    txtChatOut->setFocus(Qt::OtherFocusReason);
    return true;
}

bool ChatPane::InputIsIdle() const {
    // This is false once the input is gone. Otherwise it compares the input's current base colour
    // with the idle colour.
    return txtChatOut && txtChatOut->palette().color(QPalette::Base) == ColourOf(kIdleBackground);
}

void ChatPane::SetInputBackground(quint32 colour) {
    if (!txtChatOut)
        return;
    QPalette pal = txtChatOut->palette();
    // Returning early on an unchanged colour avoids resetting the palette on every send tick and
    // keystroke.
    if (pal.color(QPalette::Base) == ColourOf(colour))
        return;
    pal.setColor(QPalette::Base, ColourOf(colour));
    pal.setColor(QPalette::Text, Qt::black);
    txtChatOut->setPalette(pal);
}

// Reached only from the filter's input branch, where txtChatOut has already been checked. The
// placeholder is cleared only while the input holds exactly that text.
void ChatPane::InputTouched() {
    SetInputBackground(kActiveBackground);
    if (txtChatOut->text() == QLatin1String(kPlaceholder))
        txtChatOut->clear();
}

bool ChatPane::SendTypedLine() {
    const QString line = txtChatOut->text();
    // An empty input returns false, so the filter lets the line edit handle the Return key itself.
    if (line.isEmpty())
        return false;
    if (CheckShortcut())
        return true;
    // Sent exactly as typed, spaces included.
    const QString nick = gSettings.NickName;
    // The line is queued only while an engine exists but is echoed either way, so a line typed
    // without a session still shows locally.
    if (engine_)
        engine_->QueueSend(messages::RegChat(nick, line));
    AppendChat(messages::AsSent(QLatin1Char('<') + nick + QStringLiteral("> ") + line), ChatColour::Black,
               false);
    txtChatOut->clear();
    return true;
}

void ChatPane::OnGameSelected(int game) {
    if (!cmbMacro)
        return;
    // The blocker keeps the clearing and refilling from reaching OnMacroSelected. Entry 0 is the
    // header, which sends nothing.
    const QSignalBlocker quiet(cmbMacro); // refilling sends nothing
    cmbMacro->clear();
    cmbMacro->addItem(QString::fromLatin1(QuickChat::kHeader));
    for (const QuickChat::Entry& entry : QuickChat::Entries(game))
        cmbMacro->addItem(QString::fromLatin1(entry.label), QString::fromLatin1(entry.message));
    cmbMacro->setCurrentIndex(0);
}

void ChatPane::OnMacroSelected(int index) {
    // Index 0 is the header, and -1 means an empty list; neither sends.
    if (index <= 0 || !cmbMacro)
        return;
    const QString message = cmbMacro->itemData(index).toString();
    const QString echo = QuickChat::SendEmote(engine_, QuickChat::WithNick(message, gSettings.NickName));
    AppendChat(echo, ChatColour::DarkGreen, false);
    // Going back to the header lets the user pick the same entry again, since picking the current
    // index emits no change. The change this emits reaches OnMacroSelected with 0 and stops there.
    cmbMacro->setCurrentIndex(0);
    if (txtChatOut)
        txtChatOut->setFocus(Qt::OtherFocusReason);
}

bool ChatPane::eventFilter(QObject* watched, QEvent* event) {
    // Swallowing the wheel keeps an unfocused list from changing its selection, which for the
    // macro list would send a message.
    if (event->type() == QEvent::Wheel && (watched == cmbGame || watched == cmbMacro)) {
        if (!static_cast<QWidget*>(watched)->hasFocus()) {
            event->ignore();
            return true;
        }
        return false;
    }
    if (txtChatOut && watched == txtChatOut) {
        switch (event->type()) {
        case QEvent::MouseButtonRelease:
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
                InputTouched();
            break;
        case QEvent::FocusIn:
            InputTouched();
            break;
        case QEvent::FocusOut:
            // A context menu of the input keeps typing aimed at it.
            if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
                SetInputBackground(kIdleBackground);
            break;
        case QEvent::KeyPress: {
            SetInputBackground(kActiveBackground);
            const int key = static_cast<QKeyEvent*>(event)->key();
            // The filter consumes Return or Enter only when SendTypedLine handled the line.
            if (key == Qt::Key_Return || key == Qt::Key_Enter)
                return SendTypedLine();
            break;
        }
        default:
            break;
        }
        return false;
    }
    if (rtbChat && watched == rtbChat->viewport()) {
        // Focus moves on release, so a drag selection in the transcript finishes before typing
        // goes back to the input.
        if (event->type() == QEvent::MouseButtonRelease && txtChatOut)
            txtChatOut->setFocus(Qt::MouseFocusReason);
        return false;
    }
    if (frmChat_ && watched == frmChat_) {
        // Deactivating the chat window makes the input idle, even though the input may keep its
        // focus within the window.
        if (event->type() == QEvent::WindowDeactivate)
            SetInputBackground(kIdleBackground);
    }
    return false;
}
