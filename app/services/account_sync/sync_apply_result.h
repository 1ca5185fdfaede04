#pragma once

#include <QtCore/QtGlobal>

// Where the database holds the account's stream after a batch or snapshot.
struct SyncApplyResult {
    qint64 throughSeq = 0;

    friend bool operator==(const SyncApplyResult &, const SyncApplyResult &) = default;
};
