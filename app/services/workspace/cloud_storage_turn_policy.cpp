/*
 * Decides from the text of a storage mode whether a command may add data: only "cleanup_only"
 * blocks it, so an empty or unknown mode lets growth through.
 */
#include "services/workspace/cloud_storage_turn_policy.h"

#include "core/errors.h"
#include "models/turn_failure_reason.h"

bool CloudStorageTurnPolicy::allowsStorageGrowth(const QString &storageMode)
{
    return storageMode.trimmed().toLower() != QLatin1String(kCleanupOnly);
}

void CloudStorageTurnPolicy::requireStorageGrowth(const QString &storageMode)
{
    if (!allowsStorageGrowth(storageMode))
        throw ExplainedStateError(
            QStringLiteral("Cloud storage is over the active capacity. Delete files before adding new data."),
            turn_error_reason::kCloudStorageFull);
}
