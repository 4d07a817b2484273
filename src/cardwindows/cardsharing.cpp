#include "cardwindows/cardsharing.h"

#include "cardwindows/frmregionpicker.h"
#include "cardwindows/logging.h"
#include "cardwindows/targetrect.h"
#include "platform/portalscreensource.h"
#include "platform/screensource.h"
#include "session/cardcodec.h"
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

CardSharing::CardSharing(QWidget* frmChat, SessionEngine* engine, QLabel* lblSending, QLabel* lblReceiving,
                         QAction* mnuAOT, AppendChatFn appendChat, QObject* parent)
    : QObject(parent), frmChat_(frmChat), engine_(engine), sender_(engine), lblSending_(lblSending),
      lblReceiving_(lblReceiving), mnuAOT_(mnuAOT), appendChat_(std::move(appendChat)) {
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
        engine_->Bind(messages::kBindPix, [self](const QByteArray& payload) {
            if (self)
                self->OnPix(payload);
        });
        // Frame and FrameAck exist only between partners whose Hello offered
        // Frames; from any other partner they are unknown commands.
        engine_->Bind(messages::kBindFrame, [self](const QByteArray& payload) {
            if (self && self->PartnerTakesFrames("Frame"))
                self->OnFrame(payload);
        });
        engine_->Bind(messages::kBindFrameAck, [self](const QByteArray&) {
            if (self && self->PartnerTakesFrames("FrameAck") && self->sender_.FrameAcknowledged())
                self->CaptureAndQueueFrame();
        });
        connect(engine_, &SessionEngine::partnerFeaturesChanged, this, &CardSharing::OnPartnerFeatures);
    }
}

CardSharing::~CardSharing() {
    if (engine_) {
        engine_->Bind(messages::kBindRefresh, nullptr);
        engine_->Bind(messages::kBindNoSending, nullptr);
        engine_->Bind(messages::kBindPix, nullptr);
        engine_->Bind(messages::kBindFrame, nullptr);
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

void CardSharing::CaptureAndQueueFrame() {
    const bool cast = UsesScreenCast();
    const bool haveTarget = cast ? !streamTarget_.isEmpty() : TargetConfirmed();
    if (!bSending || !haveTarget || !engine_ || !engine_->socket() ||
        engine_->socket()->State() != Winsock::sckConnected)
        return;
    // The cast's newest picture stands until the desktop sends another (it
    // sends only on change); none is taken before the first picture that
    // no longer shows the picker.
    if (cast && (!screenCast_ || screenCast_->CurrentState() != PortalScreenSource::State::Streaming ||
                 !freshPicture_))
        return;
    const qint64 targetWidth = cast ? streamTarget_.width() : rcTarget.Width();
    const qint64 targetHeight = cast ? streamTarget_.height() : rcTarget.Height();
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
    const QRect area = cast ? QRect(streamTarget_.topLeft(), size)
                            : QRect(rcTarget.Left, rcTarget.Top, size.width(), size.height());
    FrameSender::Grab grab;
    if (cast)
        grab = [source = screenCast_](const QRect& r) { return source ? source->Grab(r) : QImage(); };
    else
        grab = [](const QRect& r) { return hScreenDC()->Grab(r); };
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
        // A closed window waits for its deletion; no frame may reach it meanwhile.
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
    decoder_.Reset();
    keyframeAsked_ = false;
    SetSendingLabel(false);
    if (engine_)
        engine_->sLastFrame.clear();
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
    decoder_.Reset();
    keyframeAsked_ = false;
    SetReceivingLabel(false);
    if (appendChat_)
        appendChat_(QStringLiteral("*No longer receiving cards from remote user!"), kDarkRed, true);
    HideReceivedCards();
}

void CardSharing::OnPix(const QByteArray& payload) {
    SetReceivingLabel(true);
    if (cardWindow_)
        cardWindow_->PaintCardFrame(payload);
    emit frameReceived();
}

void CardSharing::OnFrame(const QByteArray& payload) {
    SetReceivingLabel(true);
    const framecodec::Decoder::Result result = decoder_.Decode(messages::ReadFrame(payload));
    switch (result.status) {
    case framecodec::Decoder::Status::Painted:
        keyframeAsked_ = false;
        if (cardWindow_) {
            const QImage view(reinterpret_cast<const uchar*>(decoder_.pixels()), decoder_.width(),
                              decoder_.height(), static_cast<qsizetype>(decoder_.width()) * 4,
                              QImage::Format_RGB32);
            cardWindow_->PaintCardImage({view.copy(), view.size(), QString()});
        }
        break;
    case framecodec::Decoder::Status::NeedKeyframe:
        // Never a picture built on the wrong base: the partner sends a whole one.
        qCInfo(lcCards)
            << "a card frame was made from a picture this side does not hold; asking for a whole one";
        if (!keyframeAsked_) {
            keyframeAsked_ = true;
            Queue(messages::Refresh());
        }
        break;
    case framecodec::Decoder::Status::Refused:
        // The window keeps its picture and says why; without one, the log does.
        if (cardWindow_)
            cardWindow_->PaintCardImage({QImage(), QSize(), QString::fromStdString(result.error)});
        else
            qCInfo(lcCards) << "card frame refused:" << QString::fromStdString(result.error);
        break;
    }
    // Whatever became of it, the partner may make the next one.
    if (engine_)
        engine_->OweFrameAck();
    emit frameReceived();
}

bool CardSharing::PartnerTakesFrames(const char* command) const {
    if (engine_ && engine_->PartnerFeatures().frames)
        return true;
    qCInfo(lcCards) << "dropped a" << command << "from a partner whose Hello offered no Frames";
    return false;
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
    return screenCast_ || PortalScreenSource::Wanted();
}

void CardSharing::UseScreenCast(PortalScreenSource* source) {
    if (!source || source == screenCast_.data())
        return;
    delete screenCast_.data();
    source->setParent(this);
    screenCast_ = source;
    connect(source, &PortalScreenSource::started, this, &CardSharing::OnScreenCastStarted);
    connect(source, &PortalScreenSource::failed, this, &CardSharing::OnScreenCastFailed);
    connect(source, &PortalScreenSource::frameArrived, this, &CardSharing::OnScreenCastFrame);
    connect(source, &PortalScreenSource::streamSizeChanged, this, &CardSharing::OnStreamSizeChanged);
}

PortalScreenSource* CardSharing::EnsureScreenCast() {
    if (!screenCast_)
        UseScreenCast(new PortalScreenSource(this));
    return screenCast_;
}

void CardSharing::StartScreenCast() {
    // The desktop may reuse the user's earlier choice and skip its chooser.
    EnsureScreenCast()->Start(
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
    PortalScreenSource* cast = EnsureScreenCast();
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
