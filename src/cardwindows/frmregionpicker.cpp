/*
 * Lets the user mark a rectangle of a shared stream on a scaled-down copy of its picture.
 * frmRegionPicker owns the stream picture, the view size and the selection in stream pixels;
 * RegionCanvas only shows the scaled picture and reports finished drags in view pixels. A drag
 * goes from bandDragged to OnBandDragged, which maps it to stream pixels with StreamRectOf;
 * ShowSelection then maps the selection back with ViewRectOf and hands it to SetBand, so after a
 * drag the band shown is the selection snapped outward to whole stream pixels. The constructor
 * calls SetFrame before SetSelection because clamping and mapping need the frame and view sizes.
 */
#include "cardwindows/frmregionpicker.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QRubberBand>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The share of the screen the picture may cover, so the buttons stay on it.
constexpr double kScreenShare = 0.8;

// Truncating division, which equals the floor for the non-negative operands it is given here.
qint64 FloorDiv(qint64 a, qint64 b) {
    return a / b;
}

// Rounds up for positive divisors: 7 / 2 gives 4, 8 / 2 gives 4.
qint64 CeilDiv(qint64 a, qint64 b) {
    return (a + b - 1) / b;
}

// Example: a 3840 x 2160 stream with 1920 x 1040 available gives limits min(960, 1536) = 960 and
// min(640, 832) = 640, scale min(1, 0.25, 0.296) = 0.25 and a 960 x 540 view. Never scales up,
// keeps each side at least 1, and returns an empty size for an empty stream.
QSize ViewSizeFor(const QSize& stream) {
    if (stream.isEmpty())
        return {};
    double maxW = frmRegionPicker::kMaxViewWidth;
    double maxH = frmRegionPicker::kMaxViewHeight;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect avail = screen->availableGeometry();
        if (!avail.isEmpty()) {
            maxW = std::min(maxW, avail.width() * kScreenShare);
            maxH = std::min(maxH, avail.height() * kScreenShare);
        }
    }
    const double scale = std::min({1.0, maxW / stream.width(), maxH / stream.height()});
    return {std::max(1, qRound(stream.width() * scale)), std::max(1, qRound(stream.height() * scale))};
}

} // namespace

RegionCanvas::RegionCanvas(QWidget* parent)
    : QWidget(parent), rubberBand_(new QRubberBand(QRubberBand::Rectangle, this)) {
    // The canvas is fixed to its picture's size and paintEvent draws that whole picture, so no
    // background erase is needed.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::CrossCursor);
    rubberBand_->hide();
}

void RegionCanvas::SetPicture(const QImage& scaled) {
    picture_ = scaled;
    // The fixed size together with the dialog's fixed-size layout makes the dialog fit the new
    // view.
    setFixedSize(scaled.size());
    update();
}

void RegionCanvas::SetBand(const QRect& viewRect) {
    // Clipped to the canvas; when nothing is left, band_ becomes empty and the rubber band is
    // hidden.
    band_ = viewRect.intersected(rect());
    if (band_.isEmpty()) {
        rubberBand_->hide();
        return;
    }
    rubberBand_->setGeometry(band_);
    rubberBand_->show();
}

void RegionCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(0, 0, picture_);
}

// Example: from origin (10, 5) to (3, 20) on a 100 x 50 canvas gives the rect from (3, 5) to (10,
// 20) inclusive, 8 x 16 pixels; a pointer past an edge is held at the last pixel.
QRect RegionCanvas::SpanTo(QPoint pos) const {
    // Both corners are pixels inside the band.
    const QPoint a(std::clamp(origin_.x(), 0, width() - 1), std::clamp(origin_.y(), 0, height() - 1));
    const QPoint b(std::clamp(pos.x(), 0, width() - 1), std::clamp(pos.y(), 0, height() - 1));
    // QRect::normalized() would treat the corners as exclusive.
    return QRect(QPoint(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                 QPoint(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
}

void RegionCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        // Other buttons go to QWidget's handler, which leaves the event to the parent dialog.
        QWidget::mousePressEvent(event);
        return;
    }
    dragging_ = true;
    origin_ = event->position().toPoint();
}

void RegionCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_)
        return;
    const QRect span = SpanTo(event->position().toPoint());
    // During a drag only the rubber band moves; band_ and the selection change at release.
    rubberBand_->setGeometry(span);
    rubberBand_->show();
}

void RegionCanvas::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button during a left drag leaves the drag running.
    if (!dragging_ || event->button() != Qt::LeftButton)
        return;
    dragging_ = false;
    const QPoint end = event->position().toPoint();
    // A click without a drag keeps the band there was.
    if ((end - origin_).manhattanLength() < 2) {
        // Re-showing band_ puts back the rubber band that a small move may have redrawn.
        SetBand(band_);
        return;
    }
    // The dialog maps this rect to the stream and sets the band again from the result, so the band
    // shown may grow to whole stream pixels.
    band_ = SpanTo(end);
    emit bandDragged(band_);
}

const QString frmRegionPicker::kHelpText = QStringLiteral(
    "This picture shows what your desktop shares with Harlune.  Drag a rectangle over the part of it that "
    "is transmitted to the other user, typically the cards of your card game.  The picture may be shown "
    "smaller than on your screen; the area is sent at its full size.  Try to keep the area transmitted as "
    "small as possible to help increase sending speed.  Click OK to begin transmitting that portion of "
    "your screen.");

frmRegionPicker::frmRegionPicker(const QImage& frame, const QRect& selection, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("frmRegionPicker"));
    setWindowTitle(QStringLiteral("Set Target Area"));

    canvas_ = new RegionCanvas(this);
    canvas_->setObjectName(QStringLiteral("picFrame"));
    connect(canvas_, &RegionCanvas::bandDragged, this, &frmRegionPicker::OnBandDragged);

    auto* hint = new QLabel(QStringLiteral("Drag over the picture to mark the area to send."), this);
    hint->setTextFormat(Qt::PlainText);
    lblSize_ = new QLabel(this);
    lblSize_->setObjectName(QStringLiteral("lblSize"));
    lblSize_->setTextFormat(Qt::PlainText);

    cmdOK = new QPushButton(QStringLiteral("&OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    // Neither button becomes the default on focus, so Enter does not press one by itself.
    cmdOK->setAutoDefault(false);
    cmdHelp = new QPushButton(QStringLiteral("&Help"), this);
    cmdHelp->setObjectName(QStringLiteral("cmdHelp"));
    cmdHelp->setAutoDefault(false);
    connect(cmdOK, &QPushButton::clicked, this, &frmRegionPicker::cmdOK_Click);
    connect(cmdHelp, &QPushButton::clicked, this, &frmRegionPicker::cmdHelp_Click);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdHelp);
    buttons->addSpacing(12);
    buttons->addWidget(lblSize_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(hint);
    layout->addWidget(canvas_, 0, Qt::AlignLeft | Qt::AlignTop);
    layout->addLayout(buttons);
    // The dialog takes its layout's size hint, so it grows or shrinks when SetFrame changes the
    // canvas size.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    SetFrame(frame);
    SetSelection(selection);
}

QRect frmRegionPicker::ClampToStream(const QRect& rect, const QSize& streamSize) {
    // Example: (900, -10, 300, 50) in a 1000 x 700 stream keeps w = 300 and h = 50, moves x to
    // clamp(900, 0, 700) = 700 and y to 0, giving (700, 0, 300, 50).
    if (streamSize.isEmpty() || rect.width() <= 0 || rect.height() <= 0)
        return {};
    const int w = std::min(rect.width(), streamSize.width());
    const int h = std::min(rect.height(), streamSize.height());
    const int x = std::clamp(rect.x(), 0, streamSize.width() - w);
    const int y = std::clamp(rect.y(), 0, streamSize.height() - h);
    return {x, y, w, h};
}

QRect frmRegionPicker::ViewRectOf(const QRect& streamRect) const {
    if (frame_.isNull() || streamRect.isEmpty())
        return {};
    // 64-bit products keep coordinates times sizes from overflowing int.
    const qint64 sw = frame_.width(), sh = frame_.height();
    const qint64 vw = viewSize_.width(), vh = viewSize_.height();
    // Edges are exclusive: a stream pixel that is partly covered shows.
    const qint64 left = FloorDiv(qint64(streamRect.left()) * vw, sw);
    const qint64 top = FloorDiv(qint64(streamRect.top()) * vh, sh);
    // Example: stream 3840 wide, view 960, stream left 5 and width 10: left floor(5 * 960 / 3840)
    // = 1, right ceil(15 * 960 / 3840) = 4, so 3 view pixels.
    const qint64 right = CeilDiv(qint64(streamRect.left() + streamRect.width()) * vw, sw);
    const qint64 bottom = CeilDiv(qint64(streamRect.top() + streamRect.height()) * vh, sh);
    return QRect(int(left), int(top), int(right - left), int(bottom - top))
        .intersected(QRect(QPoint(), viewSize_));
}

QRect frmRegionPicker::StreamRectOf(const QRect& viewRect) const {
    if (frame_.isNull() || viewRect.isEmpty())
        return {};
    const qint64 sw = frame_.width(), sh = frame_.height();
    const qint64 vw = viewSize_.width(), vh = viewSize_.height();
    // Mapping back, view left 1 width 3 gives stream left 4 and right 16, 12 pixels that contain
    // the original 5..14; the result is then clamped to the stream.
    const qint64 left = FloorDiv(qint64(viewRect.left()) * sw, vw);
    const qint64 top = FloorDiv(qint64(viewRect.top()) * sh, vh);
    const qint64 right = CeilDiv(qint64(viewRect.left() + viewRect.width()) * sw, vw);
    const qint64 bottom = CeilDiv(qint64(viewRect.top() + viewRect.height()) * sh, vh);
    return ClampToStream(QRect(int(left), int(top), int(right - left), int(bottom - top)), frame_.size());
}

void frmRegionPicker::SetSelection(const QRect& streamRect) {
    // Clamped against the current frame; with no frame the selection becomes empty and OK is
    // disabled.
    selection_ = ClampToStream(streamRect, frame_.size());
    ShowSelection();
}

void frmRegionPicker::SetFrame(const QImage& frame) {
    const QSize before = frame_.size();
    // A null frame stays null; any other is converted to RGB32.
    frame_ = frame.isNull() ? QImage() : frame.convertToFormat(QImage::Format_RGB32);
    // View size and selection are recomputed only when the size changes, so a newer frame of the
    // same size keeps both.
    if (frame_.size() != before) {
        viewSize_ = ViewSizeFor(frame_.size());
        selection_ = ClampToStream(selection_, frame_.size());
    }
    if (frame_.isNull()) {
        // With no frame the canvas shows one black pixel; ViewRectOf returns empty for a null
        // frame, so no band shows.
        QImage blank(1, 1, QImage::Format_RGB32);
        blank.fill(Qt::black);
        canvas_->SetPicture(blank);
    } else {
        // Scaled only when the view is smaller; aspect is ignored because viewSize_ already keeps
        // it up to rounding.
        canvas_->SetPicture(frame_.size() == viewSize_
                                ? frame_
                                : frame_.scaled(viewSize_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    ShowSelection();
}

void frmRegionPicker::OnBandDragged(const QRect& viewRect) {
    // Replaces the selection with the dragged area in stream pixels; ShowSelection then redraws
    // the band from it.
    selection_ = StreamRectOf(viewRect);
    ShowSelection();
}

void frmRegionPicker::ShowSelection() {
    canvas_->SetBand(ViewRectOf(selection_));
    // OK is enabled only while a selection exists; the label gives width, height and top-left
    // corner in stream pixels.
    cmdOK->setEnabled(!selection_.isEmpty());
    lblSize_->setText(selection_.isEmpty() ? QString()
                                           : QStringLiteral("%1 x %2 pixels at %3, %4")
                                                 .arg(selection_.width())
                                                 .arg(selection_.height())
                                                 .arg(selection_.x())
                                                 .arg(selection_.y()));
}

void frmRegionPicker::cmdOK_Click() {
    // Guards calls made directly while no selection exists.
    if (selection_.isEmpty())
        return;
    accept();
}

void frmRegionPicker::cmdHelp_Click() {
    // Created once and reused while it lives; WA_DeleteOnClose deletes it on close, the QPointer
    // then reads null and the next click builds a new one.
    if (!help_) {
        help_ = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Target Area Help"), kHelpText,
                                QMessageBox::Close, this);
        help_->setObjectName(QStringLiteral("frmRegionPickerHelp"));
        help_->setTextFormat(Qt::PlainText);
        help_->setAttribute(Qt::WA_DeleteOnClose);
    }
    // Modal over the picker without a loop of its own.
    help_->open();
}
