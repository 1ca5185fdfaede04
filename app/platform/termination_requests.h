#pragma once

#include <functional>

// Tells the program when the system asks it to end: SIGTERM, SIGINT or
// SIGHUP on POSIX; a console close, Ctrl+C, log-off or shutdown event on
// Windows. `notify` runs once per request, never inside a signal handler,
// but possibly on a thread of the system's: the caller hands the request
// to its event loop. At most one watch is active per process.
//
// Returns false when the watch could not be set up (the program then ends
// the default way on such a request).
bool watchTerminationRequests(std::function<void()> notify);

// Ends the watch: the system's default handling applies again.
void stopWatchingTerminationRequests();
