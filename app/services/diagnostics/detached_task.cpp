#include "services/diagnostics/detached_task.h"

#include "services/diagnostics/agent_diagnostic_log_service.h"

namespace {

QCoro::Task<void> runDetached(AgentDiagnosticLogService *log, LifetimeToken owner, QString component,
                              QString event, QCoro::Task<void> task)
{
    std::exception_ptr failure;
    try {
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && owner)
        log->recordFailure(component, event, failure);
}

} // namespace

void startDetached(AgentDiagnosticLogService &log, LifetimeToken owner, QString component, QString event,
                   QCoro::Task<void> task)
{
    // The returned task is dropped: the coroutine runs on by itself and frees
    // its frame when it ends.
    runDetached(&log, std::move(owner), std::move(component), std::move(event), std::move(task));
}
