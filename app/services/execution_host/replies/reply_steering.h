#pragma once

#include "core/lifetime.h"
#include "services/execution_host/execution_host_command_outcome.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/materialized_command_attachment.h"
#include "services/execution_host/replies/opencode_reply_neighbours.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AcpReplyKernel;
class AttachedHost;
class ReplyCodexKernel;
class ReplyWorkspace;

// Adds input to the session's running Claude Code turn: session id, prompt,
// image paths and file paths; true when the agent took it.
using ClaudeTurnSteer =
    std::function<QCoro::Task<bool>(QString sessionId, QString prompt, QStringList imagePaths, QStringList filePaths)>;

struct ReplySteeringServices {
    std::shared_ptr<ReplyCodexKernel> codex{};
    std::shared_ptr<ReplyWorkspace> workspace{};
    // Steers through this kernel's session adapter when steerClaudeTurn is
    // empty; with neither, Claude Code takes no input.
    std::shared_ptr<AcpReplyKernel> claude{};
    ClaudeTurnSteer steerClaudeTurn{};
    // Whether the session's Codex turn runs in a remote environment.
    std::function<bool(const QString &sessionId)> runsRemotely{};
    // Stages an attachment into that environment: session id, attachment
    // id, command id, its index and the lease.
    std::function<QCoro::Task<MaterializedCommandAttachment>(QString sessionId, QString attachmentId,
                                                             QString commandId, int index, QString leaseToken)>
        stageRemoteAttachment{};
    // The session's OpenCode binding, if it has one.
    std::function<std::optional<OpenCodeHostBinding>(const QString &sessionId)> openCodeBindingOf{};
};

// The input of a worker_steer put into the session's running turn: Codex,
// Claude Code and the platform kernel take it; any other kernel, or a
// session without a running turn, gives none.
class ReplySteering {
public:
    // The host must outlive the steering.
    ReplySteering(const AttachedHost &host, ReplySteeringServices services);
    ReplySteering(const ReplySteering &) = delete;
    ReplySteering &operator=(const ReplySteering &) = delete;

    QCoro::Task<std::optional<ExecutionHostCommandOutcome>> deliverInput(HostSteerInput input);
    // Steering into the running turn of the session's own Claude adapter,
    // reached only while that adapter has an active turn.
    static ClaudeTurnSteer claudeSteeringThrough(std::shared_ptr<AcpReplyKernel> claude);

private:
    QCoro::Task<std::optional<ExecutionHostCommandOutcome>> steerCodexTurn(HostSteerInput input, QString text,
                                                                           QStringList attachmentIds);
    QCoro::Task<std::optional<ExecutionHostCommandOutcome>> steerOpenCodeTurn(HostSteerInput input, QString text,
                                                                              QStringList attachmentIds);
    QCoro::Task<std::optional<ExecutionHostCommandOutcome>> steerClaudeTurn(HostSteerInput input, QString text,
                                                                            QStringList attachmentIds);
    // Downloaded into the session's folder; none without ids.
    QCoro::Task<QList<MaterializedCommandAttachment>> steerAttachments(HostSteerInput input, QStringList attachmentIds);

    const AttachedHost &m_host;
    ReplySteeringServices m_services;
    Lifetime m_lifetime;
};
