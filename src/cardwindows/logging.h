#pragma once

#include <QLoggingCategory>

// Every picture this layer refuses or holds back leaves one line here with its reason.
Q_DECLARE_LOGGING_CATEGORY(lcCards)
