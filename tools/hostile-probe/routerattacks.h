#pragma once

#include "attacks.h"

// Classes in which the hostile party is the home router rather than a
// partner. They need the private network namespace (root): the tool makes
// itself a router there.

// 8: a NAT-PMP gateway that grants the host's mapping an absurd lifetime.
void NatPmpExtremeLifetime(const ProbeOptions& options, Outcome* out);
