#pragma once

#include "core/broadcast.h"
#include "models/session_read_state.h"

// The process-wide stream of sessions' read marks. Listeners run on the event
// loop after publish() has returned. The bus keeps nothing: a listener sees
// only what is published after it subscribed.
class SessionReadBus {
public:
    // Drops a state without a session id.
    static void publish(const SessionReadState &state);
    static Broadcast<SessionReadState> &updates();
};
