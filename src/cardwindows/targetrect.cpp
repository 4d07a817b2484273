/*
 * Turns the target window's outer rectangle from twips into screen pixels and keeps the confirmed
 * result in rcTarget. Each edge is divided and rounded on its own, so the right and bottom edges
 * come from the twip sums, not from a rounded width.
 */
#include "cardwindows/targetrect.h"

#include <QGuiApplication>
#include <QScreen>

#include <limits>

TargetRect rcTarget;

qint32 RoundHalfEven(double value) {
    // Out-of-range values saturate rather than overflow.
    constexpr double lo = std::numeric_limits<qint32>::min();
    constexpr double hi = std::numeric_limits<qint32>::max();
    if (std::isnan(value))
        return 0;
    double r = std::floor(value);
    const double fraction = value - r;
    // For example, 2.5 keeps its even floor 2, 3.5 moves from odd 3 to 4, and -2.5 moves from
    // floor -3 to -2.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(r, 2.0) != 0.0))
        r += 1.0;
    return r <= lo ? std::numeric_limits<qint32>::min()
                   : (r >= hi ? std::numeric_limits<qint32>::max() : static_cast<qint32>(r));
}

TargetRect TargetFromOuterTwips(double left, double top, double width, double height, double twipsPerPixelX,
                                double twipsPerPixelY) {
    TargetRect r;
    r.Left = RoundHalfEven(left / twipsPerPixelX);
    r.Top = RoundHalfEven(top / twipsPerPixelY);
    r.Bottom = RoundHalfEven((top + height) / twipsPerPixelY);
    r.Right = RoundHalfEven((left + width) / twipsPerPixelX);
    return r;
}
