#pragma once

#include "core/json.h"

#include <QtCore/QString>

// The in-memory copy of an account's snapshot_staging row.
struct SnapshotStageState {
    QString snapshotId;
    qint64 throughSeq = 0;
    QString nextToken;
    QString nextPageToken;
    qint64 pageCount = 0;
    qint64 entityCount = 0;
    bool applyStarted = false;
    qint64 appliedOrdinal = 0;

    // Texts by their text form (NULL gives empty text), numbers read
    // leniently.
    static SnapshotStageState fromRow(const Json &row);

    friend bool operator==(const SnapshotStageState &, const SnapshotStageState &) = default;
};
