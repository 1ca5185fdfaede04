/*
 * Turns the bytes of a pull answer into a batch and recomputes the digest that the batch should
 * carry. The body is parsed to a JSON object, the object is read into plain fields, and
 * expectedSha256() later writes those fields out again in canonical form. Reading keeps the
 * received digest without comparing it, so a caller has to compare the two itself.
 */
#include "services/account_sync/account_sync_batch.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "services/cloud/canonical_json.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace sync_envelope;

AccountSyncBatch AccountSyncBatch::fromJson(const Json &map)
{
    // Looked up before the other fields, so a missing or non-array "events" is reported ahead of a
    // bad protocol_version. An empty array is accepted.
    const Json *events = json::member(map, "events");
    if (!events || !events->is_array())
        throw FormatError(QStringLiteral("sync batch events must be an array"));
    AccountSyncBatch batch;
    batch.protocolVersion = jsonInt(map, "protocol_version");
    batch.schemaVersion = jsonInt(map, "schema_version");
    batch.batchId = jsonString(map, "batch_id");
    batch.firstSeq = jsonInt(map, "first_seq");
    batch.lastSeq = jsonInt(map, "last_seq");
    batch.batchSha256 = jsonString(map, "batch_sha256");
    batch.events.reserve(events->size());
    for (const Json &event : *events) {
        if (!event.is_object())
            throw FormatError(QStringLiteral("sync event must be an object"));
        // One malformed event rejects the whole batch, since the exception leaves before anything
        // is returned.
        batch.events.push_back(AccountSyncEvent::fromJson(event));
    }
    batch.nextToken = jsonString(map, "next_token");
    batch.hasMore = jsonBool(map, "has_more");
    batch.limited = jsonBool(map, "limited");
    batch.resetRequired = jsonBool(map, "reset_required");
    batch.serverTime = jsonString(map, "server_time");
    return batch;
}

AccountSyncBatch AccountSyncBatch::fromPullAnswer(const QByteArray &body)
{
    QString reason;
    const std::optional<Json> parsed = json::parse(body, &reason);
    const QString message = QStringLiteral("sync response must be an object");
    if (!parsed)
        throw FormatError(message + QStringLiteral(": ") + reason);
    if (!parsed->is_object())
        throw FormatError(message);
    return fromJson(*parsed);
}

QString AccountSyncBatch::expectedSha256() const
{
    // Written member by member, so that the payloads are not copied into one
    // document first: the copies cost more than the writing.
    std::string eventsText = "[";
    // Two events give "[a,b]" and none gives "[]"; a stray comma or space would change the digest.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i != 0)
            eventsText += ',';
        eventsText += events[i].canonicalUtf8();
    }
    eventsText += ']';
    Json map = Json::object();
    map["protocol_version"] = protocolVersion;
    map["schema_version"] = schemaVersion;
    map["batch_id"] = json::fromString(batchId);
    map["first_seq"] = firstSeq;
    map["last_seq"] = lastSeq;
    map["batch_sha256"] = "";
    map["next_token"] = json::fromString(nextToken);
    map["has_more"] = hasMore;
    map["limited"] = limited;
    map["reset_required"] = resetRequired;
    map["server_time"] = json::fromString(serverTime);
    // The members point at values inside map, so map must stay alive and unchanged until
    // canonicalObjectUtf8() has returned.
    std::vector<CanonicalMember> members;
    members.reserve(map.size() + 1);
    for (auto it = map.begin(); it != map.end(); ++it)
        members.push_back(CanonicalMember{.key = it.key(), .value = &it.value(), .text = {}});
    // The array is already text, hence the null value pointer. It joins behind the map's keys
    // whatever its name, so the final key order is left to canonicalObjectUtf8().
    members.push_back(CanonicalMember{.key = "events", .value = nullptr, .text = eventsText});
    return sha256Hex(canonicalObjectUtf8(std::move(members)));
}
