#pragma once

#include <functional>

namespace harlune_test {

// Runs the event loop until the condition holds or the time is up; false when
// the time ran out first. Objects deleted with deleteLater() go on the way.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

// Runs the event loop for the given time.
void Pump(int ms);

} // namespace harlune_test
