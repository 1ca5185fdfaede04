#pragma once

#include "services/execution_host/replies/opencode_reply_neighbours.h"
#include "services/execution_host/replies/reply_dispatch_neighbours.h"

#include "support/scripted_agent_kernel.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

// The Codex kernel of a reply, over a scripted kernel; every call is
// journalled ("forget s1", "begin s1", "tools s1" ...).
class FakeReplyCodexKernel final : public ReplyCodexKernel {
public:
    ScriptedAgentKernel scripted{AiKernel::codex};
    QStringList journal;
    QHash<QString, QString> threads;
    QSet<QString> remoteSessions;
    // The tool handler registered for each session.
    QHash<QString, CodexDynamicToolHandler> toolHandlers;
    // Raised by forgetSession.
    std::optional<QString> forgetFailure;

    AgentKernel &kernel() override { return scripted; }
    QCoro::Task<bool> interruptSession(QString sessionId) override;
    QCoro::Task<void> forgetSession(QString sessionId) override;
    void registerDynamicToolHandler(const QString &sessionId, CodexDynamicToolHandler handler) override;
    void unregisterDynamicToolHandler(const QString &sessionId) override;
    void beginRemoteSession(const QString &sessionId) override;
    void endRemoteSession(const QString &sessionId) override;
    QCoro::Task<QString> threadIdFor(QString sessionId) override;
    // Sessions reported as working; a steer into one is journalled
    // ("steer s1 c2 <text>") and answered with steerAnswer.
    QSet<QString> workingSessions;
    bool steerAnswer = true;
    bool isSessionWorking(const QString &sessionId) override { return workingSessions.contains(sessionId); }
    QCoro::Task<bool> steerSession(QString sessionId, QString commandId, QStringList imagePaths,
                                   QString text) override;
};

// A workspace whose sessions live in one folder each under a root.
class FakeReplyWorkspace final : public ReplyWorkspace {
public:
    explicit FakeReplyWorkspace(QString root);
    QString root;
    // What materializing gives, by attachment id.
    QHash<QString, MaterializedCommandAttachment> attachments;
    QStringList journal;
    std::optional<QString> outboxFailure;

    QCoro::Task<QList<MaterializedCommandAttachment>> materializeCommandAttachments(QString sessionId,
                                                                                   QStringList attachmentIds,
                                                                                   QString commandId,
                                                                                   QString leaseToken) override;
    QString projectPathForSession(const QString &sessionId) override;
    // Writes `uploadedContent` as the command's file under the session's
    // folder, or raises `uploadFailure`.
    QCoro::Task<QString> downloadUploadedFile(WorkerCommand command) override;
    QByteArray uploadedContent = "uploaded";
    std::optional<QString> uploadFailure;
    QCoro::Task<void> flushOpenCodeOutbox(QString sessionId, QString projectFolder,
                                          std::optional<QStringList> entryIds) override;
};

// The skill materials of commands and the computer-control broker, sharing
// one journal: "materialize c1 lease w1", "start c1 <entrypoint>",
// "finish c1 true", "cleanup c1".
class FakeSkillRuntime final : public OpenCodeSkillMaterials, public OpenCodeComputerControl {
public:
    QStringList journal;
    // What every command's materials hold.
    bool usesComputerControl = false;
    QStringList entrypoints;
    // Put in front of the prompt, when not empty.
    QString runtimeBlock;
    std::optional<QString> materializeFailure;
    std::optional<QString> startFailure;

    QCoro::Task<std::shared_ptr<SkillRuntimeTurn>> materialize(QString commandId, QString leaseToken,
                                                               QString workerId) override;
    QCoro::Task<void> start(QString commandId, QString entrypoint, QString leaseToken, QString sessionId,
                            QString workerId) override;
    QCoro::Task<void> finish(QString commandId, bool success) override;
};
