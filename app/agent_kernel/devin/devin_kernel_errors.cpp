/*
 * Builds the disposed-kernel StateError and returns it, leaving the throw to callers.
 */
#include "agent_kernel/devin/devin_kernel_errors.h"

StateError devin_kernel::disposedError()
{
    return StateError(QStringLiteral("Devin kernel has been disposed"));
}
