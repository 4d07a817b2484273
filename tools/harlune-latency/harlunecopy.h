#pragma once

#include "programcopy.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

// Waits `ms` milliseconds while the tool's own windows go on answering the
// X server (a pattern window that is uncovered must repaint itself).
void Idle(int ms);

// One copy of the program under a name of its own (its settings file is
// named after the executable), started with prepared settings and driven
// through its windows with xdotool, as a person would.
class HarluneCopy : public toolsupport::ProgramCopy {
public:
    // `executable` is a copy of the program under its own name; its settings
    // go to <configHome>/Harlune/<name>.conf.
    HarluneCopy(QString label, QString executable, QString configHome, QString logFile);

    // Writes `settingsIni`, starts the program with `extraEnvironment` added
    // and waits for its connect screen.
    bool Start(const QByteArray& settingsIni, const QProcessEnvironment& extraEnvironment, QString* why);

    bool Running() const override;
    QString Label() const { return label_; }
    // The last lines the program logged, for a failure's message.
    QString LastLogLines() const;

protected:
    // The tool's own windows stay answering while it waits.
    void Pause(int ms) const override { Idle(ms); }
    QString NoConnectScreen() const override;

private:
    QString label_;
    QString configHome_;
    QString logFile_;
};
