/*
 * Uploads composer attachments as soon as they are staged and follows them until they are sent,
 * removed or handed to another composer. The attach and stage methods and adopt put entries into
 * m_lists under their session id, emit changed(), and then start the upload detached. Entries are
 * shared pointers, so a running coroutine keeps its draft after the list dropped it. The draft's
 * removed, sent, cancelled and uploadSettled flags tell an upload and a removal what the other has
 * left to do. A send marks its attachments as sending, then either as failed or as sent. Since the
 * composer can go during an await, a QPointer or m_disposed is checked before the object is used
 * again.
 */
#include "providers/composer/composer_attachments.h"

#include "core/errors.h"
#include "services/account_sync/account_chat_sync_source.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>

#include <algorithm>

namespace {

// The caller drops the returned task instead of awaiting it, so nothing may escape here: success
// and failure both go to the completer, where whoever waits for the attempt receives them. The
// attempt is already running when it is passed in, as QCoro tasks start at once.
QCoro::Task<void> driveComposerUpload(QCoro::Task<void> attempt, Completer<void> done)
{
    try {
        co_await std::move(attempt);
        done.complete();
    } catch (...) {
        done.completeError(std::current_exception());
    }
}

// Wraps an id that is already known into a task, so that ensureSession returns the same type with
// and without a hook. The id is taken by value because the coroutine frame must own it.
QCoro::Task<QString> readyComposerSession(QString sessionId)
{
    co_return sessionId;
}

} // namespace

QCoro::Task<AccountAttachmentUpload> AccountSyncAttachmentUploader::uploadAttachmentPath(
    AccountAttachmentUploadRequest request)
{
    co_return co_await m_sync.uploadAttachmentPath(std::move(request));
}

QCoro::Task<void> AccountSyncAttachmentUploader::cancelPendingAttachment(QString attachmentId, QString clientUploadId)
{
    co_await m_sync.cancelPendingAttachment(std::move(attachmentId), std::move(clientUploadId));
}

ToviraComposerAttachments::ToviraComposerAttachments(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

// Ends the lifetime whose tokens the detached tasks were started with, while the other members are
// still whole.
ToviraComposerAttachments::~ToviraComposerAttachments()
{
    m_lifetime.reset();
}

// Returns copies, so changing them does not touch the entries. An unknown session gives an empty
// list and is not added to m_lists, where hasSession would count it.
QList<ComposerAttachmentDraft> ToviraComposerAttachments::composerAttachmentsFor(const QString &sessionId) const
{
    QList<ComposerAttachmentDraft> drafts;
    const auto found = m_lists.find(sessionId);
    if (found == m_lists.end())
        return drafts;
    for (const EntryPtr &entry : found->second)
        drafts.append(entry->draft);
    return drafts;
}

QList<ComposerAttachmentDraft> ToviraComposerAttachments::selectedComposerAttachments() const
{
    const QString sessionId = m_services.hooks.selectedSessionId();
    return sessionId.isEmpty() ? QList<ComposerAttachmentDraft>{} : composerAttachmentsFor(sessionId);
}

std::optional<ComposerAttachmentDraft> ToviraComposerAttachments::attachment(const QString &localId) const
{
    if (const EntryPtr entry = find(localId))
        return entry->draft;
    return std::nullopt;
}

// Searches the lists of all sessions, because an upload or a send may concern a session the user
// has since left. Retry and removal go through findInSelected instead, which confines them to the
// list on screen.
ToviraComposerAttachments::EntryPtr ToviraComposerAttachments::find(const QString &localId) const
{
    for (const auto &[session, entries] : m_lists) {
        for (const EntryPtr &entry : entries) {
            if (entry->draft.id == localId)
                return entry;
        }
    }
    return nullptr;
}

ToviraComposerAttachments::EntryPtr ToviraComposerAttachments::findInSelected(const QString &localId) const
{
    const auto found = m_lists.find(m_services.hooks.selectedSessionId());
    if (found == m_lists.end())
        return nullptr;
    for (const EntryPtr &entry : found->second) {
        if (entry->draft.id == localId)
            return entry;
    }
    return nullptr;
}

// Reserves count consecutive stamps and returns the first; the caller adds the index. With the
// clock at 1000, m_lastStamp at 1004 and a count of 3, first is 1005 and m_lastStamp becomes 1007,
// so the next call gives at least 1008 even if the clock stands still or goes back. A count of 0
// still uses up one stamp.
qint64 ToviraComposerAttachments::takeStamps(qsizetype count)
{
    // Ids must differ even when two attachments are made within one
    // microsecond, so a stamp never repeats an earlier one.
    const qint64 first = std::max(m_services.clock.now().microsecondsSinceEpoch(), m_lastStamp + 1);
    m_lastStamp = first + std::max<qsizetype>(count, 1) - 1;
    return first;
}

void ToviraComposerAttachments::append(const QString &sessionId, const QList<EntryPtr> &entries)
{
    m_lists[sessionId].append(entries);
    Q_EMIT changed();
}

void ToviraComposerAttachments::startUpload(const EntryPtr &entry)
{
    startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("attachment_upload_failed"),
                          ensureUpload(entry));
}

QCoro::Task<void> ToviraComposerAttachments::ensureComposerAttachmentUploadStarted(QString localId)
{
    if (const EntryPtr entry = find(localId))
        co_await ensureUpload(entry);
}

// Lets callers share an attempt. While one runs, further callers wait for its completer; once
// uploadSettled is true, as after a failure, the call starts a new attempt with a completer of its
// own.
QCoro::Task<void> ToviraComposerAttachments::ensureUpload(EntryPtr entry)
{
    if (entry->upload && !entry->draft.uploadSettled) {
        // A local copy, because a later attempt may replace entry->upload while this caller is
        // still waiting.
        const Completer<void> running = *entry->upload;
        co_await running;
        co_return;
    }
    const Completer<void> done;
    // Stored before the attempt begins: the task runs up to its first suspension inside the next
    // call and may emit changed() there. A listener that asks for the upload at that moment then
    // joins this attempt instead of starting a second one.
    entry->upload = done;
    driveComposerUpload(prepareComposerAttachment(entry), done);
    co_await done;
}

// Runs one attempt from uploading to ready or failed. An upload failure is not thrown on but kept
// in the draft's status and error, so a waiter has to read the draft to learn the outcome. A draft
// already removed or sent is left untouched.
QCoro::Task<void> ToviraComposerAttachments::prepareComposerAttachment(EntryPtr entry)
{
    QPointer self(this);
    // The reference stays valid across the awaits because the coroutine holds the entry by value,
    // even after the entry has left m_lists.
    ComposerAttachmentDraft &draft = entry->draft;
    if (draft.removed || draft.sent)
        co_return;
    // False for as long as the upload may read the file: it keeps cancelPreparedAttachment from
    // deleting a temporary file too early and makes ensureUpload join this attempt.
    draft.uploadSettled = false;
    if (!m_disposed) {
        draft.status = ComposerAttachmentStatus::uploading;
        draft.error.clear();
        draft.retryable = true;
        Q_EMIT changed();
    }
    AccountAttachmentUploadRequest request;
    request.clientUploadId = draft.clientUploadId;
    request.fileName = draft.fileName;
    request.filePath = draft.path;
    request.sessionId = draft.sessionId;
    // Known at once, so that a removal can cancel the pending upload before
    // it completes.
    request.onAttachmentId = [entry](const QString &attachmentId) { entry->draft.attachmentId = attachmentId; };
    // Holds the entry strongly but the composer weakly, as a report may arrive after the composer
    // went. Reports for a removed or sent attachment are dropped, and a value such as 1.2 is cut
    // to 1.
    request.onProgress = [self, entry](double progress) {
        if (!self || self->m_disposed || entry->draft.removed || entry->draft.sent)
            return;
        entry->draft.progress = std::clamp(progress, 0.0, 1.0);
        Q_EMIT self->changed();
    };
    try {
        const AccountAttachmentUpload upload = co_await m_services.uploader.uploadAttachmentPath(std::move(request));
        // An id of blanks counts as missing. The throw lands in the catch below, so the attachment
        // ends as failed and not as ready without an id.
        const QString attachmentId = upload.attachmentId.trimmed();
        if (attachmentId.isEmpty())
            throw StateError(QStringLiteral("预上传结果缺少文件标识"));
        draft.attachmentId = attachmentId;
        draft.byteSize = upload.byteSize;
        draft.contentSha256 = upload.sha256;
        // Removed while the upload ran, so it must not become ready. The id just stored allows the
        // cancel now if the removal came too early to know it; if the removal's cancel already
        // succeeded, the cancelled flag makes this call skip it.
        if (draft.removed) {
            if (self)
                co_await cancelPreparedAttachment(entry);
        } else if (self && !m_disposed) {
            draft.progress = 1;
            draft.status = ComposerAttachmentStatus::ready;
            Q_EMIT changed();
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (self && !m_disposed && !draft.removed) {
            draft.status = ComposerAttachmentStatus::failed;
            draft.error = errorMessage(failure);
            // A file over the limit stays over it: the tile names the limit
            // instead of offering a retry that cannot succeed.
            const QFileInfo file(draft.path);
            // The size is looked at only after a failure. A file of exactly the limit is not over
            // it, and one that no longer exists is not measured; both keep the upload's own error
            // and stay retryable.
            if (file.isFile() && file.size() > kAccountAttachmentMaxBytes) {
                draft.error = QStringLiteral("文件超过 100 MB 上限");
                draft.retryable = false;
            }
            Q_EMIT changed();
        }
    }
    // Whichever of the removal and this attempt ends last deletes the
    // temporary file: the removal's cancel did not, as the upload still ran.
    draft.uploadSettled = true;
    if (draft.removed) {
        if (self)
            co_await cancelPreparedAttachment(entry);
        else
            deleteComposerTempFile(entry);
    }
}

// Cancels the cloud's pending attachment and deletes the temporary file, each only when its
// conditions hold, so it can be called more than once for an entry. Without a known id the cancel
// is skipped, and the running upload calls this again when it ends.
QCoro::Task<void> ToviraComposerAttachments::cancelPreparedAttachment(EntryPtr entry)
{
    QPointer self(this);
    ComposerAttachmentDraft &draft = entry->draft;
    if (!draft.attachmentId.trimmed().isEmpty() && !draft.sent && !draft.cancelled) {
        // A copy, because the catch below may run after the composer and its m_services are gone.
        const ComposerHooks hooks = m_services.hooks;
        try {
            co_await m_services.uploader.cancelPendingAttachment(draft.attachmentId.trimmed(), draft.clientUploadId);
            // Set only after the cancel succeeded, so that after a failed one the next call tries
            // again.
            draft.cancelled = true;
        } catch (...) {
            hooks.printLine(composerFailureLine(QStringLiteral("[composer] cancel prepared attachment failed: "),
                                                std::current_exception()));
        }
        // The cancel may end after the composer went (a quit with the
        // attachment unsent): nothing of it is reached then.
        if (!self)
            co_return;
    }
    // Take a removal at 40 percent: uploadSettled is still false, so the file stays for the upload
    // that reads it. When the attempt ends it sets the flag and calls this method again, and the
    // file goes then.
    if (draft.uploadSettled)
        deleteComposerTempFile(entry);
}

void ToviraComposerAttachments::deleteComposerTempFile(const EntryPtr &entry) const
{
    const ComposerAttachmentDraft &draft = entry->draft;
    // Files the user picked or dropped are the user's: never deleted.
    if (!draft.deleteSourceAfterUse || !QFile::exists(draft.path))
        return;
    QFile file(draft.path);
    if (!file.remove())
        m_services.hooks.printLine(QStringLiteral("[composer] temporary image cleanup failed: ") + file.errorString());
}

// Only a failed attachment is started again; an id that is unknown, uploading, ready or sending is
// ignored, so a repeated click does not disturb a running upload.
QCoro::Task<void> ToviraComposerAttachments::retryComposerAttachment(QString localId)
{
    const EntryPtr entry = findInSelected(localId);
    if (!entry || entry->draft.status != ComposerAttachmentStatus::failed)
        co_return;
    co_await ensureUpload(entry);
}

QCoro::Task<void> ToviraComposerAttachments::removeComposerAttachment(QString localId)
{
    const EntryPtr entry = findInSelected(localId);
    if (!entry || m_disposed)
        co_return;
    // Set before the entry leaves the list and before the first await: a running upload reads this
    // flag when it ends, to cancel instead of becoming ready.
    entry->draft.removed = true;
    const QString sessionId = entry->draft.sessionId;
    QList<EntryPtr> &list = m_lists[sessionId];
    list.removeAll(entry);
    // Worked out before the erase below, which would leave the list reference dangling.
    const bool failedLeft = std::any_of(list.cbegin(), list.cend(), [](const EntryPtr &other) {
        return other->draft.status == ComposerAttachmentStatus::failed;
    });
    if (list.isEmpty())
        m_lists.erase(sessionId);
    Q_EMIT changed();
    // The error line spoke of the failed attachments; it goes with the last.
    if (entry->draft.status == ComposerAttachmentStatus::failed && !failedLeft)
        m_services.hooks.showInlineError(QString());
    co_await cancelPreparedAttachment(entry);
}

// Collects the entries and empties m_lists before the first cancel starts, because a started task
// runs at once and must not meet a map that is being walked. No changed() is emitted here, unlike
// in discardSessionAttachments.
void ToviraComposerAttachments::discardAllPreparedAttachments()
{
    QList<EntryPtr> all;
    for (const auto &[session, entries] : m_lists)
        all.append(entries);
    m_lists.clear();
    for (const EntryPtr &entry : all) {
        entry->draft.removed = true;
        startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("attachment_cancel_failed"),
                              cancelPreparedAttachment(entry));
    }
}

QList<ComposerAttachmentDraft> ToviraComposerAttachments::handOver()
{
    QList<ComposerAttachmentDraft> handed;
    if (m_disposed)
        return handed;
    for (const auto &[session, entries] : m_lists) {
        for (const EntryPtr &entry : entries) {
            ComposerAttachmentDraft &draft = entry->draft;
            if (draft.removed || draft.sent)
                continue;
            // Copied before the flags below change: the new composer receives removed as false and
            // deleteSourceAfterUse as it was, so deleting a temporary file becomes its duty and no
            // longer this one's.
            handed.append(draft);
            const bool settled = draft.uploadSettled && draft.status != ComposerAttachmentStatus::uploading
                && draft.status != ComposerAttachmentStatus::sending;
            if (settled)
                continue;
            // Still on its way: it ends here, cancelled in the cloud, but the
            // file stays for the new composer's upload.
            draft.deleteSourceAfterUse = false;
            draft.removed = true;
        }
    }
    m_lists.clear();
    Q_EMIT changed();
    return handed;
}

void ToviraComposerAttachments::adopt(const QList<ComposerAttachmentDraft> &attachments)
{
    if (m_disposed || attachments.isEmpty())
        return;
    QList<EntryPtr> restart;
    // One stamp is reserved per attachment, though settled ones keep their old id. If the second
    // of three is settled, the others use stamp and stamp + 2; the gap does no harm, as stamps
    // only have to differ.
    const qint64 stamp = takeStamps(attachments.size());
    for (qsizetype i = 0; i < attachments.size(); ++i) {
        const ComposerAttachmentDraft &given = attachments.at(i);
        auto entry = std::make_shared<Entry>();
        // The same test as in handOver, so both sides agree on what starts again. A failed
        // attachment counts as settled too: it keeps its error and waits for a retry.
        const bool settled = given.uploadSettled && given.status != ComposerAttachmentStatus::uploading
            && given.status != ComposerAttachmentStatus::sending;
        if (settled) {
            entry->draft = given;
        } else {
            // A fresh draft brings a new id and a new clientUploadId, so the new upload is not
            // confused with the old one, which is being cancelled under its own.
            entry->draft = ComposerAttachmentDraft::create(given.sessionId, stamp + i, given.fileName, given.path,
                                                           given.deleteSourceAfterUse);
            restart.append(entry);
        }
        m_lists[entry->draft.sessionId].append(entry);
    }
    Q_EMIT changed();
    // Started only after the whole list stands and was announced, since each start may emit
    // changed() at once.
    for (const EntryPtr &entry : restart)
        startUpload(entry);
}

void ToviraComposerAttachments::discardSessionAttachments(const QString &sessionId)
{
    const auto found = m_lists.find(sessionId);
    if (found == m_lists.end() || m_disposed)
        return;
    // This copy keeps the entries alive past the erase, for the cancels below.
    const QList<EntryPtr> entries = found->second;
    m_lists.erase(found);
    Q_EMIT changed();
    for (const EntryPtr &entry : entries) {
        entry->draft.removed = true;
        startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("attachment_cancel_failed"),
                              cancelPreparedAttachment(entry));
    }
}

// Ids that are no longer listed, such as an attachment removed meanwhile, are skipped. The
// listeners hear of the whole batch with one changed().
void ToviraComposerAttachments::markComposerAttachmentsSending(const QStringList &localIds)
{
    if (m_disposed)
        return;
    for (const QString &id : localIds) {
        if (const EntryPtr entry = find(id)) {
            entry->draft.status = ComposerAttachmentStatus::sending;
            entry->draft.error.clear();
        }
    }
    Q_EMIT changed();
}

void ToviraComposerAttachments::markComposerAttachmentsFailed(const QStringList &localIds, const QString &error)
{
    if (m_disposed)
        return;
    for (const QString &id : localIds) {
        const EntryPtr entry = find(id);
        if (!entry || entry->draft.sent)
            continue;
        entry->draft.status = ComposerAttachmentStatus::failed;
        entry->draft.error = error;
    }
    Q_EMIT changed();
}

// Marks the entries sent before they leave their lists: the flag keeps cancelPreparedAttachment
// from cancelling in the cloud what a message now uses. The local list holds the entries so that
// their paths can still be read for the cleanup at the end.
void ToviraComposerAttachments::completeSentComposerAttachments(const QStringList &localIds)
{
    QList<EntryPtr> sent;
    for (const QString &id : localIds) {
        if (const EntryPtr entry = find(id)) {
            entry->draft.sent = true;
            sent.append(entry);
        }
    }
    for (const EntryPtr &entry : sent) {
        const QString sessionId = entry->draft.sessionId;
        const auto found = m_lists.find(sessionId);
        if (found == m_lists.end())
            continue;
        found->second.removeAll(entry);
        if (found->second.isEmpty())
            m_lists.erase(found);
    }
    if (!m_disposed && !sent.isEmpty())
        Q_EMIT changed();
    for (const EntryPtr &entry : sent)
        deleteComposerTempFile(entry);
}

void ToviraComposerAttachments::dispose()
{
    if (m_disposed)
        return;
    discardAllPreparedAttachments();
    // Uploads still running are not stopped by this. The flag keeps them from changing a status or
    // emitting changed(), while removed, set just before, has them cancel and clean up when they
    // end.
    m_disposed = true;
}

// May give an empty id when no session is selected; the callers then attach nothing.
QCoro::Task<QString> ToviraComposerAttachments::ensureSession()
{
    // Not a coroutine itself: the hook's task is handed through, and the
    // callers trim what it gives.
    if (m_services.hooks.ensureSession)
        return m_services.hooks.ensureSession();
    return readyComposerSession(m_services.hooks.selectedSessionId());
}

// Lists an image file and starts its upload without waiting for it to end. With
// deleteSourceAfterUse the file's ownership passes to this call, also when the image is refused.
QCoro::Task<void> ToviraComposerAttachments::stageComposerImagePath(QString path, bool deleteSourceAfterUse)
{
    QPointer self(this);
    QCoro::Task<QString> ensuring = ensureSession();
    const QString sessionId = (co_await std::move(ensuring)).trimmed();
    // Checked after the wait for the session, so a file that vanished in the meantime is refused.
    const bool usable = QFileInfo(path).isFile() && isImagePath(path);
    if (!self || m_disposed || sessionId.isEmpty() || !usable) {
        // No entry exists yet that could clean up later, so a temporary file has to go here.
        if (deleteSourceAfterUse && QFile::exists(path))
            QFile::remove(path);
        if (self && !m_disposed && !sessionId.isEmpty())
            m_services.hooks.showInlineError(QStringLiteral("剪贴板中没有可用图片"));
        co_return;
    }
    auto entry = std::make_shared<Entry>();
    entry->draft = ComposerAttachmentDraft::create(sessionId, takeStamps(1), QFileInfo(path).fileName(), path,
                                                   deleteSourceAfterUse);
    append(sessionId, {entry});
    startUpload(entry);
}

QCoro::Task<void> ToviraComposerAttachments::stageClipboardImageBytes(QByteArray bytes, QString mimeType)
{
    QString mime = mimeType.toLower();
    // The content counts as well as the declared type: bytes that begin with BM are converted even
    // when they are labelled as another format. The conversion comes before the write, so a bitmap
    // that does not decode leaves no file behind.
    if (bytes.startsWith("BM") || mime == QLatin1String("image/bmp")) {
        const std::optional<QByteArray> png = m_services.codec.bmpToPng(bytes);
        if (!png)
            throw AppError(QStringLiteral("无法读取剪贴板位图"));
        bytes = *png;
        mime = QStringLiteral("image/png");
    }
    const QString path = m_services.pasteFiles.write(bytes, composerPasteExtension(mime), takeStamps(1));
    // The file was written just above, so it is staged as temporary. Its stamp differs from the
    // attachment's, as staging takes another one.
    co_await stageComposerImagePath(path, true);
}

// The session is settled before the picker opens, and without one the picker does not open at all.
// The picked files go to that session even if the user selects another one while the picker is up.
QCoro::Task<void> ToviraComposerAttachments::attachFile()
{
    QPointer self(this);
    QCoro::Task<QString> ensuring = ensureSession();
    const QString sessionId = (co_await std::move(ensuring)).trimmed();
    if (!self || m_disposed || sessionId.isEmpty() || !m_services.picker)
        co_return;
    const QList<ComposerPickedFile> picked = co_await m_services.picker->pickFiles(false);
    if (!self || m_disposed)
        co_return;
    // The user goes on writing where the picker interrupted.
    m_services.hooks.focusComposer();
    if (picked.isEmpty())
        co_return;
    const qint64 stamp = takeStamps(picked.size());
    QList<EntryPtr> entries;
    for (qsizetype i = 0; i < picked.size(); ++i) {
        // A file without a path is left out and its stamp stays unused. The error below appears
        // only when no file had a path; otherwise the remaining ones are attached.
        const QString path = picked.at(i).path.trimmed();
        if (path.isEmpty())
            continue;
        auto entry = std::make_shared<Entry>();
        entry->draft = ComposerAttachmentDraft::create(sessionId, stamp + i, picked.at(i).name, path, false);
        entries.append(entry);
    }
    if (entries.isEmpty()) {
        m_services.hooks.showInlineError(QStringLiteral("Unable to read the selected files"));
        co_return;
    }
    append(sessionId, entries);
    for (const EntryPtr &entry : entries)
        startUpload(entry);
}

QCoro::Task<void> ToviraComposerAttachments::attachImage()
{
    QPointer self(this);
    QCoro::Task<QString> ensuring = ensureSession();
    // Serves only as a gate before the picker; staging asks for the session again with each image.
    const QString sessionId = (co_await std::move(ensuring)).trimmed();
    if (!self || m_disposed || sessionId.isEmpty() || !m_services.picker)
        co_return;
    const QList<ComposerPickedFile> picked = co_await m_services.picker->pickFiles(true);
    if (!self || m_disposed)
        co_return;
    m_services.hooks.focusComposer();
    QString problem;
    // Images are staged one after another, which keeps their order, but the loop does not wait for
    // their uploads. A path is preferred, and bytes are used only when there is none.
    for (const ComposerPickedFile &file : picked) {
        QString failure;
        try {
            if (!file.path.trimmed().isEmpty())
                co_await stageComposerImagePath(file.path.trimmed(), false);
            else if (!file.bytes.isEmpty())
                co_await stageClipboardImageBytes(file.bytes, composerImageMimeType(file.name));
            else
                failure = file.name + QStringLiteral(" 读取失败");
        } catch (...) {
            failure = file.name + QStringLiteral(": ") + errorMessage(std::current_exception());
        }
        if (!self || m_disposed)
            co_return;
        // Keeps the first failure only, yet the loop goes on: if the second of three images cannot
        // be read, the first and third are still attached and the error names the second.
        if (problem.isEmpty())
            problem = failure;
    }
    if (!problem.isEmpty())
        m_services.hooks.showInlineError(QStringLiteral("图片预上传失败：") + problem);
}

QCoro::Task<void> ToviraComposerAttachments::handleInsertedImage(QByteArray bytes, QString mimeType)
{
    QPointer self(this);
    if (bytes.isEmpty())
        co_return;
    // A failure here passes to the caller, and the focus is then not moved.
    co_await stageClipboardImageBytes(std::move(bytes), std::move(mimeType));
    if (self && !m_disposed)
        m_services.hooks.focusComposer();
}
