/*
 * Builds event and batch JSON whose digests come from AccountSyncEvent and AccountSyncBatch
 * themselves. Events are made one by one, then wrapped into a batch, which is sealed as the last
 * step. A caller that edits a finished batch has to reseal it, since nothing updates the digest by
 * itself.
 */
#include "devcloud/sync_events.h"

#include "services/account_sync/account_sync_batch.h"
#include "services/account_sync/account_sync_event.h"

#include <nlohmann/json.hpp>

Json syncEventJson(const EventSpec &spec)
{
    // The digest and the payload member both use this one value, so a null payload is hashed as
    // the {} that is sent.
    const Json payload = spec.payload.is_null() ? Json::object() : spec.payload;
    Json event = Json::object();
    event["protocol_version"] = 1;
    event["schema_version"] = 1;
    event["event_id"] = json::fromString(spec.eventId.isEmpty() ? QStringLiteral("ev-%1").arg(spec.seq) : spec.eventId);
    event["event_type"] = json::fromString(spec.type);
    event["account_seq"] = spec.seq;
    if (!spec.sessionId.isEmpty())
        event["session_id"] = json::fromString(spec.sessionId);
    event["entity_id"] = json::fromString(spec.entityId);
    event["entity_revision"] = spec.revision;
    event["required"] = spec.required;
    event["server_created_at"] = json::fromString(spec.serverCreatedAt);
    event["payload_sha256"] = json::fromString(AccountSyncEvent::canonicalSha256(payload));
    event["payload"] = payload;
    return event;
}

// Only the batch digest is renewed; an event whose payload was edited keeps its old
// payload_sha256.
void resealBatchJson(Json &batch)
{
    // Any digest lets the batch parse; the right one is then put in.
    batch["batch_sha256"] = "unsealed";
    batch["batch_sha256"] = json::fromString(AccountSyncBatch::fromJson(batch).expectedSha256());
}

Json syncBatchJson(const std::vector<Json> &events, const QString &nextToken)
{
    Json batch = Json::object();
    batch["protocol_version"] = 1;
    batch["schema_version"] = 1;
    batch["batch_id"] = "batch";
    // The bounds are read from the ends without sorting, so events must come in ascending order:
    // 3, 4, 5 gives 3 and 5.
    const qint64 first = events.empty() ? 0 : events.front()["account_seq"].get<qint64>();
    const qint64 last = events.empty() ? 0 : events.back()["account_seq"].get<qint64>();
    batch["first_seq"] = first;
    batch["last_seq"] = last;
    batch["batch_sha256"] = "";
    batch["events"] = events;
    batch["next_token"] = json::fromString(nextToken);
    batch["has_more"] = false;
    batch["limited"] = false;
    batch["reset_required"] = false;
    batch["server_time"] = "2024-05-06T07:08:09Z";
    resealBatchJson(batch);
    return batch;
}
