#pragma once

#include <QRect>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace toolsupport {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// An xcb reply, freed with the C library as xcb wants.
template <typename T> using XReply = std::unique_ptr<T, FreeDeleter>;

// A tool's connection to the X server: finds a process's top-level windows
// and reads their captions and places. The tools build on it what they need
// (pings, moving, reading pixels). Each thread opens its own.
class XConnection {
public:
    XConnection();
    virtual ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    bool Ok() const { return conn_ != nullptr; }
    QString Error() const { return error_; }

    struct Window {
        xcb_window_t id = 0;
        QRect geometry; // in root coordinates
        bool viewable = false;
    };
    // The top-level windows that process pid made (by _NET_WM_PID), in
    // stacking order, bottom first.
    std::vector<Window> WindowsOf(qint64 pid);

    // The caption's first maxBytes bytes as UTF-8 (or Latin-1 when the window
    // has no UTF-8 caption), and its whole length in bytes; nothing when the
    // window is gone.
    struct Caption {
        QString text;
        qint64 totalBytes = 0;
    };
    std::optional<Caption> CaptionOf(xcb_window_t window, int maxBytes = 4096);

    // Where the window is now, in root coordinates; nothing once it is gone.
    std::optional<QRect> GeometryOf(xcb_window_t window);

protected:
    xcb_connection_t* Connection() const { return conn_; }
    xcb_window_t Root() const { return root_; }
    // The screen the display names; valid while connected.
    const xcb_screen_t* Screen() const { return screen_; }
    xcb_atom_t Atom(const char* name);
    // Gives up the connection: Ok() is false from now on, Error() says why.
    void Fail(QString error);

private:
    void Collect(xcb_window_t parent, qint64 pid, int depth, std::vector<Window>* out);

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    const xcb_screen_t* screen_ = nullptr;
    xcb_atom_t netWmPid_ = 0;
    xcb_atom_t netWmName_ = 0;
    xcb_atom_t utf8String_ = 0;
    QString error_;
};

} // namespace toolsupport
