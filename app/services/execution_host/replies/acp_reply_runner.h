#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/kernel_turn.h"
#include "core/lifetime.h"
#include "services/execution_host/execution_host_command_outcome.h"
#include "services/execution_host/relay/kernel_relay_pool.h"
#include "services/execution_host/replies/kernel_reply_recovery.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class AcpReplyKernel;
class AgentKernel;
class AttachedHost;
class ReplyWorkspace;
class SessionMemoryService;

struct AcpReplyRunnerServices {
    // The ACP kernels; a kind left out refuses its turns.
    std::shared_ptr<AcpReplyKernel> devin{};
    std::shared_ptr<AcpReplyKernel> claude{};
    std::shared_ptr<AcpReplyKernel> antigravity{};
    std::shared_ptr<ReplyWorkspace> workspace{};
    // The process's session memory, asked for on the first turn that is
    // remembered; none remembers nothing. What it gives must outlive the
    // runner.
    std::function<SessionMemoryService *()> sessionMemory{};
    // Makes and starts a session's relay of the kernel's events.
    std::function<QCoro::Task<KernelRelayPool::Relay>(AgentKernel &kernel, QString sessionId)> makeRelay{};
    // Runs a command's attempts inside context-overflow recovery, on the
    // session's relay of the kernel.
    std::function<QCoro::Task<ExecutionHostCommandOutcome>(
        qint64 assignmentGeneration, QString commandId, AiKernel kernel, QString leaseToken,
        KernelAttemptRunner runAttempt, QString sessionId, QString prompt, KernelRelayPool::Relay relay)>
        runRecoverably{};
};

// The reply turns of the ACP kernels (Claude Code, Antigravity, Devin): each
// command becomes the session's active command, runs inside context-overflow
// recovery on the session's relay of its kernel, and a completed turn is
// remembered in the session memory.
class AcpReplyRunner {
public:
    struct Options {
        KernelTurnRequest::ContextTextBuilder contextTextBuilder{};
        KernelTurnRequest::ContextTextBuilder recoveryTextBuilder{};
    };

    // The host must outlive the runner.
    AcpReplyRunner(const AttachedHost &host, AcpReplyRunnerServices services);
    AcpReplyRunner(const AcpReplyRunner &) = delete;
    AcpReplyRunner &operator=(const AcpReplyRunner &) = delete;

    // One command of an ACP kernel.
    QCoro::Task<ExecutionHostCommandOutcome> runReply(AiKernel kernel, QString sessionId, QString prompt,
                                                      qint64 assignmentGeneration, QString commandId,
                                                      QStringList filePaths, QString leaseToken,
                                                      QStringList imagePaths, QString model,
                                                      QString reasoningEffort, Options options);
    // ArgumentError for a kind that is not ACP; UnsupportedOperationError
    // for one the runner was not given.
    AcpReplyKernel &acpKernel(AiKernel kernel) const;
    // Closes the session's agent and clears its binding, so that the next
    // turn starts a fresh agent session. Recovery resets and restarts a
    // session's runtime through these two.
    QCoro::Task<void> restartSession(AiKernel kernel, QString sessionId);
    // A fresh runtime of the session; nothing for a kind it was not given.
    QCoro::Task<void> startFreshSession(AiKernel kernel, QString sessionId);
    // Ends the remote marks of the sessions with an active command and
    // disposes Devin's relays, then Claude Code's and Antigravity's.
    QCoro::Task<void> disposeRelays();
    int relayCount(AiKernel kernel) const;

private:
    KernelRelayPool &relays(AiKernel kernel);
    std::shared_ptr<AcpReplyKernel> given(AiKernel kernel) const;
    // One attempt of a command that is already the session's active
    // command: the attempt id is the kernel's turn id (the command id for a
    // first attempt).
    QCoro::Task<ExecutionHostCommandOutcome> runAttempt(AiKernel kernel, QString sessionId, QString prompt,
                                                        QString attemptId, QString commandId,
                                                        KernelTurnRequest::ContextTextBuilder textBuilder,
                                                        QStringList filePaths, QStringList imagePaths, QString model,
                                                        QString reasoningEffort);
    QCoro::Task<ExecutionHostCommandOutcome> driveTurn(AiKernel kernel, QString sessionId, QString prompt,
                                                       QString attemptId, QString commandId,
                                                       KernelTurnRequest::ContextTextBuilder textBuilder,
                                                       QStringList filePaths, QStringList imagePaths, QString model,
                                                       QString reasoningEffort, KernelRelayPool::Relay relay,
                                                       QString projectFolder);
    // "project:<id>", else "path:<folder>", else "session:<session id>".
    QString memoryProjectKey(const QString &sessionId) const;
    // The process's session memory with its vocabularies loaded; none when
    // the runner was given none.
    QCoro::Task<SessionMemoryService *> sessionMemory();
    // Remembers a completed turn without waiting; a failure is logged.
    void recordTurnInMemory(AiKernel kernel, const QString &sessionId, const QString &prompt,
                            const QString &commandId, const QString &assistantText);
    QCoro::Task<void> recordTurn(QString kernelWord, QString projectKey, QString sessionId, QString prompt,
                                 QString commandId, QString assistantText);

    const AttachedHost &m_host;
    AcpReplyRunnerServices m_services;
    KernelRelayPool m_claudeRelays;
    KernelRelayPool m_antigravityRelays;
    KernelRelayPool m_devinRelays;
    SessionMemoryService *m_sessionMemory = nullptr;
    // Last, so that waiting coroutines see the object gone first.
    Lifetime m_lifetime;
};
