#pragma once

#include "httpcontrol/webling_global.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace webling {

// Text crosses the wire as Windows-1252, one byte per character, so that every
// position and length in the engine is the same in characters and in bytes.
// Bytes without a character in the code page (0x81, 0x8D, 0x8F, 0x90, 0x9D)
// map to the C1 control of the same value, as Windows does, so decoding never
// loses a byte.
WEBLING_EXPORT QString FromAnsi(QByteArrayView bytes);

// One byte per UTF-16 unit; a unit without a byte in the code page becomes '?'.
WEBLING_EXPORT QByteArray ToAnsi(QStringView text);

} // namespace webling
