#pragma once

namespace secure {
// libsodium picks its fastest code for this processor and opens its random
// source in sodium_init(); every entry point of this library that uses either
// calls this first. Cheap after the first call, safe from any thread.
void EnsureSodium();
} // namespace secure
