/*
 * Turns the JSON of one sync event into a typed struct and back into JSON with a fixed set of
 * members. Reading is all or nothing: the first field that fails its reader throws, so a caller
 * never holds a half-filled event. Both ways out start from envelopeMap(), so a field added there
 * reaches toCanonicalMap() and canonicalUtf8() together. The payload hash is taken as text from
 * the input and is not recomputed while parsing.
 */
#include "services/account_sync/account_sync_event.h"

#include "core/errors.h"
#include "services/cloud/canonical_json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <vector>

namespace {

// The size is passed along because a string_view need not end in a zero byte.
FormatError envelopeError(const char *prefix, std::string_view key)
{
    return FormatError(QString::fromLatin1(prefix) + QString::fromUtf8(key.data(), qsizetype(key.size())));
}

} // namespace

namespace sync_envelope {

qint64 jsonInt(const Json &map, std::string_view key)
{
    const Json *value = json::member(map, key);
    if (value) {
        // The optional is tested, not the number, so a value of 0 is accepted.
        if (const std::optional<qint64> number = json::asIntegerLenient(*value))
            return *number;
    }
    throw envelopeError("invalid ", key);
}

QString jsonString(const Json &map, std::string_view key, bool required)
{
    const Json *value = json::member(map, key);
    // A present value that has no text form also becomes empty here, so a required key then
    // reports "missing" although it is there.
    const QString text = value ? json::asTextForm(*value).value_or(QString()) : QString();
    if (required && text.isEmpty())
        throw envelopeError("missing ", key);
    return text;
}

bool jsonBool(const Json &map, std::string_view key)
{
    const Json *value = json::member(map, key);
    if (!value || !value->is_boolean())
        throw envelopeError("invalid ", key);
    return value->get<bool>();
}

} // namespace sync_envelope

using namespace sync_envelope;

AccountSyncEvent AccountSyncEvent::fromJson(const Json &map)
{
    // Checked before the other fields, so an event with several defects reports its payload first.
    // The dereference at the end of this method relies on this check.
    const Json *payload = json::member(map, "payload");
    if (!payload || !payload->is_object())
        throw FormatError(QStringLiteral("sync event payload must be an object"));
    AccountSyncEvent event;
    event.protocolVersion = jsonInt(map, "protocol_version");
    event.schemaVersion = jsonInt(map, "schema_version");
    event.eventId = jsonString(map, "event_id");
    event.eventType = jsonString(map, "event_type");
    event.accountSeq = jsonInt(map, "account_seq");
    event.sessionId = jsonString(map, "session_id", false);
    event.entityId = jsonString(map, "entity_id");
    event.entityRevision = jsonInt(map, "entity_revision");
    event.required = jsonBool(map, "required");
    event.serverCreatedAt = jsonString(map, "server_created_at");
    event.payloadSha256 = jsonString(map, "payload_sha256");
    event.payload = JsonObject(*payload);
    return event;
}

Json AccountSyncEvent::toCanonicalMap() const
{
    Json map = envelopeMap();
    map["payload"] = payload.json();
    return map;
}

std::string AccountSyncEvent::canonicalUtf8() const
{
    const Json envelope = envelopeMap();
    std::vector<CanonicalMember> members;
    members.reserve(envelope.size() + 1);
    // The members point into envelope and into this event's payload instead of owning values, so
    // both must stay alive and unchanged until the text is built.
    for (auto it = envelope.begin(); it != envelope.end(); ++it)
        members.push_back(CanonicalMember{.key = it.key(), .value = &it.value(), .text = {}});
    members.push_back(CanonicalMember{.key = "payload", .value = &payload.json(), .text = {}});
    return canonicalObjectUtf8(std::move(members));
}

Json AccountSyncEvent::envelopeMap() const
{
    Json map = Json::object();
    map["protocol_version"] = protocolVersion;
    map["schema_version"] = schemaVersion;
    map["event_id"] = json::fromString(eventId);
    map["event_type"] = json::fromString(eventType);
    map["account_seq"] = accountSeq;
    // An event that arrived with an empty or null session_id is therefore written without the key,
    // exactly like one that never had it.
    if (!sessionId.isEmpty())
        map["session_id"] = json::fromString(sessionId);
    map["entity_id"] = json::fromString(entityId);
    map["entity_revision"] = entityRevision;
    map["required"] = required;
    map["server_created_at"] = json::fromString(serverCreatedAt);
    map["payload_sha256"] = json::fromString(payloadSha256);
    return map;
}

QString AccountSyncEvent::canonicalSha256(const Json &map)
{
    // The leading :: is needed: inside the struct the bare name finds the data member
    // payloadSha256, not the free function.
    return ::payloadSha256(map);
}

bool AccountSyncEvent::isKnownType(const QString &type)
{
    // Keep the size equal to the list. With a name removed but 16 kept, the spare entry would be
    // an empty view, and an empty type would count as known.
    static const std::array<QLatin1StringView, 16> known{
        QLatin1StringView("session.upsert"),
        QLatin1StringView("session.deleted"),
        QLatin1StringView("message.upsert"),
        QLatin1StringView("message.deleted"),
        QLatin1StringView("attachment.upsert"),
        QLatin1StringView("attachment.expired"),
        QLatin1StringView("attachment.deleted"),
        QLatin1StringView("message_body.upsert"),
        QLatin1StringView("turn.upsert"),
        QLatin1StringView("change_set.upsert"),
        QLatin1StringView("read_state.upsert"),
        QLatin1StringView("agent_profile.upsert"),
        QLatin1StringView("reply_rule.upsert"),
        QLatin1StringView("reply_rule.deleted"),
        QLatin1StringView("skill_installation.upsert"),
        QLatin1StringView("device.revoked"),
    };
    for (const QLatin1StringView name : known) {
        if (type == name)
            return true;
    }
    return false;
}
