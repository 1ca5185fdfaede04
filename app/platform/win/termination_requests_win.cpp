/*
 * Forwards console control events to one callback, which a mutex guards because the events arrive
 * on another thread. Starting a watch replaces the previous one.
 */
#include "platform/termination_requests.h"

#include <windows.h>

#include <memory>
#include <mutex>

namespace {

std::mutex g_mutex;
std::shared_ptr<std::function<void()>> g_notify;

// Runs on a thread the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD)
{
    std::shared_ptr<std::function<void()>> notify;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        // The shared copy keeps the callback alive if the watch is stopped during the call.
        // Calling it outside the lock lets it stop the watch itself without deadlock.
        notify = g_notify;
    }
    if (!notify)
        return FALSE;
    (*notify)();
    return TRUE;
}

} // namespace

bool watchTerminationRequests(std::function<void()> notify)
{
    // Removing the handler first keeps it from being registered twice.
    stopWatchingTerminationRequests();
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_notify = std::make_shared<std::function<void()>>(std::move(notify));
    }
    if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        stopWatchingTerminationRequests();
        return false;
    }
    return true;
}

void stopWatchingTerminationRequests()
{
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_notify.reset();
}
