/*
 * Declares the plain value that carries one approval question from a kernel to whoever answers it,
 * with the kinds such a question can have.
 */
#pragma once

#include "agent_kernel/ai_kernel.h"
#include "core/json_object.h"

#include <QtCore/QString>

// The order must match the name table in the .cpp, which is indexed by the enumerator's value.
enum class KernelApprovalKind {
    commandExecution,
    fileChange,
    permissions,
    userInput,
    dynamicTool,
    unknown,
};

QString enumName(KernelApprovalKind kind);
QString enumText(KernelApprovalKind kind);

// A kernel's request for a decision, answered through
// AgentKernel::respondToApproval under engineRequestKey.
struct KernelApprovalRequest {
    QString engineRequestKey{};
    AiKernel kernel = AiKernel::kelvra;
    KernelApprovalKind kind = KernelApprovalKind::unknown;
    QString sessionId{};
    QString threadId{};
    QString turnId{};
    QString itemId{};
    QString title{};
    QString detail{};
    // The kernel's raw request.
    JsonObject payload{};

    friend bool operator==(const KernelApprovalRequest &, const KernelApprovalRequest &) = default;
};
