/*
 * Edits the chat name in a fixed-size modal dialog. The dialog loads the current name, and a
 * validator limits how far typing can grow it. Save stores the text in gSettings, saves the
 * settings and accepts. SetChatNameCommand runs the dialog for an owner and then announces the
 * name through the engine. AskChatNameWhileDefault shows it only while the name is still "Player".
 */
#include "chat/frmnickname.h"

#include "session/messages.h"
#include "session/sessionengine.h"
#include "util/appsettings.h"
#include "util/modch.h"
#include "util/uistyle.h"

#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QValidator>

namespace {

// Typing stops at the limit, but a longer name that is already there is
// shown and kept whole; only growing beyond both is refused. What a paste
// brings beyond the limit is cut off its end.
class TypedLengthLimit : public QValidator {
public:
    TypedLengthLimit(QLineEdit* edit, int limit) : QValidator(edit), limit_(limit) {
        // Every change, typed or set by the program, updates the length that validate allows, so
        // deleting characters from an over-long name also shrinks what may later be typed.
        connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { length_ = text.size(); });
    }

    // The length of text about to be put in by the program.
    void SetBaseline(qsizetype length) { length_ = length; }

    // Example with an allowed length of 20: pasting 8 characters at position 5 of a 15-character
    // text gives 23 characters with pos at 13. The surplus is 3, so the characters from 10 to 12,
    // the end of the paste, are removed, and pos becomes 10.
    State validate(QString& input, int& pos) const override {
        const qsizetype allowed = std::max<qsizetype>(limit_, length_);
        if (input.size() <= allowed)
            return Acceptable;
        const qsizetype surplus = input.size() - allowed;
        // The surplus exceeds the characters before the caret, so there is nothing before it to
        // cut and the edit is refused.
        if (surplus > pos)
            return Invalid;
        input.remove(pos - surplus, surplus);
        pos -= static_cast<int>(surplus);
        return Acceptable;
    }

private:
    int limit_;
    qsizetype length_ = 0;
};

// Plain text format keeps a label's text from being read as rich text.
QLabel* PlainLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

frmNickName::frmNickName(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmNickName"));
    setWindowTitle(QStringLiteral("Set Chat Name"));
    setWindowIcon(HarluneIcon());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setModal(true);
    {
        QPalette pal = palette();
        pal.setColor(QPalette::Window, ColourOf(0xE0E0E0));
        setPalette(pal);
        setAutoFillBackground(true);
    }
    // The size comes from the design size in twips, converted for this window's screen.
    setFixedSize(TwipsToPixelsX(this, 6135), TwipsToPixelsY(this, 3615));

    fmeNick = new QFrame(this);
    fmeNick->setObjectName(QStringLiteral("fmeNick"));
    fmeNick->setFrameShape(QFrame::StyledPanel);
    fmeNick->setFrameShadow(QFrame::Sunken);
    auto* outer = new QVBoxLayout(this);
    const int margin = TwipsToPixelsX(this, 120);
    outer->setContentsMargins(margin, margin, margin, margin);
    outer->addWidget(fmeNick);

    imgLogo = new QLabel(fmeNick);
    imgLogo->setPixmap(HarluneLogo(40));
    imgLogo->setFixedSize(40, 40);

    lblTitle = PlainLabel(QStringLiteral("Set Chat Name"), VerdanaFont(14.25, true), fmeNick);
    lblPrompt = PlainLabel(QStringLiteral("Enter the name you would like to use for chatting in Harlune:"),
                           VerdanaFont(12, true), fmeNick);
    lblPrompt->setWordWrap(true);

    txtNick = new QLineEdit(fmeNick);
    txtNick->setObjectName(QStringLiteral("txtNick"));
    txtNick->setFont(VerdanaFont(9.75));
    {
        QPalette pal = txtNick->palette();
        pal.setColor(QPalette::Base, ColourOf(0xEEEEEE));
        pal.setColor(QPalette::Text, Qt::black);
        txtNick->setPalette(pal);
    }
    // The validator is parented to txtNick, so the line edit owns it.
    auto* limit = new TypedLengthLimit(txtNick, kMaxTyped);
    txtNick->setValidator(limit);
    txtNick->setFixedWidth(TwipsToPixelsX(this, 4200));

    cmdSave = new QPushButton(QStringLiteral("&Save"), fmeNick);
    cmdSave->setObjectName(QStringLiteral("cmdSave"));
    cmdSave->setToolTip(QStringLiteral("Proceed to the connecting screen..."));
    cmdSave->setDefault(true);
    cmdSave->setMinimumWidth(TwipsToPixelsX(this, 1575));
    connect(cmdSave, &QPushButton::clicked, this, &frmNickName::cmdSave_Click);

    auto* inner = new QVBoxLayout(fmeNick);
    inner->setContentsMargins(margin, margin, margin, margin);
    auto* top = new QHBoxLayout;
    top->addWidget(imgLogo, 0, Qt::AlignTop);
    top->addWidget(lblTitle, 1);
    top->addSpacing(40); // balances the logo, so the heading sits in the middle
    inner->addLayout(top);
    inner->addWidget(lblPrompt);
    inner->addStretch(1);
    inner->addWidget(txtNick, 0, Qt::AlignHCenter);
    inner->addStretch(1);
    inner->addWidget(cmdSave, 0, Qt::AlignHCenter);

    // Load: the name as it is now, however long.
    limit->SetBaseline(gSettings.NickName.size());
    txtNick->setText(gSettings.NickName);

    // Centred on the screen rather than over its owner.
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    // With no screen, the dialog keeps the placement the window system gives it.
    if (screen) {
        QRect frame(QPoint(), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

bool frmNickName::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) {
        // Typing replaces the name.
        txtNick->setFocus(Qt::ActiveWindowFocusReason);
        // On every activation the field takes focus and its text is selected from the start.
        txtNick->setSelection(0, kMaxTyped);
    }
    return QDialog::event(event);
}

void frmNickName::cmdSave_Click() {
    // The text is stored as it stands, with any spaces, and the settings are saved before the
    // dialog closes.
    gSettings.NickName = txtNick->text();
    SaveSettings();
    accept();
}

void SetChatNameCommand(QWidget* owner, SessionEngine* engine) {
    // The dialog's event loop runs the connection on; owner or engine may be
    // gone by the time it closes.
    QPointer<SessionEngine> guard(engine);
    QPointer<frmNickName> dialog = new frmNickName(owner);
    dialog->exec();
    // If the owner was deleted during exec and took the dialog with it, data() is null, and
    // deleting a null pointer does nothing.
    delete dialog.data();
    // The name is announced whenever the engine still exists, whether Save or closing ended the
    // dialog; after a close it is the unchanged name.
    if (guard)
        guard->QueueSend(messages::MyNick(gSettings.NickName));
}

// The return value means the dialog was shown, not that the name changed. The dialog has no
// parent, so it is centred on the primary screen.
bool AskChatNameWhileDefault() {
    if (gSettings.NickName != QLatin1String("Player"))
        return false;
    frmNickName dialog;
    dialog.exec();
    return true;
}
