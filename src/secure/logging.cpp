#include "secure/logging.h"

// Quiet unless asked for: QT_LOGGING_RULES="harlune.secure.info=true".
Q_LOGGING_CATEGORY(lcSecure, "harlune.secure", QtWarningMsg)
