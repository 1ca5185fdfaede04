#include "services/workspace/cloud_storage_turn_policy.h"

#include "core/errors.h"

bool CloudStorageTurnPolicy::allowsStorageGrowth(const QString &storageMode)
{
    return storageMode.trimmed().toLower() != QLatin1String(kCleanupOnly);
}

void CloudStorageTurnPolicy::requireStorageGrowth(const QString &storageMode)
{
    if (!allowsStorageGrowth(storageMode))
        throw StateError(
            QStringLiteral("Cloud storage is over the active capacity. Delete files before adding new data."));
}
