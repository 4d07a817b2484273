#pragma once

#include "httpcontrol/http.h"

#include <QString>
#include <QVariant>
#include <optional>

namespace webling {

// Late-bound arguments and stored property values are converted as COM
// coerces a VARIANT. An invalid QVariant stands for a missing optional
// argument: the empty text, the Integer 0, false.

// Any value that converts to text; nothing for one that does not (a list).
std::optional<QString> ToText(const QVariant& value);

// A 16-bit Integer: a Boolean gives -1 or 0, text is read as a number, a
// fraction rounds half to even. Overflow outside -32768 to 32767 (and for a
// value that is not finite), TypeMismatch for what is not a number.
DavaDuvezi::CallStatus ToInteger(const QVariant& value, qint16& out);

// A Boolean: "true" and "false" in any letter case, otherwise any number,
// true when not 0. TypeMismatch for other text and what is not a number.
DavaDuvezi::CallStatus ToBoolean(const QVariant& value, bool& out);

} // namespace webling
