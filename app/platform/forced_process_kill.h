#pragma once

#include <cstdint>

// Ends a process by id at once, without letting it clean up. False when it
// could not be ended (gone already, or not ours to end).
bool forceKillProcess(std::int64_t processId);

// Ends a child process and the processes it started (on Windows every
// descendant; elsewhere its process group, where the children it started
// stay unless they leave it) at once, without letting them clean up. The
// child must still be running and not yet reaped by its parent, so that its
// id cannot have passed to an unrelated process: a child that has ended is
// left alone. False when nothing could be ended.
bool forceKillProcessTree(std::int64_t processId);
