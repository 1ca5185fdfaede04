/*
 * Turns the server's snapshot answers into checked values before anything is staged.
 * SnapshotHandle::fromJson yields the handle, and SnapshotPage::parse holds each page against it.
 * SnapshotPageChain is asked before each fetch and remembers the tokens used, so one chain object
 * has to serve the whole download pass.
 */
#include "services/account_sync/snapshot_page.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/sync_apply_errors.h"

#include <nlohmann/json.hpp>

namespace {

std::optional<qint64> sequenceOf(const Json &map)
{
    const Json *value = json::member(map, "through_seq");
    return value ? json::asIntegerLenient(*value) : std::nullopt;
}

QString trimmedText(const Json &map, std::string_view key)
{
    // A value that is not a string reads as empty, so a numeric snapshot_id makes the handle
    // incomplete.
    const Json *value = json::member(map, key);
    return value && value->is_string() ? json::asString(*value).value_or(QString()).trimmed() : QString();
}

} // namespace

SnapshotHandle SnapshotHandle::fromJson(const Json &map, std::optional<qint64> expectedThroughSeq,
                                        const QString &expectedNextToken)
{
    SnapshotHandle handle;
    handle.snapshotId = trimmedText(map, "snapshot_id");
    handle.pageToken = trimmedText(map, "page_token");
    handle.nextToken = trimmedText(map, "next_token");
    const std::optional<qint64> through = sequenceOf(map);
    const bool complete = !handle.snapshotId.isEmpty() && !handle.pageToken.isEmpty() && !handle.nextToken.isEmpty()
        && through && *through >= 0;
    // An expectation that was not given is not checked. With 120 expected, a handle for 121 is
    // refused although it is complete.
    const bool expected = (!expectedThroughSeq || (through && *through == *expectedThroughSeq))
        && (expectedNextToken.isEmpty() || handle.nextToken == expectedNextToken);
    if (!complete || !expected)
        throw FormatError(QStringLiteral("snapshot handle is incomplete"));
    handle.throughSeq = *through;
    return handle;
}

SnapshotPage SnapshotPage::parse(const QByteArray &body, const QString &contentSha256, const SnapshotHandle &handle,
                                 qint64 stagedEntities, const QString &fetchedPageToken)
{
    // Always throws, so the code after a failed check does not run.
    const auto fail = [](const char *reason) { throw SyncBatchValidationException(QString::fromLatin1(reason)); };
    // The raw bytes are checked before parsing, and a missing hash fails like a wrong one.
    if (contentSha256.isEmpty() || contentSha256 != sha256Hex(body))
        fail("snapshot content SHA-256 mismatch");
    std::optional<Json> parsed = json::parse(body);
    if (!parsed || !parsed->is_object())
        throw FormatError(QStringLiteral("snapshot page must be an object"));
    Json &map = *parsed;

    // A missing or unreadable sequence is an empty optional, which differs from any number and so
    // fails too.
    if (json::textForm(map, "snapshot_id") != handle.snapshotId || sequenceOf(map) != handle.throughSeq)
        fail("snapshot page identity mismatch");
    // Read before the field is overwritten, because the page's hash is computed with that field
    // blanked.
    const QString pageSha256 = json::textForm(map, "page_sha256");
    map["page_sha256"] = "";
    if (pageSha256 != AccountSyncEvent::canonicalSha256(map))
        fail("snapshot page SHA-256 mismatch");

    const Json *entities = json::member(map, "entities");
    // An empty array passes, as do 200 entities; 201 do not.
    if (!entities || !entities->is_array() || entities->size() > std::size_t(kMaxEntities))
        throw FormatError(QStringLiteral("snapshot entities are invalid"));
    SnapshotPage page;
    page.entities.reserve(entities->size());
    for (const Json &entity : *entities) {
        if (!entity.is_object())
            throw FormatError(QStringLiteral("snapshot entity must be an object"));
        page.entities.push_back(AccountSyncEvent::fromJson(entity));
    }
    // Counts the whole snapshot, not just this page; a total equal to the limit passes.
    if (stagedEntities + qint64(page.entities.size()) > AccountLocalDatabase::kMaxSnapshotEntities)
        fail("snapshot exceeded the entity limit");

    const Json *hasMore = json::member(map, "has_more");
    // A missing or non-boolean has_more reads as false.
    page.hasMore = hasMore && hasMore->is_boolean() && hasMore->get<bool>();
    page.nextPageToken = json::textForm(map, "next_page_token").trimmed();
    // The two are equal in the two contradictory cases: more pages but no token, or a last page
    // that still names one.
    if (page.hasMore == page.nextPageToken.isEmpty())
        throw FormatError(QStringLiteral("snapshot page continuation is invalid"));
    // Catches a page that names itself as the next; a longer loop is caught by SnapshotPageChain.
    if (page.hasMore && page.nextPageToken == fetchedPageToken)
        fail("snapshot page continuation did not advance");
    return page;
}

void SnapshotPageChain::beforeFetch(const QString &pageToken, qint64 stagedPages)
{
    if (m_fetched.contains(pageToken))
        throw SyncBatchValidationException(QStringLiteral("snapshot page continuation did not advance"));
    // The 1 is the page about to be fetched: under a limit of 10, 9 staged pages pass and 10 do
    // not.
    if (stagedPages + 1 > AccountLocalDatabase::kMaxSnapshotPages)
        throw SyncBatchValidationException(QStringLiteral("snapshot exceeded the page limit"));
    m_fetched.insert(pageToken);
}
