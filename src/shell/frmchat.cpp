/*
 * Runs the session window: a chat pane, a tool strip for card sharing, and a connecting panel that
 * covers both until a partner is connected. The constructor wires a Connection's signals to the
 * panel and the chat. State changes drive the panel through waiting, failure and connected, while
 * the address lookup and port mapper fill its status and router lines as they answer.
 * FitConnectingPanel restacks the panel's labels and buttons whenever one of them changes. LayOut
 * recomputes all geometry through ComputeChatLayout on every resize, show or panel change. Leaving
 * goes through Cancel, Disconnect, ExitProgram or closeEvent, each of which stops port mapping and
 * closes the connection.
 */
#include "shell/frmchat.h"

#include "cardwindows/cardsharing.h"
#include "chat/chatpane.h"
#include "chat/frmnickname.h"
#include "platform/datafolder.h"
#include "platform/portmapper.h"
#include "session/connection.h"
#include "session/invitation.h"
#include "shell/addresslookup.h"
#include "shell/appinfo.h"
#include "shell/chatlayout.h"
#include "shell/frmmain.h"
#include "shell/frmreference.h"
#include "shell/recording.h"
#include "util/appsettings.h"
#include "util/clickwatcher.h"
#include "util/modch.h"
#include "util/uistyle.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QFrame>
#include <QGuiApplication>
#include <QHostAddress>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QNetworkInterface>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>

#include <algorithm>

namespace {

// QPointer clears itself when the window is deleted, which WA_DeleteOnClose does after a close, so
// LoadChatWindow then builds a fresh one.
QPointer<frmChat> gChatWindow;

const QString kAttempting = QStringLiteral("Attempting to Connect...");
const QString kWaiting = QStringLiteral("Waiting For Client...");
const QString kObtaining = QStringLiteral("Obtaining IP Address");

QFont Verdana(qreal points, bool bold) {
    QFont f("Verdana");
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

QLabel* MakeLabel(QWidget* parent, const QString& text, qreal points, bool bold) {
    auto* l = new QLabel(text, parent);
    // Plain text, so markup in a partner's name, a page answer or a failure reason shows exactly
    // as typed.
    l->setTextFormat(Qt::PlainText);
    l->setFont(Verdana(points, bold));
    return l;
}

void SetTextColour(QWidget* w, quint32 colour) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, ColourOf(colour));
    w->setPalette(pal);
}

// Adds a named item to a menu; the object names let other code find items with findChild.
QAction* AddItem(QMenu* menu, const QString& objectName, const QString& caption,
                 const QKeySequence& shortcut = {}) {
    QAction* a = menu->addAction(caption);
    a->setObjectName(objectName);
    if (!shortcut.isEmpty()) {
        a->setShortcut(shortcut);
        // Menu accelerators act while this window is the active one.
        a->setShortcutContext(Qt::WindowShortcut);
    }
    return a;
}

} // namespace

// The window if one exists, or null. Unlike LoadChatWindow, it creates nothing.
frmChat* LoadedChatWindow() {
    return gChatWindow.data();
}

frmChat* LoadChatWindow() {
    if (!gChatWindow)
        gChatWindow = new frmChat();
    return gChatWindow.data();
}

frmChat::frmChat() {
    setObjectName("frmChat");
    setAttribute(Qt::WA_DeleteOnClose);

    // Created first, because the engine it owns is needed by the chat pane and the card sharing
    // below.
    connection = new Connection(this);
    // Read when a partner comes, so a name set meanwhile is the one it gets.
    connection->SetNickSource([] { return gSettings.NickName; });
    engine = connection->engine();

    BuildMenus();
    BuildControls();

    // Needs fmeChat, so it follows BuildControls; LayOut returns early until it exists.
    chat = new ChatPane(this, fmeChat, engine, this);
    // Text controls claim standard keys (Ctrl+U, Ctrl+A) for themselves; the
    // menu's keys must work whichever control has the focus.
    for (QWidget* control :
         std::initializer_list<QWidget*>{chat->txtChatOut, chat->rtbChat, chat->cmbGame, chat->cmbMacro})
        control->installEventFilter(this);
    cards = new CardSharing(
        this, engine,
        {lblSending, lblReceiving, mnuAOT,
         [this](const QString& text, quint32 colour, bool bold) { chat->AppendChat(text, colour, bold); }},
        this);
    // Finds the separator named "mnus2" in the General menu, so that object name set in BuildMenus
    // must stay.
    new Recording(
        connection,
        {this, mnuGeneral, mnuGeneral->findChild<QAction*>("mnus2"), fmeTool,
         [this](const QString& text, quint32 colour, bool bold) { chat->AppendChat(text, colour, bold); }},
        this);

    // Menu items act through card sharing, which exists only from here on, so these connections
    // follow its construction.
    connect(mnuSetTarget, &QAction::triggered, cards, &CardSharing::SetTargetAreaAndSend);
    connect(mnuStopSend, &QAction::triggered, cards, &CardSharing::StopSending);
    connect(mnuForceSend, &QAction::triggered, cards, &CardSharing::ForceUpdate);
    connect(mnuShowReceived, &QAction::triggered, cards, &CardSharing::ShowReceivedCards);
    connect(mnuHideReceived, &QAction::triggered, cards, &CardSharing::HideReceivedCards);
    connect(mnuAOT, &QAction::triggered, cards, &CardSharing::ToggleAlwaysOnTop);
    connect(mnuRequestCards, &QAction::triggered, cards, &CardSharing::RequestCards);
    connect(mnuRetarget, &QAction::triggered, cards, &CardSharing::RequestRetargeting);
    connect(mnuForceRefresh, &QAction::triggered, cards, &CardSharing::ForceRefresh);
    connect(mnuSetNick, &QAction::triggered, this, [this] { SetChatNameCommand(this, engine); });
    connect(mnuClearChat, &QAction::triggered, this, [this] { chat->ClearChat(); });
    connect(mnuDisconnect, &QAction::triggered, this, &frmChat::Disconnect);
    connect(mnuExit, &QAction::triggered, this, &frmChat::ExitProgram);
    connect(mnuUserGuide, &QAction::triggered, this, [] { ShellOpen(UserGuideUrl()); });
    connect(mnuPokerStrength, &QAction::triggered, this, [] { frmPoker::ShowOnce(); });
    connect(mnuSitAndGo, &QAction::triggered, this, [] { frmSNG::ShowOnce(); });

    // State and failure signals drive the panel. Names, departures and privacy notes go to the
    // chat. Code changes and refused tries go to the waiting lines.
    connect(connection, &Connection::stateChanged, this, &frmChat::OnStateChanged);
    connect(connection, &Connection::failed, this, &frmChat::ShowConnectFailure);
    connect(connection, &Connection::partnerNamed, this, &frmChat::OnPartnerName);
    connect(connection, &Connection::partnerLeft, this, &frmChat::OnPartnerLeft);
    connect(connection, &Connection::protocolViolation, this, [this](const QString& reason) {
        chat->AppendChat(QStringLiteral("***") + reason, ChatColour::Red, true);
    });
    connect(connection, &Connection::privacyKnown, this, &frmChat::OnPrivacyKnown);
    connect(connection, &Connection::pathKnown, this,
            [this](const QString& line) { chat->AppendChat(line, ChatColour::DarkGreen, false); });
    connect(connection, &Connection::brokenOff, this, [this](const QString& reason) {
        chat->AppendChat(QStringLiteral("***The private connection broke off: ") + reason,
                         ChatColour::DarkRed, true);
    });
    connect(connection, &Connection::sessionCodeChanged, this, &frmChat::ShowSessionCode);
    connect(connection, &Connection::refusedTriesChanged, this, &frmChat::ShowWaitingNews);
    connect(connection, &Connection::waitingNews, this, [this](const QString& line) {
        // The line is kept so ShowWaitingNews can redraw it together with the refused-try count.
        sWaitingNews = line;
        ShowWaitingNews();
    });
    connect(connection, &Connection::codeNeeded, this, &frmChat::OnCodeNeeded);

    // Design size of 9720 by 8550 twips, centred on the screen's available area.
    resize(TwipsToPixelsX(this, 9720), TwipsToPixelsY(this, 8550));
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

frmChat::~frmChat() {
    bClosing = true;
}

void frmChat::BuildMenus() {
    mnuGeneral = menuBar()->addMenu("&General");
    mnuGeneral->setObjectName("mnuGeneral");
    mnuSending = mnuGeneral->addMenu("&Sending Cards");
    mnuSending->setObjectName("mnuSending");
    mnuSetTarget =
        AddItem(mnuSending, "mnuSetTarget", "Set &Target Area and Send", QKeySequence(Qt::CTRL | Qt::Key_T));
    mnuStopSend = AddItem(mnuSending, "mnuStopSend", "&Stop Sending", QKeySequence(Qt::CTRL | Qt::Key_S));
    mnuSending->addSeparator()->setObjectName("mnus6");
    mnuForceSend = AddItem(mnuSending, "mnuForceSend", "Force &Update", QKeySequence(Qt::CTRL | Qt::Key_U));
    mnuReceiving = mnuGeneral->addMenu("&Receiving Cards");
    mnuReceiving->setObjectName("mnuReceiving");
    mnuShowReceived = AddItem(mnuReceiving, "mnuShowReceived", "Show &Received Cards Window",
                              QKeySequence(Qt::CTRL | Qt::Key_R));
    mnuHideReceived = AddItem(mnuReceiving, "mnuHideReceived", "&Hide Received Cards Window",
                              QKeySequence(Qt::CTRL | Qt::Key_H));
    mnuAOT =
        AddItem(mnuReceiving, "mnuAOT", "Card Window Always on &Top", QKeySequence(Qt::CTRL | Qt::Key_A));
    mnuAOT->setCheckable(true);
    mnuReceiving->addSeparator()->setObjectName("mnus1");
    mnuRequestCards = AddItem(mnuReceiving, "mnuRequestCards", "Request &Cards", QKeySequence(Qt::Key_F3));
    mnuRetarget = AddItem(mnuReceiving, "mnuRetarget", "Request Retargeting", QKeySequence(Qt::Key_F4));
    mnuForceRefresh = AddItem(mnuReceiving, "mnuForceRefresh", "Force &Refresh", QKeySequence(Qt::Key_F5));
    // Recording looks this separator up by name.
    mnuGeneral->addSeparator()->setObjectName("mnus2");
    mnuSetNick = AddItem(mnuGeneral, "mnuSetNick", "&Set Chat Name", QKeySequence(Qt::CTRL | Qt::Key_N));
    mnuGeneral->addSeparator()->setObjectName("mnus3");
    mnuClearChat = AddItem(mnuGeneral, "mnuClearChat", "&Clear Chat Window", QKeySequence(Qt::Key_F2));
    mnuGeneral->addSeparator()->setObjectName("mnus5");
    mnuDisconnect = AddItem(mnuGeneral, "mnuDisconnect", "&Disconnect", QKeySequence(Qt::CTRL | Qt::Key_D));
    mnuExit = AddItem(mnuGeneral, "mnuExit", "E&xit Program", QKeySequence(Qt::CTRL | Qt::Key_F4));
    // Every General item, the menu's own action included, goes into generalActions_ so
    // SetConnectingPanel can disable them together. The Help menu stays usable while the panel
    // shows.
    generalActions_ = {mnuGeneral->menuAction(),
                       mnuSetTarget,
                       mnuStopSend,
                       mnuForceSend,
                       mnuShowReceived,
                       mnuHideReceived,
                       mnuAOT,
                       mnuRequestCards,
                       mnuRetarget,
                       mnuForceRefresh,
                       mnuSetNick,
                       mnuClearChat,
                       mnuDisconnect,
                       mnuExit};

    mnuHelp = menuBar()->addMenu("&Help");
    mnuHelp->setObjectName("mnuHelp");
    mnuUserGuide = AddItem(mnuHelp, "mnuUserGuide", "&User's Guide", QKeySequence(Qt::Key_F1));
    mnuPokerStrength =
        AddItem(mnuHelp, "mnuPokerStrength", "&Poker Hand Strength Chart", QKeySequence(Qt::Key_F9));
    // A doubled && shows one ampersand in the caption instead of marking a key.
    mnuSitAndGo = AddItem(mnuHelp, "mnuSitAndGo", "&The Art of Winning Sit && Go Tournaments",
                          QKeySequence(Qt::Key_F11));
}

void frmChat::BuildControls() {
    client = new QWidget(this);
    client->setAutoFillBackground(true);
    QPalette pal = client->palette();
    pal.setColor(QPalette::Window, ColourOf(0x00E0E0E0));
    client->setPalette(pal);
    setCentralWidget(client);

    Line1 = new QFrame(client);
    Line1->setFrameShape(QFrame::HLine);
    Line1->setFrameShadow(QFrame::Sunken);
    // Two pixels high; LayOut later sets its width from the window's.
    Line1->setGeometry(0, 0, TwipsToPixelsX(this, 9720), 2);

    fmeTool = new QFrame(client);
    fmeTool->setObjectName("fmeTool");
    fmeTool->setFrameShape(QFrame::StyledPanel);
    fmeTool->setGeometry(TwipsToPixels(fmeTool, 120, 120, 9495, 945));
    Image3 = new QLabel(fmeTool);
    Image3->setPixmap(HarluneLogo(TwipsToPixelsX(this, 600)));
    Image3->setToolTip("Click to visit the Harlune website.");
    Image3->setCursor(Qt::PointingHandCursor);
    // OpenHomePage opens the site, or shows the no-site note beside this logo.
    connect(new ClickWatcher(Image3), &ClickWatcher::clicked, this, [this] { OpenHomePage(Image3); });
    Image3->setGeometry(TwipsToPixels(Image3, 120, 120, 600, 600));
    lblSending = MakeLabel(fmeTool, "Currently Not Sending Cards", 9.75, true);
    lblSending->setObjectName("lblSending");
    lblSending->setToolTip("Click here for card sending options...");
    lblSending->setGeometry(TwipsToPixels(lblSending, 960, 150, 3495, 255));
    lblReceiving = MakeLabel(fmeTool, "Currently Not Receiving Cards", 9.75, true);
    lblReceiving->setObjectName("lblReceiving");
    lblReceiving->setToolTip("Click here for options on receiving cards...");
    lblReceiving->setGeometry(TwipsToPixels(lblReceiving, 960, 450, 3495, 255));
    for (QLabel* l : {lblSending, lblReceiving}) {
        SetTextColour(l, 0x00000080);
        l->setCursor(Qt::PointingHandCursor);
    }
    // A click on either status label opens its submenu at the pointer, with the same items the
    // General menu holds.
    connect(new ClickWatcher(lblSending), &ClickWatcher::clicked, this,
            [this] { mnuSending->popup(QCursor::pos()); });
    connect(new ClickWatcher(lblReceiving), &ClickWatcher::clicked, this,
            [this] { mnuReceiving->popup(QCursor::pos()); });

    fmeChat = new QFrame(client);
    fmeChat->setObjectName("fmeChat");
    fmeChat->setFrameShape(QFrame::StyledPanel);
    fmeChat->setGeometry(TwipsToPixels(fmeChat, 120, 1140, 9495, 3735));

    fmeConnecting = new QFrame(client);
    fmeConnecting->setObjectName("fmeConnecting");
    fmeConnecting->setFrameShape(QFrame::Panel);
    fmeConnecting->setFrameShadow(QFrame::Raised);
    fmeConnecting->setLineWidth(2);
    fmeConnecting->setAutoFillBackground(true);
    // Hidden until ShowConnecting or ShowWaiting shows it. LayOut recomputes its left and top, and
    // FitConnectingPanel its height.
    fmeConnecting->setGeometry(TwipsToPixels(fmeConnecting, 840, 5160, 6495, 3975));
    Image1 = new QLabel(fmeConnecting);
    Image1->setPixmap(HarluneLogo(TwipsToPixelsX(this, 600)));
    Image1->setGeometry(TwipsToPixels(Image1, 240, 240, 600, 600));
    lblMethod =
        MakeLabel(fmeConnecting, QStringLiteral("Harlune ") + VersionText() + " - Connect", 14.25, true);
    lblMethod->setObjectName("lblMethod");
    lblMethod->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lblMethod->setWordWrap(true);
    lblMethod->setGeometry(TwipsToPixels(lblMethod, 960, 360, 5175, 735));
    lblConnectStatus = MakeLabel(fmeConnecting, "Select Your Connection Method", 9.75, true);
    lblConnectStatus->setObjectName("lblConnectStatus");
    lblConnectStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblConnectStatus->setWordWrap(true);
    lblConnectStatus->setGeometry(TwipsToPixels(lblConnectStatus, 390, 960, 5655, 2175));
    cmdCancel = new QPushButton("&Cancel", fmeConnecting);
    cmdCancel->setObjectName("cmdCancel");
    // FitConnectingPanel moves Cancel left beside Copy Invitation while a session code shows, and
    // back here otherwise.
    cmdCancel->setGeometry(TwipsToPixels(cmdCancel, 2520, 3150, 1575, 495));
    connect(cmdCancel, &QPushButton::clicked, this, &frmChat::Cancel);
    lblPortMapping = MakeLabel(fmeConnecting, QString(), 9.75, true);
    lblPortMapping->setObjectName("lblPortMapping");
    lblPortMapping->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblPortMapping->setWordWrap(true);
    lblPortMapping->setGeometry(TwipsToPixels(lblPortMapping, 390, 3735, 5655, 735));
    // The port-mapping, session-code, invitation and waiting-news controls start hidden.
    // ShowPortMapping, ShowSessionCode and ShowWaitingNews show them when they have something to
    // say.
    lblPortMapping->hide();
    lblSessionCode = MakeLabel(fmeConnecting, QString(), 9.75, true);
    lblSessionCode->setObjectName("lblSessionCode");
    lblSessionCode->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblSessionCode->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblSessionCode->setGeometry(TwipsToPixels(lblSessionCode, 390, 3150, 5655, 300));
    lblSessionCode->hide();
    cmdCopyInvitation = new QPushButton("Copy &Invitation", fmeConnecting);
    cmdCopyInvitation->setObjectName("cmdCopyInvitation");
    cmdCopyInvitation->setToolTip(
        "Puts a link with this computer's address and the session code on the clipboard, to send to your "
        "partner (Ctrl+I).");
    cmdCopyInvitation->setGeometry(TwipsToPixels(cmdCopyInvitation, 3360, 3150, 1935, 495));
    cmdCopyInvitation->hide();
    connect(cmdCopyInvitation, &QPushButton::clicked, this, &frmChat::CopyInvitation);
    // The General menu is off while the panel shows, so the key lives on the window.
    actCopyInvitation = new QAction(this);
    actCopyInvitation->setObjectName("actCopyInvitation");
    actCopyInvitation->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
    // Enabled only while a session code shows, as ShowSessionCode decides.
    actCopyInvitation->setEnabled(false);
    addAction(actCopyInvitation);
    connect(actCopyInvitation, &QAction::triggered, this, &frmChat::CopyInvitation);
    lblWaitingNews = MakeLabel(fmeConnecting, QString(), 9, false);
    lblWaitingNews->setObjectName("lblWaitingNews");
    lblWaitingNews->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblWaitingNews->setWordWrap(true);
    lblWaitingNews->setGeometry(TwipsToPixels(lblWaitingNews, 390, 3735, 5655, 300));
    SetTextColour(lblWaitingNews, 0x00000080);
    lblWaitingNews->hide();
    fmeConnecting->hide();
    // The lookup writes straight into lblConnectStatus, and its statusChanged refits the panel.
    addressLookup = new AddressLookup(lblConnectStatus, this);
    connect(addressLookup, &AddressLookup::statusChanged, this, &frmChat::FitConnectingPanel);
    connect(addressLookup, &AddressLookup::answered, this, [this](const QString& body) {
        // Kept trimmed for ShowPortMapping's comparison with the router's outer address, and as an
        // invitation fallback.
        sLookedUpAddress = body.trimmed();
        ShowPortMapping();
    });
    // Read once when the window is built. Without mapping no PortMapper is created, and
    // StartPortMapping and StopPortMapping do nothing.
    if (PortMappingEnabled()) {
        portMapper = new PortMapper(this);
        connect(portMapper, &PortMapper::finished, this, [this](const PortMapper::Result& result) {
            sRouterLine = PortMapper::Describe(result);
            sIpv6Line = PortMapper::DescribeIpv6(result);
            // Only a successful mapping supplies an outer address; any other outcome clears it.
            sRouterExternal =
                result.outcome == PortMapper::Outcome::Mapped ? result.routerExternal : QString();
            const QHostAddress outer(sRouterExternal);
            // Only a public IPv4 outer address replaces this computer's own addresses in the local
            // status text; anything else passes empty.
            addressLookup->SetRouterAddress(PortMapper::IsPublicIPv4(outer) ? outer.toString() : QString());
            ShowPortMapping();
        });
    }
}

QString frmChat::AddressOf(const QString& hostText) {
    const qsizetype blank = hostText.indexOf(QLatin1Char(' '));
    // Counting from 1, a blank at position 1 (or none) means the whole text.
    if (blank + 1 < 2)
        return hostText;
    return hostText.left(blank);
}

void frmChat::StartClient(const QString& hostText, const QString& code, const QString& relay,
                          const QByteArray& room) {
    lblMethod->setText(kAttempting);
    lblConnectStatus->setText(QStringLiteral("Connecting to: \r\n") + hostText);
    FitConnectingPanel();
    setWindowTitle(CaptionStem() + QStringLiteral(" - Connecting..."));
    // LastConnect records the method in the shared settings: 1 for connecting, 2 for hosting.
    gSettings.LastConnect = 1;
    // The client binds Ports().client locally and dials the host port at the address.
    connection->ConnectTo(AddressOf(hostText), Ports().client, Ports().host, code, relay, room);
}

void frmChat::StartHost() {
    gSettings.LastConnect = 2;
    // These settings are read at each hosting start, so changes apply from the next one.
    connection->SetAllowPlainPartners(AllowPlainPartners());
    connection->SetRelay(RelaySetting());
    connection->Host(Ports().host);
}

void frmChat::ShowConnectFailure(const QString& text) {
    lblConnectStatus->setText(text);
    FitConnectingPanel();
}

void frmChat::ShowConnecting() {
    SetConnectingPanel(true);
    show();
    raise();
    activateWindow();
}

void frmChat::SetConnectingPanel(bool visible) {
    fmeConnecting->setVisible(visible);
    if (visible)
        fmeConnecting->raise();
    // While the panel shows, the chat, the tool strip and the General menu are off, so no card or
    // chat command runs before a partner is connected.
    fmeChat->setEnabled(!visible);
    fmeTool->setEnabled(!visible);
    for (QAction* a : generalActions_)
        a->setEnabled(!visible);
    // LayOut re-centres the panel while it shows; once hidden, it is left where it was.
    LayOut();
}

void frmChat::OnStateChanged(Connection::State state) {
    switch (state) {
    case Connection::State::Waiting:
        ShowWaiting(true);
        break;
    case Connection::State::CannotWait:
        // The panel stays for Cancel; the failure text comes next.
        ShowWaiting(false);
        break;
    case Connection::State::Connected:
        OnConnectionMade();
        break;
    case Connection::State::Idle:
    case Connection::State::Connecting:
    case Connection::State::Rehosting:
        break;
    }
    // Runs after every state change, so the session code and its invitation controls hide as soon
    // as the state leaves Waiting.
    ShowSessionCode();
}

void frmChat::ShowSessionCode() {
    // Visible only while Waiting with a code; a host without a code shows neither the label nor
    // the button.
    const bool waiting =
        connection->state() == Connection::State::Waiting && !connection->SessionCode().isEmpty();
    lblSessionCode->setText(QStringLiteral("Session code: ") + connection->SessionCode());
    lblSessionCode->setVisible(waiting);
    cmdCopyInvitation->setVisible(waiting);
    actCopyInvitation->setEnabled(waiting);
    // Leaving the waiting state drops the news line, so an old message does not come back with the
    // next wait.
    if (!waiting) {
        sWaitingNews.clear();
        lblWaitingNews->hide();
    }
    FitConnectingPanel();
}

void frmChat::ShowWaitingNews() {
    QStringList lines;
    // With 2 refused tries the label reads "Wrong codes tried on this code: 2 of ", followed by
    // the connection's limit.
    if (connection->RefusedTries() > 0)
        lines << QStringLiteral("Wrong codes tried on this code: %1 of %2.")
                     .arg(connection->RefusedTries())
                     .arg(Connection::kMaxRefusedTries);
    if (!sWaitingNews.isEmpty())
        lines << sWaitingNews;
    lblWaitingNews->setText(lines.join(QLatin1Char('\n')));
    // Shown only while Waiting and only when there is a line; otherwise it hides and the panel
    // shrinks.
    lblWaitingNews->setVisible(!lines.isEmpty() && connection->state() == Connection::State::Waiting);
    FitConnectingPanel();
}

QHostAddress frmChat::OwnAddress() {
    // Without an address from the internet, the first one a partner on the
    // same network can reach; loopback only on a computer without a network.
    QHostAddress fallback;
    for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
        // Only IPv4 counts; with none at all, the result is a null address.
        if (a.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        if (!a.isLoopback())
            return a;
        // A loopback address is kept only as the fallback while the loop goes on looking for a
        // real one.
        fallback = a;
    }
    return fallback;
}

bool frmChat::AddressShown() const {
    // True when the status text holds a parseable address, the router reported an outer address,
    // or the page's answer parses. CopyInvitation adds its note only when all three fail.
    return !QHostAddress(addressLookup->ShownAddress().trimmed()).isNull() || !sRouterExternal.isEmpty() ||
           !QHostAddress(sLookedUpAddress.trimmed()).isNull();
}

QString frmChat::Invitation() const {
    // The address the panel shows, as the user would copy it by hand.
    QString address = addressLookup->ShownAddress().trimmed();
    // Order of preference: the shown address, then the router's outer address, then the page's
    // answer, then OwnAddress.
    if (QHostAddress(address).isNull())
        address = sRouterExternal.isEmpty() ? sLookedUpAddress.trimmed() : sRouterExternal;
    if (QHostAddress(address).isNull())
        address = OwnAddress().toString();
    ::Invitation invitation;
    // Parsing and printing again gives the address in one standard form; a null address prints as
    // an empty string.
    invitation.address = QHostAddress(address).toString();
    invitation.code = connection->SessionCode();
    invitation.relay = connection->Relay();
    invitation.room = connection->RelayRoom();
    return invitation.Link();
}

void frmChat::CopyInvitation() {
    if (connection->state() != Connection::State::Waiting || connection->SessionCode().isEmpty())
        return;
    const QString link = Invitation();
    if (link.isEmpty()) {
        sWaitingNews =
            QStringLiteral("This computer's address is not known yet; copy the invitation once it shows.");
        ShowWaitingNews();
        return;
    }
    QGuiApplication::clipboard()->setText(link);
    sWaitingNews = QStringLiteral("Invitation copied: ") + link;
    // No parseable address came from the panel, the router or the page, so the link carries
    // OwnAddress.
    if (!AddressShown())
        sWaitingNews += QStringLiteral(" (with this computer's own address: it works for a partner on your "
                                       "network)");
    ShowWaitingNews();
}

void frmChat::OnPrivacyKnown(bool isPrivate) {
    if (isPrivate)
        chat->AppendChat(QStringLiteral("This session is private: only your partner can read it."),
                         ChatColour::DarkGreen, false);
    else
        chat->AppendChat(QStringLiteral("This session is not private."), ChatColour::DarkRed, true);
}

void frmChat::OnCodeNeeded(const QString& text, bool codeWasWrong) {
    // bClosing is set before close so that closeEvent does not return to the connect screen
    // itself. This method does that, because it needs the screen to ask for the code.
    StopPortMapping();
    bClosing = true;
    close();
    frmMain* screen = ShowConnectScreen();
    screen->AskForCode(text, codeWasWrong);
}

void frmChat::ShowWaiting(bool listening) {
    lblMethod->setText(kWaiting);
    setWindowTitle(CaptionStem() + QStringLiteral(" - Waiting..."));
    // A host that could not listen shows why instead of an address.
    if (listening) {
        // Both start afresh each time the host begins waiting.
        StartAddressLookup();
        StartPortMapping();
    }
    SetConnectingPanel(true);
}

void frmChat::OnConnectionMade() {
    // Plays the sound shipped in the data folder.
    PlayWave(DataFolder() + QStringLiteral("connected.wav"));
    setWindowTitle(CaptionStem() + QStringLiteral(" - Connected to ") + connection->RemoteHostIP());
    // Hiding the panel turns the chat, the tool strip and the General menu back on.
    SetConnectingPanel(false);
    // Typing goes to the input line, not the read-only transcript.
    if (chat->txtChatOut)
        chat->txtChatOut->setFocus(Qt::OtherFocusReason);
    // The connect screen, if still open, closes once the session is up.
    if (frmMain* screen = LoadedConnectScreen())
        screen->close();
}

QString frmChat::CaptionName(const QString& shownName) {
    // The address in brackets after the name is the program's own; a name
    // cannot add brackets that would pass for it.
    QString name = shownName;
    // For "Bob (x)" the caption gets "Bob [x]"; the recent-host entry below keeps the name
    // unchanged.
    name.replace(QLatin1Char('('), QLatin1Char('[')).replace(QLatin1Char(')'), QLatin1Char(']'));
    return name;
}

void frmChat::OnPartnerName(const QString& name) {
    chat->AppendChat(QStringLiteral("*Connected and chatting with: ") + name, ChatColour::Purple, true);
    setWindowTitle(CaptionName(name) + QStringLiteral(" (") + connection->RemoteHostIP() +
                   QStringLiteral(")") + QStringLiteral(" - Conversation"));
    if (!connection->IsHost())
        RecordRecentHost(connection->RemoteHostIP() + QStringLiteral(" (") + name + QStringLiteral(")"));
}

void frmChat::OnPartnerLeft() {
    // Whoever connects next sees nothing of this screen until the user
    // confirms a target again.
    cards->ConnectionEnded();
    // A client returns to the main menu after the message; a host keeps its window and only notes
    // the departure in the chat.
    if (!connection->IsHost()) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Connection Lost!"),
                        QStringLiteral("Remote user has disconnected, returning to Main Menu!"),
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        Disconnect();
        return;
    }
    chat->AppendChat(QStringLiteral("***Remote User Disconnected!"), ChatColour::Red, true);
}

void frmChat::StartAddressLookup() {
    // A failure reported before the call returns stays on the panel rather
    // than being covered by the waiting text.
    if (addressLookup->Start())
        lblConnectStatus->setText(kObtaining);
    FitConnectingPanel();
}

void frmChat::StartPortMapping() {
    if (!portMapper)
        return;
    // Cleared so the mismatch check does not compare a new router answer with the previous wait's
    // page answer.
    sLookedUpAddress.clear();
    // The line from the last attempt stays until the new one answers, so a
    // rehost does not make it flicker.
    portMapper->Start(Ports().host);
}

void frmChat::StopPortMapping() {
    if (portMapper)
        portMapper->Stop();
}

void frmChat::ShowPortMapping() {
    // Joins the router line, a mismatch note when DescribeMismatch returns one, and the IPv6 line
    // on a line of its own. With all of them empty, the label hides.
    QString text = sRouterLine;
    const QString mismatch = PortMapper::DescribeMismatch(sRouterExternal, sLookedUpAddress);
    if (!mismatch.isEmpty())
        text += QLatin1Char(' ') + mismatch;
    if (!sIpv6Line.isEmpty())
        text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + sIpv6Line;
    lblPortMapping->setText(text);
    lblPortMapping->setVisible(!text.isEmpty());
    FitConnectingPanel();
}

void frmChat::FitConnectingPanel() {
    // The panel's texts keep their design places while they fit; a longer
    // status pushes Cancel down, the router's line sits below Cancel, and the
    // panel grows to hold them, however many lines their words wrap into.
    auto twipsY = [this](int twips) { return TwipsToPixelsY(fmeConnecting, twips); };
    // At least the design height of 2175 twips; a status that wraps into more lines grows the
    // label downward.
    const int statusHeight =
        std::max(twipsY(2175), lblConnectStatus->heightForWidth(lblConnectStatus->width()));
    lblConnectStatus->resize(lblConnectStatus->width(), statusHeight);
    // Cancel goes at its design top of 3150 twips or 15 twips below the status, whichever is
    // lower. bottom() is the last row, hence the + 1.
    int buttonsTop = std::max(twipsY(3150), lblConnectStatus->geometry().bottom() + 1 + twipsY(15));
    // A shown session code takes that place and pushes the buttons 90 twips below it.
    if (lblSessionCode->isVisibleTo(fmeConnecting)) {
        lblSessionCode->move(lblSessionCode->x(), buttonsTop);
        lblSessionCode->resize(lblSessionCode->width(), lblSessionCode->sizeHint().height());
        buttonsTop = lblSessionCode->geometry().bottom() + 1 + twipsY(90);
    }
    cmdCancel->move(cmdCancel->x(), buttonsTop);
    // Side by side with Cancel while a code shows; Cancel keeps its own place.
    if (cmdCopyInvitation->isVisibleTo(fmeConnecting)) {
        // 1080 twips in from the panel's left, with the invitation button 240 twips to its right;
        // Cancel alone stands at 2520 twips.
        cmdCancel->move(TwipsToPixelsX(fmeConnecting, 1080), buttonsTop);
        cmdCopyInvitation->move(cmdCancel->geometry().right() + 1 + TwipsToPixelsX(fmeConnecting, 240),
                                buttonsTop);
    } else {
        cmdCancel->move(TwipsToPixelsX(fmeConnecting, 2520), buttonsTop);
    }
    int below = cmdCancel->geometry().bottom() + 1;
    // The waiting-news line and then the router line each stack 90 twips below what is above them.
    if (lblWaitingNews->isVisibleTo(fmeConnecting)) {
        lblWaitingNews->move(lblWaitingNews->x(), below + twipsY(90));
        lblWaitingNews->resize(lblWaitingNews->width(),
                               lblWaitingNews->heightForWidth(lblWaitingNews->width()));
        below = lblWaitingNews->geometry().bottom() + 1;
    }
    // At least the design height of 3975 twips, with a 330-twip margin under the last stacked
    // control.
    int height = std::max(twipsY(3975), below + twipsY(330));
    if (lblPortMapping->isVisibleTo(fmeConnecting)) {
        lblPortMapping->move(lblPortMapping->x(), below + twipsY(90));
        lblPortMapping->resize(lblPortMapping->width(),
                               lblPortMapping->heightForWidth(lblPortMapping->width()));
        // The router line may need more height, with 240 twips below it.
        height = std::max(height, lblPortMapping->geometry().bottom() + 1 + twipsY(240));
    }
    // Resizing and re-centring happen only on a real change, which avoids a layout pass on every
    // call.
    if (fmeConnecting->height() != height) {
        fmeConnecting->resize(fmeConnecting->width(), height);
        LayOut();
    }
}

void frmChat::Cancel() {
    // Cancel leaves the chat window and goes back to the connect screen; bClosing makes closeEvent
    // skip its own return there.
    StopPortMapping();
    bClosing = true;
    connection->Close();
    close();
    ShowConnectScreen();
}

void frmChat::Disconnect() {
    StopPortMapping();
    connection->Close();
    // Unlike Cancel, Disconnect also ends card sharing and hides the received-cards window.
    cards->ConnectionEnded();
    cards->HideReceivedCards();
    bClosing = true;
    close();
    ShowConnectScreen();
}

void frmChat::ExitProgram() {
    StopPortMapping();
    connection->Close();
    cards->HideReceivedCards();
    bClosing = true;
    close();
    // Reference viewers are unloaded and all remaining windows hidden before the event loop is
    // told to exit with code 0.
    UnloadReferenceViewers();
    // Every other window goes without further events.
    for (QWidget* w : QApplication::topLevelWidgets())
        w->hide();
    QCoreApplication::exit(0);
}

void frmChat::closeEvent(QCloseEvent* e) {
    // Closing by the title bar while the panel shows means cancelling and goes back to the connect
    // screen. From a chat, or after one of the commands above set bClosing, the window just
    // closes.
    if (!bClosing && fmeConnecting->isVisible()) {
        bClosing = true;
        StopPortMapping();
        connection->Close();
        e->accept();
        ShowConnectScreen();
        return;
    }
    bClosing = true;
    StopPortMapping();
    // Both paths stop mapping and close the connection, whichever way the close came.
    connection->Close();
    e->accept();
}

bool frmChat::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(e);
        const QKeySequence pressed(key->keyCombination());
        // findChildren searches recursively, so menu items and actCopyInvitation both count.
        // Disabled ones do not, so the General keys reach the control while the panel shows.
        for (const QAction* action : findChildren<QAction*>()) {
            if (action->isEnabled() && action->shortcut() == pressed) {
                // Declining the override lets the shortcut fire; the key
                // never reaches the control.
                e->ignore();
                return true;
            }
        }
    }
    return QMainWindow::eventFilter(watched, e);
}

void frmChat::resizeEvent(QResizeEvent* e) {
    QMainWindow::resizeEvent(e);
    LayOut();
}

void frmChat::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    LayOut();
}

void frmChat::LayOut() {
    // Skipped while minimized and before the chat pane exists, since the inputs read its controls.
    if (isMinimized() || !chat)
        return;
    auto twX = [](int px) { return qRound(px * TwipsPerPixelX()); };
    auto twY = [](int px) { return qRound(px * TwipsPerPixelY()); };
    ChatLayoutInput in;
    // Frame geometry gives the outer size, title bar and borders included, which the twip
    // arithmetic expects as W and H.
    in.W = twX(frameGeometry().width());
    in.H = twY(frameGeometry().height());
    in.panelVisible = fmeConnecting->isVisible();
    in.panelWidth = twX(fmeConnecting->width());
    in.panelHeight = twY(fmeConnecting->height());
    in.chatLeft = twX(fmeChat->x());
    in.chatTop = twY(fmeChat->y());
    in.rtbTop = twY(chat->rtbChat->y());
    in.rtbWidth = twX(chat->rtbChat->width());
    in.rtbHeight = twY(chat->rtbChat->height());
    in.txtHeight = twY(chat->txtChatOut->height());
    in.gameWidth = twX(chat->cmbGame->width());
    const ChatLayout out = ComputeChatLayout(in);

    // Results come back in twips and are divided by twips per pixel; an empty value leaves that
    // control as it is.
    const double tx = TwipsPerPixelX(), ty = TwipsPerPixelY();
    if (out.panelLeft)
        fmeConnecting->move(qRound(*out.panelLeft / tx), fmeConnecting->y());
    if (out.panelTop)
        fmeConnecting->move(fmeConnecting->x(), qRound(*out.panelTop / ty));
    auto width = [tx](QWidget* w, std::optional<int> t) {
        if (t)
            w->resize(qRound(*t / tx), w->height());
    };
    auto height = [ty](QWidget* w, std::optional<int> t) {
        if (t)
            w->resize(w->width(), qRound(*t / ty));
    };
    auto top = [ty](QWidget* w, std::optional<int> t) {
        if (t)
            w->move(w->x(), qRound(*t / ty));
    };
    width(fmeChat, out.chatWidth);
    width(fmeTool, out.toolWidth);
    height(fmeChat, out.chatHeight);
    width(chat->rtbChat, out.rtbWidth);
    width(chat->txtChatOut, out.txtWidth);
    height(chat->rtbChat, out.rtbHeight);
    top(chat->txtChatOut, out.txtTop);
    top(chat->cmbGame, out.gameTop);
    top(chat->cmbMacro, out.macroTop);
    width(chat->cmbMacro, out.macroWidth);
    // The line runs 30 twips past the outer width.
    Line1->setGeometry(0, 0, qRound(out.lineX2 / tx), Line1->height());
}
