/*
 * Builds the connect screen, where the user picks client or host, enters the partner's address and
 * an optional session code, and starts the chat window. A module-level pointer holds at most one
 * such screen. The screen deletes itself on close, and the pointer then lets ShowConnectScreen
 * build a fresh one. Option clicks go through ApplyOption, which enables the address and code
 * fields only for the client. Invitation links are parsed into address, code, relay and room,
 * whether they are pasted into the address box or found there when Connect is pressed. Connect
 * checks the code, hands the choice to the chat window, saves settings and hides the screen;
 * AskForCode later switches it back to client mode with a note and the cursor in the code field.
 */
#include "shell/frmmain.h"

#include "secure/codewords.h"
#include "session/invitation.h"
#include "shell/appinfo.h"
#include "shell/frmchat.h"
#include "shell/frmreplay.h"
#include "util/appsettings.h"
#include "util/clickwatcher.h"
#include "util/modch.h"
#include "util/uistyle.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <utility>

namespace {

// QPointer turns null once the screen, which deletes itself on close, is destroyed, so a later
// ShowConnectScreen builds a new one instead of using a dangling pointer.
QPointer<frmMain> gConnectScreen;

// An option button whose caption wraps inside its box, as the long captions
// of this screen need; the whole box takes the click.
class WrappingRadioButton : public QRadioButton {
public:
    using QRadioButton::QRadioButton;

protected:
    // Draws the indicator and caption by hand so the caption can wrap. The caption takes the full
    // remaining width, starting 6 pixels past the indicator.
    void paintEvent(QPaintEvent*) override {
        QStylePainter p(this);
        QStyleOptionButton opt;
        initStyleOption(&opt);
        const QRect indicator = style()->subElementRect(QStyle::SE_RadioButtonIndicator, &opt, this);
        QStyleOptionButton ind = opt;
        // Keeps the indicator's style-given left edge and size but centres it on the full height,
        // so it sits beside the middle of a two-line caption.
        ind.rect = QRect(indicator.left(), (height() - indicator.height()) / 2, indicator.width(),
                         indicator.height());
        p.drawPrimitive(QStyle::PE_IndicatorRadioButton, ind);
        const QRect textRect = rect().adjusted(ind.rect.right() + 6, 0, 0, 0);
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap | Qt::TextShowMnemonic,
                   text());
        // The focus frame outlines the caption area, widened 2 pixels to the left.
        if (hasFocus()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            focus.rect = textRect.adjusted(-2, 0, 0, 0);
            p.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
        }
    }
    // Makes the whole widget rectangle, wrapped caption included, respond to the mouse.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

QFont Verdana(qreal points, bool bold) {
    QFont f("Verdana");
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

// Labels are plain text, so a caption is never parsed as markup. They wrap by default; callers
// that need a single line turn wrapping off afterwards.
QLabel* MakeLabel(QWidget* parent, const QString& text, qreal points, bool bold, Qt::Alignment align) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(Verdana(points, bold));
    l->setAlignment(align);
    l->setWordWrap(true);
    return l;
}

} // namespace

frmMain::frmMain() {
    setObjectName("frmMain");
    setAttribute(Qt::WA_DeleteOnClose);
    // A fixed-size window with minimise and close buttons and no maximise button.
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ColourOf(0x00E0E0E0));
    setPalette(pal);
    // The frame sits 135 twips in from every edge.
    setFixedSize(TwipsToPixelsX(this, 6165), TwipsToPixelsY(this, 5400));

    ctFrame1 = new QFrame(this);
    ctFrame1->setFrameShape(QFrame::StyledPanel);
    ctFrame1->setFrameShadow(QFrame::Raised);
    ctFrame1->setGeometry(TwipsToPixels(ctFrame1, 135, 135, 5895, 4935));

    Image1 = new QLabel(ctFrame1);
    Image1->setPixmap(HarluneLogo(TwipsToPixelsX(this, 600)));
    Image1->setCursor(Qt::PointingHandCursor);
    // The watcher is parented to the logo and reports clicks on it; each click opens the home
    // page.
    connect(new ClickWatcher(Image1), &ClickWatcher::clicked, this, [this] { OpenHomePage(Image1); });
    Image1->setGeometry(TwipsToPixels(Image1, 240, 240, 600, 600));

    Label1 = MakeLabel(ctFrame1, QStringLiteral("Harlune ") + VersionText() + QStringLiteral(" - Setup"),
                       14.25, true, Qt::AlignHCenter | Qt::AlignTop);
    Label1->setGeometry(TwipsToPixels(Label1, 960, 360, 4575, 735));
    Label2 = MakeLabel(ctFrame1, "Select Your Connection Method", 12, true, Qt::AlignHCenter | Qt::AlignTop);
    Label2->setGeometry(TwipsToPixels(Label2, 240, 960, 5415, 375));

    // The group makes the two options exclusive and gives them ids 1 and 2, matching their
    // optConnect slots, so idClicked passes the option number straight to ApplyOption.
    auto* group = new QButtonGroup(this);
    optConnect[1] =
        new WrappingRadioButton("Connect to &Another Computer for a Tutoring Session (Client)", ctFrame1);
    optConnect[1]->setToolTip(
        "Select this option to connect to another computer over the internet.  You will need to "
        "know the IP address of the computer you are connecting to.");
    optConnect[1]->setGeometry(TwipsToPixels(optConnect[1], 480, 1440, 4095, 495));
    optConnect[2] =
        new WrappingRadioButton("&Start a Tutoring Session and Wait for Connection (Host)", ctFrame1);
    optConnect[2]->setToolTip(
        "Select this option to wait for a connection on your computer.  The person connecting "
        "will need to know your IP address which will be displayed after clicking Ready.");
    optConnect[2]->setGeometry(TwipsToPixels(optConnect[2], 480, 3480, 4695, 465));
    for (int i = 1; i <= 2; ++i) {
        optConnect[i]->setFont(Verdana(9.75, true));
        group->addButton(optConnect[i], i);
    }
    connect(group, &QButtonGroup::idClicked, this, &frmMain::ApplyOption);

    lblA = MakeLabel(ctFrame1, "Address:", 9, false, Qt::AlignLeft | Qt::AlignTop);
    lblA->setGeometry(TwipsToPixels(lblA, 840, 2070, 855, 375));
    cmbHost = new QComboBox(ctFrame1);
    cmbHost->setEditable(true);
    // NoInsert keeps typed text out of the drop-down list; the list is filled only from the stored
    // recent hosts below.
    cmbHost->setInsertPolicy(QComboBox::NoInsert);
    cmbHost->setToolTip("Enter the address of the computer to connect with here.");
    cmbHost->setGeometry(TwipsToPixels(cmbHost, 1800, 2040, 3255, 345));
    Label4 = MakeLabel(ctFrame1, "(Example: 127.0.0.1)", 8.25, false, Qt::AlignHCenter | Qt::AlignTop);
    QPalette grey = Label4->palette();
    grey.setColor(QPalette::WindowText, ColourOf(0x00808080));
    Label4->setPalette(grey);
    Label4->setGeometry(TwipsToPixels(Label4, 1800, 2400, 3015, 375));
    // Longer than "Address:", so it ends where the field begins instead of starting under it.
    lblCode = MakeLabel(ctFrame1, "Sess&ion code:", 9, false, Qt::AlignRight | Qt::AlignTop);
    lblCode->setWordWrap(false);
    lblCode->setGeometry(TwipsToPixels(lblCode, 240, 2700, 1500, 375));
    txtCode = new QLineEdit(ctFrame1);
    txtCode->setObjectName("txtCode");
    txtCode->setPlaceholderText("e.g. 7-oxygen-lantern");
    txtCode->setToolTip(
        "The session code your partner's Harlune shows. Without it the session is not private.");
    txtCode->setMaxLength(80);
    txtCode->setGeometry(TwipsToPixels(txtCode, 1800, 2670, 3255, 345));
    // The buddy link makes the label's mnemonic move focus to the code field.
    lblCode->setBuddy(txtCode);
    lblNote = MakeLabel(ctFrame1, QString(), 8.25, true, Qt::AlignLeft | Qt::AlignTop);
    lblNote->setObjectName("lblNote");
    QPalette red = lblNote->palette();
    red.setColor(QPalette::WindowText, ColourOf(0x00000080));
    lblNote->setPalette(red);
    lblNote->setGeometry(TwipsToPixels(lblNote, 840, 3060, 4215, 420));
    // A pasted invitation fills the address and the code at once.
    // (A link typed by hand is taken when Connect is pressed.)
    connect(cmbHost, &QComboBox::editTextChanged, this,
            [this, typed = QString()](const QString& text) mutable {
                // typed keeps the box's previous text between calls. Text that grows by more than
                // one character at once counts as pasted: going from "12" to a 30-character link
                // gives 30 > 3, while typing one more character gives 3 > 3, which is false.
                // Shorter text never counts, such as the address TakeInvitation writes back.
                const bool pasted = text.size() > typed.size() + 1;
                typed = text;
                if (pasted && Invitation::LooksLikeLink(text))
                    TakeInvitation(text);
            });

    cmdConnect = new QPushButton("&Connect", ctFrame1);
    cmdConnect->setGeometry(TwipsToPixels(cmdConnect, 1395, 4140, 1575, 435));
    cmdConnect->setDefault(true);
    connect(cmdConnect, &QPushButton::clicked, this, &frmMain::Connect);
    cmdExit = new QPushButton("E&xit", ctFrame1);
    cmdExit->setGeometry(TwipsToPixels(cmdExit, 3195, 4140, 1575, 435));
    connect(cmdExit, &QPushButton::clicked, this, &QWidget::close);
    cmdHelp = new QPushButton("Help?", ctFrame1);
    cmdHelp->setGeometry(TwipsToPixels(cmdHelp, 4830, 30, 975, 375));
    connect(cmdHelp, &QPushButton::clicked, this, [] { ShellOpen(UserGuideUrl()); });
    AddOpenTapeButton(this, ctFrame1);

    // Load.
    setWindowTitle(CaptionStem() + QStringLiteral(" - Connect"));
    // Any stored value other than 2, including an unset one, starts the screen in client mode.
    const int option = gSettings.LastConnect == 2 ? 2 : 1;
    optConnect[option]->setChecked(true);
    ApplyOption(option);
    // Empty stored entries are skipped, so the drop-down holds only real hosts. The edit text is
    // still taken from the first stored entry.
    for (const QString& host : gSettings.RecentHosts) {
        if (!host.isEmpty())
            cmbHost->addItem(host);
    }
    cmbHost->setEditText(gSettings.RecentHosts[0]);

    // Centres the window on its screen's available area; with no screen, the system's placement is
    // kept.
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

// The same palette goes to both labels, so the address and code labels always share one colour.
void frmMain::ApplyOption(int index) {
    QPalette pal = lblA->palette();
    if (index == 1) {
        cmdConnect->setText("&Connect");
        cmbHost->setEnabled(true);
        txtCode->setEnabled(true);
        pal.setColor(QPalette::WindowText, ColourOf(0));
        pal.setColor(QPalette::Disabled, QPalette::WindowText, ColourOf(0));
    } else if (index == 2) {
        // In host mode neither the address nor the code is used, so both fields are disabled and
        // their labels change colour. Connect then starts a host instead of a client.
        cmdConnect->setText("&Ready");
        cmbHost->setEnabled(false);
        txtCode->setEnabled(false);
        pal.setColor(QPalette::WindowText, ColourOf(0x808080));
    } else {
        return;
    }
    lblA->setPalette(pal);
    lblCode->setPalette(pal);
}

void frmMain::ShowNote(const QString& text) {
    lblNote->setText(text);
}

bool frmMain::TakeInvitation(const QString& link) {
    QString why;
    // Parse signals failure with an empty optional and fills why, which the note then shows.
    const std::optional<Invitation> invitation = Invitation::Parse(link, &why);
    if (!invitation) {
        ShowNote(why);
        return false;
    }
    QString address = invitation->address;
    // An address containing a colon is bracketed only when a port follows. For example, "::1" with
    // port 5000 becomes "[::1]:5000", while port 0 leaves "::1" as it is and appends no port.
    if (address.contains(QLatin1Char(':')) && invitation->port != 0)
        address = QLatin1Char('[') + address + QLatin1Char(']');
    if (invitation->port != 0)
        address += QLatin1Char(':') + QString::number(invitation->port);
    // Deferred: the address box is still inside its own change signal.
    QMetaObject::invokeMethod(
        this,
        [this, address, code = invitation->code, relay = invitation->relay, room = invitation->room] {
            sInvitedAddress = address;
            sInvitedRelay = relay;
            bInvitedRoom = room;
            // Taking an invitation always switches to client mode and clears the note. Relay and
            // room are remembered against this exact address text, for Connect to compare with.
            optConnect[1]->setChecked(true);
            ApplyOption(1);
            cmbHost->setEditText(address);
            txtCode->setText(code);
            ShowNote(QString());
        },
        Qt::QueuedConnection);
    return true;
}

void frmMain::AskForCode(const QString& text, bool codeWasWrong) {
    // Client mode comes first, so the code field is enabled before it is given focus.
    optConnect[1]->setChecked(true);
    ApplyOption(1);
    ShowNote(text);
    // When the code was refused, selecting it lets the next typing replace it.
    if (codeWasWrong)
        txtCode->selectAll();
    // The screen may not be active yet; its activation then gives the code field the cursor.
    bCodeFirst = true;
    txtCode->setFocus(Qt::OtherFocusReason);
}

int frmMain::SelectedOption() const {
    // Returns 0 when neither option is checked, and Connect then does nothing.
    for (int i = 1; i <= 2; ++i)
        if (optConnect[i]->isChecked())
            return i;
    return 0;
}

bool frmMain::event(QEvent* e) {
    // Only acts in client mode, while the fields are enabled. std::exchange reads and clears
    // bCodeFirst, so only the first activation after AskForCode favours the code field. Later
    // activations put the cursor in the address box, unless the code field already holds it.
    if (e->type() == QEvent::WindowActivate && cmbHost->isEnabled()) {
        if (std::exchange(bCodeFirst, false))
            txtCode->setFocus(Qt::ActiveWindowFocusReason);
        else if (!txtCode->hasFocus())
            cmbHost->setFocus(Qt::ActiveWindowFocusReason);
    }
    return QWidget::event(e);
}

void frmMain::Connect() {
    const int option = SelectedOption();
    if (option == 0)
        return;
    QString code;
    // A link left in the address box is parsed here as well. A bad link stops the connection and
    // shows its reason in the note.
    if (option == 1 && Invitation::LooksLikeLink(cmbHost->currentText())) {
        QString why;
        const std::optional<Invitation> invitation = Invitation::Parse(cmbHost->currentText(), &why);
        if (!invitation) {
            ShowNote(why);
            return;
        }
        // Here the box gets the bare address with no port, and sInvitedAddress gets the same text,
        // so the relay and room still match below.
        cmbHost->setEditText(invitation->address);
        txtCode->setText(invitation->code);
        sInvitedAddress = invitation->address;
        sInvitedRelay = invitation->relay;
        bInvitedRoom = invitation->room;
    }
    // A code that is empty after trimming passes on as an empty string; only a non-empty code has
    // to normalise.
    if (option == 1 && !txtCode->text().trimmed().isEmpty()) {
        // A mistyped word is caught here, before it costs a guess at the host.
        QString why;
        // Normalise returns an empty string on failure, with the reason in why. On success the
        // field is rewritten in the normalised form.
        code = secure::codewords::Normalise(txtCode->text(), &why);
        if (code.isEmpty()) {
            ShowNote(why);
            txtCode->setFocus(Qt::OtherFocusReason);
            return;
        }
        txtCode->setText(code);
    }
    ShowNote(QString());
    frmChat* chat = LoadChatWindow();
    // Relay and room go to the client only while the address box still holds exactly the invited
    // address. An address edited afterwards connects without them.
    if (option == 1)
        chat->StartClient(cmbHost->currentText(), code,
                          cmbHost->currentText() == sInvitedAddress ? sInvitedRelay : QString(),
                          cmbHost->currentText() == sInvitedAddress ? bInvitedRoom : QByteArray());
    else
        chat->StartHost();
    SaveSettings();
    chat->ShowConnecting();
    // The screen hides rather than closes, so it is not deleted and keeps its fields for a later
    // showing or for AskForCode.
    hide();
}

frmMain* LoadedConnectScreen() {
    return gConnectScreen.data();
}

frmMain* ShowConnectScreen() {
    if (!gConnectScreen)
        gConnectScreen = new frmMain();
    // Show, raise and activate together bring the screen to the front even when it is already
    // visible, and activation runs the focus choice in event().
    gConnectScreen->show();
    gConnectScreen->raise();
    gConnectScreen->activateWindow();
    return gConnectScreen.data();
}
