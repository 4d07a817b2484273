#pragma once

#include <QWidget>

#include <cstdint>
#include <vector>

// The bar under a replayed tape: the whole length of the recording, a tick
// for every chat line (above) and every picture (below), and the current
// moment as a dark line. A click or a drag moves to the moment under the
// mouse.
class TapeTimeline : public QWidget {
    Q_OBJECT
public:
    explicit TapeTimeline(QWidget* parent = nullptr);

    void SetDuration(std::uint32_t ms);
    void SetMarks(std::vector<std::uint32_t> chat, std::vector<std::uint32_t> pictures);
    void SetPosition(std::uint32_t ms);
    std::uint32_t Position() const { return position_; }

    QSize sizeHint() const override;

signals:
    void seekRequested(std::uint32_t ms);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QRect Track() const;
    int XOf(std::uint32_t ms) const;
    std::uint32_t TimeAt(int x) const;

    std::uint32_t duration_ = 0;
    std::uint32_t position_ = 0;
    std::vector<std::uint32_t> chat_;
    std::vector<std::uint32_t> pictures_;
};
