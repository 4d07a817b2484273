#pragma once

class QApplication;
#include <QStringList>

// Start-up: settings, the screen source, the chat name on first run, then the
// connect screen. Returns when the last window has closed or Exit Program ran.
int Main(QApplication& app);
// A harlune:// invitation among the program's arguments: connects with it
// straight away (or shows the connect screen with what is wrong with it).
// False when no argument is one.
bool StartFromInvitation(const QStringList& arguments);
