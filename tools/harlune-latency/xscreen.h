#pragma once

#include "xconnection.h"

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>

// The tool's own connection to the X server: finds a process's windows, moves
// and raises them, and reads what the screen shows.
class XScreen : public toolsupport::XConnection {
public:
    XScreen();

    QSize Size() const { return size_; }

    void Move(xcb_window_t window, QPoint to);
    void Raise(xcb_window_t window);

    // What the screen shows in `area` (root coordinates), as Format_RGB32; a
    // null picture when the server refuses (the area leaves the screen).
    QImage Grab(const QRect& area);

private:
    QSize size_;
};
