#pragma once

#include <QByteArray>

// The token under which a host and its partner meet at a transit relay: 64
// lower-case hexadecimal characters of HKDF-SHA-512 over the invitation's room
// value. The handshake line that carries it crosses the network in clear and
// lands in the relay's log, so it comes from the high-entropy room, never from
// the short session code that the key exchange protects.
QByteArray RelayToken(const QByteArray& room);
