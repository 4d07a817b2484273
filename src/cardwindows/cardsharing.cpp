#include "cardwindows/cardsharing.h"

#include "cardwindows/frmregionpicker.h"
#include "cardwindows/targetrect.h"
#include "platform/portalscreensource.h"
#include "platform/screensource.h"
#include "session/messages.h"
#include "util/appsettings.h"
#include "util/modch.h"

#include <QCoreApplication>

#include <algorithm>
#include <limits>

namespace {

void Paint(QLabel* label, const QString& text, quint32 colour) {
    if (!label)
        return;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, ColourOf(colour));
    label->setPalette(pal);
}

} // namespace

CardSharing::CardSharing(QWidget* frmChat, SessionEngine* engine, Ui ui, QObject* parent)
    : QObject(parent), frmChat_(frmChat), engine_(engine), sender_(engine), receiver_(engine),
      lblSending_(ui.lblSending), lblReceiving_(ui.lblReceiving), mnuAOT_(ui.mnuAOT),
      appendChat_(std::move(ui.appendChat)) {
    SetSendingLabel(false);
    SetReceivingLabel(false);

    if (mnuAOT_) {
        mnuAOT_->setCheckable(true);
        mnuAOT_->setChecked(true);
        connect(mnuAOT_, &QAction::toggled, this, &CardSharing::ApplyAlwaysOnTop);
    }

    tmrRefresh.setInterval(kFirstInterval);
    connect(&tmrRefresh, &QTimer::timeout, this, &CardSharing::CaptureAndQueueFrame);
    tmrRefresh.start();

    firstPictureHint_.setSingleShot(true);
    firstPictureHint_.setInterval(kFirstPictureHintMs);
    connect(&firstPictureHint_, &QTimer::timeout, this, &CardSharing::OnFirstPictureLate);
    // Exit Program ends the event loop without deleting the main window; the
    // desktop's screen cast and its stream thread must not outlive the loop.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &CardSharing::StopScreenCast);

    // Chosen once: where a program may not read the screen, the desktop's
    // cast stands in for it from the start.
    source_ = hScreenDC();
    if (PortalScreenSource::Wanted())
        UseScreenCast(new PortalScreenSource(this));
    connect(&receiver_, &CardReceiver::frameTaken, this, &CardSharing::OnFrameTaken);

    if (engine_) {
        // The engine may outlive this object; its effects then do nothing.
        QPointer<CardSharing> self(this);
        engine_->Bind(messages::kBindRefresh, [self](const QByteArray&) {
            if (self)
                self->OnRefresh();
        });
        engine_->Bind(messages::kBindNoSending, [self](const QByteArray&) {
            if (self)
                self->OnNoSending();
        });
        engine_->Bind(messages::kBindFrameAck, [self](const QByteArray&) {
            if (self && CardReceiver::FramesAgreed(self->engine_, "FrameAck") &&
                self->sender_.FrameAcknowledged())
                self->CaptureAndQueueFrame();
        });
        connect(engine_, &SessionEngine::partnerFeaturesChanged, this, &CardSharing::OnPartnerFeatures);
    }
}

CardSharing::~CardSharing() {
    if (engine_) {
        engine_->Bind(messages::kBindRefresh, nullptr);
        engine_->Bind(messages::kBindNoSending, nullptr);
        engine_->Bind(messages::kBindFrameAck, nullptr);
    }
    // A card window nobody can feed any more goes with its main window.
    delete cardWindow_.data();
    delete targetWindow_.data();
    delete picker_.data();
    StopScreenCast();
}

int CardSharing::RefreshIntervalFor(qsizetype frameBytes) {
    return FrameSender::RefreshIntervalFor(frameBytes);
}

bool CardSharing::TargetConfirmed() {
    return rcTarget.Right > rcTarget.Left && rcTarget.Bottom > rcTarget.Top;
}

void CardSharing::Queue(const QByteArray& message) {
    if (engine_)
        engine_->QueueSend(message);
}

QSize CardSharing::SendableSize(qint64 width, qint64 height) {
    return FrameSender::SendableSize(width, height);
}

bool CardSharing::TargetArea(QPoint* corner, qint64* width, qint64* height) const {
    if (UsesScreenCast()) {
        if (streamTarget_.isEmpty())
            return false;
        *corner = streamTarget_.topLeft();
        *width = streamTarget_.width();
        *height = streamTarget_.height();
        return true;
    }
    if (!TargetConfirmed())
        return false;
    *corner = QPoint(rcTarget.Left, rcTarget.Top);
    *width = rcTarget.Width();
    *height = rcTarget.Height();
    return true;
}

void CardSharing::CaptureAndQueueFrame() {
    QPoint corner;
    qint64 targetWidth = 0, targetHeight = 0;
    if (!bSending || !TargetArea(&corner, &targetWidth, &targetHeight) || !engine_ || !engine_->IsConnected())
        return;
    // A cast's newest picture stands until the desktop sends another (it
    // sends only on change); none is taken before the first picture that no
    // longer shows the picker.
    if (!source_->Ready() || !freshPicture_)
        return;
    const QSize size = SendableSize(targetWidth, targetHeight);
    if ((size.width() < targetWidth || size.height() < targetHeight) && !clampNoticeShown_) {
        clampNoticeShown_ = true;
        if (appendChat_)
            appendChat_(
                QStringLiteral("*The target area is larger than a partner can receive; only its top-left "
                               "%1 x %2 pixels are sent.")
                    .arg(size.width())
                    .arg(size.height()),
                kDarkRed, false);
    }
    // The sendable part is all that is ever grabbed, so the area's size only
    // needs to reach past it.
    const QRect area(corner, size);
    const ScreenSource* source = source_;
    const FrameSender::Grab grab = [source](const QRect& r) { return source->Grab(r); };
    qsizetype bytes = 0;
    if (sender_.CaptureAndQueue(area, grab, &bytes) != FrameSender::Outcome::Queued)
        return;
    if (!engine_->PartnerFeatures().tick) {
        baseInterval_ = RefreshIntervalFor(bytes);
        tmrRefresh.setInterval(baseInterval_);
    }
    emit frameQueued(bytes);
}

void CardSharing::SwitchSendingOn() {
    bSending = true;
    clampNoticeShown_ = false;
    // The partner learns at once that cards come again, even when the
    // picture equals the last one sent before a Stop Sending.
    if (engine_)
        sender_.ForgetLastFrame();
    SetSendingLabel(true);
    emit sendingSwitchedOn();
}

void CardSharing::SwitchSendingOff() {
    bSending = false;
    SetSendingLabel(false);
    Queue(messages::NoSending());
}

void CardSharing::SetTargetAreaAndSend() {
    if (UsesScreenCast()) {
        SetTargetOnScreenCast();
        return;
    }
    if (targetWindow_) {
        targetWindow_->raise();
        targetWindow_->activateWindow();
        return;
    }
    auto* target = new frmTarget(frmChat_);
    targetWindow_ = target;
    connect(target, &QDialog::accepted, this, &CardSharing::SwitchSendingOn);
    connect(target, &QDialog::finished, target, &QObject::deleteLater);
    // Modal without a nested event loop: the other windows take no input
    // while it is open, and everything else goes on.
    target->setWindowModality(Qt::ApplicationModal);
    target->show();
    target->raise();
    target->activateWindow();
}

void CardSharing::StopSending() {
    SwitchSendingOff();
    // The desktop shows that the screen is shared; it is not, any more.
    StopScreenCast();
}

void CardSharing::ForceUpdate() {
    if (engine_)
        sender_.ForgetLastFrame();
    CaptureAndQueueFrame();
}

void CardSharing::ShowReceivedCards() {
    if (!cardWindow_) {
        cardWindow_ = new frmCardWindow();
        cardWindow_->Attach(&receiver_);
        connect(cardWindow_, &frmCardWindow::closing, this, [this] { cardWindow_ = nullptr; });
    }
    cardWindow_->show();
    cardWindow_->raise();
    Queue(messages::Refresh());
    if (mnuAOT_ && mnuAOT_->isChecked())
        MakeTopmost(cardWindow_);
}

void CardSharing::HideReceivedCards() {
    if (cardWindow_)
        cardWindow_->close();
}

void CardSharing::ToggleAlwaysOnTop() {
    if (!mnuAOT_)
        return;
    // Triggering the checkable action has already switched its mark; the
    // toggled signal then applies it.
    if (sender() != mnuAOT_.data())
        mnuAOT_->toggle();
}

void CardSharing::ApplyAlwaysOnTop(bool on) {
    if (!cardWindow_)
        return;
    if (on)
        MakeTopmost(cardWindow_);
    else
        MakeNotTopmost(cardWindow_);
}

void CardSharing::RequestCards() {
    Queue(messages::Emote(gSettings.NickName + QStringLiteral(" requests you to share your cards!")));
}

void CardSharing::RequestRetargeting() {
    Queue(messages::Emote(gSettings.NickName + QStringLiteral(" asks you to retarget your cards!")));
}

void CardSharing::ForceRefresh() {
    Queue(messages::Refresh());
}

void CardSharing::ConnectionEnded() {
    bSending = false;
    sender_.ConnectionEnded();
    receiver_.Reset();
    SetSendingLabel(false);
    StopScreenCast();
}

void CardSharing::OnRefresh() {
    if (!engine_)
        return;
    if (!bSending) {
        // The first capture after sending resumes goes out whatever it shows.
        sender_.ForgetLastFrame();
        return;
    }
    if (sender_.RefreshRequested())
        CaptureAndQueueFrame();
}

void CardSharing::OnNoSending() {
    // When the partner sends again, it starts with a whole picture.
    receiver_.Reset();
    SetReceivingLabel(false);
    if (appendChat_)
        appendChat_(QStringLiteral("*No longer receiving cards from remote user!"), kDarkRed, true);
    HideReceivedCards();
}

void CardSharing::OnFrameTaken() {
    SetReceivingLabel(true);
    emit frameReceived();
}

void CardSharing::OnPartnerFeatures() {
    // A partner that takes Frames starts from a whole picture.
    sender_.ForgetLastFrame();
    tmrRefresh.setInterval(engine_ && engine_->PartnerFeatures().tick ? FrameSender::kTickInterval
                                                                      : baseInterval_);
}

void CardSharing::SetSendingLabel(bool sending) {
    if (sending)
        Paint(lblSending_, QStringLiteral("\u00BB Currently Sending Cards"), kDarkGreen);
    else
        Paint(lblSending_, QStringLiteral("Currently Not Sending Cards"), kDarkRed);
}

void CardSharing::SetReceivingLabel(bool receiving) {
    if (receiving)
        Paint(lblReceiving_, QStringLiteral("\u00AB Currently Receiving Cards"), kDarkGreen);
    else
        Paint(lblReceiving_, QStringLiteral("Currently Not Receiving Cards"), kDarkRed);
}

// ---- the screen cast (Wayland) -------------------------------------------

bool CardSharing::UsesScreenCast() const {
    return source_->ChoosesArea() == ScreenSource::AreaChoice::OnPicture;
}

void CardSharing::UseScreenCast(PortalScreenSource* source) {
    if (!source || source == screenCast_.data())
        return;
    delete screenCast_.data();
    source->setParent(this);
    screenCast_ = source;
    source_ = source;
    // Gone without a successor, the screen itself serves again.
    connect(source, &QObject::destroyed, this, [this, gone = source_] {
        if (source_ == gone)
            source_ = hScreenDC();
    });
    connect(source, &PortalScreenSource::started, this, &CardSharing::OnScreenCastStarted);
    connect(source, &PortalScreenSource::failed, this, &CardSharing::OnScreenCastFailed);
    connect(source, &PortalScreenSource::frameArrived, this, &CardSharing::OnScreenCastFrame);
    connect(source, &PortalScreenSource::streamSizeChanged, this, &CardSharing::OnStreamSizeChanged);
}

void CardSharing::StartScreenCast() {
    // The desktop may reuse the user's earlier choice and skip its chooser.
    screenCast_->Start(
        SettingValue(PortalScreenSource::kTokenSection, PortalScreenSource::kTokenKey, QString()));
}

void CardSharing::StopScreenCast() {
    pickerWanted_ = false;
    firstPictureHint_.stop();
    if (screenCast_)
        screenCast_->Stop();
}

void CardSharing::SetTargetOnScreenCast() {
    if (picker_ && picker_->isVisible()) {
        picker_->raise();
        picker_->activateWindow();
        return;
    }
    PortalScreenSource* cast = screenCast_;
    // The desktop's chooser may be open: its answer opens the picker.
    if (pickerWanted_)
        return;
    pickerWanted_ = true;
    switch (cast->CurrentState()) {
    case PortalScreenSource::State::Streaming:
        if (!cast->LatestFrame().isNull())
            OpenRegionPicker();
        else
            firstPictureHint_.start();
        break;
    case PortalScreenSource::State::Negotiating:
        break;
    case PortalScreenSource::State::Idle:
        StartScreenCast();
        break;
    }
}

void CardSharing::OpenRegionPicker() {
    pickerWanted_ = false;
    firstPictureHint_.stop();
    auto* picker = new frmRegionPicker(screenCast_->LatestFrame(), streamTarget_, frmChat_);
    picker_ = picker;
    connect(picker, &QDialog::accepted, this, [this, picker] {
        streamTarget_ = picker->Selection();
        // The picker covered part of the screen until now.
        freshPicture_ = false;
        SwitchSendingOn();
        if (screenCast_ && screenCast_->CurrentState() == PortalScreenSource::State::Idle)
            StartScreenCast();
    });
    connect(picker, &QDialog::rejected, this, [this] {
        // Nothing is sent, so nothing of the screen needs sharing.
        if (!bSending)
            StopScreenCast();
    });
    connect(picker, &QDialog::finished, picker, &QObject::deleteLater);
    // Modal without a nested event loop, like the target window.
    picker->setWindowModality(Qt::ApplicationModal);
    picker->show();
    picker->raise();
    picker->activateWindow();
}

void CardSharing::OnScreenCastStarted(const QString& restoreToken) {
    // A desktop may retire a token once used; the new one serves next time.
    SetSettingValue(PortalScreenSource::kTokenSection, PortalScreenSource::kTokenKey, restoreToken);
    if (pickerWanted_ && screenCast_ && screenCast_->LatestFrame().isNull())
        firstPictureHint_.start();
}

void CardSharing::OnScreenCastFailed(const QString& reason) {
    pickerWanted_ = false;
    firstPictureHint_.stop();
    if (picker_ && picker_->isVisible())
        picker_->reject();
    const bool wasSending = bSending;
    if (wasSending)
        SwitchSendingOff();
    if (appendChat_)
        appendChat_((wasSending ? QStringLiteral("*Cards are no longer sent: ")
                                : QStringLiteral("*No cards are sent: ")) +
                        reason,
                    kDarkRed, false);
}

void CardSharing::OnScreenCastFrame() {
    if (!picker_ || !picker_->isVisible())
        freshPicture_ = true;
    if (pickerWanted_ && !(picker_ && picker_->isVisible()))
        OpenRegionPicker();
}

void CardSharing::OnStreamSizeChanged(const QSize& size) {
    // The area stays where it was on the stream, moved in and cut down only
    // as far as the new size needs.
    if (!streamTarget_.isEmpty())
        streamTarget_ = frmRegionPicker::ClampToStream(streamTarget_, size);
    if (picker_ && picker_->isVisible() && screenCast_)
        picker_->SetFrame(screenCast_->LatestFrame());
}

void CardSharing::OnFirstPictureLate() {
    if (!pickerWanted_ || !appendChat_)
        return;
    appendChat_(
        QStringLiteral("*The desktop has sent no picture of the screen yet; it sends one when something on "
                       "the screen changes."),
        kDarkRed, false);
}
