/*
 * Defines the webling logging category, which by default shows warnings and anything more severe.
 */
#include "httpcontrol/logging.h"

namespace webling {

Q_LOGGING_CATEGORY(lcWebling, "webling", QtWarningMsg)

} // namespace webling
