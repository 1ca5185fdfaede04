#pragma once

#include "core/completer.h"
#include "core/task_value.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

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
        // A start that throws before it has a task must not leave the slot
        // taken: every later caller would wait for it forever.
        std::optional<QCoro::Task<T>> task;
        try {
            task.emplace(start());
        } catch (...) {
            m_slot->reset();
            completer.completeError(std::current_exception());
            throw;
        }
        drive(m_slot, completer, std::move(*task));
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
