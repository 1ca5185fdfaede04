#pragma once

#include <QtCore/QString>

// The storage gate of a cloud machine: once its data root has reached the
// session's quota, the storage mode taken at a command's start is
// "cleanup_only", and commands that add data are refused until files are
// deleted.
class CloudStorageTurnPolicy {
public:
    static constexpr const char *kCleanupOnly = "cleanup_only";

    // False exactly when the mode, trimmed and lower-cased, is "cleanup_only".
    static bool allowsStorageGrowth(const QString &storageMode);
    // StateError "Cloud storage is over the active capacity. Delete files
    // before adding new data." when growth is not allowed.
    static void requireStorageGrowth(const QString &storageMode);
};
