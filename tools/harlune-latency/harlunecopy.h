#pragma once

#include "xscreen.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

// Waits `ms` milliseconds while the tool's own windows go on answering the
// X server (a pattern window that is uncovered must repaint itself).
void Idle(int ms);

// One copy of the program under a name of its own (its settings file is
// named after the executable), started with prepared settings and driven
// through its windows with xdotool, as a person would.
class HarluneCopy {
public:
    // `executable` is a copy of the program under its own name; its settings
    // go to <configHome>/Harlune/<name>.conf.
    HarluneCopy(QString label, QString executable, QString configHome, QString logFile);
    ~HarluneCopy();
    HarluneCopy(const HarluneCopy&) = delete;
    HarluneCopy& operator=(const HarluneCopy&) = delete;

    // Writes `settingsIni`, starts the program with `extraEnvironment` added
    // and waits for its connect screen.
    bool Start(const QByteArray& settingsIni, const QProcessEnvironment& extraEnvironment, QString* why);
    void Stop();

    qint64 Pid() const { return pid_; }
    bool Running() const;
    QString Label() const { return label_; }
    // The last lines the program logged, for a failure's message.
    QString LastLogLines() const;

    // A viewable window whose caption matches, waiting up to timeoutMs; 0
    // when none came or the program ended.
    xcb_window_t WaitWindow(const QRegularExpression& caption, int timeoutMs);
    std::vector<XScreen::Window> Windows() { return x_.WindowsOf(pid_); }

    // Gives the window the keyboard focus and presses the keys (xdotool names).
    bool Keys(xcb_window_t window, const QStringList& keys);

    static bool Xdo(const QStringList& args, int timeoutMs = 10000);

private:
    QString label_;
    QString executable_;
    QString configHome_;
    QString logFile_;
    QProcess proc_;
    qint64 pid_ = 0;
    XScreen x_;
};
