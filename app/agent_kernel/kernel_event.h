#pragma once

#include "agent_kernel/ai_kernel.h"
#include "core/date_time.h"
#include "core/json_object.h"

#include <QtCore/QString>

#include <optional>

// The kinds of progress event, in their fixed order.
enum class KernelEventKind {
    turnStarted,
    // A streamed piece of the reply text.
    agentDelta,
    // One whole agent message.
    agentMessage,
    reasoningDelta,
    // Status "snapshot" replaces the whole plan.
    planDelta,
    commandStarted,
    commandOutput,
    commandCompleted,
    fileChange,
    // No kernel emits it; kept so that the indexes stay fixed.
    diffUpdated,
    toolStarted,
    toolCompleted,
    approvalRequired,
    // Status "retrying" reports a retry the kernel makes on its own; any
    // other status is a failure.
    error,
    // status holds the final status word, text the error text if any.
    turnCompleted,
};

QString enumName(KernelEventKind kind);
QString enumText(KernelEventKind kind);

// One progress event of a kernel. An item event counts as final when its
// status, trimmed and lower-cased, is "completed", "failed" or "declined".
// The data member "phase" of agentDelta and agentMessage holds "commentary"
// for commentary; absent or empty means the final answer.
struct KernelEvent {
    // The fields a maker may leave out, by name.
    struct Details {
        QString threadId{};
        QString itemId{};
        QString text{};
        QString status{};
        JsonObject data{};
        // Absent means now.
        std::optional<DateTime> createdAt{};
    };

    KernelEvent(AiKernel kernel, KernelEventKind kind, QString sessionId, QString turnId);
    KernelEvent(AiKernel kernel, KernelEventKind kind, QString sessionId, QString turnId, Details details);

    AiKernel kernel;
    KernelEventKind kind;
    QString sessionId;
    QString threadId;
    QString turnId;
    QString itemId;
    QString text;
    QString status;
    JsonObject data;
    // Always a UTC value.
    DateTime createdAt;

    friend bool operator==(const KernelEvent &, const KernelEvent &) = default;
};

// The phase of an agentDelta or agentMessage: the data member "phase",
// trimmed and lower-cased; "final_answer" when absent or empty.
QString kernelEventPhase(const KernelEvent &event);
