#pragma once

#include "agent_kernel/codex/codex_dynamic_tool_call.h"
#include "agent_kernel/kernel_execution_environment.h"
#include "core/json.h"
#include "core/json_object.h"
#include "core/lifetime.h"
#include "services/execution_host/execution_host_command_outcome.h"
#include "services/execution_host/materialized_command_attachment.h"
#include "services/execution_host/worker_command_execution.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class CodexToolWorkspace;
class ExecutionHostState;

// The Codex turn a remote upload is handed to: session id, prompt, command
// id, file paths, lease token, image paths, model, reasoning effort and the
// environment.
using RemoteCodexReplyRunner = std::function<QCoro::Task<ExecutionHostCommandOutcome>(
    QString sessionId, QString prompt, QString commandId, QStringList filePaths, QString leaseToken,
    QStringList imagePaths, QString model, QString reasoningEffort, KernelExecutionEnvironment environment)>;

struct RemoteCodexToolsOptions {
    // The remote environment of the Codex turn running in a session, if any.
    std::function<std::optional<KernelExecutionEnvironment>(const QString &sessionId)> environmentOf{};
    // The session's local working folder; raises when it cannot be made.
    std::function<QString(const QString &sessionId)> projectPathForSession{};
    // The local tools refuse every call without it.
    std::shared_ptr<CodexToolWorkspace> workspace{};
    RemoteCodexReplyRunner runCodexReply{};
};

// The host's answers to a Codex turn's platform tools, local and remote, and
// the delegation of file work to a remote execution environment: each
// delegated tool becomes a command of the cloud, polled until it ends.
class RemoteCodexTools {
public:
    static constexpr std::chrono::milliseconds kPollInterval{500};

    // The state is used while the host token lives.
    RemoteCodexTools(ExecutionHostState &state, LifetimeToken hostAlive, RemoteCodexToolsOptions options);
    RemoteCodexTools(const RemoteCodexTools &) = delete;
    RemoteCodexTools &operator=(const RemoteCodexTools &) = delete;

    // A tool handler for the Codex kernel that refuses calls once this
    // object is gone.
    CodexDynamicToolHandler handler();

    // Runs `tool` on the remote side as a command under the parent command
    // (the given one, else the session's active command) and answers with
    // the tool response once it ends. Refusals are failure responses;
    // transport failures past the retry are raised.
    QCoro::Task<JsonObject> delegateCodexExecutionTool(CodexDynamicToolCall call, Json arguments, QString tool,
                                                       std::optional<ActiveCommandContext> commandContext);
    // Stages a cloud attachment into the remote environment. Raises when the
    // staging fails or answers without a path.
    QCoro::Task<MaterializedCommandAttachment> stageRemoteTurnAttachment(QString sessionId, QString attachmentId,
                                                                         QString commandId, int index,
                                                                         QString leaseToken);
    // A Codex turn's remote preparation, under the session's active command:
    // "prepare_workspace", then each attachment staged in order. The staged
    // remote paths, in order.
    QCoro::Task<QStringList> prepareRemoteTurn(QString sessionId, QString commandId, QStringList attachmentIds);
    // The file_uploaded command of a remote Codex session: stages the upload
    // and runs a Codex turn on it.
    QCoro::Task<ExecutionHostCommandOutcome> stageRemoteCodexUploadedFile(QString sessionId, Json params,
                                                                          QString commandId,
                                                                          KernelExecutionEnvironment environment,
                                                                          QString fileId, QString leaseToken,
                                                                          QString fileName);
    QCoro::Task<JsonObject> handleRemoteCodexDynamicTool(CodexDynamicToolCall call);

private:
    struct StagedFile {
        QString remotePath;
        QString sha256;
    };
    // The staged file of a staging answer; raises on a refusal or bad
    // metadata.
    static StagedFile stagedFileOf(const JsonObject &response);
    bool parentStillRuns(const CodexDynamicToolCall &call, const ActiveCommandContext &context,
                         bool contextGiven) const;
    QCoro::Task<JsonObject> sendFile(CodexDynamicToolCall call, std::optional<KernelExecutionEnvironment> remote,
                                     QString folder);
    QCoro::Task<JsonObject> deletePaths(CodexDynamicToolCall call,
                                        std::optional<KernelExecutionEnvironment> remote, QString folder);
    QCoro::Task<JsonObject> findProjects(CodexDynamicToolCall call);
    QCoro::Task<JsonObject> proposeProjectBinding(CodexDynamicToolCall call);
    void ensureAlive(const LifetimeToken &alive) const;

    ExecutionHostState &m_state;
    LifetimeToken m_hostAlive;
    RemoteCodexToolsOptions m_options;
    Lifetime m_lifetime;
};
