/*
 * Gives each kind of signal one broadcast for the whole process. The static local in signals()
 * creates it on first use, and publish() goes through the same accessor, so publishers and
 * subscribers meet on one object.
 */
#include "services/cloud/client_update_signal_bus.h"

void ClientUpdateSignalBus::publish(const ClientUpdateSignal &signal)
{
    signals().publish(signal);
}

Broadcast<ClientUpdateSignal> &ClientUpdateSignalBus::signals()
{
    // Never destroyed: listeners may hold subscriptions until the process ends.
    static auto *bus = new Broadcast<ClientUpdateSignal>(BroadcastDelivery::synchronous);
    return *bus;
}

void CodexRuntimeUpdateSignalBus::publish(const CodexRuntimeUpdateSignal &signal)
{
    signals().publish(signal);
}

Broadcast<CodexRuntimeUpdateSignal> &CodexRuntimeUpdateSignalBus::signals()
{
    static auto *bus = new Broadcast<CodexRuntimeUpdateSignal>(BroadcastDelivery::synchronous);
    return *bus;
}
