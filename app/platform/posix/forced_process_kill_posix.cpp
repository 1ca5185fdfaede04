#include "platform/forced_process_kill.h"

#include <csignal>
#include <sys/types.h>

bool forceKillProcess(std::int64_t processId)
{
    if (processId <= 0)
        return false;
    return ::kill(static_cast<pid_t>(processId), SIGKILL) == 0;
}
