#include "services/cloud/push_wake_bus.h"

void PushWakeBus::publish(const PushWakeHint &hint)
{
    hints().publish(hint);
}

Broadcast<PushWakeHint> &PushWakeBus::hints()
{
    // Never destroyed: listeners may hold subscriptions until the process ends.
    static auto *bus = new Broadcast<PushWakeHint>(BroadcastDelivery::synchronous);
    return *bus;
}
