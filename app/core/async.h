#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "core/errors.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Tells a coroutine, after it resumes, whether the object that started it
// still exists. The owner holds a Lifetime member; the coroutine takes a
// token before its first co_await and checks it after every one.
class LifetimeToken {
public:
    LifetimeToken() = default;
    explicit LifetimeToken(std::weak_ptr<const int> alive)
        : m_alive(std::move(alive))
    {
    }
    explicit operator bool() const { return !m_alive.expired(); }

private:
    std::weak_ptr<const int> m_alive;
};

class Lifetime {
public:
    Lifetime() = default;
    Lifetime(const Lifetime &) = delete;
    Lifetime &operator=(const Lifetime &) = delete;
    LifetimeToken token() const { return LifetimeToken(m_alive); }

private:
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
};

template<typename T>
struct TaskValue;
template<typename T>
struct TaskValue<QCoro::Task<T>> {
    using type = T;
};

// One running operation shared by every caller that arrives while it runs:
// the second caller gets the first call's result (or error). Once it has
// finished, the next call starts a new operation.
template<typename T>
class SingleFlight {
public:
    bool isRunning() const { return m_slot->has_value(); }

    template<typename Start>
    QCoro::Task<T> run(Start start)
    {
        if (m_slot->has_value()) {
            const Completer<T> running = **m_slot;
            co_return co_await running;
        }
        const Completer<T> completer;
        *m_slot = completer;
        drive(m_slot, completer, start());
        co_return co_await completer;
    }

private:
    using Slot = std::shared_ptr<std::optional<Completer<T>>>;

    static QCoro::Task<void> drive(Slot slot, Completer<T> completer, QCoro::Task<T> task)
    {
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                value.emplace(true);
            } else {
                value.emplace(co_await task);
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Free the slot first, so that a waiter that calls again starts anew.
        slot->reset();
        if (error)
            completer.completeError(error);
        else if constexpr (std::is_void_v<T>)
            completer.complete();
        else
            completer.complete(std::move(*value));
    }

    Slot m_slot = std::make_shared<std::optional<Completer<T>>>();
};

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

// One serial chain per key (a session, a file, a preference key). Keys with
// nothing pending take no memory.
template<typename Key = QString>
class KeyedSerialChain {
public:
    template<typename Operation>
    auto run(Key key, Operation operation) -> decltype(operation())
    {
        using Result = typename TaskValue<decltype(operation())>::type;
        auto chains = m_chains;
        auto it = chains->find(key);
        if (it == chains->end())
            it = chains->insert(key, std::make_shared<SerialChain>());
        const std::shared_ptr<SerialChain> chain = it.value();
        struct Forget {
            std::shared_ptr<QHash<Key, std::shared_ptr<SerialChain>>> chains;
            std::shared_ptr<SerialChain> chain;
            Key key;
            ~Forget()
            {
                const auto found = chains->find(key);
                if (found != chains->end() && found.value() == chain && chain->pending() == 0)
                    chains->erase(found);
            }
        };
        Forget forget{chains, chain, key};
        if constexpr (std::is_void_v<Result>)
            co_await chain->run(std::move(operation));
        else
            co_return co_await chain->run(std::move(operation));
    }

    int pending(const Key &key) const
    {
        const auto it = m_chains->constFind(key);
        return it == m_chains->cend() ? 0 : it.value()->pending();
    }
    int activeKeys() const { return int(m_chains->size()); }
    // The keys that have operations pending, for a caller that must wait
    // for all of them (run a no-op on each).
    QList<Key> keys() const { return m_chains->keys(); }

private:
    std::shared_ptr<QHash<Key, std::shared_ptr<SerialChain>>> m_chains =
        std::make_shared<QHash<Key, std::shared_ptr<SerialChain>>>();
};

namespace detail {
template<typename T>
QCoro::Task<void> settleInto(Completer<T> completer, QCoro::Task<T> task)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            completer.complete();
        } else {
            completer.complete(co_await task);
        }
    } catch (...) {
        completer.completeError(std::current_exception());
    }
}
} // namespace detail

// The task's result, or a TimeoutError with the message when the clock
// passes the limit first. The task itself keeps running; its late result is
// dropped.
template<typename T>
QCoro::Task<T> withTimeout(Clock &clock, std::chrono::microseconds limit, QCoro::Task<T> task, QString message)
{
    const Completer<T> completer;
    ClockTimer timer = clock.singleShot(limit, [completer, limit, message]() mutable {
        completer.completeError(TimeoutError(message, limit));
    });
    detail::settleInto(completer, std::move(task));
    co_return co_await completer;
}
