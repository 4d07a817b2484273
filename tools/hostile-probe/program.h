#pragma once

#include "xwindows.h"

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

// The program under test: started with settings of its own in a fresh
// folder, driven through its windows with xdotool as a person would.
class Program {
public:
    struct Settings {
        QString webSite = QStringLiteral("127.0.0.1:1"); // a closed port: the address lookup fails at once
        int lastConnect = 2;                             // 1 client, 2 host
        QString recentHost;                              // first entry of the address list
    };

    explicit Program(QString executable);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Start(const Settings& settings, QString* why);
    void Stop();

    qint64 Pid() const { return pid_; }
    bool Running() const;
    QString SettingsFile() const { return settingsFile_; }
    QString LogFile() const;
    // How the process ended, for the report ("signal 11 (SIGSEGV)", "exit 0").
    QString EndDescription();
    // The last few lines the program logged, joined and cut short.
    QString LastLogLines() const;
    void KeepFolder() { dir_.setAutoRemove(false); }
    QString Folder() const { return dir_.path(); }

    // A visible window whose caption matches, waiting up to timeoutMs.
    xcb_window_t WaitWindow(const QRegularExpression& caption, int timeoutMs);
    std::vector<XDisplay::Window> Windows() { return x_.WindowsOf(pid_); }
    std::optional<XDisplay::Caption> Caption(xcb_window_t w, int maxBytes = 4096) {
        return x_.CaptionOf(w, maxBytes);
    }

    // Gives the window the keyboard focus and types the keys (xdotool names).
    bool Keys(xcb_window_t w, const QStringList& keys);
    bool Move(xcb_window_t w, int x, int y);

    // From the connect screen: hosts, and waits until the program listens.
    bool Host(QString* why);
    // From the connect screen: connects to the first address of the list.
    bool ConnectAsClient(QString* why);

    static bool Xdo(const QStringList& args, int timeoutMs = 10000);

private:
    QString executable_;
    QTemporaryDir dir_;
    QProcess proc_;
    qint64 pid_ = 0;
    QString settingsFile_;
    XDisplay x_;
};
