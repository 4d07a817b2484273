/*
 * Builds the frameless card window and its picture widget, and routes pictures from CardReceiver
 * objects onto the screen. Attach connects a receiver's signals to ShowPicture, Refuse,
 * ReleasePicture and frameDecoded and marks the receiver watched. PaintCardFrame creates a private
 * receiver on first use and feeds it raw payloads, so its pictures come back through the same
 * ShowPicture path. ShowPicture sizes the picture widget and the window, moves the close marks and
 * stores the image that CardPicture paints. An accepted close detaches every receiver still alive,
 * so no late picture reaches a window that is waiting for deletion.
 */
#include "cardwindows/frmcardwindow.h"

#include "cardwindows/logging.h"
#include "util/modch.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <utility>

namespace {
// Background grey for the window and the picture, passed to ColourOf as a packed colour value.
constexpr quint32 kFormGrey = 0xE0E0E0;

} // namespace

CardPicture::CardPicture(QWidget* parent) : QWidget(parent) {
    // paintEvent fills or draws the exposed rect itself, so Qt skips erasing the background before
    // calling it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ColourOf(kFormGrey));
    setPalette(pal);
}

void CardPicture::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // With no image the exposed area gets the grey window colour; otherwise the same rect of the
    // image is copied 1:1, so widget pixel (x, y) shows image pixel (x, y).
    if (image_.isNull())
        p.fillRect(event->rect(), palette().color(QPalette::Window));
    else
        p.drawImage(event->rect().topLeft(), image_, event->rect());
}

void CardPicture::mousePressEvent(QMouseEvent* event) {
    // Accepted so the press does not go on to the parent window; frmCardWindow answers the signal
    // by dragging the window.
    event->accept();
    emit pressed();
}

void CardPicture::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
    emit doubleClicked();
}

frmCardWindow::frmCardWindow(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("frmCardWindow"));
    // An accepted close schedules deletion, which is why closeEvent detaches receivers at once
    // instead of leaving that to the destructor.
    setAttribute(Qt::WA_DeleteOnClose);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ColourOf(kFormGrey));
    setPalette(pal);
    setAutoFillBackground(true);
    // The 110 x 80 picture plus kMargin on each side.
    resize(114, 84); // 1710 x 1260 twips

    picPreview = new CardPicture(this);
    picPreview->setObjectName(QStringLiteral("picPreview"));
    picPreview->setGeometry(kMargin, kMargin, 110, 80);

    imgNoData = new InertLabel(picPreview);
    imgNoData->setObjectName(QStringLiteral("imgNoData"));
    imgNoData->setPixmap(HarluneLogo(40));
    // The logo and label are children of picPreview, so these coordinates are inside the picture;
    // ShowPicture hides both once a picture arrives.
    imgNoData->setGeometry(37, 8, 40, 40); // 555,120 twips

    lblNoData = new InertLabel(QStringLiteral("No Data"), picPreview);
    lblNoData->setObjectName(QStringLiteral("lblNoData"));
    lblNoData->setTextFormat(Qt::PlainText);
    QFont noDataFont(QStringLiteral("MS Sans Serif"));
    noDataFont.setStyleHint(QFont::SansSerif);
    noDataFont.setPointSizeF(8.25);
    noDataFont.setBold(true);
    lblNoData->setFont(noDataFont);
    lblNoData->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lblNoData->setGeometry(1, 56, 113, 17); // 8,840 twips, 1695 x 255

    // Two marks one pixel apart, black under the later white one, form the close X;
    // PlaceCloseMarks keeps them in the top-right corner after resizes.
    lblX1 = new XMark(Qt::black, picPreview);
    lblX1->setObjectName(QStringLiteral("lblX1"));
    lblX1->setGeometry(96, 0, kMarkSide, kMarkSide); // 1440,0 twips
    lblX2 = new XMark(Qt::white, picPreview);
    lblX2->setObjectName(QStringLiteral("lblX2"));
    lblX2->setGeometry(97, 1, kMarkSide, kMarkSide);

    // A press anywhere on the picture moves the window; a double-click or a click on either mark
    // closes it, which runs closeEvent.
    connect(picPreview, &CardPicture::pressed, this, [this] { DragWindow(this); });
    connect(picPreview, &CardPicture::doubleClicked, this, &QWidget::close);
    connect(lblX1, &XMark::clicked, this, &QWidget::close);
    connect(lblX2, &XMark::clicked, this, &QWidget::close);
}

frmCardWindow::~frmCardWindow() {
    // Covers deletion without a close; after closeEvent attached_ is already empty, so this does
    // nothing more.
    Detach();
}

void frmCardWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceCloseMarks();
}

void frmCardWindow::PlaceCloseMarks() {
    // Example: a 200-pixel-wide picture puts lblX1 at x 183 (200 - 17) and lblX2 at (184, 1).
    lblX1->move(picPreview->width() - lblX1->width(), 0);
    lblX2->move(lblX1->x() + 1, 1);
}

void frmCardWindow::closeEvent(QCloseEvent* event) {
    // The base handler runs first; if the close is not accepted, the receivers stay attached and
    // closing is not emitted.
    QWidget::closeEvent(event);
    if (event->isAccepted()) {
        // A closed window waits for its deletion; no picture may reach it meanwhile.
        Detach();
        emit closing();
    }
}

void frmCardWindow::Refuse(const QString& reason) {
    qCInfo(lcCards) << "card picture refused:" << reason;
    // The reason stays in lastRefusal_ until the next shown picture clears it; the picture on
    // screen is not touched.
    lastRefusal_ = reason;
    emit frameRefused(reason);
}

void frmCardWindow::Attach(CardReceiver* receiver) {
    if (!receiver)
        return;
    connect(receiver, &CardReceiver::pictureReady, this, &frmCardWindow::ShowPicture);
    connect(receiver, &CardReceiver::pictureRefused, this, &frmCardWindow::Refuse);
    connect(receiver, &CardReceiver::releasePicture, this, &frmCardWindow::ReleasePicture);
    connect(receiver, &CardReceiver::pictureMadeAside, this, &frmCardWindow::frameDecoded);
    receiver->SetWatched(true);
    // attached_ holds QPointers, so Detach skips a receiver that was destroyed before it and only
    // unwatches live ones.
    attached_.append(receiver);
}

void frmCardWindow::Detach() {
    // std::exchange empties attached_ before the loop, so a second call, as from the destructor
    // after a close, finds nothing to do.
    for (const QPointer<CardReceiver>& receiver : std::exchange(attached_, {})) {
        if (!receiver)
            continue;
        // Removes every connection from this receiver to this window, the four made in Attach
        // among them.
        disconnect(receiver, nullptr, this, nullptr);
        receiver->SetWatched(false);
    }
}

void frmCardWindow::PaintCardFrame(const QByteArray& payload) {
    // Created on first use and attached like any other receiver, so its pictures and refusals come
    // back through the same slots; later payloads reuse it.
    if (!ownReceiver_) {
        ownReceiver_ = new CardReceiver(nullptr, this);
        Attach(ownReceiver_);
    }
    ownReceiver_->TakePix(payload);
}

void frmCardWindow::ReleasePicture() {
    // Drops the stored image so its memory can go; the grey fill shows, with the logo and label
    // still hidden. With no image held nothing happens.
    if (picPreview->Image().isNull())
        return;
    picPreview->Image() = QImage();
    picPreview->update();
}

void frmCardWindow::ShowPicture(const QImage& picture, const QSize& size, const QRect&) {
    imgNoData->hide();
    lblNoData->hide();

    // The window follows the picture up to the size of its screen: a larger
    // one could not be seen whole anyway, and its backing store would cost as
    // much memory again as the picture. The top-left part shows.
    QSize shown = size;
    // Example: a 4000 x 900 picture on a 1920 x 1080 screen gives picPreview 1916 x 900 and a 1920
    // x 904 window. Without a screen the full size is used.
    if (const QScreen* screen = this->screen())
        shown = shown.boundedTo(screen->geometry().size() - QSize(2 * kMargin, 2 * kMargin));
    picPreview->resize(shown);
    resize(shown.width() + 2 * kMargin, shown.height() + 2 * kMargin);
    // Called directly so the marks follow picPreview's new width at once rather than waiting for a
    // resize event.
    PlaceCloseMarks();

    // A null picture (a side of 0) leaves the grey fill showing, with the logo and label still
    // hidden.
    picPreview->Image() = picture;
    lastRefusal_.clear();
    picPreview->update();
}
