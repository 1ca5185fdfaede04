#pragma once

#include "services/account_sync/account_sync_event.h"

#include <QtCore/QByteArray>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>
#include <vector>

// The server's answer to a snapshot request: which snapshot, the sequence it
// covers, its first page and the pull cursor that holds once it is applied.
struct SnapshotHandle {
    QString snapshotId;
    qint64 throughSeq = 0;
    QString pageToken;
    QString nextToken;

    // FormatError "snapshot handle is incomplete" for a handle that breaks
    // a rule, or that does not match the sequence and (non-empty) cursor the
    // caller expects, as when it replaces a batch that asked for a reset.
    static SnapshotHandle fromJson(const Json &map, std::optional<qint64> expectedThroughSeq = std::nullopt,
                                   const QString &expectedNextToken = {});
};

// One verified page of a snapshot.
struct SnapshotPage {
    static constexpr int kMaxEntities = 200;

    std::vector<AccountSyncEvent> entities;
    bool hasMore = false;
    // Empty on the last page.
    QString nextPageToken;

    // Checks the raw body against its "x-content-sha256" header, the page's
    // identity against the handle, its own page_sha256, the entity limits
    // (stagedEntities already staged) and the continuation; raises
    // SyncBatchValidationException or FormatError with the first failure.
    static SnapshotPage parse(const QByteArray &body, const QString &contentSha256, const SnapshotHandle &handle,
                              qint64 stagedEntities, const QString &fetchedPageToken);
};

// The page tokens of one download pass: a token that comes back, or a chain
// longer than the page limit, would otherwise fetch for ever.
class SnapshotPageChain {
public:
    // Before fetching the page: raises SyncBatchValidationException "snapshot
    // page continuation did not advance" for a token fetched before in this
    // pass, "snapshot exceeded the page limit" when the stage already holds
    // the most pages a snapshot may have.
    void beforeFetch(const QString &pageToken, qint64 stagedPages);

private:
    QSet<QString> m_fetched;
};
