#pragma once

#include "services/account_sync/account_sync_event.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <vector>

// One answer of an incremental pull: a run of the account's events in
// account-sequence order, with the cursor for the next pull.
struct AccountSyncBatch {
    qint64 protocolVersion = 0;
    qint64 schemaVersion = 0;
    QString batchId;
    qint64 firstSeq = 0;
    qint64 lastSeq = 0;
    QString batchSha256;
    // In the received order.
    std::vector<AccountSyncEvent> events;
    QString nextToken;
    bool hasMore = false;
    // Carried and hashed only.
    bool limited = false;
    // The cursor is no longer valid: a snapshot replaces this batch.
    bool resetRequired = false;
    // Carried and hashed only.
    QString serverTime;

    // FormatError on a malformed document, the first failure in field order
    // winning. Keys outside the envelope are ignored and never hashed.
    static AccountSyncBatch fromJson(const Json &map);
    // The body of a pull answer, read as fromJson reads its object. A body
    // that is no JSON object raises FormatError "sync response must be an
    // object", followed by ": " and the parser's reason when it is no JSON
    // at all.
    static AccountSyncBatch fromPullAnswer(const QByteArray &body);

    // The digest batch_sha256 must equal: the batch rebuilt from its parsed
    // fields, with batch_sha256 itself empty. Numbers that arrived as text
    // are hashed as numbers.
    QString expectedSha256() const;
};
