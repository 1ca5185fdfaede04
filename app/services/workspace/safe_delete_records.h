#pragma once

#include "core/date_time.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

// One item moved into the recycle area.
struct SafeDeleteTargetRecord {
    // Absolute, where it was deleted from.
    QString originalPath{};
    // Absolute, inside the operation's "items" folder.
    QString trashPath{};
    // A file's length, or the sum of the files beneath a folder.
    qint64 size = 0;
    // Copied whole across volumes, but its source could not be emptied: part
    // of it may still be at the original path, and a restore brings back only
    // what is missing there.
    bool partial = false;

    friend bool operator==(const SafeDeleteTargetRecord &, const SafeDeleteTargetRecord &) = default;
};

// One delete operation: its own folder in the recycle area with a manifest.
struct SafeDeleteOperationRecord {
    // A UUID version 4, lower case; also the operation folder's name.
    QString operationId{};
    DateTime createdAt{};
    QString reason{};
    // Absolute.
    QString manifestPath{};
    // The items that were moved, and the partial ones.
    QList<SafeDeleteTargetRecord> targets{};
    bool restored = false;

    qint64 totalSize() const;

    friend bool operator==(const SafeDeleteOperationRecord &, const SafeDeleteOperationRecord &) = default;
};

struct SafeDeleteMoveResult {
    SafeDeleteOperationRecord record{};
    // "<original path>: <failure>" for each item that was not moved, or
    // only partly.
    QStringList failures{};
};

// A restore's counts are in the operation's restore.json.
struct SafeDeleteRestoreResult {};
