#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/kernel_account.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/broadcast.h"
#include "core/json.h"
#include "core/json_object.h"
#include "core/lifetime.h"
#include "models/computer_control_run_state.h"
#include "services/execution_host/execution_host_command_outcome.h"
#include "services/execution_host/worker/worker_command.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class ExecutionHostState;
class HostApprovalKernel;

// The services around the execution host, each seen through the few calls
// the host makes of it. The composition root hands in the real ones; tests
// hand in fakes.

// The process-wide Codex kernel and its executable.
class HostCodexKernel {
public:
    virtual ~HostCodexKernel() = default;
    // Raises when no executable is found.
    virtual QCoro::Task<QString> resolveExecutable() = 0;
    // A shared re-read of the Codex account.
    virtual QCoro::Task<KernelAccountStatus> refreshAccount() = 0;
    virtual QCoro::Task<QList<KernelModelOption>> listModels() = 0;
    // True when an interrupt was carried out; false when no turn runs.
    virtual QCoro::Task<bool> interruptSession(QString sessionId) = 0;
};

// One ACP kernel kind (Devin, Claude Code, Antigravity): its manager's
// account and models, and its session-scoped kernel.
class HostAcpKernel {
public:
    virtual ~HostAcpKernel() = default;
    // Failures come back as the error state.
    virtual QCoro::Task<KernelAccountStatus> refreshAccount() = 0;
    virtual QCoro::Task<QList<KernelModelOption>> listModels() = 0;
    // StateError "Unknown or ambiguous active kernel turn" when no single
    // runtime has that turn.
    virtual QCoro::Task<void> interruptTurn(QString threadId, QString turnId) = 0;
    virtual QCoro::Task<void> stopRuntimes() = 0;
};

// The user's own model endpoint, as stored.
struct HostUserEndpoint {
    QString baseUrl{};
    QString authToken{};
    QString model{};
};

// Model catalogues and choices kept in the preference store.
class HostModelPreferences {
public:
    virtual ~HostModelPreferences() = default;
    // Every newly saved Codex catalogue, delivered synchronously.
    virtual Broadcast<QList<KernelModelOption>> &codexModelUpdates() = 0;
    virtual QList<KernelModelOption> readCodexModelOptions() = 0;
    // The listed models first, then the stored ones not listed (hidden ones
    // and empty ids dropped).
    virtual QList<KernelModelOption> combineCodexModelOptions(const QList<KernelModelOption> &listed,
                                                              const QList<KernelModelOption> &stored) = 0;
    // The model ids of the selected models of the user's own endpoint.
    virtual QStringList readUserApiModelIds() = 0;
    // Raises when the credential store cannot be read.
    virtual QCoro::Task<HostUserEndpoint> readStoredCurrentEndpoint() = 0;
    virtual QCoro::Task<void> saveClaudeModelOptions(QList<KernelModelOption> options) = 0;
    virtual QCoro::Task<void> saveAntigravityModelOptions(QList<KernelModelOption> options) = 0;
};

// The Codex exec server a cloud machine runs for remote environments.
class HostExecServer {
public:
    virtual ~HostExecServer() = default;
    virtual QCoro::Task<void> start() = 0;
    virtual QCoro::Task<void> stop() = 0;
    // Starts the stop without waiting.
    virtual void dispose() = 0;
};

// The per-command skill material folders.
class HostSkillMaterials {
public:
    virtual ~HostSkillMaterials() = default;
    // Deletes the root folder and creates it again, empty.
    virtual QCoro::Task<void> cleanupStale() = 0;
    // Deletes the root folder.
    virtual QCoro::Task<void> cleanupAll() = 0;
};

// The loopback broker of computer-control runs.
class HostComputerControlBroker {
public:
    virtual ~HostComputerControlBroker() = default;
    // Synchronous.
    virtual Broadcast<ComputerControlRunState> &states() = 0;
    // The run in progress, if any.
    virtual std::optional<ComputerControlRunState> activeRun() const = 0;
    // Opens the command's run; fails while another run is active.
    virtual QCoro::Task<void> start(QString commandId, QString entrypointFile, QString leaseToken,
                                    QString sessionId, QString workerId) = 0;
    // Ends the run as completed (success) or interrupted.
    virtual QCoro::Task<void> finish(QString commandId, bool success) = 0;
    // {run_id, command_id, action}: "stop", "takeover" or "resume", applied
    // only to the active run with both ids; anything else does nothing.
    virtual QCoro::Task<void> handleWorkerAction(Json action) = 0;
    // Finishes an active run as interrupted, then closes the broker.
    virtual QCoro::Task<void> shutdown() = 0;
};

// The local OpenCode servers and the per-session bindings of their turns.
class HostOpenCodeRuntime {
public:
    virtual ~HostOpenCodeRuntime() = default;
    // Aborts the session's OpenCode turn; false when the session has no
    // binding. Raises when the abort fails.
    virtual QCoro::Task<bool> abortSession(QString sessionId) = 0;
    // Completes the session's OpenCode turn at once: its final reply is
    // settled and its held voice outputs are pushed. Nothing without a
    // binding.
    virtual void cancelTurn(const QString &sessionId) = 0;
    virtual QCoro::Task<void> disposeBindings() = 0;
    virtual void stopAll() = 0;
    virtual void dispose() = 0;
};

// The session workspace and file commands, and a cloud machine's storage.
// Each command handler gets the command as it was read from its frame.
class HostWorkspaceCommands {
public:
    virtual ~HostWorkspaceCommands() = default;
    // Called once by the host's constructor: the host's shared state (the
    // sessions' kept parameters, the active commands, the settings), valid
    // while the token lives.
    virtual void attachHost(ExecutionHostState &state, LifetimeToken hostAlive)
    {
        (void)state;
        (void)hostAlive;
    }
    // "cleanup_only" when a cloud machine's data root has reached the
    // session's quota, else empty.
    virtual QCoro::Task<QString> storageModeAtCommandStart(QString sessionId) = 0;
    virtual QCoro::Task<QString> handleCloudRecovery(QString action) = 0;
    virtual QCoro::Task<QString> stageNativeUpdate(WorkerCommand command) = 0;
    virtual QCoro::Task<Json> workspaceListing(WorkerCommand command) = 0;
    virtual QCoro::Task<void> createWorkspaceFile(WorkerCommand command) = 0;
    virtual QCoro::Task<void> createWorkspaceFolder(WorkerCommand command) = 0;
    virtual QCoro::Task<void> importWorkspaceFile(WorkerCommand command) = 0;
    virtual QCoro::Task<Json> exportWorkspaceFile(WorkerCommand command) = 0;
    virtual QCoro::Task<Json> safeDeleteWorkspaceEntries(WorkerCommand command) = 0;
    // Raises when the session has no workspace.
    virtual QString workspaceRootForSession(const QString &sessionId) = 0;
    // Logs its own failures.
    virtual QCoro::Task<void> reportCloudStorage() = 0;
};

// One reply command as the command protocol hands it to the reply dispatch.
struct HostReplyCommand {
    WorkerCommand command{};
    QString storageMode{};
};

// The input of one worker_steer as the host hands it to the reply dispatch.
struct HostSteerInput {
    WorkerCommand steer{};
    QString storageMode{};
};

// Runs a reply turn on the chosen kernel.
class HostReplyDispatch {
public:
    virtual ~HostReplyDispatch() = default;
    // Called once by the host's constructor: the host's shared state, valid
    // while the token lives.
    virtual void attachHost(ExecutionHostState &state, LifetimeToken hostAlive)
    {
        (void)state;
        (void)hostAlive;
    }
    virtual QCoro::Task<ExecutionHostCommandOutcome> runReply(HostReplyCommand command) = 0;
    // A file_uploaded command: the file fetched into the session's folder
    // and, unless it is only to be staged, a turn on it. The default
    // refuses.
    virtual QCoro::Task<ExecutionHostCommandOutcome> runUploadedFile(HostReplyCommand command);
    // Disposes the kernel event relays of the reply turns; the host's stop
    // and dispose call it.
    virtual QCoro::Task<void> disposeRelays();
    // Puts a steer's input into the session's running turn on its kernel:
    // the steer's outcome once delivered (or cancelled before delivery);
    // none when no running turn took it, and the input is to run as a new
    // reply. The default delivers nothing.
    virtual QCoro::Task<std::optional<ExecutionHostCommandOutcome>> deliverSteerInput(HostSteerInput input);
};

// What the host is built with; every member is required.
struct ExecutionHostNeighbours {
    std::shared_ptr<HostCodexKernel> codex;
    std::shared_ptr<HostAcpKernel> devin;
    std::shared_ptr<HostAcpKernel> claude;
    std::shared_ptr<HostAcpKernel> antigravity;
    std::shared_ptr<HostModelPreferences> modelPreferences;
    std::shared_ptr<HostExecServer> execServer;
    std::shared_ptr<HostSkillMaterials> skillMaterials;
    std::shared_ptr<HostComputerControlBroker> computerControl;
    std::shared_ptr<HostOpenCodeRuntime> openCode;
    std::shared_ptr<HostWorkspaceCommands> workspace;
    std::shared_ptr<HostReplyDispatch> replies;
    // The kernels whose approvals in worker-run sessions go to the cloud;
    // optional: without one, that kernel's requests are never forwarded.
    std::shared_ptr<HostApprovalKernel> codexApprovals{};
    std::shared_ptr<HostApprovalKernel> devinApprovals{};
};
