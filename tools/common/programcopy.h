#pragma once

#include "xconnection.h"

#include <QByteArray>
#include <QIODevice>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace toolsupport {

// The last three lines a program logged to `logFile`, joined by " / " and cut
// to maxChars (then ending in "..."); nothing when the file cannot be read.
std::optional<QString> LastLogLines(const QString& logFile, int maxChars);

// A copy of the program started with settings of its own (its settings file
// is named after the executable) and driven through its windows with
// xdotool, as a person would. A tool derives its own kind: how it waits, how
// it tells that the copy still runs, what it says when no window comes.
class ProgramCopy {
public:
    virtual ~ProgramCopy();
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    void Stop();
    qint64 Pid() const { return pid_; }
    virtual bool Running() const = 0;
    // Empty until Start() chose it.
    QString SettingsFile() const { return settingsFile_; }

    // A viewable window whose caption matches, waiting up to timeoutMs; 0
    // when none came or the program ended.
    xcb_window_t WaitWindow(const QRegularExpression& caption, int timeoutMs);
    std::vector<XConnection::Window> Windows() { return x_->WindowsOf(pid_); }
    std::optional<XConnection::Caption> Caption(xcb_window_t window, int maxBytes = 4096) {
        return x_->CaptionOf(window, maxBytes);
    }

    // Gives the window the keyboard focus and presses the keys (xdotool names).
    bool Keys(xcb_window_t window, const QStringList& keys);

    static bool Xdo(const QStringList& args, int timeoutMs = 10000);

protected:
    // `x` is the copy's own connection to the X server, of the tool's kind.
    ProgramCopy(QString executable, std::unique_ptr<XConnection> x);

    struct Launch {
        // Settings go to <configHome>/Harlune/<executable's name>.conf.
        QString configHome;
        QByteArray settingsIni;
        // What the program gets; XDG_CONFIG_HOME is set to configHome on top.
        QProcessEnvironment environment;
        QString workingDirectory;
        // Where all the program writes goes, so that a full pipe can never
        // block it.
        QString logFile;
        QIODevice::OpenMode logMode = QIODevice::Truncate;
        // The copy is killed when the tool ends, even when it is killed.
        bool endWithTool = false;
    };
    // Writes the settings, starts the program and waits for its connect
    // screen.
    bool Start(const Launch& launch, QString* why);

    // Waits between looks at the windows and between keys.
    virtual void Pause(int ms) const;
    // What Start() says when the program shows no connect screen.
    virtual QString NoConnectScreen() const = 0;

    QString Executable() const { return executable_; }
    const QProcess& Process() const { return proc_; }
    QProcess& Process() { return proc_; }

private:
    QString executable_;
    QProcess proc_;
    qint64 pid_ = 0;
    QString settingsFile_;
    std::unique_ptr<XConnection> x_;
};

} // namespace toolsupport
