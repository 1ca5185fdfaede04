/*
 * Turns the cloud's report of a turn into a normalised state and writes it back out. Reading trims
 * the identifiers and lower-cases the state first, then derives the working flag from that cleaned
 * state. Writing emits the derived flag, not the one the cloud sent.
 */
#include "models/agent_turn_state.h"

#include <nlohmann/json.hpp>

namespace {

QString trimmedTextForm(const Json &json, std::string_view key)
{
    return json::textForm(json, key).trimmed();
}

} // namespace

AgentTurnState AgentTurnState::fromJson(const Json &json)
{
    AgentTurnState turn;
    turn.sessionId = trimmedTextForm(json, "session_id");

    const Json *turnId = json::member(json, "turn_id");
    // A turn_id that is present and not null wins even when it is blank: {"turn_id": "", "id":
    // "t1"} gives an empty turnId, not "t1".
    turn.turnId = (turnId && !turnId->is_null()) ? json::asTextForm(*turnId).value_or(QString()).trimmed()
                                                 : trimmedTextForm(json, "id");

    // Only an absent or null state is idle; an empty text stays empty.
    const Json *state = json::member(json, "state");
    const std::optional<QString> stateText = state ? json::asTextForm(*state) : std::nullopt;
    turn.state = stateText.value_or(QStringLiteral("idle")).trimmed().toLower();

    turn.stateSeq = json::integerLenient(json, "state_seq").value_or(0);
    // The state must be set and normalised before this line, because isWorkingState compares
    // exactly. The flag can only add to the state: "working": false with the state " Running "
    // still gives true.
    turn.working = json::booleanOr(json, "working", false) || isWorkingState(turn.state);
    turn.kernelType = trimmedTextForm(json, "kernel_type");
    turn.executorId = trimmedTextForm(json, "executor_id");
    turn.finalMessageId = trimmedTextForm(json, "final_message_id");
    // The one text kept with its surrounding white space.
    turn.errorDetail = json::textForm(json, "error_detail");
    turn.updatedAt = trimmedTextForm(json, "updated_at");
    turn.errorCode = trimmedTextForm(json, "error_code");
    if (const Json *parameters = json::member(json, "error_params"))
        turn.errorParameters = JsonObject(*parameters);
    return turn;
}

Json AgentTurnState::toJson() const
{
    Json object = Json::object();
    object["session_id"] = json::fromString(sessionId);
    object["turn_id"] = json::fromString(turnId);
    object["state"] = json::fromString(state);
    object["state_seq"] = stateSeq;
    object["working"] = working;
    object["kernel_type"] = json::fromString(kernelType);
    object["executor_id"] = json::fromString(executorId);
    object["final_message_id"] = json::fromString(finalMessageId);
    object["error_detail"] = json::fromString(errorDetail);
    object["updated_at"] = json::fromString(updatedAt);
    object["error_code"] = json::fromString(errorCode);
    object["error_params"] = errorParameters.json();
    return object;
}

bool AgentTurnState::isWorkingState(const QString &state)
{
    for (const char *working : {"queued", "dispatched", "running", "waiting_user", "finalizing"}) {
        if (state == QLatin1String(working))
            return true;
    }
    return false;
}
