#include "shell/modmain.h"

#include "chat/frmnickname.h"
#include "platform/screensource.h"
#include "session/invitation.h"
#include "shell/frmchat.h"
#include "shell/frmmain.h"
#include "shell/frmreplay.h"
#include "util/appsettings.h"
#include "util/uistyle.h"

#include <QApplication>
#include <QFont>

bool StartFromInvitation(const QStringList& arguments) {
    for (const QString& argument : arguments.mid(1)) {
        if (!Invitation::LooksLikeLink(argument))
            continue;
        QString why;
        const std::optional<Invitation> invitation = Invitation::Parse(argument, &why);
        if (!invitation) {
            // The connect screen comes up with what is wrong with the link.
            ShowConnectScreen()->TakeInvitation(argument);
            return true;
        }
        frmChat* chat = LoadChatWindow();
        chat->StartClient(invitation->address, invitation->code, invitation->relay, invitation->room);
        SaveSettings();
        chat->ShowConnecting();
        return true;
    }
    return false;
}

int Main(QApplication& app) {
    // Verdana is rarely installed outside Windows; DejaVu Sans shares its
    // wide, open shapes, so the designed layouts still fit their text.
    QFont::insertSubstitution("Verdana", "DejaVu Sans");
    // Every window, the reference viewers and dialogs included, carries the emblem.
    SetProgramIcon();
    LoadSettings();
    // A program started for tapes only replays them: no screen, no port.
    switch (OpenTapesFromArguments(app.arguments())) {
    case TapeStart::Opened:
        return app.exec();
    case TapeStart::Failed:
        return 1;
    case TapeStart::NoTape:
        break;
    }
    TakeScreenSource();
    // The name dialog may be the only window yet; closing it must not end the program.
    app.setQuitOnLastWindowClosed(false);
    AskChatNameWhileDefault();
    app.setQuitOnLastWindowClosed(true);
    if (!StartFromInvitation(app.arguments()))
        ShowConnectScreen();
    return app.exec();
}
