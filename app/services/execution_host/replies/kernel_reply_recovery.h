#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/kernel_turn.h"
#include "core/lifetime.h"
#include "services/execution_host/replies/context_recovery_record.h"
#include "services/execution_host/execution_host_command_outcome.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class CodexEventRelayService;
class ExecutionHostState;

// One attempt of a reply turn: runs the prompt as a kernel turn whose turn
// id is the attempt id, holding its response events in the relay under that
// id (CodexEventRelayService::beginAttempt, a recovery attempt when the id
// differs from the command id), and gives its outcome through
// finishKernelAttempt. An attempt that fails before its outcome is known
// discards its held output itself and raises.
using KernelAttemptRunner = std::function<QCoro::Task<ExecutionHostCommandOutcome>(QString prompt, QString attemptId)>;

// One reply command run inside context-overflow recovery.
struct RecoverableKernelReply {
    // Below 1: the command's registered generation, else 0.
    qint64 assignmentGeneration = 0;
    QString commandId{};
    QString leaseToken{};
    QString sessionId{};
    // As the dispatch gave it, before context builders were applied.
    QString prompt{};
    AiKernel kernel = AiKernel::kelvra;
    // The session's relay of the kernel, which holds the attempts.
    std::shared_ptr<CodexEventRelayService> relay{};
    KernelAttemptRunner runAttempt{};
    // Closes the session's native agent session, and starts a fresh one.
    std::function<QCoro::Task<void>()> resetRuntime{};
    std::function<QCoro::Task<void>()> startRuntime{};
};

// interrupted, "user stopped", cancelled.
ExecutionHostCommandOutcome contextRecoveryStoppedOutcome();
// failed with the reason as error, contextOverflow.
ExecutionHostCommandOutcome contextRecoveryFailureOutcome(const QString &reason);

// POST .../context-recovery. FormatError "context recovery assignment is
// missing" below generation 1 (nothing sent), HttpError "context recovery
// snapshot failed: HTTP <status>" outside 2xx, FormatError "context recovery
// response is invalid" for a body that is not an object, else the checked
// record.
QCoro::Task<ContextRecoveryRecord> beginContextRecovery(ExecutionHostState &host, qint64 generation,
                                                        QString commandId, QString leaseToken, QString sessionId);
// POST .../context-recovery/state; HttpError "context recovery state
// failed: HTTP <status>" outside 2xx.
QCoro::Task<void> advanceContextRecovery(ExecutionHostState &host, qint64 generation, QString commandId,
                                         QString expectedState, QString leaseToken, QString newState);
// The attempt's outcome with the answer held so far (or, for an attempt that
// went live, the relay's final text of the turn, read and kept); failed
// "context_recovery_response_too_large" for a held attempt that outgrew its
// buffer.
ExecutionHostCommandOutcome finishKernelAttempt(const CodexEventRelayService &relay, const QString &turnId,
                                                const KernelTurnResult &result);
// Runs the reply's first attempt and, when its agent ran out of context and
// nothing of it was shown, one recovery attempt in a fresh native session.
// The command's turn handle is cleared afterwards. The host must outlive
// the task while the token lives.
QCoro::Task<ExecutionHostCommandOutcome> runRecoverableKernelReply(ExecutionHostState &host, LifetimeToken hostAlive,
                                                                   RecoverableKernelReply reply);
