/*
 * Provides the frameless target dialog that the user moves and sizes over the part of the screen
 * to send, plus its help dialog. The constructor places the window from rcTarget and the saved
 * size in gSettings, and LayOut keeps the client area, hatch and close marks in place after every
 * resize. A left press on the border resizes, first through the window system and otherwise by
 * following the drag in mouseMoveEvent; presses elsewhere move the window. tmrTarget swaps the
 * hatch between two colours, and OK converts the outer rectangle to twips, stores it in rcTarget,
 * saves the size and accepts.
 */
#include "cardwindows/frmtarget.h"

#include "cardwindows/targetrect.h"
#include "util/appsettings.h"
#include "util/modch.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace {

// Background grey, passed to ColourOf as a packed colour value.
constexpr quint32 kFormGrey = 0xE0E0E0;
// Side of each close mark in pixels.
constexpr int kMarkSide = 17; // 255 twips

QColor Grey() {
    return ColourOf(kFormGrey);
}

int Clamp(int value, int lowest, int highest) {
    return std::clamp(value, lowest, highest);
}

} // namespace

// Starts bright; tmrTarget_Timer swaps the colour on each tick.
TargetHatch::TargetHatch(QWidget* parent) : QWidget(parent), fillColour_(frmTarget::kHatchBright) {}

void TargetHatch::SetFillColour(quint32 bgr) {
    fillColour_ = bgr;
    update();
}

void TargetHatch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(Qt::NoPen);
    // The fill has no outline; the outline then goes on the last inner pixels, because a w x h
    // QRect drawn with a one-pixel pen would cover w + 1 x h + 1.
    p.setBrush(QBrush(ColourOf(fillColour_), Qt::DiagCrossPattern));
    p.drawRect(rect());
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(palette().color(QPalette::WindowText), 1));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

frmTarget::frmTarget(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("frmTarget"));
    setSizeGripEnabled(false);
    // Tracking delivers moves with no button held, which mouseMoveEvent uses to show the sizing
    // cursor.
    setMouseTracking(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Grey());
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);

    client_ = new QWidget(this);
    client_->setObjectName(QStringLiteral("client"));
    client_->setAutoFillBackground(false);
    // Children would otherwise show the sizing cursor last set on the border.
    client_->setCursor(Qt::ArrowCursor);

    // Neither client_ nor the hatch handles presses, so they reach frmTarget::mousePressEvent,
    // which finds no edge there and moves the window.
    Shape1 = new TargetHatch(client_);
    Shape1->setObjectName(QStringLiteral("Shape1"));

    QFont buttonFont = font();
    buttonFont.setPointSizeF(8);
    cmdOK = new QPushButton(QStringLiteral("&OK"), client_);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setFont(buttonFont);
    cmdOK->setAutoDefault(false);
    cmdOK->setGeometry(0, 0, 33, 25); // 495 x 375 twips
    cmdHelp = new QPushButton(QStringLiteral("&Help"), client_);
    cmdHelp->setObjectName(QStringLiteral("cmdHelp"));
    cmdHelp->setFont(buttonFont);
    cmdHelp->setAutoDefault(false);
    cmdHelp->setGeometry(32, 0, 41, 25); // at 480 twips, 615 x 375 twips: overlaps OK by one pixel
    // Raised so OK is on top where the two buttons overlap.
    cmdOK->raise();

    lblX1 = new XMark(Qt::black, client_);
    lblX1->setObjectName(QStringLiteral("lblX1"));
    lblX2 = new XMark(Qt::white, client_);
    lblX2->setObjectName(QStringLiteral("lblX2"));
    lblX1->resize(kMarkSide, kMarkSide);
    lblX2->resize(kMarkSide, kMarkSide);

    connect(cmdOK, &QPushButton::clicked, this, &frmTarget::cmdOK_Click);
    connect(cmdHelp, &QPushButton::clicked, this, &frmTarget::cmdHelp_Click);
    tmrTarget.setInterval(kBlinkInterval);
    connect(&tmrTarget, &QTimer::timeout, this, &frmTarget::tmrTarget_Timer);
    // Runs for the dialog's whole life, toggling the hatch each kBlinkInterval.
    tmrTarget.start();

    // The buttons stay whole however small the window is made.
    setMinimumSize(2 * kBorder + 73, 2 * kBorder + 25);
    setMaximumSize(kMaxSide, kMaxSide);

    // Load: where the last confirmed target was, else the screen's top-left
    // corner; always the last confirmed size.
    QPoint at;
    // A Right of 0 is taken to mean no target has been confirmed yet.
    if (rcTarget.Right != 0) {
        at = QPoint(rcTarget.Left, rcTarget.Top);
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        at = screen->geometry().topLeft();
    }
    // Saved sizes are clamped, so a zero or oversized setting still gives a size between the
    // minimum and kMaxSide.
    const int w = Clamp(gSettings.LastTargetWidth, minimumWidth(), kMaxSide);
    const int h = Clamp(gSettings.LastTargetHeight, minimumHeight(), kMaxSide);
    setGeometry(at.x(), at.y(), w, h);
    LayOut();
}

frmTarget::~frmTarget() = default;

void frmTarget::LayOut() {
    // cw and ch never go negative, even before the minimum size applies.
    const int cw = std::max(0, width() - 2 * kBorder);
    const int ch = std::max(0, height() - 2 * kBorder);
    client_->setGeometry(kBorder, kBorder, cw, ch);
    // In twips: the hatch W - 120 by H - 120, the mark 90 twips in from the
    // far corner; with a four-pixel border that is the whole client area.
    Shape1->setGeometry(0, 0, cw, ch);
    // Positions are in client_ coordinates; example: a 200 x 100 window puts lblX1 at (177, 77)
    // and lblX2 at (178, 78).
    lblX1->move(width() - kMarkSide - 6, height() - kMarkSide - 6);
    lblX2->move(lblX1->x() + 1, lblX1->y() + 1);
    // Lowered so the buttons and marks stay above the hatch.
    Shape1->lower();
}

void frmTarget::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    LayOut();
}

void frmTarget::paintEvent(QPaintEvent*) {
    // A plain raised frame where the sizing border is, so the edge that can
    // be dragged is visible.
    QPainter p(this);
    // Outer grey outline, white top and left, lighter grey right and bottom, all inside the
    // kBorder strip.
    const QRect r = rect();
    p.setPen(QColor(128, 128, 128));
    p.drawRect(r.adjusted(0, 0, -1, -1));
    p.setPen(Qt::white);
    p.drawLine(1, 1, r.width() - 3, 1);
    p.drawLine(1, 1, 1, r.height() - 3);
    p.setPen(QColor(160, 160, 160));
    p.drawLine(r.width() - 2, 1, r.width() - 2, r.height() - 2);
    p.drawLine(1, r.height() - 2, r.width() - 2, r.height() - 2);
}

// A point within kBorder of an edge gets that edge; along a horizontal edge, x within kCornerReach
// of either end adds Left or Right, and along a vertical edge, y within kCornerReach adds Top or
// Bottom, so corners size diagonally. Points inside the border get no edges.
Qt::Edges frmTarget::EdgesAt(QPoint pos) const {
    Qt::Edges edges;
    const int w = width();
    const int h = height();
    const bool nearLeft = pos.x() < kBorder;
    const bool nearRight = pos.x() >= w - kBorder;
    const bool nearTop = pos.y() < kBorder;
    const bool nearBottom = pos.y() >= h - kBorder;
    if (!nearLeft && !nearRight && !nearTop && !nearBottom)
        return edges;
    // Along the border, the stretch next to a corner sizes both ways.
    const bool onHorizontalEdge = nearTop || nearBottom;
    const bool onVerticalEdge = nearLeft || nearRight;
    if (nearLeft || (onHorizontalEdge && pos.x() < kCornerReach))
        edges |= Qt::LeftEdge;
    if (nearRight || (onHorizontalEdge && pos.x() >= w - kCornerReach))
        edges |= Qt::RightEdge;
    if (nearTop || (onVerticalEdge && pos.y() < kCornerReach))
        edges |= Qt::TopEdge;
    if (nearBottom || (onVerticalEdge && pos.y() >= h - kCornerReach))
        edges |= Qt::BottomEdge;
    return edges;
}

// Left with Top or Right with Bottom gets the backslash diagonal cursor; the other two corners get
// the slash one.
static Qt::CursorShape CursorFor(Qt::Edges edges) {
    const bool h = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool v = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (h && v) {
        const bool mainDiagonal = (edges & Qt::LeftEdge && edges & Qt::TopEdge) ||
                                  (edges & Qt::RightEdge && edges & Qt::BottomEdge);
        return mainDiagonal ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
    }
    if (h)
        return Qt::SizeHorCursor;
    if (v)
        return Qt::SizeVerCursor;
    return Qt::ArrowCursor;
}

void frmTarget::mousePressEvent(QMouseEvent* event) {
    const Qt::Edges edges = EdgesAt(event->position().toPoint());
    if (edges) {
        // Other buttons on the border do nothing.
        if (event->button() != Qt::LeftButton)
            return;
        // The window system's resize is tried first; when it declines or there is no native
        // window, the press point and geometry are kept so mouseMoveEvent can follow the drag.
        if (QWindow* w = windowHandle(); w && w->startSystemResize(edges))
            return;
        resizing_ = edges;
        pressGlobal_ = event->globalPosition().toPoint();
        pressGeometry_ = geometry();
        return;
    }
    // Any button on the hatch or the grey moves the window.
    DragWindow(this);
}

void frmTarget::mouseMoveEvent(QMouseEvent* event) {
    if (!resizing_) {
        // With no button held the cursor shows which edges a press there would size.
        if (event->buttons() == Qt::NoButton)
            setCursor(CursorFor(EdgesAt(event->position().toPoint())));
        QDialog::mouseMoveEvent(event);
        return;
    }
    const QPoint d = event->globalPosition().toPoint() - pressGlobal_;
    QRect g = pressGeometry_;
    const int minW = minimumWidth(), minH = minimumHeight(), maxW = maximumWidth(), maxH = maximumHeight();
    // Each moved edge is clamped so the size stays between the limits while the opposite edge
    // stays put. Example: from x 100 to 299 with a minimum width of 150, dragging left by 80 gives
    // 180, clamped to 300 - 150 = 150.
    if (resizing_ & Qt::LeftEdge)
        g.setLeft(std::clamp(g.left() + d.x(), g.right() + 1 - maxW, g.right() + 1 - minW));
    if (resizing_ & Qt::RightEdge)
        g.setRight(std::clamp(g.right() + d.x(), g.left() + minW - 1, g.left() + maxW - 1));
    if (resizing_ & Qt::TopEdge)
        g.setTop(std::clamp(g.top() + d.y(), g.bottom() + 1 - maxH, g.bottom() + 1 - minH));
    if (resizing_ & Qt::BottomEdge)
        g.setBottom(std::clamp(g.bottom() + d.y(), g.top() + minH - 1, g.top() + maxH - 1));
    setGeometry(g);
}

void frmTarget::mouseReleaseEvent(QMouseEvent* event) {
    // Ends a resize that mouseMoveEvent was following; other releases go to QDialog.
    if (resizing_ && event->button() == Qt::LeftButton) {
        resizing_ = {};
        return;
    }
    QDialog::mouseReleaseEvent(event);
}

void frmTarget::tmrTarget_Timer() {
    // Any colour other than kHatchDark turns dark, so the hatch alternates each tick.
    Shape1->SetFillColour(Shape1->FillColour() == kHatchDark ? kHatchBright : kHatchDark);
}

void frmTarget::cmdOK_Click() {
    const double tx = TwipsPerPixelX();
    const double ty = TwipsPerPixelY();
    // The outer rectangle in twips, border included; each edge is converted
    // back once.
    const QRect outer = frameGeometry();
    const double left = outer.x() * tx;
    const double top = outer.y() * ty;
    const double width = outer.width() * tx;
    const double height = outer.height() * ty;
    rcTarget = TargetFromOuterTwips(left, top, width, height, tx, ty);
    gSettings.LastTargetWidth = RoundHalfEven(width / tx);
    gSettings.LastTargetHeight = RoundHalfEven(height / ty);
    // Saved before accept(), so the next frmTarget opens at this size.
    SaveSettings();
    accept();
}

void frmTarget::cmdHelp_Click() {
    // Created on first use; finishing it schedules its deletion, so a later click after that
    // builds a new one.
    if (!help_) {
        help_ = new frmTargetHelp(this);
        connect(help_, &QDialog::finished, help_, &QObject::deleteLater);
    }
    // Application modal: other windows take no input while help shows.
    help_->setWindowModality(Qt::ApplicationModal);
    help_->show();
    help_->raise();
    help_->activateWindow();
}

const QString frmTargetHelp::kHelpText = QStringLiteral(
    "The target window allows you to easily configure which portion of your screen is transmitted to the "
    "other user.  You move the target window by clicking and dragging anywhere in the window aside from the "
    "OK and Help buttons.  You can also resize the window by holding your mouse near any edge of the window "
    "until you get the resize cursor, then click and drag to the size you need. Try to keep the area "
    "transmitted as small as possible to help increase sending speed.  Once you've outlined the proper area "
    "with the target form, click OK to begin transmitting that portion of your screen. ");

frmTargetHelp::frmTargetHelp(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("frmTargetHelp"));
    setWindowTitle(QStringLiteral("Target Window Help"));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Grey());
    setPalette(pal);
    setAutoFillBackground(true);
    // 6735 x 4200 twips outside; the client area is that less a thin fixed
    // border and the title bar.
    setFixedSize(443, 254);

    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Sunken);
    frame->setGeometry(8, 6, 427, 196);

    auto* logo = new QLabel(frame);
    logo->setObjectName(QStringLiteral("imgLogo"));
    logo->setPixmap(HarluneLogo(40));
    logo->setGeometry(10, 10, 40, 40);

    auto* heading = new QLabel(QStringLiteral("Target Window Help"), frame);
    heading->setObjectName(QStringLiteral("lblHeading"));
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(VerdanaFont(14.25, true));
    heading->setAlignment(Qt::AlignCenter);
    heading->setGeometry(56, 10, 315, 40);

    auto* text = new QLabel(kHelpText, frame);
    text->setObjectName(QStringLiteral("lblHelp"));
    text->setTextFormat(Qt::PlainText);
    text->setFont(VerdanaFont(8.25, false));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setGeometry(14, 58, 399, 132);

    cmdClose = new QPushButton(QStringLiteral("&Close"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));
    cmdClose->setToolTip(QStringLiteral("Proceed to the connecting screen..."));
    // (443 - 105) / 2 = 169 centres the button in the dialog.
    cmdClose->setGeometry((443 - 105) / 2, 210, 105, 33); // 1575 x 495 twips
    // Closing a shown dialog rejects it, so finished is emitted and frmTarget's deleteLater
    // connection runs.
    connect(cmdClose, &QPushButton::clicked, this, &QDialog::close);

    // Centred on the primary screen's available area; with no screen it keeps its default
    // position.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r(QPoint(), size());
        r.moveCenter(screen->availableGeometry().center());
        move(r.topLeft());
    }
}
