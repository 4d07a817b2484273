#pragma once

class QApplication;

// Start-up: settings, the screen source, the chat name on first run, then the
// connect screen. Returns when the last window has closed or Exit Program ran.
int Main(QApplication& app);
