#pragma once

#include <QImage>
#include <QPainter>
#include <QWidget>

// A frameless window that shows a fixed picture at a fixed place, for tests
// that capture the screen.
class PatternWindow : public QWidget {
public:
    PatternWindow(const QImage& picture, QPoint at)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), picture_(picture) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setGeometry(QRect(at, picture.size()));
        show();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(0, 0, picture_);
    }

private:
    QImage picture_;
};
