#pragma once

#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

// A value of a test table made only when a test reads it. Every process of a
// test binary builds all of its tables before it runs its one test, so a
// megabyte input written out in a table would be made by each of them.
template <typename T>
class Deferred {
public:
    Deferred()
        : m_make([] { return T(); })
    {
    }

    // A small value, kept as it is.
    template <typename V>
        requires std::constructible_from<T, V> && (!std::is_invocable_v<const std::decay_t<V> &>)
    Deferred(V &&value)
        : m_make([made = T(std::forward<V>(value))] { return made; })
    {
    }

    // A large one, made by the function at each read. The function must
    // return T itself: a Qt string expression returned as it is would still
    // refer to the function's temporaries when it is turned into T.
    template <typename F>
        requires std::is_same_v<std::invoke_result_t<const F &>, T>
    Deferred(F make)
        : m_make(std::move(make))
    {
    }

    T operator()() const { return m_make(); }

private:
    std::function<T()> m_make;
};
