#pragma once

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace detail {

template<typename T>
struct CompleterState {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    bool done() const { return value.has_value() || error != nullptr; }

    void resumeWaiters(const std::shared_ptr<CompleterState> &self)
    {
        // A resumed waiter may drop the last outside reference; keep the
        // state alive until every waiter has run.
        auto keepAlive = self;
        auto waiting = std::move(waiters);
        waiters.clear();
        for (auto handle : waiting)
            handle.resume();
    }
};

} // namespace detail

// A result that is set once and can be awaited any number of times, by any
// number of coroutines. Copies share one state. Every awaiter gets its own
// copy of the value, or the error rethrown.
//
// Waiters are resumed inside complete(), in the order they started waiting.
template<typename T>
class Completer {
public:
    Completer()
        : m_state(std::make_shared<detail::CompleterState<T>>())
    {
    }

    bool isCompleted() const { return m_state->done(); }

    // Later completions are ignored; the first one wins.
    template<typename U = T>
        requires(!std::is_void_v<T> && std::is_convertible_v<U, T>)
    bool complete(U &&value) const
    {
        if (m_state->done())
            return false;
        m_state->value.emplace(std::forward<U>(value));
        m_state->resumeWaiters(m_state);
        return true;
    }

    bool complete() const
        requires std::is_void_v<T>
    {
        if (m_state->done())
            return false;
        m_state->value.emplace(true);
        m_state->resumeWaiters(m_state);
        return true;
    }

    bool completeError(std::exception_ptr error) const
    {
        if (m_state->done())
            return false;
        m_state->error = error ? error : std::make_exception_ptr(std::logic_error("completed with a null error"));
        m_state->resumeWaiters(m_state);
        return true;
    }

    template<typename E>
    bool completeError(E error) const
    {
        return completeError(std::make_exception_ptr(std::move(error)));
    }

    // The value of a completed completer; throws its error when it failed.
    auto result() const
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<T>)
            return T(*m_state->value);
    }

    auto operator co_await() const noexcept
    {
        struct Awaiter {
            std::shared_ptr<detail::CompleterState<T>> state;
            bool await_ready() const noexcept { return state->done(); }
            void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
            auto await_resume() const
            {
                if (state->error)
                    std::rethrow_exception(state->error);
                if constexpr (!std::is_void_v<T>)
                    return T(*state->value);
            }
        };
        return Awaiter{m_state};
    }

    // A task that completes with this completer.
    QCoro::Task<T> task() const
    {
        const Completer copy = *this;
        co_return co_await copy;
    }

    // Identity: copies of one completer are equal, two completers never are.
    friend bool operator==(const Completer &a, const Completer &b) { return a.m_state == b.m_state; }

private:
    std::shared_ptr<detail::CompleterState<T>> m_state;
};
