/*
 * Holds one X connection on which the tool pings windows and collects the answers. The constructor
 * looks up two atoms and selects structure events on the root window, because the answers arrive
 * there. SendPing tags each ping with a sequence number and a marker. Poll then drains the queued
 * events and returns the sequences of marked answers, plus whether any BadWindow error came in.
 * When the connection is not Ok, every method does nothing and Fd gives -1.
 */
#include "xwindows.h"

#include <cstring>

namespace {

// Tells apart our pings from any other client message on the root window.
constexpr std::uint32_t kPingMagic = 0x48505042; // "HPPB"

} // namespace

XDisplay::XDisplay() {
    // Without a connection, the atoms stay 0 and no events are selected.
    if (!Ok())
        return;
    wmProtocols_ = Atom("WM_PROTOCOLS");
    netWmPing_ = Atom("_NET_WM_PING");
    // A toolkit sends its ping answer to the root window for whoever selected
    // structure or substructure events there.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(Connection(), Root(), XCB_CW_EVENT_MASK, &mask);
    xcb_flush(Connection());
}

int XDisplay::Fd() const {
    return Ok() ? xcb_get_file_descriptor(Connection()) : -1;
}

void XDisplay::SendPing(xcb_window_t window, std::uint32_t sequence) {
    if (!Ok())
        return;
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = wmProtocols_;
    ev.data.data32[0] = netWmPing_;
    ev.data.data32[1] = sequence; // the timestamp field; echoed unchanged
    // The ping's window goes in the third field, as the ping message carries it.
    ev.data.data32[2] = window;
    // Poll reports this copy of sequence; the timestamp field carries the same value.
    ev.data.data32[3] = sequence;
    ev.data.data32[4] = kPingMagic;
    // With an empty event mask, the event goes only to the client that created the window, so only
    // its event loop can answer.
    xcb_send_event(Connection(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(Connection());
}

XDisplay::Pending XDisplay::Poll() {
    Pending out;
    if (!Ok())
        return out;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(Connection())) {
        toolsupport::XReply<xcb_generic_event_t> ev(raw);
        // The high bit marks events sent by another client, as echoed pings are; masking it lets
        // them match XCB_CLIENT_MESSAGE. Type 0 is an error.
        const std::uint8_t type = ev->response_type & 0x7F;
        if (type == 0) {
            const auto* err = reinterpret_cast<const xcb_generic_error_t*>(ev.get());
            // Only BadWindow is recorded, as when a pinged window is destroyed before the ping
            // arrives.
            if (err->error_code == XCB_WINDOW)
                out.windowError = true;
        } else if (type == XCB_CLIENT_MESSAGE) {
            const auto* cm = reinterpret_cast<const xcb_client_message_event_t*>(ev.get());
            // Only answers that carry the marker count, so ping answers meant for other clients
            // are ignored.
            if (cm->format == 32 && cm->type == wmProtocols_ && cm->data.data32[0] == netWmPing_ &&
                cm->data.data32[4] == kPingMagic)
                out.pongs.push_back(cm->data.data32[3]);
        }
    }
    return out;
}
