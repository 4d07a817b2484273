#pragma once

#include <QDateTime>
#include <QString>

namespace webling {

// The control's in-memory trace: one line per step, each begun with CR LF and
// the local date and time. It is cut back to its last kKeep characters when it
// grows past kCutAbove, so a long-running instance keeps a few thousand.
class TraceLog {
public:
    static constexpr qsizetype kCutAbove = 7500;
    static constexpr qsizetype kKeep = 5000;

    void Append(const QString& text, const QDateTime& when);
    const QString& Text() const { return text_; }

    // The date-time as it stands before each line's text: the locale's short
    // date and the time to the second.
    static QString Stamp(const QDateTime& when);

private:
    QString text_;
};

} // namespace webling
