#include "agent_kernel/devin/windows_process_job.h"

#include "agent_kernel/devin/native_windows_job_handle.h"
#include "core/completer.h"
#include "core/errors.h"

#include <QtCore/QProcess>

#include <optional>

namespace {

constexpr std::chrono::microseconds kTreeExitLimit = std::chrono::seconds(5);
constexpr std::chrono::microseconds kPollInterval = std::chrono::milliseconds(20);
constexpr std::uint32_t kTerminatedExitCode = 1;

// The native layer is Qt-free and throws standard exceptions; callers expect
// state errors with the same text.
template<typename Step>
auto nativeStep(Step step) -> decltype(step())
{
    try {
        return step();
    } catch (const AppError &) {
        throw;
    } catch (const std::exception &error) {
        throw StateError(QString::fromUtf8(error.what()));
    }
}

QCoro::Task<std::shared_ptr<WindowsProcessJob>> attachProcessId(std::int64_t processId, Clock &clock)
{
    auto handle = nativeStep([] { return NativeWindowsJobHandle::create(); });
    co_return co_await WindowsProcessJob::attach(std::move(handle), processId, clock);
}

} // namespace

// Shared with a running close, so that the close can finish even when its
// owner drops the job while it waits.
struct WindowsProcessJob::State {
    std::unique_ptr<NativeWindowsJobHandle> handle;
    Clock *clock;
    std::optional<Completer<void>> closing;
    // Last, so that it stops before the handle it calls goes.
    ClockTimer memberWatch;
};

WindowsProcessJob::WindowsProcessJob(std::unique_ptr<NativeWindowsJobHandle> handle, Clock &clock)
    : m_state(std::make_shared<State>(State{std::move(handle), &clock, std::nullopt, {}}))
{
    // A descendant that leaves the agent's tree (a new session, a cleared
    // environment, a parent that exits) is known to the job only if it was
    // seen while still linked to it.
    m_state->memberWatch = clock.periodic(kMemberWatchInterval, [handle = m_state->handle.get()] {
        try {
            handle->recordMembers();
        } catch (...) {
            // Only a note for later; the close looks again and reports.
        }
    });
}

WindowsProcessJob::~WindowsProcessJob() = default;

void WindowsProcessJob::prepareChild(QProcess &process)
{
    NativeWindowsJobHandle::prepareChild(process);
}

QCoro::Task<std::shared_ptr<WindowsProcessJob>> WindowsProcessJob::attach(const QProcess &process, Clock &clock)
{
    // Not a coroutine: the id is read while the caller's process is surely
    // alive, and the coroutine keeps only the number.
    return attachProcessId(process.processId(), clock);
}

QCoro::Task<std::shared_ptr<WindowsProcessJob>> WindowsProcessJob::attach(
    std::unique_ptr<NativeWindowsJobHandle> handle, std::int64_t processId, Clock &clock)
{
    try {
        nativeStep([&] { handle->enableKillOnClose(); });
        nativeStep([&] { handle->assignProcess(processId); });
    } catch (...) {
        try {
            handle->close();
        } catch (...) {
            // Only one failure can travel on, and the attach failure is the
            // one the caller acts on: it kills the child itself. The job
            // holds no process yet, so this close ends nothing, and a handle
            // it left open is closed again by the handle's destructor.
        }
        throw;
    }
    co_return std::make_shared<WindowsProcessJob>(std::move(handle), clock);
}

QCoro::Task<void> WindowsProcessJob::close()
{
    if (!m_state->closing) {
        m_state->closing.emplace();
        runClose(m_state);
    }
    const Completer<void> closing = *m_state->closing;
    co_await closing;
}

QCoro::Task<void> WindowsProcessJob::runClose(std::shared_ptr<State> state)
{
    state->memberWatch.cancel();
    std::exception_ptr failure;
    try {
        const Stopwatch stopwatch(*state->clock);
        nativeStep([&] { state->handle->terminate(kTerminatedExitCode); });
        while (nativeStep([&] { return state->handle->activeProcessCount(); }) != 0) {
            if (stopwatch.elapsed() >= kTreeExitLimit)
                throw TimeoutError(QStringLiteral("ACP process tree did not exit"), kTreeExitLimit);
            co_await state->clock->sleep(kPollInterval);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed in every case: on a failure, the kill-on-close limit still ends
    // whatever is left.
    try {
        nativeStep([&] { state->handle->close(); });
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        state->closing->completeError(failure);
    else
        state->closing->complete();
}
