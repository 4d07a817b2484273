#include "pattern.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {

// Dark enough that the card codec's reduction makes it one flat colour, as
// the felt of a typical card table becomes.
const QColor kFelt(18, 56, 34);
const QRgb kCardWhite = qRgb(255, 255, 255);
constexpr int kGap = 4;
// The receiver's close marks cover the picture's top-right corner; no card
// lies under them.
constexpr int kTopClear = 22;
constexpr int kInset = 3;

} // namespace

PatternWindow::PatternWindow(QSize size) : picture_(size, QImage::Format_RGB32) {
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setWindowTitle(QStringLiteral("harlune-latency pattern"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedSize(size);

    // Two rows as on a hold'em table: five cards on the board, two in a hand.
    const int w = size.width();
    const int h = size.height();
    int cardHeight = (h - kTopClear - 3 * kGap) / 2;
    int cardWidth = cardHeight * 7 / 10;
    cardWidth = std::min(cardWidth, (w - 2 * kGap - 4 * kGap) * 2 / 13);
    cardHeight = std::min(cardHeight, cardWidth * 10 / 7);
    for (int i = 0; i < 5; ++i)
        cards_.push_back(
            {QRect(2 * kGap + i * (cardWidth + kGap), kTopClear, cardWidth, cardHeight), kCardWhite});
    for (int i = 0; i < 2; ++i)
        cards_.push_back({QRect(2 * kGap + cardWidth / 2 + i * (cardWidth + kGap),
                                kTopClear + cardHeight + kGap, cardWidth, cardHeight),
                          kCardWhite});
    Draw();
}

QRect PatternWindow::Face(int card) const {
    return cards_[static_cast<std::size_t>(card)].outline.adjusted(kInset, kInset, -kInset, -kInset);
}

void PatternWindow::Draw() {
    picture_.fill(kFelt);
    QPainter p(&picture_);
    p.setRenderHint(QPainter::Antialiasing, false);
    // Chips in the pot, right of the hand.
    const int chip = std::max(8, picture_.height() / 10);
    const QColor chipColours[] = {QColor(200, 20, 20), QColor(240, 240, 240), QColor(20, 40, 200),
                                  QColor(20, 20, 20)};
    for (int i = 0; i < 4; ++i) {
        p.setPen(QPen(Qt::white, 1));
        p.setBrush(chipColours[i]);
        p.drawEllipse(QRect(picture_.width() - (5 - i) * (chip + kGap), picture_.height() - chip - 2 * kGap,
                            chip, chip));
    }
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        const Card& c = cards_[i];
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(QColor::fromRgb(c.colour));
        p.drawRect(c.outline.adjusted(0, 0, -1, -1));
        if (c.colour != kCardWhite)
            continue;
        // A face-up card: a red diamond or a black spade-like drop in the middle.
        const QPointF mid = QRectF(c.outline).center();
        const qreal r = c.outline.width() / 4.0;
        QPainterPath pip;
        if (i % 2 == 0) {
            pip.moveTo(mid.x(), mid.y() - r);
            pip.lineTo(mid.x() + r * 0.7, mid.y());
            pip.lineTo(mid.x(), mid.y() + r);
            pip.lineTo(mid.x() - r * 0.7, mid.y());
            pip.closeSubpath();
        } else {
            pip.addEllipse(mid, r * 0.7, r * 0.7);
        }
        p.fillPath(pip, i % 2 == 0 ? QColor(220, 0, 0) : QColor(0, 0, 0));
    }
}

void PatternWindow::Turn(int down, QRgb colour, int up) {
    QRect changed = cards_[static_cast<std::size_t>(down)].outline;
    cards_[static_cast<std::size_t>(down)].colour = colour;
    if (up >= 0) {
        cards_[static_cast<std::size_t>(up)].colour = kCardWhite;
        changed |= cards_[static_cast<std::size_t>(up)].outline;
    }
    Draw();
    // At once, not at the next pass of the event loop: the clock has started.
    repaint(changed);
}

void PatternWindow::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.drawImage(event->rect(), picture_, event->rect());
}
