#include "shell/logging.h"

// Quiet unless asked for: QT_LOGGING_RULES="harlune.shell.info=true".
Q_LOGGING_CATEGORY(lcShell, "harlune.shell", QtWarningMsg)
