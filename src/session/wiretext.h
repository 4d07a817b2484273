#pragma once

#include <QByteArray>
#include <QString>

// Text on the wire is Windows-1252, one byte per character. Conversion happens
// only where text meets the user: characters the code page lacks become "?".
QByteArray ToWire(const QString& text);
QString FromWire(const QByteArray& bytes);

// Builds one complete message from a command and a payload of wire bytes.
QByteArray FrameMessage(const char* command, const QByteArray& payload);
