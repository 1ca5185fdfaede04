#pragma once

#include "core/json_value.h"

#include <qcoro/qcorotask.h>

#include <exception>

// A request's answer or its failure as a value, for the ACP adapters that
// read an agent's refusal as an answer. Holds nothing of its caller.
struct AcpSettled {
    JsonValue result{};
    std::exception_ptr failure{};
};

QCoro::Task<AcpSettled> settleAcpRequest(QCoro::Task<JsonValue> request);
