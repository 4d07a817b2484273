#pragma once

#include <QRect>

class QWidget;

// Window geometry is designed in twips (1/1440 inch) and converted through
// the screen's twips per pixel: 15 at 96 dots per inch.
int ScreenTwipsPerPixelX();
int ScreenTwipsPerPixelY();
int TwipsToPixelsX(int twips);
int TwipsToPixelsY(int twips);
int PixelsToTwipsX(int pixels);
int PixelsToTwipsY(int pixels);
QRect TwipRect(int left, int top, int width, int height);
void PlaceInTwips(QWidget* widget, int left, int top, int width, int height);
