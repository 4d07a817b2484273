/*
 * Draws a recording's timeline and turns the mouse into seek requests. The track is scaled to the
 * recording's duration, with chat-line ticks above it, picture ticks below it, the played part
 * filled in, and a dark line at the current position. SetDuration, SetMarks and SetPosition only
 * store state and schedule a repaint, and SetPosition emits no signal. XOf and TimeAt both work
 * through Track, so the painted marks and the times picked by clicking use the same geometry.
 */
#include "shell/tapetimeline.h"

#include "chat/chatpane.h"
#include "util/modch.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace {
constexpr int kSide = 8;       // room left and right of the track for the position mark
constexpr int kTickHeight = 7; // marks above and below the track
} // namespace

TapeTimeline::TapeTimeline(QWidget* parent) : QWidget(parent) {
    setObjectName("tapeTimeline");
    setMinimumHeight(sizeHint().height());
    setCursor(Qt::PointingHandCursor);
    setToolTip("Chat lines above, pictures below. Click or drag to move through the tape.");
}

QSize TapeTimeline::sizeHint() const {
    // The 28-pixel height is a 7-pixel tick band on each side plus 14 pixels for the track and its
    // gaps.
    return {400, 2 * kTickHeight + 14};
}

void TapeTimeline::SetDuration(std::uint32_t ms) {
    duration_ = ms;
    update();
}

void TapeTimeline::SetMarks(std::vector<std::uint32_t> chat, std::vector<std::uint32_t> pictures) {
    chat_ = std::move(chat);
    pictures_ = std::move(pictures);
    update();
}

void TapeTimeline::SetPosition(std::uint32_t ms) {
    if (ms == position_)
        return;
    position_ = ms;
    update();
}

QRect TapeTimeline::Track() const {
    // The width is kept at least 1, so the time mapping never divides by zero. A 28-pixel-high
    // widget leaves a 10-pixel track.
    return {kSide, kTickHeight + 2, std::max(1, width() - 2 * kSide), height() - 2 * kTickHeight - 4};
}

int TapeTimeline::XOf(std::uint32_t ms) const {
    const QRect t = Track();
    if (duration_ == 0)
        return t.left();
    // Times past the duration are clamped to the right end. For example, with a 384-pixel track
    // and a 60000 ms duration, 30000 ms maps to 8 + 191 = 199.
    return t.left() +
           static_cast<int>(static_cast<double>(std::min(ms, duration_)) * (t.width() - 1) / duration_);
}

std::uint32_t TapeTimeline::TimeAt(int x) const {
    const QRect t = Track();
    const double f = std::clamp(static_cast<double>(x - t.left()) / std::max(1, t.width() - 1), 0.0, 1.0);
    // This reverses XOf, rounding to the nearest millisecond. Clicks left or right of the track
    // clamp to 0 or to the duration.
    return static_cast<std::uint32_t>(f * duration_ + 0.5);
}

void TapeTimeline::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect t = Track();
    p.fillRect(t, QColor(0xD8, 0xD8, 0xD8));
    p.setPen(QColor(0x90, 0x90, 0x90));
    p.drawRect(t.adjusted(0, 0, -1, -1));
    // What has been played is filled in.
    p.fillRect(QRect(t.left() + 1, t.top() + 1, XOf(position_) - t.left(), t.height() - 2),
               QColor(0xA8, 0xC8, 0xE8));
    p.setPen(ColourOf(ChatColour::DarkGreen));
    for (const std::uint32_t ms : chat_) {
        const int x = XOf(ms);
        p.drawLine(x, t.top() - kTickHeight, x, t.top() - 1);
    }
    p.setPen(ColourOf(ChatColour::Purple));
    for (const std::uint32_t ms : pictures_) {
        const int x = XOf(ms);
        p.drawLine(x, t.bottom() + 1, x, t.bottom() + kTickHeight);
    }
    const int x = XOf(position_);
    // The position line is drawn last, so it covers any ticks at the same spot.
    p.fillRect(QRect(x - 1, 0, 3, height()), QColor(0x20, 0x20, 0x20));
}

void TapeTimeline::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        emit seekRequested(TimeAt(event->position().toPoint().x()));
}

void TapeTimeline::mouseMoveEvent(QMouseEvent* event) {
    // During a move, button() reports no button, so a drag is detected through buttons().
    if (event->buttons() & Qt::LeftButton)
        emit seekRequested(TimeAt(event->position().toPoint().x()));
}
