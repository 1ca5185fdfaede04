#pragma once

#include "services/execution_host/reply_dispatch_neighbours.h"

#include "support/scripted_agent_kernel.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

// The Codex kernel of a reply, over a scripted kernel; every call is
// journalled ("forget s1", "begin s1", "tools s1" ...).
class FakeReplyCodexKernel final : public ReplyCodexKernel {
public:
    ScriptedAgentKernel scripted{AiKernel::codex};
    QStringList journal;
    QHash<QString, QString> threads;
    QSet<QString> remoteSessions;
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
    QCoro::Task<void> flushOpenCodeOutbox(QString sessionId, QString projectFolder,
                                          std::optional<QStringList> entryIds) override;
};
