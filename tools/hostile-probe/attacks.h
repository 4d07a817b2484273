#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

struct ProbeOptions {
    QString program;   // the harlune executable
    bool keep = false; // keep each run's folder (settings, program log)
};

// What one input class did to the program.
struct Outcome {
    QString id;
    QString input;
    QString setupError;     // the class could not be set up; nothing measured
    qint64 peakKiB = -1;    // max of VmRSS samples and VmHWM
    qint64 endKiB = -1;     // VmRSS when the class ended
    qint64 stallMs = -1;    // longest time between two window answers, -1 unknown
    bool crashed = false;   // the process ended during the class
    QString end;            // how it ended, when it did
    bool busyAtEnd = false; // still working when the class's time was up
    qint64 attackMs = 0;    // from the first hostile byte to the end of the class
    QStringList notes;
    bool calibration = false;
};

struct InputClass {
    QString id;                                             // "1a"
    QString input;                                          // one line for the table
    std::function<void(const ProbeOptions&, Outcome*)> run; // fills in the figures
    // Checks the tool, not the program: run only when asked for, no goals.
    bool calibration = false;
};

const std::vector<InputClass>& InputClasses();
