#pragma once

// Raises the process's soft limit of open descriptors to its hard limit, so
// that a burst of connections to the program's loopback listeners cannot
// leave it without descriptors for its files. Gives the soft limit now in
// force, or 0 where the system has no such limit or it cannot be read.
long long raiseOpenFileLimit();
