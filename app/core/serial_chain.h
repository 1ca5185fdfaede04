#pragma once

#include "core/completer.h"
#include "core/task_value.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <type_traits>

// Runs operations one after another in the order they were handed in. A
// failed operation does not stop the ones behind it.
class SerialChain {
public:
    template<typename Operation>
    auto run(Operation operation) -> decltype(operation())
    {
        using Result = typename TaskValue<decltype(operation())>::type;
        auto state = m_state;
        const Completer<void> previous = state->tail;
        const Completer<void> mine;
        state->tail = mine;
        ++state->pending;
        co_await previous;
        struct Release {
            std::shared_ptr<State> state;
            Completer<void> mine;
            ~Release()
            {
                --state->pending;
                mine.complete();
            }
        };
        Release release{state, mine};
        if constexpr (std::is_void_v<Result>)
            co_await operation();
        else
            co_return co_await operation();
    }

    // Operations handed in and not yet finished.
    int pending() const { return m_state->pending; }

private:
    struct State {
        Completer<void> tail = [] {
            Completer<void> done;
            done.complete();
            return done;
        }();
        int pending = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
