#pragma once

#include "core/completer.h"

#include <QtCore/QObject>
#include <QtCore/QThread>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

// Runs blocking work (archive extraction, hashing of large files) on a
// one-shot thread of its own and completes on the calling thread's event loop
// with the work's value, or rethrows the exception it raised with its type
// intact. The work must share nothing with the loop: give it copies of its
// inputs. The calling thread needs a running event loop to hear back.
template<typename T>
QCoro::Task<T> runOnWorkerThread(std::function<T()> work)
{
    struct Outcome {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    QThread *thread = QThread::create([work = std::move(work), outcome]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                outcome->value.emplace(true);
            } else {
                outcome->value.emplace(work());
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
    });
    // The thread object lives on the calling thread, so "finished" (emitted
    // by the worker as it ends) reaches these slots through the caller's
    // event loop: the outcome is read only after the worker wrote it.
    const Completer<void> finished;
    QObject::connect(thread, &QThread::finished, thread, [finished] { finished.complete(); });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    co_await finished;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*outcome->value);
}
