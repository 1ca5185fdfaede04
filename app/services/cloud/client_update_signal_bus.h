#pragma once

#include "core/broadcast.h"
#include "models/client_update_signal.h"

// The process-wide notices of a newer desktop version. Listeners run inside
// publish(), in the order they subscribed; nothing is kept for later ones.
class ClientUpdateSignalBus {
public:
    static void publish(const ClientUpdateSignal &signal);
    static Broadcast<ClientUpdateSignal> &signals();
};

// The process-wide notices of a newer Codex runtime, delivered the same way.
class CodexRuntimeUpdateSignalBus {
public:
    static void publish(const CodexRuntimeUpdateSignal &signal);
    static Broadcast<CodexRuntimeUpdateSignal> &signals();
};
