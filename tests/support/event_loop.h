#pragma once

#include "core/errors.h"
#include "devcloud/event_wait.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace std::chrono_literals;

// Every wait in a test is bounded: the bound only stops a broken test from
// hanging, it is never how long a working test takes.
constexpr std::chrono::milliseconds kTestWatchdog = 10s;

class WatchdogExpired : public std::runtime_error {
public:
    WatchdogExpired()
        : std::runtime_error("the watchdog expired before the task finished")
    {
    }
};

namespace detail {
template<typename T>
using Slot = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

template<typename T>
struct TaskOutcome {
    Slot<T> value;
    std::exception_ptr error;
    bool done = false;
};

// The outcome lives on the heap: when the watchdog fires first, the task may
// still finish later and must not write into a dead stack frame.
template<typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome->value.emplace(true);
        } else {
            outcome->value.emplace(co_await task);
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}
} // namespace detail

// Starts the task now and gives its outcome, which fills in when the task
// finishes while the test goes on driving the event loop or a virtual clock.
template<typename T>
std::shared_ptr<detail::TaskOutcome<T>> startTask(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<detail::TaskOutcome<T>>();
    detail::runInto(std::move(task), outcome);
    return outcome;
}

// Runs the event loop until the task finishes and gives its value (or
// rethrows its error). Throws WatchdogExpired when it does not finish in time.
template<typename T>
T waitForTask(QCoro::Task<T> task, std::chrono::milliseconds watchdog = kTestWatchdog)
{
    auto outcome = std::make_shared<detail::TaskOutcome<T>>();
    detail::runInto(std::move(task), outcome);
    if (!waitUntil([&] { return outcome->done; }, watchdog))
        throw WatchdogExpired();
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

// The task with its value dropped, so that operations of several result
// types fit one table of cases.
template<typename T>
QCoro::Task<void> discard(QCoro::Task<T> task)
{
    co_await std::move(task);
}

// Runs the task to its end and gives the message of the error it raised,
// or none when it succeeded.
template<typename T>
std::optional<QString> waitForError(QCoro::Task<T> task, std::chrono::milliseconds watchdog = kTestWatchdog)
{
    try {
        waitForTask(std::move(task), watchdog);
    } catch (const WatchdogExpired &) {
        throw;
    } catch (...) {
        return errorMessage(std::current_exception());
    }
    return std::nullopt;
}

// Runs the event loop until every child process this test process started
// has been reaped, and the objects freed when their end was seen are gone:
// a child killed without a waiter (dropped at its time limit) is reaped by
// the loop only, and a test must not end before it is.
bool waitUntilChildrenReaped(std::chrono::milliseconds watchdog = kTestWatchdog);
