/*
 * Keeps the trace text bounded in size and stamps each line with the local date and time.
 */
#include "httpcontrol/tracelog.h"

#include <QLocale>

namespace webling {

QString TraceLog::Stamp(const QDateTime& when) {
    return QLocale::system().toString(when.date(), QLocale::ShortFormat) + u' ' +
           when.time().toString(QStringLiteral("HH:mm:ss"));
}

void TraceLog::Append(const QString& text, const QDateTime& when) {
    text_ += QStringLiteral("\r\n") + Stamp(when) + text;
    // Example: at 7,600 characters the log keeps only its last 5,000, which may begin in the
    // middle of a line.
    if (text_.size() > kCutAbove)
        text_ = text_.right(kKeep);
}

} // namespace webling
