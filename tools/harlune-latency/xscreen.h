#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <xcb/xcb.h>

#include <optional>
#include <vector>

// The tool's own connection to the X server: finds a process's windows, moves
// and raises them, and reads what the screen shows.
class XScreen {
public:
    XScreen();
    ~XScreen();
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    bool Ok() const { return conn_ != nullptr; }
    QString Error() const { return error_; }
    QSize Size() const { return size_; }

    struct Window {
        xcb_window_t id = 0;
        QRect geometry; // in root coordinates
        bool viewable = false;
    };
    // The top-level windows that process pid made (by _NET_WM_PID).
    std::vector<Window> WindowsOf(qint64 pid);
    // The caption as UTF-8, or empty.
    QString CaptionOf(xcb_window_t window);
    // Where the window is now, in root coordinates; nothing once it is gone.
    std::optional<QRect> GeometryOf(xcb_window_t window);

    void Move(xcb_window_t window, QPoint to);
    void Raise(xcb_window_t window);

    // What the screen shows in `area` (root coordinates), as Format_RGB32; a
    // null picture when the server refuses (the area leaves the screen).
    QImage Grab(const QRect& area);

private:
    xcb_atom_t Atom(const char* name);
    void Collect(xcb_window_t parent, qint64 pid, int depth, std::vector<Window>* out);

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    QSize size_;
    xcb_atom_t netWmPid_ = 0;
    xcb_atom_t netWmName_ = 0;
    xcb_atom_t utf8String_ = 0;
    QString error_;
};
