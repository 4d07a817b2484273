#pragma once

#include <QLoggingCategory>

// Every input this layer refuses leaves one line here with its reason, never
// with a key, a code or a plaintext.
Q_DECLARE_LOGGING_CATEGORY(lcSecure)
