#pragma once

#include "core/json_object.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>

// One tool call of the Codex app server, handed to the tool handler of the
// chat session the call belongs to.
struct CodexDynamicToolCall {
    QString sessionId{};
    QString callId{};
    // The canonical tool name.
    QString tool{};
    JsonObject arguments{};

    friend bool operator==(const CodexDynamicToolCall &, const CodexDynamicToolCall &) = default;
};

// Answers a tool call with a response object made by
// CodexKernelAdapter::dynamicToolSuccess or dynamicToolFailure. A failure of
// the task is answered with a failure response carrying its text.
using CodexDynamicToolHandler = std::function<QCoro::Task<JsonObject>(CodexDynamicToolCall call)>;
