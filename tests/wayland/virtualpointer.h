/*
 * Drives the pointer on a Wayland desktop through the virtual-pointer protocol, on a display
 * connection separate from the toolkit's. The constructor connects, binds the first
 * virtual-pointer manager the registry lists, and creates one pointer. On any failure it stops
 * there, with a reason in Error and Ok false, and every later call then does nothing. Each motion
 * or button event is followed by a frame and a roundtrip, so the compositor has it before the call
 * returns.
 */
#pragma once

// A pointer device of the test's own on the Wayland desktop (sway's
// virtual-pointer protocol): it moves in desktop pixels and presses the left
// button, so a window gets the same events as from a mouse. It lives on a
// connection of its own, apart from the toolkit's.
extern "C" {
#include "wlr-virtual-pointer-client.h"
}

#include <wayland-client.h>

#include <QElapsedTimer>
#include <QPoint>
#include <QSize>
#include <QString>

#include <cstring>

class VirtualPointer {
public:
    static constexpr quint32 kLeftButton = 0x110; // BTN_LEFT

    // `desktop` is the size of the output layout the coordinates refer to.
    explicit VirtualPointer(QSize desktop) : desktop_(desktop) {
        clock_.start();
        // A null name makes libwayland take the display from the environment.
        display_ = wl_display_connect(nullptr);
        if (!display_) {
            error_ = QStringLiteral("no connection to the Wayland display");
            return;
        }
        registry_ = wl_display_get_registry(display_);
        static const wl_registry_listener listener = {&VirtualPointer::OnGlobal,
                                                      &VirtualPointer::OnGlobalRemove};
        wl_registry_add_listener(registry_, &listener, this);
        // The roundtrip makes the registry announce its globals, so OnGlobal has set manager_
        // before it is checked.
        wl_display_roundtrip(display_);
        if (!manager_) {
            error_ =
                QStringLiteral("the desktop offers no virtual pointers (zwlr_virtual_pointer_manager_v1)");
            return;
        }
        pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager_, nullptr);
        wl_display_roundtrip(display_);
    }
    ~VirtualPointer() {
        if (pointer_)
            zwlr_virtual_pointer_v1_destroy(pointer_);
        if (manager_)
            zwlr_virtual_pointer_manager_v1_destroy(manager_);
        if (registry_)
            wl_registry_destroy(registry_);
        if (display_) {
            // The roundtrip sends the destroy requests out before the connection closes.
            wl_display_roundtrip(display_);
            wl_display_disconnect(display_);
        }
    }
    VirtualPointer(const VirtualPointer&) = delete;
    VirtualPointer& operator=(const VirtualPointer&) = delete;

    // Also false after a protocol error on the connection, so calls stop once it is broken.
    bool Ok() const { return pointer_ && wl_display_get_error(display_) == 0; }
    QString Error() const { return error_; }

    void MoveTo(QPoint at) {
        if (!Ok())
            return;
        // Coordinates are sent together with desktop_'s width and height as their extent, which
        // lets the compositor map them onto its layout.
        zwlr_virtual_pointer_v1_motion_absolute(pointer_, Now(), quint32(at.x()), quint32(at.y()),
                                                quint32(desktop_.width()), quint32(desktop_.height()));
        Frame();
    }
    void Press() { Button(WL_POINTER_BUTTON_STATE_PRESSED); }
    void Release() { Button(WL_POINTER_BUTTON_STATE_RELEASED); }

private:
    static void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        auto* self = static_cast<VirtualPointer*>(data);
        // Only the first manager offered is bound, at version 1.
        if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0 && !self->manager_)
            self->manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    }
    static void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

    // Event timestamps are milliseconds since construction, cut to 32 bits.
    quint32 Now() const { return quint32(clock_.elapsed()); }
    void Button(quint32 state) {
        if (!Ok())
            return;
        zwlr_virtual_pointer_v1_button(pointer_, Now(), kLeftButton, state);
        Frame();
    }
    void Frame() {
        zwlr_virtual_pointer_v1_frame(pointer_);
        wl_display_roundtrip(display_);
    }

    QSize desktop_;
    QElapsedTimer clock_;
    QString error_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    zwlr_virtual_pointer_manager_v1* manager_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
};
