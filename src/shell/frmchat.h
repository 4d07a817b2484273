#pragma once

#include "session/connection.h"
#include "session/sessionengine.h"

#include <QHostAddress>
#include <QMainWindow>
#include <QTimer>

#include <vector>

class QAction;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class ChatPane;
class CardSharing;
class AddressLookup;
class PortMapper;

// The window of one connection: the connecting panel while the connection is
// set up, then the chat, the card-sending status and the menus.
class frmChat : public QMainWindow {
    Q_OBJECT
public:
    frmChat();
    ~frmChat() override;

    // The connect screen's button: start connecting to the partner named in
    // hostText, or start waiting for one.
    // With a session code the connection is private or none.
    void StartClient(const QString& hostText, const QString& code = {}, const QString& relay = {},
                     const QByteArray& room = {});
    void StartHost();
    // Brings the connecting panel to the front and shows the window.
    void ShowConnecting();

    // The address part of a recent-host text: what stands before its first
    // blank, or the whole text when the blank is missing or comes first.
    static QString AddressOf(const QString& hostText);
    // A partner's shown name as it stands in the caption.
    static QString CaptionName(const QString& shownName);

    // Menu commands that belong to the window and the connection.
    void Cancel();
    void Disconnect();
    void ExitProgram();

    // Lays the window out for its current size.
    void LayOut();

    // The session itself; the window only shows its states.
    Connection* connection = nullptr;
    SessionEngine* engine = nullptr; // connection's engine
    ChatPane* chat = nullptr;
    CardSharing* cards = nullptr;
    AddressLookup* addressLookup = nullptr;
    PortMapper* portMapper = nullptr; // null when "General"/"PortMapping" is "0"

    QWidget* client = nullptr;
    QFrame* Line1 = nullptr;
    QFrame* fmeTool = nullptr;
    QLabel* Image3 = nullptr;
    QLabel* lblSending = nullptr;
    QLabel* lblReceiving = nullptr;
    QFrame* fmeChat = nullptr;
    QFrame* fmeConnecting = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* lblMethod = nullptr;
    QLabel* lblConnectStatus = nullptr;
    QLabel* lblPortMapping = nullptr; // what the router said about forwarding the port
    QPushButton* cmdCancel = nullptr;
    QLabel* lblSessionCode = nullptr;         // a waiting host's code
    QPushButton* cmdCopyInvitation = nullptr; // puts harlune://ADDRESS/CODE on the clipboard
    QAction* actCopyInvitation = nullptr;     // Ctrl+I while the waiting panel shows
    QLabel* lblWaitingNews = nullptr;         // refused tries and the last refusal

    QMenu* mnuGeneral = nullptr;
    QMenu* mnuSending = nullptr;
    QAction* mnuSetTarget = nullptr;
    QAction* mnuStopSend = nullptr;
    QAction* mnuForceSend = nullptr;
    QMenu* mnuReceiving = nullptr;
    QAction* mnuShowReceived = nullptr;
    QAction* mnuHideReceived = nullptr;
    QAction* mnuAOT = nullptr;
    QAction* mnuRequestCards = nullptr;
    QAction* mnuRetarget = nullptr;
    QAction* mnuForceRefresh = nullptr;
    QAction* mnuSetNick = nullptr;
    QAction* mnuClearChat = nullptr;
    QAction* mnuDisconnect = nullptr;
    QAction* mnuExit = nullptr;
    QMenu* mnuHelp = nullptr;
    QAction* mnuUserGuide = nullptr;
    QAction* mnuPokerStrength = nullptr;
    QAction* mnuSitAndGo = nullptr;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void BuildMenus();
    void BuildControls();
    void SetConnectingPanel(bool visible);
    void OnStateChanged(Connection::State state);
    void ShowWaiting(bool listening);
    void OnConnectionMade();
    void OnPartnerLeft();
    void OnPartnerName(const QString& name);
    void StartAddressLookup();
    void ShowConnectFailure(const QString& text);
    void StartPortMapping();
    void StopPortMapping();
    void ShowPortMapping();
    void FitConnectingPanel();
    void ShowSessionCode();
    void ShowWaitingNews();
    // The invitation for the address the panel shows and the current code.
    QString Invitation() const;
    static QHostAddress OwnAddress();
    bool AddressShown() const;
    void CopyInvitation();
    void OnPrivacyKnown(bool isPrivate);
    void OnCodeNeeded(const QString& text, bool codeWasWrong);

    bool bClosing = false;
    QString sRouterLine;      // the router's outcome, in words
    QString sRouterExternal;  // the router's outer address, when it said
    QString sLookedUpAddress; // what the address page answered
    QString sWaitingNews;     // the last line about a refused caller or a retired code
    QString sIpv6Line;        // this computer's global IPv6 address and whether it is reachable
    std::vector<QAction*> generalActions_;
};

// The loaded main window, or nullptr; loads one on demand.
frmChat* LoadedChatWindow();
frmChat* LoadChatWindow();
