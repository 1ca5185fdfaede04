#pragma once

#include "core/completer.h"

#include <QtCore/QHash>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

// One running operation per key (a session's relay, its binding), shared by
// every caller of that key that arrives while it runs: they get the first
// call's result (or error). Keys run apart, and a key with nothing running
// takes no memory. Once a key's operation has finished, the next call for it
// starts a new one.
template<typename Key, typename T>
class KeyedSingleFlight {
public:
    bool isRunning(const Key &key) const { return m_running->contains(key); }

    template<typename Start>
    QCoro::Task<T> run(Key key, Start start)
    {
        if (const auto running = m_running->constFind(key); running != m_running->cend()) {
            const Completer<T> first = running.value();
            co_return co_await first;
        }
        // Only the table is touched after the operation: its owner may be
        // gone by then, and waiters still have to be told.
        const std::shared_ptr<QHash<Key, Completer<T>>> table = m_running;
        const Completer<T> completer;
        table->insert(key, completer);
        std::exception_ptr error;
        std::optional<T> value;
        try {
            QCoro::Task<T> task = start();
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        // Free the entry first, so that a waiter that calls again starts anew.
        table->remove(key);
        if (error) {
            completer.completeError(error);
            std::rethrow_exception(error);
        }
        completer.complete(*value);
        co_return std::move(*value);
    }

private:
    std::shared_ptr<QHash<Key, Completer<T>>> m_running = std::make_shared<QHash<Key, Completer<T>>>();
};
