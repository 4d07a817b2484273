#include "cardwindows/cardlook.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

XMark::XMark(const QColor& colour, QWidget* parent) : QLabel(QStringLiteral("X"), parent) {
    setFont(VerdanaFont(12, true));
    setTextFormat(Qt::PlainText);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, colour);
    setPalette(pal);
    setAutoFillBackground(false);
}

namespace {
constexpr qreal kInset = 2;
} // namespace

void XMark::paintEvent(QPaintEvent*) {
    // The glyph's ink is placed two pixels in from the top-left corner: a line
    // of this font is taller than the mark, and placing the line box instead
    // would push the "X" past the corner it marks.
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    const QRectF ink = QFontMetricsF(font()).tightBoundingRect(text());
    const QPointF origin(kInset - ink.left(), kInset - ink.top());
    p.drawText(origin, text());
}

void XMark::mousePressEvent(QMouseEvent* event) {
    event->accept();
}

void XMark::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

void XMark::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
}

void InertLabel::mousePressEvent(QMouseEvent* event) {
    event->accept();
}

void InertLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
}
