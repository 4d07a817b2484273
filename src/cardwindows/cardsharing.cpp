#include "cardwindows/cardsharing.h"

#include "cardwindows/targetrect.h"
#include "platform/screensource.h"
#include "session/cardcodec.h"
#include "session/wire.h"
#include "session/wiretext.h"
#include "util/appsettings.h"
#include "util/modch.h"

#include <QLoggingCategory>
#include <QSysInfo>

#include <algorithm>
#include <limits>

Q_LOGGING_CATEGORY(lcCards, "harlune.cards", QtWarningMsg)

namespace {

// Where red, green and blue sit in the four bytes of an RGB32 pixel.
constexpr bool kLittleEndian = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
constexpr int kRedOffset = kLittleEndian ? 2 : 1;
constexpr int kGreenOffset = kLittleEndian ? 1 : 2;
constexpr int kBlueOffset = kLittleEndian ? 0 : 3;

QByteArray Bytes(std::string_view s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

QByteArray DashMessage(std::string_view command) {
    return FrameMessage(std::string(command).c_str(), Bytes(wire::kDashPayload));
}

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
    : QObject(parent), frmChat_(frmChat), engine_(engine), lblSending_(lblSending),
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

    if (engine_) {
        // The engine may outlive this object; its effects then do nothing.
        QPointer<CardSharing> self(this);
        engine_->Bind("refresh", [self](const QByteArray&) {
            if (self)
                self->OnRefresh();
        });
        engine_->Bind("nosending", [self](const QByteArray&) {
            if (self)
                self->OnNoSending();
        });
        engine_->Bind("pix", [self](const QByteArray& payload) {
            if (self)
                self->OnPix(payload);
        });
    }
}

CardSharing::~CardSharing() {
    if (engine_) {
        engine_->Bind("refresh", nullptr);
        engine_->Bind("nosending", nullptr);
        engine_->Bind("pix", nullptr);
    }
    // A card window nobody can feed any more goes with its main window.
    delete cardWindow_.data();
    delete targetWindow_.data();
}

int CardSharing::RefreshIntervalFor(qsizetype frameBytes) {
    const qsizetype n = frameBytes / 4000;
    if (n <= 4)
        return kFirstInterval;
    const qsizetype ms = (n + 2) * 1000;
    return static_cast<int>(std::min<qsizetype>(ms, std::numeric_limits<int>::max()));
}

bool CardSharing::TargetConfirmed() {
    return rcTarget.Right > rcTarget.Left && rcTarget.Bottom > rcTarget.Top;
}

void CardSharing::Queue(const QByteArray& message) {
    if (engine_)
        engine_->QueueSend(message);
}

QSize CardSharing::SendableSize(qint64 width, qint64 height) {
    // Four header digits cannot describe a longer side, and a picture with
    // more pixels than a receiver takes would cut the connection; the top-left
    // part that fits is sent.
    const qint64 w = std::min<qint64>(width, cardcodec::kMaxSide);
    qint64 h = std::min<qint64>(height, cardcodec::kMaxSide);
    const qint64 maxPixels = cardcodec::MaxSendPixels(SessionEngine::kDefaultMaxMessage);
    if (w > 0 && w * h > maxPixels)
        h = maxPixels / w;
    return QSize(static_cast<int>(w), static_cast<int>(h));
}

void CardSharing::CaptureAndQueueFrame() {
    if (!bSending || !TargetConfirmed() || !engine_ || !engine_->socket() ||
        engine_->socket()->State() != Winsock::sckConnected)
        return;
    // A partner that does not read gets no new pictures until it does.
    if (engine_->OverCeiling()) {
        qCInfo(lcCards) << "capture paused:" << engine_->PendingBytes() << "bytes wait for the partner";
        return;
    }
    if (refreshPending_) {
        refreshPending_ = false;
        engine_->sLastFrame.clear();
    }
    const QSize size = SendableSize(rcTarget.Width(), rcTarget.Height());
    const int w = size.width();
    const int h = size.height();
    if ((w < rcTarget.Width() || h < rcTarget.Height()) && !clampNoticeShown_) {
        clampNoticeShown_ = true;
        if (appendChat_)
            appendChat_(QStringLiteral("*The target area is larger than a partner can receive; only its top-left "
                                       "%1 x %2 pixels are sent.")
                            .arg(w)
                            .arg(h),
                        kDarkRed, false);
    }
    const QImage shot = hScreenDC()->Grab(QRect(rcTarget.Left, rcTarget.Top, w, h));
    if (shot.isNull() || shot.size() != QSize(w, h) || shot.format() != QImage::Format_RGB32)
        return;

    cardcodec::ImageView view;
    view.data = shot.constBits();
    view.width = w;
    view.height = h;
    view.bytesPerLine = shot.bytesPerLine();
    view.bytesPerPixel = 4;
    view.redOffset = kRedOffset;
    view.greenOffset = kGreenOffset;
    view.blueOffset = kBlueOffset;
    const std::string payload = cardcodec::EncodeCardPayload(view);

    QByteArray frame;
    frame.reserve(static_cast<qsizetype>(wire::kStartMarker.size() + wire::kPix.size() +
                                         wire::kSeparator.size() + payload.size() + wire::kEndMarker.size()));
    frame.append(Bytes(wire::kStartMarker));
    frame.append(Bytes(wire::kPix));
    frame.append(Bytes(wire::kSeparator));
    frame.append(Bytes(payload));
    frame.append(Bytes(wire::kEndMarker));

    if (frame == engine_->sLastFrame)
        return;
    engine_->QueueFrame(frame);
    engine_->sLastFrame = frame;
    tmrRefresh.setInterval(RefreshIntervalFor(frame.size()));
    emit frameQueued(frame.size());
}

void CardSharing::SetTargetAreaAndSend() {
    if (targetWindow_) {
        targetWindow_->raise();
        targetWindow_->activateWindow();
        return;
    }
    auto* target = new frmTarget(frmChat_);
    targetWindow_ = target;
    connect(target, &QDialog::accepted, this, [this] {
        bSending = true;
        clampNoticeShown_ = false;
        // The partner learns at once that cards come again, even when the
        // picture equals the last one sent before a Stop Sending.
        if (engine_)
            engine_->sLastFrame.clear();
        SetSendingLabel(true);
        emit sendingSwitchedOn();
    });
    connect(target, &QDialog::finished, target, &QObject::deleteLater);
    // Modal without a nested event loop: the other windows take no input
    // while it is open, and everything else goes on.
    target->setWindowModality(Qt::ApplicationModal);
    target->show();
    target->raise();
    target->activateWindow();
}

void CardSharing::StopSending() {
    bSending = false;
    SetSendingLabel(false);
    Queue(DashMessage(wire::kNoSending));
}

void CardSharing::ForceUpdate() {
    if (engine_)
        engine_->sLastFrame.clear();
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
    Queue(DashMessage(wire::kRefresh));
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
    Queue(TextMessage(wire::kEmote, gSettings.NickName + QStringLiteral(" requests you to share your cards!")));
}

void CardSharing::RequestRetargeting() {
    Queue(TextMessage(wire::kEmote, gSettings.NickName + QStringLiteral(" asks you to retarget your cards!")));
}

void CardSharing::ForceRefresh() {
    Queue(DashMessage(wire::kRefresh));
}

void CardSharing::ConnectionEnded() {
    bSending = false;
    refreshPending_ = false;
    SetSendingLabel(false);
    if (engine_)
        engine_->sLastFrame.clear();
}

void CardSharing::OnRefresh() {
    if (!engine_)
        return;
    // A picture still on its way answers the request well enough; the next
    // capture goes out whatever it shows. Answering each request with a new
    // frame would let a partner make this side upload without end.
    if (bSending && engine_->FrameLeaving()) {
        refreshPending_ = true;
        return;
    }
    engine_->sLastFrame.clear();
    CaptureAndQueueFrame();
}

void CardSharing::OnNoSending() {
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
