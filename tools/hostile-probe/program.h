#pragma once

#include "programcopy.h"

#include <QString>
#include <QTemporaryDir>

// The program under test: started with settings of its own in a fresh
// folder, driven through its windows with xdotool as a person would.
class Program : public toolsupport::ProgramCopy {
public:
    struct Settings {
        QString webSite = QStringLiteral("127.0.0.1:1"); // a closed port: the address lookup fails at once
        int lastConnect = 2;                             // 1 client, 2 host
        QString recentHost;                              // first entry of the address list
    };

    explicit Program(QString executable);
    ~Program() override;

    bool Start(const Settings& settings, QString* why);

    // Judged from /proc, so that it holds without an event loop and for a
    // stopped process too.
    bool Running() const override;
    QString LogFile() const;
    // How the process ended, for the report ("signal 11 (SIGSEGV)", "exit 0").
    QString EndDescription();
    // The last few lines the program logged, joined and cut short.
    QString LastLogLines() const;
    void KeepFolder() { dir_.setAutoRemove(false); }
    QString Folder() const { return dir_.path(); }

    bool Move(xcb_window_t w, int x, int y);

    // From the connect screen: hosts, and waits until the program listens.
    bool Host(QString* why);
    // From the connect screen: connects to the first address of the list.
    bool ConnectAsClient(QString* why);

protected:
    QString NoConnectScreen() const override;

private:
    QTemporaryDir dir_;
};
