#pragma once

#include <sys/types.h>

#include <utility>
#include <vector>

// The application as the child subreaper of everything it starts: an orphan
// of any of its descendants becomes the application's own child instead of
// init's, so that a process job can still find and end it. The application
// never starts those children itself, and nothing in it waits for them, so
// it reaps them here once they end. The children that QProcess started are
// left to QProcess, which collects their exit status itself.
namespace orphan_reaper {

// Makes the application the subreaper (once) and reaps from then on, as
// soon as the system tells of a child's end. Call it on the thread of the
// event loop.
void start();

// Reaps, now, every ended child that nothing else waits for. Looks at the
// children first (noteChildren).
void reapNow();

// Looks at the application's children: which ended since the last look and
// which came. A child that came is a program the application started (the
// root of a tree of its own) or an orphan, which comes only when a child of
// the application ends: it is kept as part of the trees of the children that
// ended just before it, for as long as it is the application's child. Where
// QProcess's children cannot be told apart, orphans belong to no tree.
void noteChildren();

// The application's children that came from the tree of the program started
// as `root` (its id and start time) when that program ended, or another such
// child: whatever that tree left behind, however it cut its links. Looks
// first. Ids and start times.
std::vector<std::pair<pid_t, unsigned long long>> orphansOf(pid_t root, unsigned long long startTime);

// A process that a job ended: reaped once it is an ended child of the
// application, also where QProcess's children cannot be told apart.
void expectEnd(pid_t pid, unsigned long long startTime);

// An agent held by a job, a child that QProcess waits for: never reaped
// here. Every call to hold is matched by one to release. The first agent
// also confirms that QProcess's children are told apart as expected (see
// the source); when they are not, only processes that jobs ended are reaped.
void hold(pid_t pid);
void release(pid_t pid);

} // namespace orphan_reaper
