#include "cardwindows/frmcardwindow.h"

#include "cardwindows/cardimage.h"
#include "cardwindows/logging.h"
#include "util/modch.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QThreadPool>

#include <string_view>

namespace {
constexpr quint32 kFormGrey = 0xE0E0E0;

} // namespace

CardPicture::CardPicture(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ColourOf(kFormGrey));
    setPalette(pal);
}

void CardPicture::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    if (image_.isNull())
        p.fillRect(event->rect(), palette().color(QPalette::Window));
    else
        p.drawImage(event->rect().topLeft(), image_, event->rect());
}

void CardPicture::mousePressEvent(QMouseEvent* event) {
    event->accept();
    emit pressed();
}

void CardPicture::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
    emit doubleClicked();
}

frmCardWindow::frmCardWindow(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("frmCardWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ColourOf(kFormGrey));
    setPalette(pal);
    setAutoFillBackground(true);
    resize(114, 84); // 1710 x 1260 twips

    picPreview = new CardPicture(this);
    picPreview->setObjectName(QStringLiteral("picPreview"));
    picPreview->setGeometry(kMargin, kMargin, 110, 80);

    imgNoData = new InertLabel(picPreview);
    imgNoData->setObjectName(QStringLiteral("imgNoData"));
    imgNoData->setPixmap(HarluneLogo(40));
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

    lblX1 = new XMark(Qt::black, picPreview);
    lblX1->setObjectName(QStringLiteral("lblX1"));
    lblX1->setGeometry(96, 0, kMarkSide, kMarkSide); // 1440,0 twips
    lblX2 = new XMark(Qt::white, picPreview);
    lblX2->setObjectName(QStringLiteral("lblX2"));
    lblX2->setGeometry(97, 1, kMarkSide, kMarkSide);

    connect(picPreview, &CardPicture::pressed, this, [this] { DragWindow(this); });
    connect(picPreview, &CardPicture::doubleClicked, this, &QWidget::close);
    connect(lblX1, &XMark::clicked, this, &QWidget::close);
    connect(lblX2, &XMark::clicked, this, &QWidget::close);
}

void frmCardWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceCloseMarks();
}

void frmCardWindow::PlaceCloseMarks() {
    lblX1->move(picPreview->width() - lblX1->width(), 0);
    lblX2->move(lblX1->x() + 1, 1);
}

void frmCardWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted())
        emit closing();
}

void frmCardWindow::Refuse(const QString& reason) {
    qCInfo(lcCards) << "card picture refused:" << reason;
    lastRefusal_ = reason;
    emit frameRefused(reason);
}

void frmCardWindow::PaintCardFrame(const QByteArray& payload) {
    qint64 w = 0, h = 0;
    if (PeekCardSize(payload, w, h) && w * h > kDecodeAsidePixels && w * h <= kMaxPixels) {
        // A picture this large takes longer to expand than the window may
        // stop answering: it is expanded on a worker, the newest one wins.
        pendingPayload_ = payload;
        if (!decoding_)
            DecodeAside();
        return;
    }
    Show(DecodeCardImage(payload, kMaxPixels));
}

void frmCardWindow::DecodeAside() {
    decoding_ = true;
    const QByteArray payload = std::exchange(pendingPayload_, QByteArray());
    // The shown picture goes first, so two large pictures never exist at once.
    if (!picPreview->Image().isNull()) {
        picPreview->Image() = QImage();
        picPreview->update();
    }
    QPointer<frmCardWindow> self(this);
    QThreadPool::globalInstance()->start([self, payload] {
        CardImage card = DecodeCardImage(payload, kMaxPixels);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, card = std::move(card)]() mutable {
                if (!self)
                    return;
                self->decoding_ = false;
                if (!self->pendingPayload_.isEmpty()) {
                    self->DecodeAside(); // a newer frame came meanwhile
                    return;
                }
                self->Show(std::move(card));
                emit self->frameDecoded();
            },
            Qt::QueuedConnection);
    });
}

void frmCardWindow::Show(CardImage card) {
    if (!card.ok()) {
        Refuse(card.reason);
        return;
    }
    const QSize size = card.size;
    imgNoData->hide();
    lblNoData->hide();

    // The window follows the picture up to the size of its screen: a larger
    // one could not be seen whole anyway, and its backing store would cost as
    // much memory again as the picture. The top-left part shows.
    QSize shown = size;
    if (const QScreen* screen = this->screen())
        shown = shown.boundedTo(screen->geometry().size() - QSize(2 * kMargin, 2 * kMargin));
    picPreview->resize(shown);
    resize(shown.width() + 2 * kMargin, shown.height() + 2 * kMargin);
    PlaceCloseMarks();

    picPreview->Image() = std::move(card.image);
    lastRefusal_.clear();
    picPreview->update();
}
