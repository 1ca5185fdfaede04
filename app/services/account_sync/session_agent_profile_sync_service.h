#pragma once

#include "core/broadcast.h"
#include "models/session_agent_profile_state.h"

// The process-wide stream of sessions' agent-profile changes pushed by the
// cloud. Nothing is stored; listeners run on the event loop after publish()
// has returned.
class SessionAgentProfileSyncService {
public:
    // Drops a state without a session id.
    static void publish(const SessionAgentProfileState &state);
    static Broadcast<SessionAgentProfileState> &updates();
};
