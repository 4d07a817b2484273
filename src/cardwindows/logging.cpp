#include "cardwindows/logging.h"

// Quiet unless asked for: QT_LOGGING_RULES="harlune.cards.info=true".
Q_LOGGING_CATEGORY(lcCards, "harlune.cards", QtWarningMsg)
