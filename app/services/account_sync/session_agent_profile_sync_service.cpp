#include "services/account_sync/session_agent_profile_sync_service.h"

void SessionAgentProfileSyncService::publish(const SessionAgentProfileState &state)
{
    if (state.sessionId.isEmpty())
        return;
    updates().publish(state);
}

Broadcast<SessionAgentProfileState> &SessionAgentProfileSyncService::updates()
{
    // Never destroyed: listeners may hold subscriptions until the process ends.
    static auto *bus = new Broadcast<SessionAgentProfileState>(BroadcastDelivery::queued);
    return *bus;
}
