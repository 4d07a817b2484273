#include "shell/modmain.h"

#include "chat/frmnickname.h"
#include "platform/screensource.h"
#include "shell/frmmain.h"
#include "util/appsettings.h"
#include "util/uistyle.h"

#include <QApplication>
#include <QFont>

int Main(QApplication& app) {
    // Verdana is rarely installed outside Windows; DejaVu Sans shares its
    // wide, open shapes, so the designed layouts still fit their text.
    QFont::insertSubstitution("Verdana", "DejaVu Sans");
    // Every window, the reference viewers and dialogs included, carries the emblem.
    SetProgramIcon();
    LoadSettings();
    TakeScreenSource();
    // The name dialog may be the only window yet; closing it must not end the program.
    app.setQuitOnLastWindowClosed(false);
    AskChatNameWhileDefault();
    app.setQuitOnLastWindowClosed(true);
    ShowConnectScreen();
    return app.exec();
}
