#pragma once

#include <chrono>
#include <functional>

// Runs the event loop until the condition holds or the watchdog expires. The
// bound only stops a broken caller from hanging; it is never how long the
// wait takes.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds watchdog = std::chrono::seconds(10));

// Waits sleep between events unless told to spin: then they keep turning the
// event loop without sleeping, which keeps a core busy. The journeys, which
// run the whole program in their own process, still spin: some of their
// steps act as soon as a screen shows something and race with what the
// program loads meanwhile, which sleeping waits let finish in another order.
void setEventWaitsSpin(bool spin);

// Delivers the events that are already posted, without waiting for more.
void drainEvents();
