/*
 * Reads interrupt requests and decides which command they mean. The identity keys may stand at the
 * top level of a request, inside its target object, or in both places; they are merged into one
 * target, which is then compared with the identity of an execution. Reading a request never fails
 * outwardly: a target that cannot be merged is recorded as text for whoever answers the request.
 */
#include "services/execution_host/worker/worker_interrupt_request.h"

#include "core/errors.h"
#include "services/execution_host/worker/worker_command.h"

#include <nlohmann/json.hpp>

#include <array>

namespace {

// With several conflicts the error names the first key in this order, so session_id comes before
// command_id.
constexpr std::array<const char *, 4> kIdentityKeys{"session_id", "command_id", "turn_id", "assignment_generation"};

// The text a conflict check compares: null reads as "null".
QString comparedText(const Json &value)
{
    // A value without a text form counts as empty, so two such values do not conflict.
    return value.is_null() ? QStringLiteral("null") : json::asTextForm(value).value_or(QString()).trimmed();
}

bool hasKey(const Json &object, const char *key)
{
    // Presence counts, not content: a key holding null is still present.
    return json::member(object, key) != nullptr;
}

} // namespace

Json executionHostInterruptTarget(const Json &request)
{
    const Json *given = json::member(request, "target");
    if (given && !given->is_null() && !given->is_object())
        throw FormatError(QStringLiteral("interrupt target must be an object"));
    // An absent or null target becomes an empty object, which leaves the top-level keys to decide
    // alone.
    const Json target = given && given->is_object() ? *given : Json::object();
    Json merged = Json::object();
    for (const char *key : kIdentityKeys) {
        const Json *top = json::member(request, key);
        const Json *inner = json::member(target, key);
        if (top && inner && comparedText(*top) != comparedText(*inner))
            throw FormatError(QStringLiteral("interrupt target conflicts with ") + QLatin1String(key));
        // Both sides agree after trimming at this point, yet the nested value is the one kept: " a
        // " inside and "a" outside give " a ".
        if (inner)
            merged[key] = *inner;
        else if (top)
            merged[key] = *top;
    }
    return merged;
}

Json executionHostInterruptIdentity(const Json &target, const std::optional<Json> &matchedCommand)
{
    Json identity = Json::object();
    if (matchedCommand && executionHostInterruptMatches(target, *matchedCommand)) {
        for (auto it = matchedCommand->begin(); it != matchedCommand->end(); ++it)
            identity[it.key()] = it.value();
    }
    // session_id is not in this list, so without a matching command the result has none.
    for (const char *key : {"command_id", "turn_id", "assignment_generation"}) {
        if (const Json *value = json::member(target, key))
            identity[key] = *value;
    }
    return identity;
}

bool executionHostInterruptMatches(const Json &target, const Json &identity)
{
    for (const char *key : {"session_id", "command_id"}) {
        // Only the target's side is trimmed: " c1 " matches an identity of "c1", while an identity
        // stored with spaces matches nothing.
        const QString named = json::textForm(target, key).trimmed();
        if (named.isEmpty() || named != json::textForm(identity, key))
            return false;
    }
    for (const char *key : {"turn_id", "assignment_generation"}) {
        if (!hasKey(target, key) && !hasKey(identity, key))
            continue;
        // A key on one side only fails here: with turn_id "t1" in the identity and none in the
        // target, the named text is empty.
        const QString named = json::textForm(target, key).trimmed();
        if (named.isEmpty() || named != json::textForm(identity, key))
            return false;
    }
    return true;
}

WorkerInterruptRequest WorkerInterruptRequest::fromJson(const Json &data)
{
    WorkerInterruptRequest request;
    request.requestId = json::textForm(data, "request_id").trimmed();
    request.sessionId = json::textForm(data, "session_id").trimmed();
    request.kernel = AiKernelLabel::fromWireName(WorkerCommand::kernelTypeOf(data));
    request.sentIdentity = JsonObject(executionHostInterruptIdentity(data));
    try {
        request.target = JsonObject(executionHostInterruptTarget(data));
    } catch (const FormatError &error) {
        // WorkerInterrupts::handleWorkerInterrupt throws this text again, so an unreadable target
        // still gets an answer.
        request.targetFailure = error.message();
    }
    return request;
}
