#pragma once

#include "core/clock.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>

class NativeWindowsJobHandle;
class QProcess;

// Holds an agent program together with every process it starts (shells,
// tools, Node.js), and ends that whole tree with one orderly close. The
// transports attach a job right after starting the agent and close it when
// they stop the agent. A job dropped without a close, or an application that
// dies, still ends the tree through the kill-on-close limit.
class WindowsProcessJob {
public:
    // How often an open job notes the members of its tree, where the
    // system does not hold the tree itself.
    static constexpr std::chrono::milliseconds kMemberWatchInterval{500};

    WindowsProcessJob(std::unique_ptr<NativeWindowsJobHandle> handle, Clock &clock = Clock::system());
    ~WindowsProcessJob();
    WindowsProcessJob(const WindowsProcessJob &) = delete;
    WindowsProcessJob &operator=(const WindowsProcessJob &) = delete;

    // Must be called before the process starts, after its environment is set.
    static void prepareChild(QProcess &process);

    // Puts a started process into a new job. Fails with a StateError; the
    // caller then kills the process and does not use it.
    static QCoro::Task<std::shared_ptr<WindowsProcessJob>> attach(const QProcess &process,
                                                                  Clock &clock = Clock::system());
    // The same with a job handle the caller created.
    static QCoro::Task<std::shared_ptr<WindowsProcessJob>> attach(std::unique_ptr<NativeWindowsJobHandle> handle,
                                                                  std::int64_t processId,
                                                                  Clock &clock = Clock::system());

    // Terminates the tree and waits up to 5 seconds for it to be gone, then
    // closes the handle. Every call, also after the close finished, shares
    // the first call's operation and outcome: a StateError from the native
    // steps or a TimeoutError "ACP process tree did not exit".
    QCoro::Task<void> close();

private:
    struct State;
    static QCoro::Task<void> runClose(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};
