#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/kernel_execution_environment.h"
#include "agent_kernel/kernel_turn.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "services/execution_host/relay/codex_event_relay_service.h"
#include "services/execution_host/attached_host.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/replies/kernel_handoff_service.h"
#include "services/execution_host/relay/kernel_relay_pool.h"
#include "services/execution_host/replies/kernel_reply_recovery.h"
#include "services/execution_host/materialized_command_attachment.h"
#include "services/execution_host/replies/opencode_reply_neighbours.h"
#include "services/execution_host/replies/opencode_reply_runner.h"
#include "services/execution_host/replies/reply_dispatch_neighbours.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AcpReplyKernel;
class AcpReplyRunner;
class CodexToolWorkspace;
class ExecutionHostState;
class PreferenceStore;
class RemoteCodexTools;
class ReplySteering;
class SessionMemoryService;
class ReplyArchiveFolders;

// The two texts that hand a conversation to a native agent session: with the
// recent exchanges, and without them for a recovery.
struct KernelContextTextBuilders {
    KernelTurnRequest::ContextTextBuilder contextTextBuilder{};
    KernelTurnRequest::ContextTextBuilder recoveryTextBuilder{};
};

struct ReplyDispatchServices {
    std::shared_ptr<ReplyCodexKernel> codex;
    std::shared_ptr<ReplyWorkspace> workspace;
    // Holds the kernel-context watermarks and the ACP session bindings; must
    // outlive the dispatch.
    PreferenceStore *preferences = nullptr;
    // The archive folders of the process; must outlive the dispatch.
    ReplyArchiveFolders *archiveFolders = nullptr;
    // Replaces the host's own answers to the agent's platform tools in a
    // Codex turn (RemoteCodexTools) when set.
    std::function<CodexDynamicToolHandler(QString sessionId)> codexPlatformTools{};
    // The desktop services behind the local forms of those tools; without
    // them the local forms are refused.
    std::shared_ptr<CodexToolWorkspace> codexToolWorkspace{};
    // The local OpenCode servers of the platform kernel; none refuses its
    // turns.
    std::shared_ptr<OpenCodeRuntimeServices> openCode{};
    // The platform kernel's skill materials; none prepares none.
    std::shared_ptr<OpenCodeSkillMaterials> skillMaterials{};
    // Opens the computer-control run a skill asks for; none refuses such a
    // turn.
    std::shared_ptr<OpenCodeComputerControl> computerControl{};
    // The ACP kernels; a kind left out refuses its turns.
    std::shared_ptr<AcpReplyKernel> devin{};
    std::shared_ptr<AcpReplyKernel> claude{};
    std::shared_ptr<AcpReplyKernel> antigravity{};
    // The process's session memory, asked for on the first turn that is
    // remembered; none remembers nothing. What it gives must outlive the
    // dispatch.
    std::function<SessionMemoryService *()> sessionMemory{};
    // Adds input to the session's running Claude Code turn; true when the
    // agent took it. None steers through the claude kernel below
    // (ReplySteering::claudeSteeringThrough).
    std::function<QCoro::Task<bool>(QString sessionId, QString prompt, QStringList imagePaths,
                                    QStringList filePaths)>
        steerClaudeTurn{};
};

// The reply branch of the host's command switch: reads a reply command,
// fetches its attachments, builds its prompt and kernel context, runs it on
// the selected kernel's runner and advances the kernel-context watermark of
// a completed turn. It runs the Codex turns itself and owns the runners of
// the platform kernel (opencode_reply_runner.h) and the ACP kernels
// (acp_reply_runner.h) and the steering of running turns (reply_steering.h).
class ReplyDispatchService final : public HostReplyDispatch {
public:
    explicit ReplyDispatchService(ReplyDispatchServices services);
    ~ReplyDispatchService() override;
    ReplyDispatchService(const ReplyDispatchService &) = delete;
    ReplyDispatchService &operator=(const ReplyDispatchService &) = delete;

    void attachHost(ExecutionHostState &state, LifetimeToken hostAlive) override;
    // Codex, Claude Code and the platform kernel take input into a running
    // turn; any other kernel, or a session without one, gives none.
    QCoro::Task<std::optional<ExecutionHostCommandOutcome>> deliverSteerInput(HostSteerInput input) override;
    QCoro::Task<ExecutionHostCommandOutcome> runReply(HostReplyCommand command) override;
    QCoro::Task<ExecutionHostCommandOutcome> runUploadedFile(HostReplyCommand command) override;
    QCoro::Task<void> disposeRelays() override;

    struct CodexReplyOptions {
        QStringList attachmentIds{};
        KernelTurnRequest::ContextTextBuilder contextTextBuilder{};
        std::optional<KernelExecutionEnvironment> executionEnvironment{};
    };
    QCoro::Task<ExecutionHostCommandOutcome> runCodexReply(QString sessionId, QString prompt, QString commandId,
                                                           QStringList filePaths, QString leaseToken,
                                                           QStringList imagePaths, QString model,
                                                           QString reasoningEffort, CodexReplyOptions options);
    // The session's Codex relay, made and started once even for callers
    // that arrive together.
    QCoro::Task<std::shared_ptr<CodexEventRelayService>> codexRelayFor(QString sessionId);
    QCoro::Task<void> disposeCodexRelays();
    int codexRelayCount() const { return m_codexRelays.count(); }
    // The platform tools and remote delegation of Codex turns; made when the
    // host attaches.
    RemoteCodexTools &remoteCodexTools() const;

    // The platform kernel's session bindings (opencode_reply_runner.h).
    int openCodeBindingCount() const;
    // Their owner, which the host's interrupts and computer-control stops
    // reach as its OpenCode runtime; it lives as long as this dispatch.
    OpenCodeReplyRunner &openCodeRunner() const { return *m_openCode; }

    // The reply inside context-overflow recovery (kernel_reply_recovery.h):
    // the relay holds the attempts, the runner runs one of them; the native
    // session is reset and started afresh through this dispatch.
    QCoro::Task<ExecutionHostCommandOutcome>
    runRecoverableKernelReply(qint64 assignmentGeneration, QString commandId, AiKernel kernel, QString leaseToken,
                              KernelAttemptRunner runAttempt, QString sessionId, QString prompt,
                              std::shared_ptr<CodexEventRelayService> relay);
    // A fresh runtime of the session on an ACP kind; nothing for Codex and
    // the platform kernel.
    QCoro::Task<void> startFreshKernelSession(QString sessionId, AiKernel kernel);
    int acpRelayCount(AiKernel kernel) const;

    // Drops the session's native agent session on the kernel, so that its
    // next turn starts a fresh one.
    QCoro::Task<void> resetAgentSessionForEdit(QString sessionId, AiKernel kernel);
    // Empty when the session has none on that kernel.
    QCoro::Task<QString> nativeSessionIdentityFor(QString sessionId, AiKernel kernel);
    // The API base URL, a line break, and the account cache id (else
    // "worker:" and the worker id).
    QString kernelContextOwner() const;
    QCoro::Task<void> removeScopedBinding(AiKernel kernel, QString sessionId);
    // None when params carry no kernel_handoff; an invalid one raises.
    QCoro::Task<std::optional<KernelContextTextBuilders>>
    kernelContextTextBuilder(QString sessionId, AiKernel kernel, Json params,
                             std::optional<KernelExecutionEnvironment> environment);

private:
    // Stores the turn's end (ExecutionHostState::recordTurnEnd) while this
    // service and its host are there.
    QCoro::Task<void> recordTurnEnd(QString commandId, ExecutionHostCommandOutcome outcome);
    struct ReplyInputs;

    QCoro::Task<ExecutionHostCommandOutcome> runSelectedKernel(ReplyInputs inputs, QString prompt,
                                                               QStringList filePaths, QStringList imagePaths,
                                                               std::optional<KernelContextTextBuilders> builders);
    QCoro::Task<std::shared_ptr<CodexEventRelayService>> createRelay(AgentKernel &kernel, QString sessionId);
    QCoro::Task<ExecutionHostCommandOutcome> driveCodexTurn(QString sessionId, QString prompt, QString commandId,
                                                            QStringList filePaths, QStringList imagePaths,
                                                            QString model, QString reasoningEffort,
                                                            CodexReplyOptions options,
                                                            std::shared_ptr<CodexEventRelayService> relay);
    CodexEventRelayService::ArchiveSink archiveSinkFor(const QString &sessionId) const;

    ReplyDispatchServices m_services;
    KernelHandoffService m_handoff;
    AttachedHost m_host;
    KernelRelayPool m_codexRelays;
    std::unique_ptr<AcpReplyRunner> m_acp;
    std::unique_ptr<OpenCodeReplyRunner> m_openCode;
    std::unique_ptr<ReplySteering> m_steering;
    QHash<QString, KernelExecutionEnvironment> m_codexExecutionEnvironments;
    std::unique_ptr<RemoteCodexTools> m_remoteCodexTools;
    // Last, so that waiting coroutines see the object gone first.
    Lifetime m_lifetime;
};
