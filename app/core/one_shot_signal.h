#pragma once

#include "core/completer.h"

#include <functional>
#include <map>
#include <memory>

// A completer of nothing that also tells listeners: firing it releases every
// waiter and runs every listener once; firing it again does nothing. Copies
// share one state. Used to abort requests and to end waits early.
class OneShotSignal {
public:
    bool isFired() const { return m_state->done.isCompleted(); }

    void fire() const
    {
        if (!m_state->done.complete())
            return;
        // A listener may remove others or itself: run a copy.
        const auto listeners = std::exchange(m_state->listeners, {});
        for (const auto &[id, listener] : listeners)
            listener();
    }

    // Runs the listener when the signal fires (at once when it has). The id
    // removes it again.
    int onFire(std::function<void()> listener) const
    {
        if (isFired()) {
            listener();
            return 0;
        }
        const int id = ++m_state->nextId;
        m_state->listeners.emplace(id, std::move(listener));
        return id;
    }
    void removeListener(int id) const { m_state->listeners.erase(id); }

    auto operator co_await() const noexcept { return m_state->done.operator co_await(); }

    friend bool operator==(const OneShotSignal &a, const OneShotSignal &b) { return a.m_state == b.m_state; }

private:
    struct State {
        Completer<void> done;
        std::map<int, std::function<void()>> listeners;
        int nextId = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
