#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <vector>

// The sender's screen: a card-table picture in a frameless window of its own.
// Each change turns one card face down, showing a back of a given colour, and
// the card that was face down face up again, so that the picture, and the
// size of what a codec makes of it, stays much the same from change to change.
class PatternWindow : public QWidget {
public:
    explicit PatternWindow(QSize size);

    const QImage& Picture() const { return picture_; }
    int Cards() const { return static_cast<int>(cards_.size()); }
    // The part of card i that a change repaints, in picture coordinates, a
    // few pixels in from its edge so that a codec's softened edges do not count.
    QRect Face(int card) const;
    // Turns card `down` face down with a back of `colour` and card `up` (none
    // when -1) face up, and puts both on the screen at once.
    void Turn(int down, QRgb colour, int up);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Card {
        QRect outline;
        QRgb colour;
    };
    void Draw();

    QImage picture_;
    std::vector<Card> cards_;
};
