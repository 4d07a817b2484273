#include "chat/logging.h"

// Quiet unless asked for: QT_LOGGING_RULES="harlune.chat.info=true".
Q_LOGGING_CATEGORY(lcChat, "harlune.chat", QtWarningMsg)
