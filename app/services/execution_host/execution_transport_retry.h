#pragma once

#include "core/clock.h"
#include "core/task_value.h"
#include "services/cloud/api_request.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <type_traits>

class ApiService;

// Whether a failed HTTP attempt never got an answer: a time-out, or a
// connection that failed, was refused, dropped or aborted (TLS included).
// An answer of any status is not such a failure.
bool isExecutionTransportFailure(const std::exception_ptr &error);

// Runs the attempt (a callable giving a QCoro::Task) up to three times,
// trying again only after a transport failure: 250 ms before the second
// attempt and 750 ms before the third, on the clock. Any other failure, and
// the third one, is raised unchanged.
template<typename Attempt>
auto withExecutionTransportRetry(Clock &clock, Attempt attempt) -> decltype(attempt())
{
    using Result = typename TaskValue<decltype(attempt())>::type;
    constexpr std::chrono::milliseconds waits[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(750)};
    for (int tried = 1;; ++tried) {
        std::exception_ptr failure;
        try {
            auto task = attempt();
            if constexpr (std::is_void_v<Result>) {
                co_await std::move(task);
                co_return;
            } else {
                co_return co_await std::move(task);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (tried > int(std::size(waits)) || !isExecutionTransportFailure(failure))
            std::rethrow_exception(failure);
        co_await clock.sleep(waits[tried - 1]);
    }
}

// The raw answer to the request, sent through withExecutionTransportRetry.
QCoro::Task<ApiAnswer> fetchWithExecutionTransportRetry(ApiService &api, Clock &clock, ApiRequest request);
