#pragma once

#include "util/uistyle.h"

#include <QLabel>

// The "X" close mark. It takes every press itself, so pressing it never
// starts a drag of the window underneath, and reports a completed click.
class XMark : public QLabel {
    Q_OBJECT
public:
    XMark(const QColor& colour, QWidget* parent);

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// A label that swallows presses instead of passing them to the surface
// beneath (which would start a drag).
class InertLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};
