/*
 * Converts twip geometry into pixels with a widget's or the primary screen's logical dpi, picks
 * the program's sans-serif font, and paints the program emblem. HarluneLogo draws a green rounded
 * background and two rotated cards through DrawCard; HarluneIcon collects that picture at five
 * sizes, and SetProgramIcon installs it as the application icon.
 */
#include "util/uistyle.h"

#include <QApplication>

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWidget>

namespace {

// Uses the widget's dpi when given one, else the primary screen's, and 96 when there is no primary
// screen.
qreal Dpi(const QWidget* widget, Qt::Orientation orientation) {
    if (widget)
        return orientation == Qt::Horizontal ? widget->logicalDpiX() : widget->logicalDpiY();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        return orientation == Qt::Horizontal ? screen->logicalDotsPerInchX() : screen->logicalDotsPerInchY();
    return 96.0;
}

int Convert(const QWidget* widget, int twips, Qt::Orientation orientation) {
    // At 1440 twips per inch and 96 dpi, 1500 twips give qRound(1500 * 96 / 1440) = 100 pixels;
    // each value is rounded on its own.
    return qRound(twips * Dpi(widget, orientation) / 1440.0);
}

double PerPixel(Qt::Orientation orientation) {
    const qreal dpi = Dpi(nullptr, orientation);
    // Guards against dividing by a zero dpi by falling back to the 96-dpi ratio of 15.
    return dpi > 0 ? 1440.0 / dpi : 15.0;
}

// The painter state is saved and restored, so the translation and rotation about the card's centre
// do not leak into the caller's drawing.
void DrawCard(QPainter& p, const QRectF& card, qreal angle, bool face) {
    p.save();
    p.translate(card.center());
    p.rotate(angle);
    const QRectF r(-card.width() / 2, -card.height() / 2, card.width(), card.height());
    const qreal radius = card.width() * 0.12;
    p.setPen(QPen(QColor(90, 90, 90), qMax<qreal>(1.0, card.width() / 24)));
    p.setBrush(Qt::white);
    p.drawRoundedRect(r, radius, radius);
    if (face) {
        // A heart from two circles and a point.
        const qreal s = card.width() * 0.5;
        const QPointF c = r.center();
        QPainterPath heart;
        heart.moveTo(c.x(), c.y() + s * 0.55);
        heart.cubicTo(c.x() - s * 0.9, c.y() - s * 0.05, c.x() - s * 0.45, c.y() - s * 0.75, c.x(),
                      c.y() - s * 0.3);
        heart.cubicTo(c.x() + s * 0.45, c.y() - s * 0.75, c.x() + s * 0.9, c.y() - s * 0.05, c.x(),
                      c.y() + s * 0.55);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(200, 20, 30));
        p.drawPath(heart);
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 70, 160));
        const qreal inset = card.width() * 0.14;
        p.drawRoundedRect(r.adjusted(inset, inset, -inset, -inset), radius / 2, radius / 2);
    }
    p.restore();
}

} // namespace

int TwipsToPixelsX(const QWidget* widget, int twips) {
    return Convert(widget, twips, Qt::Horizontal);
}

int TwipsToPixelsY(const QWidget* widget, int twips) {
    return Convert(widget, twips, Qt::Vertical);
}

QRect TwipsToPixels(const QWidget* widget, int left, int top, int width, int height) {
    return QRect(TwipsToPixelsX(widget, left), TwipsToPixelsY(widget, top), TwipsToPixelsX(widget, width),
                 TwipsToPixelsY(widget, height));
}

QFont VerdanaFont(qreal points, bool bold) {
    QFont font;
    font.setFamilies({QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans"), QStringLiteral("Tahoma"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

QPixmap HarluneLogo(int sizePx) {
    // A size below 8, zero or negative included, draws an 8-pixel emblem.
    const int size = qMax(8, sizePx);
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QLinearGradient baize(0, 0, 0, s);
    baize.setColorAt(0, QColor(30, 130, 70));
    baize.setColorAt(1, QColor(15, 90, 45));
    p.setPen(QPen(QColor(10, 60, 30), qMax<qreal>(1.0, s / 40)));
    p.setBrush(baize);
    p.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.18, s * 0.18);
    const QSizeF card(s * 0.42, s * 0.6);
    // The back card is painted first, tilted left and showing its back; the face card, tilted
    // right, is painted over it.
    DrawCard(p, QRectF(QPointF(s * 0.2, s * 0.17), card), -14, false);
    DrawCard(p, QRectF(QPointF(s * 0.38, s * 0.22), card), 12, true);
    return pixmap;
}

QIcon HarluneIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64})
        icon.addPixmap(HarluneLogo(size));
    return icon;
}

void SetProgramIcon() {
    QApplication::setWindowIcon(HarluneIcon());
}

double TwipsPerPixelX() {
    return PerPixel(Qt::Horizontal);
}
double TwipsPerPixelY() {
    return PerPixel(Qt::Vertical);
}
