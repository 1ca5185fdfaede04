#pragma once

#include "agent_kernel/codex/codex_dynamic_tool_call.h"
#include "core/json_object.h"
#include "services/execution_host/materialized_command_attachment.h"
#include "services/execution_host/worker/worker_command.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class AgentKernel;

// The services a reply turn uses beyond the host itself, each through the
// few calls the reply dispatch and its runners make. The composition root
// hands in the real ones; tests hand in fakes.

// The process-wide Codex kernel, its manager's remote-session marks and its
// thread store.
class ReplyCodexKernel {
public:
    virtual ~ReplyCodexKernel() = default;
    // The kernel whose events the session relays listen to and which starts
    // the turns; it lives as long as this object.
    virtual AgentKernel &kernel() = 0;
    // True when an interrupt was carried out; false when no turn runs.
    virtual QCoro::Task<bool> interruptSession(QString sessionId) = 0;
    // StateError "Cannot forget a Codex session while it is working" while
    // the session works.
    virtual QCoro::Task<void> forgetSession(QString sessionId) = 0;
    virtual void registerDynamicToolHandler(const QString &sessionId, CodexDynamicToolHandler handler) = 0;
    virtual void unregisterDynamicToolHandler(const QString &sessionId) = 0;
    // Marks the session as running a Codex turn for the worker.
    virtual void beginRemoteSession(const QString &sessionId) = 0;
    virtual void endRemoteSession(const QString &sessionId) = 0;
    // The thread id of the session's binding; empty without one.
    virtual QCoro::Task<QString> threadIdFor(QString sessionId) = 0;
    // A turn of the session runs on the kernel.
    virtual bool isSessionWorking(const QString &sessionId) = 0;
    // Adds input to the session's running turn; true when the kernel took
    // it (sent, or queued for a pending retry).
    virtual QCoro::Task<bool> steerSession(QString sessionId, QString commandId, QStringList imagePaths,
                                           QString text) = 0;
};

// The session workspace as the reply turns use it.
class ReplyWorkspace {
public:
    virtual ~ReplyWorkspace() = default;
    // Downloads and verifies each attachment into the session's folder, in
    // order; any failure raises.
    virtual QCoro::Task<QList<MaterializedCommandAttachment>>
    materializeCommandAttachments(QString sessionId, QStringList attachmentIds, QString commandId,
                                  QString leaseToken) = 0;
    // The session's working folder; raises when it cannot be made.
    virtual QString projectPathForSession(const QString &sessionId) = 0;
    // The folder the session's next turn will use, before the turn's command
    // has come: from what the host knows of the session, else from its
    // binding as the desktop sees it (the fields of a command's binding
    // parameters). Empty when it cannot be told yet; raises when the bound
    // folder is not there. The default is the session's working folder.
    virtual QString projectPathAhead(const QString &sessionId, const JsonObject &binding)
    {
        (void)binding;
        return projectPathForSession(sessionId);
    }
    // Downloads and verifies the file a file_uploaded command names into
    // the command's inbox; its local path. Any failure raises and leaves no
    // partial file.
    virtual QCoro::Task<QString> downloadUploadedFile(WorkerCommand command) = 0;
    // Delivers the files the agent queued in the project's outbox (only the
    // named entries when given) under the session's active command.
    virtual QCoro::Task<void> flushOpenCodeOutbox(QString sessionId, QString projectFolder,
                                                  std::optional<QStringList> entryIds) = 0;
    // Delivers every file the agent queued in the project's outbox under
    // the session's active command, without its binding proposals. The
    // default flushes the whole outbox.
    virtual QCoro::Task<void> flushFileOutbox(QString sessionId, QString projectFolder)
    {
        return flushOpenCodeOutbox(std::move(sessionId), std::move(projectFolder), std::nullopt);
    }
};
