#pragma once

#include "agent_kernel/jsonrpc/json_rpc_dialect.h"
#include "core/errors.h"

#include <nlohmann/json.hpp>

// The two readings the agents' peers need, with failures that show what the
// connection handed over: a response's error as its compact JSON, a time-out
// with its method, a write failure as it came.
namespace test_dialects {

inline std::exception_ptr responseError(const Json &error)
{
    return std::make_exception_ptr(StateError(QStringLiteral("error ") + json::dumpText(error)));
}

inline std::exception_ptr timeoutError(const QString &method, std::chrono::microseconds timeout)
{
    return std::make_exception_ptr(TimeoutError(QStringLiteral("timed out: ") + method, timeout));
}

inline std::exception_ptr writeError(std::exception_ptr failure)
{
    return failure;
}

inline std::exception_ptr unreadableAnswerError(const QString &reason)
{
    return std::make_exception_ptr(StateError(QStringLiteral("unreadable ") + reason));
}

// No version member, lenient about methods, null ids, ids and errors; the
// time-out counts from the write.
inline JsonRpcDialect lenient()
{
    return JsonRpcDialect{
        .envelope = JsonRpcDialect::Envelope::bare,
        .method = JsonRpcDialect::MethodRule::nonEmptyTextForm,
        .nullIdIsNotification = true,
        .dropsResponseWithoutOutcome = false,
        .onlyErrorObjectsFail = true,
        .idMatch = JsonRpcDialect::IdMatch::decimalText,
        .timeoutStart = JsonRpcDialect::TimeoutStart::whenWritten,
        .responseError = responseError,
        .timeoutError = timeoutError,
        .writeError = writeError,
        .unreadableAnswerError = unreadableAnswerError,
    };
}

// JSON-RPC 2.0 as written, strict about what a message is; the time-out
// counts from the call.
inline JsonRpcDialect strict()
{
    return JsonRpcDialect{
        .envelope = JsonRpcDialect::Envelope::version2,
        .method = JsonRpcDialect::MethodRule::string,
        .nullIdIsNotification = false,
        .dropsResponseWithoutOutcome = true,
        .onlyErrorObjectsFail = false,
        .idMatch = JsonRpcDialect::IdMatch::integerOrText,
        .timeoutStart = JsonRpcDialect::TimeoutStart::whenCalled,
        .responseError = responseError,
        .timeoutError = timeoutError,
        .writeError = writeError,
        .unreadableAnswerError = unreadableAnswerError,
    };
}

} // namespace test_dialects
