#pragma once

#include "core/json.h"

#include <QtCore/QString>

#include <chrono>
#include <exception>

// How one protocol frames and reads its JSON-RPC messages. Each knob names a
// point where the agents' peers differ; the functions turn the peer's and
// the connection's failures into the protocol's own errors.
struct JsonRpcDialect {
    enum class Envelope {
        // Requests {"method","id","params"}, answers {"id","result"},
        // notifications {"method","params"}; no version member.
        bare,
        // "jsonrpc":"2.0" first, then requests {"id","method","params"},
        // answers {"id","result"} or {"id","error":{"code","message"}},
        // notifications {"method","params"}.
        version2,
    };
    enum class MethodRule {
        // The text form of any value; an empty text is no method.
        nonEmptyTextForm,
        // A JSON string, even an empty one.
        string,
    };
    enum class IdMatch {
        // The id's decimal text, as a number or as a string: 7 and "7"
        // answer request 7; "07", " 7" and 7.0 do not.
        decimalText,
        // An integer as it is; any other value through its text form read as
        // a decimal integer: " 7" answers request 7, 7.0 and "7.5" do not.
        integerOrText,
    };
    enum class TimeoutStart {
        // When the request is made, so that the wait for earlier writes
        // counts.
        whenCalled,
        // Once its line has reached the pipe: only the wait for the answer
        // counts.
        whenWritten,
    };

    Envelope envelope = Envelope::version2;
    MethodRule method = MethodRule::string;
    // A message with a method and a null id is a notification, or dropped.
    bool nullIdIsNotification = false;
    // A response with neither "result" nor "error" is dropped, or completes
    // its request with null.
    bool dropsResponseWithoutOutcome = true;
    // Only an "error" that is an object fails the request (any other leaves
    // the result), or any "error" member does.
    bool onlyErrorObjectsFail = false;
    IdMatch idMatch = IdMatch::integerOrText;
    TimeoutStart timeoutStart = TimeoutStart::whenCalled;

    // The failure of a request answered with this "error" member.
    std::exception_ptr (*responseError)(const Json &error) = nullptr;
    // The failure of a request whose time-out ran out.
    std::exception_ptr (*timeoutError)(const QString &method, std::chrono::microseconds timeout) = nullptr;
    // The failure of a write, given the transport's.
    std::exception_ptr (*writeError)(std::exception_ptr failure) = nullptr;
    // The failure of a request whose answer came on a line that could not be
    // read, with the reason.
    std::exception_ptr (*unreadableAnswerError)(const QString &reason) = nullptr;
};
