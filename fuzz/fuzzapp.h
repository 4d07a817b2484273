#pragma once

#include <QtGlobal>

// The Qt application object a target needs, made once and kept until the
// process ends: tearing it down at exit races libFuzzer's own exit path.
template <typename Application> void KeepApplication(int* argc, char*** argv, bool offscreen = false) {
    if (offscreen)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static auto* app = new Application(*argc, *argv);
    (void)app;
}
