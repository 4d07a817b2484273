// Captures on a screen scaled by two keep the size of the rectangle in window
// pixels, and its colours.
#include "patternwindow.h"
#include "platform/screensource.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// Blocks of flat colour a few pixels wide, so that scaling down a screen
// pixel pair never mixes two colours.
QImage Blocks(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y,
                           qRgb((x / 4) * 37 % 256, (y / 4) * 53 % 256, ((x / 4) + (y / 4)) % 2 ? 216 : 59));
    return image;
}

int MaxDifference(const QImage& a, const QImage& b) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q))});
        }
    return worst;
}

TEST(ScaledScreen, GrabHasTheSizeOfTheRectangleInWindowPixels) {
    ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
    const QImage pattern = Blocks(60, 40);
    PatternWindow window(pattern, {100, 120});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    TakeScreenSource();
    QImage shot;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            shot = hScreenDC()->Grab(QRect(100, 120, 60, 40));
            return shot.size() == QSize(60, 40) && MaxDifference(shot, pattern) <= 1;
        },
        5000))
        << shot.width() << "x" << shot.height() << " differs by " << MaxDifference(shot, pattern);
    EXPECT_EQ(shot.format(), QImage::Format_RGB32);
    EXPECT_DOUBLE_EQ(shot.devicePixelRatio(), 1.0);

    // Reaching beyond the screen: same size, black where there is no screen.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QImage edge = hScreenDC()->Grab(QRect(screen.right() - 9, 0, 20, 8));
    ASSERT_EQ(edge.size(), QSize(20, 8));
    EXPECT_EQ(edge.pixel(15, 4), qRgb(0, 0, 0));
}

} // namespace
