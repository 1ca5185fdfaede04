#pragma once

#include "agent_kernel/kernel_execution_environment.h"
#include "core/completer.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>

// Compared by identity only; the order is fixed.
enum class KernelFailureKind {
    none,
    contextOverflow,
    cancelled,
    other,
};

QString enumName(KernelFailureKind kind);
QString enumText(KernelFailureKind kind);

// Raised when a turn is cancelled before the model ran. It carries nothing:
// every throw is the same value.
class KernelTurnCancelledException : public std::exception {
public:
    const char *what() const noexcept override;
    QString message() const;
};

struct KernelTurnResult {
    // "completed", "failed", "interrupted", "cancelled" (an ACP kernel
    // stopped during the turn) or a kernel's own word.
    QString status{};
    QString error{};
    KernelFailureKind failureKind = KernelFailureKind::none;

    bool succeeded() const;

    friend bool operator==(const KernelTurnResult &, const KernelTurnResult &) = default;
};

// A turn the agent has accepted. threadId and turnId are what
// AgentKernel::interruptTurn takes. The completion completes exactly once,
// with the result or the kernel's error, also when the turn fails, is
// interrupted or the kernel stops; later completions are ignored.
struct KernelTurnHandle {
    QString threadId{};
    QString turnId{};
    Completer<KernelTurnResult> completion{};

    // A handle equals its copies: the same ids and the same completion, so
    // two turns that reuse ids are still told apart.
    friend bool operator==(const KernelTurnHandle &, const KernelTurnHandle &) = default;
};

struct KernelTurnRequest {
    using ContextTextBuilder = std::function<QCoro::Task<QString>(QString nativeSessionId, QString text)>;

    QString sessionId{};
    // The cloud command id of the turn.
    QString commandId{};
    QString text{};
    // May be empty.
    QString workingDirectory{};
    // May be empty.
    QString model{};
    // May be empty.
    QString reasoningEffort{};
    QStringList imagePaths{};
    QStringList filePaths{};
    // Codex only.
    std::optional<KernelExecutionEnvironment> executionEnvironment{};
    // True once the command has been cancelled.
    std::function<bool()> isCancelled{};
    // Adds hand-off context for a native session.
    ContextTextBuilder contextTextBuilder{};

    // Throws KernelTurnCancelledException once isCancelled says so.
    void throwIfCancelled() const;
    // The prompt text for a native session: the builder's text when there is
    // a builder, else text; cancellation is checked before and after. The
    // task keeps its own copies, so the request need not outlive it.
    QCoro::Task<QString> textForNativeSession(QString nativeSessionId) const;
};
