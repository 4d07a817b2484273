#pragma once

#include <QLoggingCategory>

// Every input this layer drops or refuses leaves one line here with its reason.
Q_DECLARE_LOGGING_CATEGORY(lcUtil)
