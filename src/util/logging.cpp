#include "util/logging.h"

// Quiet unless asked for: QT_LOGGING_RULES="harlune.util.info=true".
Q_LOGGING_CATEGORY(lcUtil, "harlune.util", QtWarningMsg)
