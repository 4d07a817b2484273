#pragma once

#include "xconnection.h"

#include <cstdint>
#include <vector>

// One connection to the X server, for finding a process's windows, reading
// their captions and pinging them. Each thread opens its own.
class XDisplay : public toolsupport::XConnection {
public:
    XDisplay();

    int Fd() const;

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
    xcb_atom_t wmProtocols_ = 0;
    xcb_atom_t netWmPing_ = 0;
};
