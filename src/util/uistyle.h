#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRect>

class QWidget;

// Window geometry is designed in twips (1/1440 inch); these convert it with
// the widget's logical dots per inch (15 twips per pixel at 96 dpi).
int TwipsToPixelsX(const QWidget* widget, int twips);
int TwipsToPixelsY(const QWidget* widget, int twips);
QRect TwipsToPixels(const QWidget* widget, int left, int top, int width, int height);
// Twips per pixel of the primary screen (15 at 96 dpi), for arithmetic that is
// done in twips and only then turned into pixels.
double TwipsPerPixelX();
double TwipsPerPixelY();

// The program's typeface at a point size; where Verdana is not installed a
// similar wide sans-serif face stands in.
QFont VerdanaFont(qreal points, bool bold = false);

// The program's emblem: a fanned pair of playing cards on green baize.
QPixmap HarluneLogo(int sizePx);
QIcon HarluneIcon();
// Makes the emblem the icon of every window of the program.
void SetProgramIcon();
