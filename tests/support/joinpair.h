#pragma once

#include "platform/winsock.h"

#include <QString>

namespace harlune_test {

// Joins two sockets over TCP on 127.0.0.1, the way a host takes its partner:
// `host` listens on a port of the system's choice, stops listening when the
// caller comes and carries that one connection; `client` connects to it.
// Returns the port the host listened on once both are connected, or 0 (with
// the reason in `why`) when that did not happen within timeoutMs.
quint16 JoinPair(Winsock& host, Winsock& client, QString* why = nullptr, int timeoutMs = 5000);

} // namespace harlune_test
