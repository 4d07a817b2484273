#pragma once

#include "cardwindows/frmcardwindow.h"
#include "cardwindows/frmregionpicker.h"
#include "cardwindows/frmtarget.h"
#include "platform/portalscreensource.h"
#include "platform/screensource.h"
#include "session/cardreceiver.h"
#include "session/framesender.h"
#include "session/sessionengine.h"

#include <QAction>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>

#include <functional>

// Card sharing for one main window: captures the target rectangle on every
// tick of tmrRefresh and queues it as a PIX message when it changed (a Frame
// message, every quarter second, when the partner is another copy of this
// program that offered it); runs the sending and receiving commands; answers
// the partner's Refresh and NoSending; keeps the two status labels. What
// the partner sends becomes pictures in the CardReceiver; the card window
// only shows them.
//
// Captures come from one screen source, chosen as this object is made. Where
// a program cannot read the screen (Wayland), that is the desktop's screen
// cast: Set Target Area and Send asks the desktop for a monitor or window,
// and the user marks the area on its picture in frmRegionPicker. That area is
// kept in stream pixels (StreamTarget); rcTarget serves the screen itself.
class CardSharing : public QObject {
    Q_OBJECT
public:
    using AppendChatFn = std::function<void(const QString& text, quint32 colour, bool bold)>;

    static constexpr int kFirstInterval = FrameSender::kFirstInterval;
    static constexpr quint32 kDarkRed = 0x80;
    static constexpr quint32 kDarkGreen = 0x8000;
    // How long Set Target Area and Send waits quietly for the screen cast's
    // first picture before saying what it waits for.
    static constexpr int kFirstPictureHintMs = 5000;

    // What of the main window card sharing uses; any of it may be left out.
    struct Ui {
        QLabel* lblSending = nullptr;
        QLabel* lblReceiving = nullptr;
        QAction* mnuAOT = nullptr;
        AppendChatFn appendChat;
    };

    CardSharing(QWidget* frmChat, SessionEngine* engine, Ui ui, QObject* parent = nullptr);
    ~CardSharing() override;

    // The refresh interval after queueing a frame of this many bytes: 5000 ms
    // below 20 000 bytes, else one second per started 4000 bytes plus two.
    static int RefreshIntervalFor(qsizetype frameBytes);
    // The part of a target of this size that one frame carries.
    static QSize SendableSize(qint64 width, qint64 height);
    // A target has been confirmed in this run with a positive width and height.
    static bool TargetConfirmed();

    frmCardWindow* CardWindow() const { return cardWindow_; }
    CardReceiver* Receiver() { return &receiver_; }
    frmTarget* TargetWindow() const { return targetWindow_; }

    // The area is chosen on a screen cast's picture rather than with the
    // target window: on Wayland, or once a source has been handed in.
    bool UsesScreenCast() const;
    // Takes `source` (made a child of this object) as the screen source, in
    // place of the one chosen at the start.
    void UseScreenCast(PortalScreenSource* source);
    PortalScreenSource* ScreenCast() const { return screenCast_; }
    frmRegionPicker* RegionPicker() const { return picker_; }
    // The area being sent on the screen cast, in stream pixels; empty until
    // one is chosen.
    QRect StreamTarget() const { return streamTarget_; }

    QTimer tmrRefresh;
    bool bSending = false;

public slots:
    // Captures the target and queues it when it differs from the last frame.
    // Runs whole: it never lets other events run in between.
    void CaptureAndQueueFrame();

    void SetTargetAreaAndSend(); // Ctrl+T
    void StopSending();          // Ctrl+S
    void ForceUpdate();          // Ctrl+U
    void ShowReceivedCards();    // Ctrl+R
    void HideReceivedCards();    // Ctrl+H
    void ToggleAlwaysOnTop();    // Ctrl+A
    void RequestCards();         // F3
    void RequestRetargeting();   // F4
    void ForceRefresh();         // F5

    // The connection has ended: sending switches off, so nothing of this
    // screen reaches whoever connects next unless the user confirms a target
    // again.
    void ConnectionEnded();

signals:
    void frameQueued(qsizetype bytes);
    void frameReceived();
    void sendingSwitchedOn();

private:
    void OnRefresh();
    void OnNoSending();
    void OnFrameTaken();
    // The area to send in the source's coordinates, its size kept wide; false
    // until one is chosen.
    bool TargetArea(QPoint* corner, qint64* width, qint64* height) const;
    // The partner's Hello came or the connection ended: the pace of captures
    // follows what the partner offered.
    void OnPartnerFeatures();
    void ApplyAlwaysOnTop(bool on);
    void SetSendingLabel(bool sending);
    void SetReceivingLabel(bool receiving);
    void Queue(const QByteArray& message);
    void SwitchSendingOn();
    void SwitchSendingOff();

    void SetTargetOnScreenCast();
    void StartScreenCast();
    void StopScreenCast();
    void OpenRegionPicker();
    void OnScreenCastStarted(const QString& restoreToken);
    void OnScreenCastFailed(const QString& reason);
    void OnScreenCastFrame();
    void OnStreamSizeChanged(const QSize& size);
    void OnFirstPictureLate();

    QPointer<QWidget> frmChat_;
    QPointer<SessionEngine> engine_;
    FrameSender sender_;
    CardReceiver receiver_;
    QPointer<QLabel> lblSending_;
    QPointer<QLabel> lblReceiving_;
    QPointer<QAction> mnuAOT_;
    AppendChatFn appendChat_;
    QPointer<frmCardWindow> cardWindow_;
    QPointer<frmTarget> targetWindow_;
    bool clampNoticeShown_ = false;     // told once per target that only part of it goes
    int baseInterval_ = kFirstInterval; // the pace the frame sizes set, kept while the tick runs

    ScreenSource* source_ = nullptr;          // where every capture comes from
    QPointer<PortalScreenSource> screenCast_; // the same, when it is the desktop's cast
    QPointer<frmRegionPicker> picker_;
    QRect streamTarget_;
    bool pickerWanted_ = false; // Set Target waits for the cast's first picture
    // A picture has come since the picker closed, so captures no longer show it.
    bool freshPicture_ = true;
    QTimer firstPictureHint_;
};
