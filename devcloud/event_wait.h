#pragma once

#include <chrono>
#include <functional>

// Runs the event loop until the condition holds or the watchdog expires. The
// bound only stops a broken caller from hanging; it is never how long the
// wait takes.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds watchdog = std::chrono::seconds(10));

// Delivers the events that are already posted, without waiting for more.
void drainEvents();
