#include "services/cloud/session_read_bus.h"

void SessionReadBus::publish(const SessionReadState &state)
{
    if (state.sessionId.isEmpty())
        return;
    updates().publish(state);
}

Broadcast<SessionReadState> &SessionReadBus::updates()
{
    // Never destroyed: listeners may hold subscriptions until the process ends.
    static auto *bus = new Broadcast<SessionReadState>(BroadcastDelivery::queued);
    return *bus;
}
