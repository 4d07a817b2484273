/*
 * Converts between twips and screen pixels using the primary screen's logical DPI, which is read
 * again on every call. TwipRect and PlaceInTwips apply these conversions to window geometry.
 */
#include "shell/twips.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cmath>

namespace {
int PerPixel(bool horizontal) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? (horizontal ? screen->logicalDotsPerInchX() : screen->logicalDotsPerInchY()) : 96.0;
    // At 96 dpi this gives 1440 / 96 = 15, and at 120 dpi it gives 12. A missing screen or a
    // non-positive DPI falls back to 96, and the result is never below 1.
    return qMax(1, static_cast<int>(std::lround(1440.0 / (dpi > 0 ? dpi : 96.0))));
}
} // namespace

int ScreenTwipsPerPixelX() { return PerPixel(true); }
int ScreenTwipsPerPixelY() { return PerPixel(false); }
// Integer division truncates: 100 twips at 15 twips per pixel gives 6 pixels.
int TwipsToPixelsX(int twips) { return twips / ScreenTwipsPerPixelX(); }
int TwipsToPixelsY(int twips) { return twips / ScreenTwipsPerPixelY(); }
int PixelsToTwipsX(int pixels) { return pixels * ScreenTwipsPerPixelX(); }
int PixelsToTwipsY(int pixels) { return pixels * ScreenTwipsPerPixelY(); }

QRect TwipRect(int left, int top, int width, int height) {
    return QRect(TwipsToPixelsX(left), TwipsToPixelsY(top), TwipsToPixelsX(width), TwipsToPixelsY(height));
}

void PlaceInTwips(QWidget* widget, int left, int top, int width, int height) {
    widget->setGeometry(TwipRect(left, top, width, height));
}
