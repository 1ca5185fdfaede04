/*
 * Default answers for adapters without these abilities: two finish at once, the third fails.
 */
#include "agent_kernel/kernel_account_adapter.h"

#include "core/errors.h"

QCoro::Task<bool> KernelAccountAdapter::authenticateWithCredential()
{
    co_return false;
}

QCoro::Task<void> KernelAccountAdapter::retryAccountNow()
{
    co_return;
}

QCoro::Task<void> KernelAccountAdapter::saveApiKey(QString)
{
    throw UnsupportedOperationError(QStringLiteral("This kernel takes no API key"));
    // Makes this a coroutine, so the error arrives through the awaited task.
    co_return;
}
