#pragma once

#include <QLoggingCategory>

namespace webling {

// Every Error the control raises, and every cookie it refuses, leaves one line
// here with its reason: a warning for an answer or an argument refused as
// malformed or hostile, an info line for what a working network produces now
// and then (an error status, a time-out, a refused or dropped connection).
// Info lines are off unless QT_LOGGING_RULES enables "webling.info".
Q_DECLARE_LOGGING_CATEGORY(lcWebling)

} // namespace webling
