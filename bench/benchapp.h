#pragma once

#include <QApplication>

// The application object that widgets, fonts and timers need; bench_main.cpp
// makes it before any benchmark runs.
inline QApplication* App() {
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}
