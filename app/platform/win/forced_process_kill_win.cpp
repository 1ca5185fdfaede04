#include "platform/forced_process_kill.h"

#include <windows.h>

bool forceKillProcess(std::int64_t processId)
{
    if (processId <= 0)
        return false;
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(processId));
    if (!process)
        return false;
    const bool ended = TerminateProcess(process, 1) != 0;
    CloseHandle(process);
    return ended;
}
