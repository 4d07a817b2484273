#include "session/logging.h"

// Quiet unless asked for: QT_LOGGING_RULES="harlune.session.info=true".
Q_LOGGING_CATEGORY(lcSession, "harlune.session", QtWarningMsg)
