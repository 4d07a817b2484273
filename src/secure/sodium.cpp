#include "secure/sodium.h"

#include <QtGlobal>

#include <sodium.h>

namespace secure {

void EnsureSodium() {
    // Without a random source no key could be trusted, so there is nothing
    // sensible to carry on with.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        qFatal("libsodium could not be initialised (no random source?)");
}

} // namespace secure
