#pragma once

#include <QDialog>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRect>

class QLabel;
class QRubberBand;

// The picture the desktop shares, scaled to fit, with a rubber band the user
// drags over it. Works in view pixels; the dialog maps them to the stream.
class RegionCanvas : public QWidget {
    Q_OBJECT
public:
    explicit RegionCanvas(QWidget* parent);

    void SetPicture(const QImage& scaled);
    // The band in view pixels; an empty rectangle hides it.
    void SetBand(const QRect& viewRect);
    QRect Band() const { return band_; }

signals:
    // The user finished a drag over this view rectangle.
    void bandDragged(const QRect& viewRect);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QRect SpanTo(QPoint pos) const;

    QImage picture_;
    QRubberBand* rubberBand_;
    QRect band_;
    QPoint origin_;
    bool dragging_ = false;
};

// Where a screen cast stands in for the screen (Wayland), the user marks the
// area to send on a picture of the shared monitor or window instead of laying
// the target window over it. The chosen rectangle is in the stream's pixels.
class frmRegionPicker : public QDialog {
    Q_OBJECT
public:
    // The picture is shown at most this large, and never larger than it is.
    static constexpr int kMaxViewWidth = 960;
    static constexpr int kMaxViewHeight = 640;
    static const QString kHelpText;

    // `frame` is the stream's picture; `selection` (stream pixels) is shown
    // as the starting band, clamped to the picture.
    explicit frmRegionPicker(const QImage& frame, const QRect& selection = QRect(),
                             QWidget* parent = nullptr);

    // The chosen rectangle in stream pixels; empty while nothing is chosen.
    QRect Selection() const { return selection_; }
    void SetSelection(const QRect& streamRect);
    // A newer picture of the stream; the selection is clamped when its size
    // changed.
    void SetFrame(const QImage& frame);

    // Keeps rect inside a stream of the given size: moved in where it sticks
    // out, cut down where it is larger. Empty for an empty stream or rect.
    static QRect ClampToStream(const QRect& rect, const QSize& streamSize);

    // Mapping between the stream and the scaled view.
    QSize ViewSize() const { return viewSize_; }
    QRect ViewRectOf(const QRect& streamRect) const;
    QRect StreamRectOf(const QRect& viewRect) const;

    RegionCanvas* Canvas() const { return canvas_; }
    QMessageBox* HelpWindow() const { return help_; }

    QPushButton* cmdOK;
    QPushButton* cmdHelp;

public slots:
    void cmdOK_Click();
    void cmdHelp_Click();

private:
    void OnBandDragged(const QRect& viewRect);
    void ShowSelection();

    QImage frame_;
    QSize viewSize_;
    QRect selection_;
    RegionCanvas* canvas_;
    QLabel* lblSize_;
    QPointer<QMessageBox> help_;
};
