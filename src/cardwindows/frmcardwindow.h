#pragma once

#include "session/cardreceiver.h"

#include "cardwindows/cardlook.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

// The picture of the partner's cards. It keeps its own image, so what was
// drawn survives being covered; a press of any button moves the window, a
// double-click closes it.
class CardPicture : public QWidget {
    Q_OBJECT
public:
    explicit CardPicture(QWidget* parent);

    const QImage& Image() const { return image_; }
    QImage& Image() { return image_; }

signals:
    void pressed();
    void doubleClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QImage image_;
};

// The small floating window that shows the partner's cards: no frame, not in
// the task bar, a two-pixel grey margin around the picture, "X" marks in the
// picture's top-right corner. It deletes itself when closed.
class frmCardWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMargin = 2; // 30 twips
    static constexpr int kMarkSide = 17;
    // Frames larger than this are refused: four screens' worth of 4K pixels,
    // which keeps what a hostile partner can make us allocate bounded.
    static constexpr qint64 kMaxPixels = CardReceiver::kMaxPixels;
    // Pictures larger than this (more than two full-HD screens) are expanded
    // on a worker thread and shown when ready.
    static constexpr qint64 kDecodeAsidePixels = CardReceiver::kDecodeAsidePixels;

    explicit frmCardWindow(QWidget* parent = nullptr);
    ~frmCardWindow() override;

    // Shows what `receiver` makes of the partner's pictures until this
    // window closes.
    void Attach(CardReceiver* receiver);

    // Draws a PIX payload: the picture becomes W x H pixels and the window
    // (W + 4) x (H + 4), or the size of its screen when that is smaller. A payload the decoder refuses, or
    // one too large, changes nothing on screen; the reason is kept and announced.
    void PaintCardFrame(const QByteArray& payload);
    // Draws a finished picture the same way. `size` is the picture's, also
    // when a side is 0 and the picture therefore null.
    void ShowPicture(const QImage& picture, const QSize& size, const QRect& changed);
    // A picture was refused: the one shown stands, the reason is kept and announced.
    void Refuse(const QString& reason);

    // What the picture holds, one pixel per screen pixel.
    const QImage& Picture() const { return picPreview->Image(); }
    QString LastRefusal() const { return lastRefusal_; }

    CardPicture* picPreview;
    XMark* lblX1;
    XMark* lblX2;
    InertLabel* lblNoData;
    InertLabel* imgNoData;

signals:
    void frameRefused(const QString& reason);
    // The window is closing; it goes when its deferred deletion runs.
    void closing();
    // A picture expanded on a worker is shown.
    void frameDecoded();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void PlaceCloseMarks();
    void ReleasePicture();
    void Detach();

    QString lastRefusal_;
    QList<QPointer<CardReceiver>> attached_;
    QPointer<CardReceiver> ownReceiver_; // decodes what PaintCardFrame is given
};
