/*
 * Supplies the reply dispatch's default answers, for implementations that override none of these
 * calls.
 */
#include "services/execution_host/execution_host_neighbours.h"

#include "core/errors.h"

QCoro::Task<void> HostReplyDispatch::disposeRelays()
{
    co_return;
}

QCoro::Task<std::optional<ExecutionHostCommandOutcome>> HostReplyDispatch::deliverSteerInput(HostSteerInput input)
{
    (void)input;
    co_return std::nullopt;
}

QCoro::Task<ExecutionHostCommandOutcome> HostReplyDispatch::runUploadedFile(HostReplyCommand command)
{
    (void)command;
    throw UnsupportedOperationError(QStringLiteral("file_uploaded is not available on this worker"));
    // Never reached, but it makes this a coroutine, so the refusal surfaces when the task is
    // awaited.
    co_return {};
}
