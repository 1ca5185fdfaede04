#include "support/fake_reply_neighbours.h"

#include "core/errors.h"

#include <QtCore/QDir>

QCoro::Task<bool> FakeReplyCodexKernel::interruptSession(QString sessionId)
{
    journal.append(QStringLiteral("interrupt ") + sessionId);
    co_return true;
}

QCoro::Task<void> FakeReplyCodexKernel::forgetSession(QString sessionId)
{
    journal.append(QStringLiteral("forget ") + sessionId);
    if (forgetFailure)
        throw StateError(*forgetFailure);
    threads.remove(sessionId);
    co_return;
}

void FakeReplyCodexKernel::registerDynamicToolHandler(const QString &sessionId, CodexDynamicToolHandler)
{
    journal.append(QStringLiteral("tools ") + sessionId);
}

void FakeReplyCodexKernel::unregisterDynamicToolHandler(const QString &sessionId)
{
    journal.append(QStringLiteral("untools ") + sessionId);
}

void FakeReplyCodexKernel::beginRemoteSession(const QString &sessionId)
{
    journal.append(QStringLiteral("begin ") + sessionId);
    remoteSessions.insert(sessionId);
}

void FakeReplyCodexKernel::endRemoteSession(const QString &sessionId)
{
    journal.append(QStringLiteral("end ") + sessionId);
    remoteSessions.remove(sessionId);
}

QCoro::Task<QString> FakeReplyCodexKernel::threadIdFor(QString sessionId)
{
    co_return threads.value(sessionId);
}

FakeReplyWorkspace::FakeReplyWorkspace(QString root)
    : root(std::move(root))
{
}

QCoro::Task<QList<MaterializedCommandAttachment>>
FakeReplyWorkspace::materializeCommandAttachments(QString sessionId, QStringList attachmentIds, QString, QString)
{
    QList<MaterializedCommandAttachment> made;
    for (const QString &id : attachmentIds) {
        if (!attachments.contains(id))
            throw StateError(QStringLiteral("attachment ") + id + QStringLiteral(" failed verification"));
        made.append(attachments.value(id));
    }
    journal.append(QStringLiteral("materialize ") + sessionId + u' ' + attachmentIds.join(u','));
    co_return made;
}

QString FakeReplyWorkspace::projectPathForSession(const QString &sessionId)
{
    const QString folder = QDir(root).filePath(sessionId);
    QDir().mkpath(folder);
    return folder;
}

QCoro::Task<void> FakeReplyWorkspace::flushOpenCodeOutbox(QString sessionId, QString, std::optional<QStringList>)
{
    journal.append(QStringLiteral("outbox ") + sessionId);
    if (outboxFailure)
        throw StateError(*outboxFailure);
    co_return;
}
