#include "platform/forced_process_kill.h"

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

bool forceKillProcess(std::int64_t processId)
{
    if (processId <= 0)
        return false;
    return ::kill(static_cast<pid_t>(processId), SIGKILL) == 0;
}

bool forceKillProcessTree(std::int64_t processId)
{
    if (processId <= 0)
        return false;
    const auto pid = static_cast<pid_t>(processId);
    // Asks without reaping: fails for an id that is not an unreaped child of
    // this process, and reports a child that has already ended.
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
        return false;
    bool ended = false;
    // A child that leads its own group (as an agent in a job does) takes its
    // group with it.
    if (::getpgid(pid) == pid)
        ended = ::kill(-pid, SIGKILL) == 0;
    if (::kill(pid, SIGKILL) == 0)
        ended = true;
    return ended;
}
