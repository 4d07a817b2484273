#pragma once

#include "util/uistyle.h"

#include <QtGlobal>

#include <cmath>

// The screen rectangle being sent, in screen pixels; Right and Bottom are
// exclusive. All zero until a target is confirmed; never stored.
struct TargetRect {
    qint32 Left = 0;
    qint32 Top = 0;
    qint32 Right = 0;
    qint32 Bottom = 0;

    // Wide enough that no pair of edges overflows.
    qint64 Width() const { return qint64(Right) - Left; }
    qint64 Height() const { return qint64(Bottom) - Top; }
    friend bool operator==(const TargetRect&, const TargetRect&) = default;
};

extern TargetRect rcTarget;

// Nearest integer, exact halves to the even neighbour.
qint32 RoundHalfEven(double value);

// The outer rectangle of the target window, given in twips, as the rectangle
// to send: each edge converted on its own, the right and bottom ones from the
// twip sums.
TargetRect TargetFromOuterTwips(double left, double top, double width, double height, double twipsPerPixelX,
                                double twipsPerPixelY);
