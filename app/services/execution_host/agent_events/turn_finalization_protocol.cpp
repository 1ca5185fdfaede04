/*
 * Builds the payloads and event ids under which worker receipts are stored, and derives the hash,
 * the error bound and the usage id of a finalization. The functions keep no state and do no I/O,
 * so equal arguments give equal results. The payload builders put the lease token inside
 * "request", which is where the receipt service replaces it when a command gets a new lease.
 */
#include "services/execution_host/agent_events/turn_finalization_protocol.h"

#include "core/sha256.h"
#include "services/cloud/canonical_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace turn_finalization {

bool isFinalizationState(const std::optional<QString> &state)
{
    // An empty optional compares unequal to the literals, so a missing state gives false. The
    // match is exact: "Completed" or " failed" is refused.
    return state == QLatin1String("completed") || state == QLatin1String("failed")
           || state == QLatin1String("interrupted");
}

bool isCommandResultStatus(const std::optional<QString> &status)
{
    return status == QLatin1String("executed") || status == QLatin1String("failed")
           || status == QLatin1String("interrupted");
}

// The id depends on the command alone ("c1" gives "finalize_c1"), so queueing the same command
// twice meets the same row: the store re-arms it when payload and session are equal and raises
// StateError when they differ.
QString finalizationEventId(const QString &commandId)
{
    return QStringLiteral("finalize_") + commandId;
}

QString commandResultEventId(const QString &commandId)
{
    return QStringLiteral("result_") + commandId;
}

Json turnFinalizationPayload(const QString &workerId, const QString &commandId, const Json &request,
                             const QString &accountCacheId)
{
    Json payload = Json::object();
    payload["delivery_kind"] = kTurnFinalizeKind;
    payload["worker_id"] = json::fromString(workerId);
    payload["command_id"] = json::fromString(commandId);
    payload["request"] = request;
    payload[kAgentEventAccountMember] = json::fromString(accountCacheId);
    return payload;
}

// The generation sits beside "request" here, whereas v1FinalizePayloadSha256() reads a
// finalization's generation from inside its request.
Json commandResultPayload(const QString &workerId, const QString &commandId, qint64 assignmentGeneration,
                          const QString &status, const QString &result, const QString &leaseToken,
                          const QString &accountCacheId)
{
    Json request = Json::object();
    request["status"] = json::fromString(status);
    request["result"] = json::fromString(result);
    request["lease_token"] = json::fromString(leaseToken);
    Json payload = Json::object();
    payload["delivery_kind"] = kCommandResultKind;
    payload["worker_id"] = json::fromString(workerId);
    payload["command_id"] = json::fromString(commandId);
    payload["assignment_generation"] = assignmentGeneration;
    payload["request"] = std::move(request);
    payload[kAgentEventAccountMember] = json::fromString(accountCacheId);
    return payload;
}

} // namespace turn_finalization

// Ids and the state are hashed trimmed, but final_text and error_detail as they stand, so a
// trailing space in either of those gives another hash.
QString v1FinalizePayloadSha256(const QString &commandId, const Json &request)
{
    QStringList attachmentIds;
    if (const Json *ids = json::member(request, "attachment_ids"); ids && ids->is_array()) {
        for (const Json &id : *ids) {
            // Entries without a text form and blank ones are dropped; duplicates stay and are
            // hashed twice.
            const QString text = json::asTextForm(id).value_or(QString()).trimmed();
            if (!text.isEmpty())
                attachmentIds.append(text);
        }
    }
    // QString orders by UTF-16 code units, as the cloud sorts them.
    std::sort(attachmentIds.begin(), attachmentIds.end());

    Json hashed = Json::object();
    hashed["command_id"] = json::fromString(commandId.trimmed());
    hashed["finalization_id"] = json::fromString(json::textForm(request, "finalization_id").trimmed());
    hashed["assignment_generation"] = json::integerTruncating(request, "assignment_generation").value_or(0);
    hashed["state"] = json::fromString(json::textForm(request, "state").trimmed());
    hashed["final_text"] = json::fromString(json::textForm(request, "final_text"));
    hashed["body_id"] = json::fromString(json::textForm(request, "body_id").trimmed());
    hashed["attachment_ids"] = json::fromStringList(attachmentIds);
    // Fixed to empty: a change_set_id in the request has no effect on the hash.
    hashed["change_set_id"] = "";
    hashed["usage_id"] = json::fromString(json::textForm(request, "usage_id").trimmed());
    hashed["error_detail"] = json::fromString(json::textForm(request, "error_detail"));
    return payloadSha256(hashed);
}

QString boundedV1ErrorDetail(const QString &text)
{
    static const QByteArray marker = QByteArrayLiteral("\n[error detail truncated]");
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= turn_finalization::kMaxErrorDetailBytes)
        return text;
    // The marker takes 25 bytes, so cut starts at 65,511 and utf8[cut] is the first byte dropped.
    // If a three-byte character begins at 65,510, that byte is a continuation byte, cut steps back
    // to 65,510 and the result has 65,535 bytes.
    qsizetype cut = turn_finalization::kMaxErrorDetailBytes - marker.size();
    // Back off over continuation bytes (10xxxxxx) to the start of the code
    // point that would be split.
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80)
        --cut;
    return QString::fromUtf8(utf8.left(cut) + marker);
}

// Trimming comes before hashing, so " c1 " and "c1" share one usage id, 46 characters long.
QString billingUsageIdForCommand(const QString &commandId)
{
    return QStringLiteral("usage_") + sha256Hex(commandId.trimmed().toUtf8()).left(40);
}
