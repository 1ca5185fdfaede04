#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "core/errors.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <type_traits>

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

template<typename T>
QCoro::Task<void> reportEnd(Completer<bool> ended, QCoro::Task<T> task)
{
    try {
        co_await task;
        ended.complete(true);
    } catch (...) {
        ended.completeError(std::current_exception());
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

// True when the task ends within the limit, false when the clock passes the
// limit first: for a wait whose overrun is a normal outcome, not a failure.
// The task itself keeps running. A failure of the task within the limit is
// rethrown.
template<typename T>
QCoro::Task<bool> finishesWithin(Clock &clock, std::chrono::microseconds limit, QCoro::Task<T> task)
{
    const Completer<bool> ended;
    ClockTimer timer = clock.singleShot(limit, [ended] { ended.complete(false); });
    detail::reportEnd(ended, std::move(task));
    co_return co_await ended;
}
