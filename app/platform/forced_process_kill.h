#pragma once

#include <cstdint>

// Ends a process by id at once, without letting it clean up. False when it
// could not be ended (gone already, or not ours to end).
bool forceKillProcess(std::int64_t processId);
