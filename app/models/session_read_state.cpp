/*
 * Reads a session's read marks from JSON; a number that yields no integer becomes 0, the same as a
 * real 0.
 */
#include "models/session_read_state.h"

#include <nlohmann/json.hpp>

SessionReadState SessionReadState::fromJson(const Json &json)
{
    SessionReadState state;
    state.sessionId = json::textForm(json, "session_id").trimmed();
    state.readThroughSeq = json::integerLenient(json, "read_through_seq").value_or(0);
    state.latestIncomingSeq = json::integerLenient(json, "latest_incoming_seq").value_or(0);
    state.unreadCount = json::integerLenient(json, "unread_count").value_or(0);
    return state;
}
