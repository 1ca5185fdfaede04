#pragma once

#include "core/broadcast.h"
#include "models/push_wake_hint.h"

// The process-wide stream of push wake hints. Listeners run inside
// publish(), in the order they subscribed, so every listener has handled one
// hint before the next is published; nothing is kept for later listeners.
class PushWakeBus {
public:
    static void publish(const PushWakeHint &hint);
    static Broadcast<PushWakeHint> &hints();
};
