/*
 * Throws fixed StateErrors for callers whose owner vanished; control does not return.
 */
#include "services/execution_host/owner_gone.h"

#include "core/errors.h"

void throwExecutionHostGone()
{
    throw StateError(QStringLiteral("execution host is gone"));
}

void throwReplyDispatchGone()
{
    throw StateError(QStringLiteral("reply dispatch is gone"));
}
