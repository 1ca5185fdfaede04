/*
 * Scripted replacements for the Codex kernel, the workspace and the skill runtime. Calls that act
 * are written to a journal, so tests can check their order, while plain lookups are not. Preset
 * fields decide the results: an optional failure text makes a call throw, other fields supply the
 * return value. The journal entry is mostly written before the failure check, so failed calls show
 * up too; attachment materialization is the exception. Only the workspace touches the disk, below
 * its root folder.
 */
#include "support/fake_reply_neighbours.h"

#include "core/errors.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

QCoro::Task<bool> FakeReplyCodexKernel::interruptSession(QString sessionId)
{
    journal.append(QStringLiteral("interrupt ") + sessionId);
    co_return true;
}

QCoro::Task<void> FakeReplyCodexKernel::forgetSession(QString sessionId)
{
    journal.append(QStringLiteral("forget ") + sessionId);
    // Thrown before the removal, so after a failed forget threadIdFor() still finds the session's
    // thread.
    if (forgetFailure)
        throw StateError(*forgetFailure);
    threads.remove(sessionId);
    co_return;
}

void FakeReplyCodexKernel::registerDynamicToolHandler(const QString &sessionId, CodexDynamicToolHandler handler)
{
    journal.append(QStringLiteral("tools ") + sessionId);
    // Nothing here calls the handler; it is kept under its session until
    // unregisterDynamicToolHandler() removes it.
    toolHandlers.insert(sessionId, std::move(handler));
}

void FakeReplyCodexKernel::unregisterDynamicToolHandler(const QString &sessionId)
{
    journal.append(QStringLiteral("untools ") + sessionId);
    toolHandlers.remove(sessionId);
}

void FakeReplyCodexKernel::beginRemoteSession(const QString &sessionId)
{
    journal.append(QStringLiteral("begin ") + sessionId);
    // Holds the sessions begun and not yet ended, while the journal keeps the full history of both
    // calls.
    remoteSessions.insert(sessionId);
}

void FakeReplyCodexKernel::endRemoteSession(const QString &sessionId)
{
    journal.append(QStringLiteral("end ") + sessionId);
    remoteSessions.remove(sessionId);
}

QCoro::Task<QString> FakeReplyCodexKernel::threadIdFor(QString sessionId)
{
    // An unknown or forgotten session gives an empty id, not an error.
    co_return threads.value(sessionId);
}

QCoro::Task<bool> FakeReplyCodexKernel::steerSession(QString sessionId, QString commandId, QStringList imagePaths,
                                                     QString text)
{
    // The image suffix appears only when there are images: "steer s1 c1 hello" without, "steer s1
    // c1 hello images=a.png,b.png" with two.
    journal.append(QStringLiteral("steer ") + sessionId + u' ' + commandId + u' ' + text
                   + (imagePaths.isEmpty() ? QString() : QStringLiteral(" images=") + imagePaths.join(u',')));
    co_return steerAnswer;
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
        // One unknown id fails the whole call: nothing is returned and no journal line is written,
        // even if earlier ids were found. An id given twice is returned twice.
        if (!attachments.contains(id))
            throw StateError(QStringLiteral("attachment ") + id + QStringLiteral(" failed verification"));
        made.append(attachments.value(id));
    }
    journal.append(QStringLiteral("materialize ") + sessionId + u' ' + attachmentIds.join(u','));
    co_return made;
}

// Creates the folder as a side effect, so callers can write into it at once. Calling again for an
// existing folder does no harm.
QString FakeReplyWorkspace::projectPathForSession(const QString &sessionId)
{
    const QString folder = QDir(root).filePath(sessionId);
    QDir().mkpath(folder);
    return folder;
}

QCoro::Task<QString> FakeReplyWorkspace::downloadUploadedFile(WorkerCommand command)
{
    journal.append(QStringLiteral("download ") + command.sessionId + u' ' + command.files.fileId);
    // Fails before any folder or file is created, and with FormatError where the other preset
    // failures here use StateError.
    if (uploadFailure)
        throw FormatError(*uploadFailure);
    const QString folder = QDir(projectPathForSession(command.sessionId)).filePath(QStringLiteral("inbox"));
    QDir().mkpath(folder);
    // Only the last part of the name is used, so "a/b/c.txt" is stored as inbox/c.txt.
    const QString path = QDir(folder).filePath(QFileInfo(command.files.fileName).fileName());
    QFile file(path);
    // Opening for writing truncates, so a second upload of the same name replaces the first.
    // Comparing the byte count turns a short write into an error as well.
    if (!file.open(QIODevice::WriteOnly) || file.write(uploadedContent) != uploadedContent.size())
        throw FileSystemError(QStringLiteral("cannot write ") + path, path);
    co_return path;
}

QCoro::Task<void> FakeReplyWorkspace::flushOpenCodeOutbox(QString sessionId, QString, std::optional<QStringList>)
{
    journal.append(QStringLiteral("outbox ") + sessionId);
    if (outboxFailure)
        throw StateError(*outboxFailure);
    co_return;
}

namespace {

// Reads its answers from the owning runtime on each call, so settings changed after materialize()
// still take effect. It holds a plain reference, so the owner must outlive it.
class FakeSkillRuntimeTurn final : public SkillRuntimeTurn {
public:
    FakeSkillRuntimeTurn(FakeSkillRuntime &owner, QString commandId)
        : m_owner(owner)
        , m_commandId(std::move(commandId))
    {
    }
    bool usesComputerControl() const override { return m_owner.usesComputerControl; }
    QStringList componentEntrypoints() const override { return m_owner.entrypoints; }
    QString composeOpenCodePrompt(const QString &prompt) const override
    {
        // With the block "rules" the prompt "hi" becomes "rules" and "hi" on two lines; without a
        // block the prompt passes unchanged.
        return m_owner.runtimeBlock.isEmpty() ? prompt : m_owner.runtimeBlock + u'\n' + prompt;
    }
    QCoro::Task<void> cleanup() override
    {
        // Goes to the owner's journal, which shows cleanup in order with materialize, start and
        // finish.
        m_owner.journal.append(QStringLiteral("cleanup ") + m_commandId);
        co_return;
    }

private:
    FakeSkillRuntime &m_owner;
    QString m_commandId;
};

} // namespace

QCoro::Task<std::shared_ptr<SkillRuntimeTurn>> FakeSkillRuntime::materialize(QString commandId, QString leaseToken,
                                                                             QString workerId)
{
    journal.append(QStringLiteral("materialize ") + commandId + u' ' + leaseToken + u' ' + workerId);
    // On failure no turn is created, so the caller has nothing to clean up.
    if (materializeFailure)
        throw StateError(*materializeFailure);
    co_return std::make_shared<FakeSkillRuntimeTurn>(*this, commandId);
}

QCoro::Task<void> FakeSkillRuntime::start(QString commandId, QString entrypoint, QString, QString, QString)
{
    journal.append(QStringLiteral("start ") + commandId + u' ' + entrypoint);
    if (startFailure)
        throw StateError(*startFailure);
    co_return;
}

QCoro::Task<void> FakeSkillRuntime::finish(QString commandId, bool success)
{
    // The outcome is part of the entry, as in "finish c1 false".
    journal.append(QStringLiteral("finish ") + commandId + (success ? QStringLiteral(" true") : QStringLiteral(" false")));
    co_return;
}
