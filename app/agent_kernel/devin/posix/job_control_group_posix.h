#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// A control group (cgroup v2) per process job, where the system lets the
// application divide its own group. A process cannot leave its control
// group by clearing its environment, starting a new session or losing its
// parent, and every process it starts is born into the same group: the
// group holds the agent's whole tree the way a job object does. Each group
// is a folder named after the application's process and made beside it in
// the application's own group; "tovira-job-<pid>-<start time>-<n>".
namespace job_control_group {

// Makes a group for a child that is about to start, and gives its folder:
// the child writes itself into the group's "cgroup.procs" before it runs
// its program. None where the system offers no group to divide (no cgroup
// v2, or the application's group is not writable for it).
std::optional<std::string> prepare();

// The prepared group that the process runs in, now owned by the caller;
// none when the process runs in no prepared group (it was started without
// one, or could not enter it).
std::optional<std::string> adopt(pid_t pid);

// The folder of the job group (of this run of the application or another)
// that the process runs in; none when it runs in none.
std::optional<std::string> jobGroupOf(pid_t pid);

// Drops a prepared group that no job adopted (its child failed to start):
// removed as soon as it is empty.
void discard(const std::string &group);

// The processes in the group and in any group below it.
std::vector<pid_t> processes(const std::string &group);

// Kills every process in the group and below it, also those that fork while
// it runs. Gives 0, or the error number of a kill that failed.
int killAll(const std::string &group);

// Removes the group (and any group below it) once it holds no process;
// false while it still does. A group that cannot go yet is removed later.
bool remove(const std::string &group);

// For tests of the fallback: prepare() gives none while groups are off.
void setEnabled(bool enabled);

// Whether prepare() makes groups (the application's group is there to
// divide), as far as is known before trying.
bool available();

// Looks for the application's own group afresh at the next prepare(): the
// application has moved into another.
void relocate();

// The name of the group (a systemd scope unit) that the user's service
// manager makes for the application when its own group cannot be divided.
// It is named like a job group of this run, so that a later run, finding it
// left behind by a run that died, ends whatever it still holds.
std::string delegatedGroupName();

} // namespace job_control_group
