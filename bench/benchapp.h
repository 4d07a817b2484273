#pragma once

#include <QApplication>

#include <memory>

// The application object that widgets, fonts and timers need; made on first
// use, on the offscreen platform when there is no display.
inline QApplication* App() {
    static std::unique_ptr<QApplication> app;
    if (!app && !QCoreApplication::instance()) {
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
            qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "harlune_bench";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
    }
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}
