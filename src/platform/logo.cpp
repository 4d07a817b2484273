/*
 * Paints the emblem into a transparent square pixmap with antialiasing. Every coordinate is a
 * fraction of size measured from the centre, so the card, turned by -8 degrees, and the green
 * spade scale to any size.
 */
#include "platform/logo.h"

#include <QPainter>
#include <QPainterPath>

QPixmap HarluneLogo(int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // Card, slightly tilted so the emblem does not read as a plain rectangle.
    p.translate(s / 2, s / 2);
    p.rotate(-8);
    const QRectF card(-s * 0.32, -s * 0.44, s * 0.64, s * 0.88);
    // The outline grows with size but stays at least one pixel wide: size 40 gives 1 and size 200
    // gives 5.
    p.setPen(QPen(QColor(40, 40, 90), qMax(1.0, s / 40)));
    p.setBrush(QColor(250, 250, 245));
    p.drawRoundedRect(card, s * 0.07, s * 0.07);
    // Spade: two lobes, a point and a stem.
    QPainterPath spade;
    const qreal r = s * 0.13;
    spade.moveTo(0, -s * 0.25);
    spade.cubicTo(s * 0.05, -s * 0.15, r * 2.1, -s * 0.06, r * 1.2, s * 0.08);
    spade.cubicTo(r * 0.6, s * 0.14, s * 0.04, s * 0.10, 0, s * 0.04);
    spade.cubicTo(-s * 0.04, s * 0.10, -r * 0.6, s * 0.14, -r * 1.2, s * 0.08);
    spade.cubicTo(-r * 2.1, -s * 0.06, -s * 0.05, -s * 0.15, 0, -s * 0.25);
    // The stem is a second closed subpath, filled with the same brush as the lobes.
    spade.moveTo(0, s * 0.02);
    spade.lineTo(s * 0.07, s * 0.2);
    spade.lineTo(-s * 0.07, s * 0.2);
    spade.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(20, 90, 60));
    p.drawPath(spade);
    return pm;
}
