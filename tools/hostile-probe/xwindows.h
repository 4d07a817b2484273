#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

// One connection to the X server, for finding a process's windows, reading
// their captions and pinging them. Each thread opens its own.
class XDisplay {
public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool Ok() const { return conn_ != nullptr; }
    QString Error() const { return error_; }
    int Fd() const;

    struct Window {
        xcb_window_t id = 0;
        QRect geometry; // in root coordinates
        bool viewable = false;
    };

    // The top-level windows that process pid made (by _NET_WM_PID), in
    // stacking order, bottom first.
    std::vector<Window> WindowsOf(qint64 pid);

    // The caption's first maxBytes bytes as UTF-8, and its whole length in
    // bytes; nothing when the window is gone.
    struct Caption {
        QString text;
        qint64 totalBytes = 0;
    };
    std::optional<Caption> CaptionOf(xcb_window_t window, int maxBytes = 4096);

    // Asks the window's owner to echo a _NET_WM_PING; only the owner's event
    // loop can answer. The answer comes back as a client message on the root
    // window carrying `sequence`.
    void SendPing(xcb_window_t window, std::uint32_t sequence);

    struct Pending {
        std::vector<std::uint32_t> pongs;
        bool windowError = false; // a request named a window that is gone
    };
    // Drains every event that has arrived, without waiting.
    Pending Poll();

private:
    xcb_atom_t Atom(const char* name);
    void Collect(xcb_window_t parent, qint64 pid, int depth, std::vector<Window>* out);

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t netWmPid_ = 0;
    xcb_atom_t netWmName_ = 0;
    xcb_atom_t utf8String_ = 0;
    xcb_atom_t wmProtocols_ = 0;
    xcb_atom_t netWmPing_ = 0;
    QString error_;
};
