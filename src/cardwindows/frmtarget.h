#pragma once

#include "cardwindows/cardlook.h"

#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

class frmTargetHelp;

// The blinking green cross-hatch inside the target window, with its one-pixel
// outline in the window-text colour.
class TargetHatch : public QWidget {
    Q_OBJECT
public:
    explicit TargetHatch(QWidget* parent);
    quint32 FillColour() const { return fillColour_; }
    void SetFillColour(quint32 bgr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    quint32 fillColour_;
};

// The frame the user lays over the part of the screen to send. It has no
// title bar; its four-pixel border sizes it, and a press anywhere else on its
// surface moves it. OK confirms the outer rectangle as the target; closing it
// any other way (Escape, the window manager) leaves everything as it was.
class frmTarget : public QDialog {
    Q_OBJECT
public:
    static constexpr int kBorder = 4;       // the sizing border, in pixels
    static constexpr int kCornerReach = 16; // how far along an edge a corner grip reaches
    static constexpr int kBlinkInterval = 450;
    static constexpr int kMaxSide = 9999; // a card picture's side cannot be longer
    static constexpr quint32 kHatchBright = 0xC000;
    static constexpr quint32 kHatchDark = 0x8000;

    explicit frmTarget(QWidget* parent = nullptr);
    ~frmTarget() override;

    quint32 HatchColour() const { return Shape1->FillColour(); }
    frmTargetHelp* HelpWindow() const { return help_; }
    // The client area: everything inside the sizing border.
    QWidget* ClientArea() const { return client_; }

    QPushButton* cmdOK;
    QPushButton* cmdHelp;
    TargetHatch* Shape1;
    XMark* lblX1;
    XMark* lblX2;
    QTimer tmrTarget;

public slots:
    void tmrTarget_Timer();
    void cmdOK_Click();
    void cmdHelp_Click();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::Edges EdgesAt(QPoint pos) const;
    void LayOut();

    QWidget* client_;
    QPointer<frmTargetHelp> help_;
    // A resize that the window system could not run itself.
    Qt::Edges resizing_;
    QPoint pressGlobal_;
    QRect pressGeometry_;
};

// Explains the target window; shown modally over it.
class frmTargetHelp : public QDialog {
    Q_OBJECT
public:
    static const QString kHelpText;

    explicit frmTargetHelp(QWidget* parent = nullptr);

    QPushButton* cmdClose;
};
