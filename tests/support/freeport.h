#pragma once

#include <QtGlobal>

namespace harlune_test {

// A free TCP port of 20000 to 32767 on 127.0.0.1 (nothing listens on it
// when this returns). Webling's ProxyPort is a signed 16-bit Integer, so a
// port it is given must fit it; the range stays below the system's ephemeral
// ports.
quint16 FreeLoopbackPort();

} // namespace harlune_test
