#pragma once

#include <QByteArray>

// A message as the partner receives it, spelt out byte by byte so that the
// tests do not lean on the code that frames messages.
inline QByteArray WireMessage(const char* command, const QByteArray& payload) {
    return QByteArray("\xA9\xA9\xA9") + command + QByteArray("\x99\x99\x99") + payload +
           QByteArray("\xAE\xAE\xAE\x13", 4);
}
