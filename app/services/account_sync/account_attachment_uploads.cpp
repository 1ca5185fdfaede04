/*
 * Uploads files as attachments through a stored outbox, so that asking for an upload and carrying
 * it out are separate. uploadPath hashes the file, stores a sealed description of it as an outbox
 * row and waits on a completer kept under the upload id. uploadV1Attachment takes such a
 * description, checks the file again and sends it in chunks; the complete methods then wake the
 * waiting caller. Cancelling marks the id, and the upload looks for that mark between its steps.
 * Coroutines hold a lifetime token and test it after a wait before they touch members again, as
 * the object may be gone by then.
 */
#include "services/account_sync/account_attachment_uploads.h"

#include "core/sha256.h"
#include "core/worker_thread.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace {

struct MimeEnding {
    const char *ending;
    const char *type;
};

// Each ending starts with its dot, so no row can match in place of another (".docx" does not end
// with ".doc") and the order of the rows is free.
constexpr std::array<MimeEnding, 20> kMimeTable{{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".pdf", "application/pdf"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".json", "application/json"},
    {".csv", "text/csv"},
    {".zip", "application/zip"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

// The SHA-256 of a whole file, streamed on a worker thread; none when it
// cannot be read to its end.
QCoro::Task<std::optional<QString>> hashFile(QString path)
{
    // Captures its own copy of the path and opens the file itself, as it runs on another thread
    // and shares nothing with the coroutine that waits for it.
    std::function<std::optional<QString>()> work = [path]() -> std::optional<QString> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        Sha256 hash;
        if (!hash.addData(file))
            return std::nullopt;
        return hash.hexResult();
    };
    co_return co_await runOnWorkerThread<std::optional<QString>>(std::move(work));
}

// A number or its decimal text; 0 otherwise.
qint64 lenientInt(const Json &map, std::string_view key)
{
    return json::integerLenient(map, key).value_or(0);
}

// A missing or blank value becomes the empty string, so the callers need a single isEmpty() test
// for both.
QString attachmentText(const Json &map, std::string_view key)
{
    return json::presentTextForm(map, key).value_or(QString()).trimmed();
}

// The answer of an attachment step as an object with text keys.
Json attachmentResponse(const ApiAnswer &answer)
{
    std::optional<Json> parsed = json::parse(answer.body);
    if (!parsed || !parsed->is_object())
        throw FormatError(QStringLiteral("attachment response must be an object"));
    return std::move(*parsed);
}

// In either state the server needs no more chunks: the first answer may then skip the sending, and
// the last one must show one of them.
bool isStagedOrReady(const Json &map)
{
    const QString state = json::text(map, "state");
    return state == QLatin1String("staged") || state == QLatin1String("ready");
}

} // namespace

// Case and outer spaces do not count, so " Photo.JPG " gives image/jpeg. A blank name or an
// unlisted ending gives the generic type.
QString attachmentMimeType(const QString &fileName)
{
    const QString name = fileName.trimmed().toLower();
    for (const MimeEnding &row : kMimeTable) {
        if (name.endsWith(QLatin1String(row.ending)))
            return QString::fromLatin1(row.type);
    }
    return QStringLiteral("application/octet-stream");
}

// A type of its own lets retryAttachmentRequest tell a cancellation, which is passed on at once,
// from failures worth another try.
AccountAttachmentUploadCancelled::AccountAttachmentUploadCancelled()
    : AppError(QStringLiteral("attachment upload cancelled"))
{
}

AccountAttachmentUploads::AccountAttachmentUploads(AccountSyncFrame &frame, AccountAttachmentHooks hooks)
    : m_frame(frame)
    , m_hooks(std::move(hooks))
{
}

AccountAttachmentUploads::~AccountAttachmentUploads()
{
    // Ends the lifetime before the other members are destroyed, so a coroutine resumed later finds
    // its token dead and leaves without using them.
    m_lifetime.reset();
}

// Does nothing for an id without a callback, so an upload can run with no caller listening.
void AccountAttachmentUploads::reportProgress(const QString &clientUploadId, double progress) const
{
    const auto found = m_progressCallbacks.find(clientUploadId);
    if (found != m_progressCallbacks.end() && found->second)
        found->second(progress);
}

void AccountAttachmentUploads::throwIfAttachmentCancelled(const QString &clientUploadId) const
{
    if (m_cancelledUploads.contains(clientUploadId))
        throw AccountAttachmentUploadCancelled();
}

// Mark and timer go together. It must not be called from the timer's own callback, since erasing
// the timer there would destroy it while it runs.
void AccountAttachmentUploads::clearAttachmentCancellation(const QString &clientUploadId)
{
    m_cancelledUploads.remove(clientUploadId);
    m_cancellationTimers.erase(clientUploadId);
}

// Wakes every uploadPath call that waits on this id; with none waiting it has no effect. The map
// entry stays, and uploadPath removes it.
void AccountAttachmentUploads::completeAttachmentUpload(const QString &clientUploadId,
                                                        const AccountAttachmentUpload &upload)
{
    const auto pending = m_uploadCompleters.find(clientUploadId);
    if (pending != m_uploadCompleters.end())
        pending->second.complete(upload);
}

void AccountAttachmentUploads::abandonUploads()
{
    // The map is emptied first, so a caller resumed by its error cannot change the map this loop
    // walks through.
    auto uploads = std::exchange(m_uploadCompleters, {});
    for (auto &[id, upload] : uploads)
        upload.completeError(ConnectionError(QStringLiteral("account sync coordinator is closed")));
    m_cancellationTimers.clear();
    m_cancelledUploads.clear();
}

void AccountAttachmentUploads::completeAttachmentUploadError(const QString &clientUploadId, std::exception_ptr failure)
{
    const auto found = m_uploadCompleters.find(clientUploadId);
    if (found != m_uploadCompleters.end())
        found->second.completeError(failure);
}

// Returns only when the upload has finished, failed or been cancelled, not when the row is stored.
// The request is taken by value because the coroutine outlives the call's arguments.
QCoro::Task<AccountAttachmentUpload> AccountAttachmentUploads::uploadPath(AccountAttachmentUploadRequest request)
{
    const QFileInfo info(request.filePath);
    if (!info.exists() || !info.isFile())
        throw FileSystemError(QStringLiteral("attachment file does not exist"), request.filePath);
    // A file of exactly 104,857,600 bytes is still accepted; one byte more is refused before any
    // of it is read.
    if (info.size() > kMaxBytes)
        throw FileSystemError(QStringLiteral("attachment exceeds 100 MiB"), request.filePath);
    // A first small step, shown before the hashing, which can take a while for a large file.
    if (request.onProgress)
        request.onProgress(0.01);

    // Taken before the first wait, while the object surely exists; a token fetched after a wait
    // would have to read a member that may be gone.
    const LifetimeToken alive = m_lifetime->token();
    const QString absolutePath = info.absoluteFilePath();
    const std::optional<QString> digest = co_await hashFile(absolutePath);
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    if (!digest)
        throw FileSystemError(QStringLiteral("attachment file could not be read"), absolutePath);

    QString id = request.clientUploadId.trimmed();
    if (id.isEmpty())
        id = QStringLiteral("attachment_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString givenName = request.fileName.trimmed();
    Json payload = Json::object();
    payload["client_upload_id"] = json::fromString(id);
    payload["session_id"] = json::fromString(request.sessionId.trimmed());
    payload["file_name"] = json::fromString(givenName.isEmpty() ? info.fileName() : givenName);
    payload["mime_hint"] = json::fromString(attachmentMimeType(request.fileName));
    payload["byte_size"] = info.size();
    payload["sha256"] = json::fromString(*digest);
    // The upload reads the file again later from this path, so it is absolute and does not depend
    // on the working directory.
    payload["source_path"] = json::fromString(absolutePath);

    // A second call with the same id shares the first one's result.
    auto stored = m_uploadCompleters.find(id);
    if (stored == m_uploadCompleters.end())
        stored = m_uploadCompleters.emplace(id, Completer<AccountAttachmentUpload>()).first;
    // A handle of its own to the shared result: it remains valid when abandonUploads takes the
    // entry out of the map.
    const Completer<AccountAttachmentUpload> result = stored->second;
    // A repeated call with the same id puts its callbacks in place of the earlier ones; from then
    // on only the newest are told.
    m_attachmentIdCallbacks[id] = request.onAttachmentId;
    m_progressCallbacks[id] = request.onProgress;
    // Without this, an id cancelled a short while ago would make uploadV1Attachment give up at its
    // first check.
    clearAttachmentCancellation(id);

    // The failure is held back instead of leaving at once, so that the clean-up below runs in both
    // cases.
    std::exception_ptr failure;
    AccountAttachmentUpload upload;
    try {
        AccountLocalDatabase *db = co_await m_hooks.accountDatabase();
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
        const QByteArray payloadJson = json::dump(payload);
        // The local copy keeps the function and whatever it captured alive while its coroutine is
        // suspended, even if this object is destroyed meanwhile.
        const AccountLocalDatabase::ProtectText protect = m_hooks.protectText;
        const QString sealed = co_await protect(QString::fromUtf8(payloadJson));
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
        ReliableOutboxEventEnqueue row;
        // The upload id is also the event id, which is how cancelPending finds the row again.
        row.eventId = id;
        row.kind = QStringLiteral("attachment_upload");
        row.sessionId = request.sessionId.trimmed();
        row.clientTurnId = id;
        row.payloadCipher = sealed;
        // The digest covers the plain JSON, not the sealed text, so it can be compared only after
        // unsealing.
        row.payloadSha256 = sha256Hex(payloadJson);
        // The row must be stored before the sync starts and the outbox pass runs, or that pass
        // would find nothing to send.
        co_await db->enqueueReliableOutboxEvent(row);
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
        co_await m_hooks.startSync();
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
        // Runs on its own: this call does not wait for the pass but for the result of its id,
        // which another pass may just as well bring.
        startDetached(m_frame.diagnostics(), alive, QStringLiteral("account-sync"), QStringLiteral("outbox pass"),
                      m_hooks.runOutboxPass());
        m_hooks.wakeLoops();
        upload = co_await result;
    } catch (...) {
        failure = std::current_exception();
    }
    // Only a completed result is cleared away; after an early failure the entry stays, since
    // another call may be waiting on it. The comparison protects a newer upload that has taken the
    // same id in the meantime.
    if (alive && result.isCompleted()) {
        const auto current = m_uploadCompleters.find(id);
        if (current != m_uploadCompleters.end() && current->second == result) {
            m_uploadCompleters.erase(current);
            m_attachmentIdCallbacks.erase(id);
            m_progressCallbacks.erase(id);
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return upload;
}

// Expects the keys that uploadPath wrote and trusts neither them nor the file: all are checked
// before the first request. It returns the result without waking the waiting caller, which is the
// work of the complete methods.
QCoro::Task<AccountAttachmentUpload> AccountAttachmentUploads::uploadV1Attachment(Json payload)
{
    const QString id = attachmentText(payload, "client_upload_id");
    const QString sessionId = attachmentText(payload, "session_id");
    const QString fileName = attachmentText(payload, "file_name");
    const QString mimeHint = attachmentText(payload, "mime_hint");
    const QString sourcePath = attachmentText(payload, "source_path");
    // Here -1 stands for a missing size, as 0 is the valid size of an empty file.
    const qint64 byteSize = json::integerLenient(payload, "byte_size").value_or(-1);
    const QString sha256 = attachmentText(payload, "sha256").toLower();
    if (id.isEmpty() || sessionId.isEmpty() || fileName.isEmpty() || sourcePath.isEmpty() || byteSize < 0
        || sha256.size() != 64)
        throw FormatError(QStringLiteral("attachment upload metadata is incomplete"));
    throwIfAttachmentCancelled(id);

    const LifetimeToken alive = m_lifetime->token();
    const auto ensureAlive = [&] {
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    };
    // Existence and size are compared first because they cost nothing, while the digest needs the
    // whole file read.
    const QFileInfo source(sourcePath);
    if (!source.exists() || !source.isFile() || source.size() != byteSize)
        throw FormatError(QStringLiteral("attachment source changed or disappeared"));
    const std::optional<QString> digest = co_await hashFile(sourcePath);
    ensureAlive();
    // A file that could not be read has no digest, which equals no text, so it fails here too.
    if (digest != sha256)
        throw FormatError(QStringLiteral("attachment source integrity failed"));

    Json init = Json::object();
    init["client_upload_id"] = json::fromString(id);
    init["session_id"] = json::fromString(sessionId);
    init["file_name"] = json::fromString(fileName);
    init["mime_hint"] = json::fromString(mimeHint);
    init["byte_size"] = byteSize;
    init["sha256"] = json::fromString(sha256);
    const QByteArray initBody = json::dump(init);
    const QUrl initUrl = m_frame.route({QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("attachments")});
    // Captures by value, since it may be called several times; every try then sends the same body
    // and the same "attachment:init:" text with the id.
    const std::function<QCoro::Task<ApiAnswer>()> sendInit = [this, initUrl, initBody, id]() {
        AccountSyncFrame::RequestOptions options;
        options.body = initBody;
        return m_frame.request("POST", initUrl, m_frame.headers(true, QStringLiteral("attachment:init:") + id),
                               kRequestTimeout, options);
    };
    const ApiAnswer initAnswer = co_await retryAttachmentRequest(sendInit, id);
    ensureAlive();
    if (initAnswer.statusCode != 200 && initAnswer.statusCode != 201)
        throw AccountSyncFrame::answerError(initAnswer);
    const Json initialized = attachmentResponse(initAnswer);
    const QString attachmentId = attachmentText(initialized, "attachment_id");
    const qint64 chunkSize = lenientInt(initialized, "chunk_size");
    const qint64 totalChunks = lenientInt(initialized, "total_chunks");
    // A count short of the file would upload part of it and then complete.
    const qint64 expectedChunks = chunkSize > 0 ? (byteSize + chunkSize - 1) / chunkSize : -1;
    // The count is the size divided by the chunk size, rounded up: 2500 bytes in chunks of 1000
    // give (2500 + 999) / 1000 = 3, and an empty file gives 0. Chunks above kMaxChunk are refused
    // because each is held in memory as a whole.
    if (attachmentId.isEmpty() || chunkSize <= 0 || chunkSize > kMaxChunk || totalChunks < 0
        || totalChunks != expectedChunks)
        throw FormatError(QStringLiteral("attachment initialization is incomplete"));
    // Told before any chunk is sent, so the caller can already hand the server's id to
    // cancelPending while the file is on its way.
    const auto callback = m_attachmentIdCallbacks.find(id);
    if (callback != m_attachmentIdCallbacks.end() && callback->second)
        callback->second(attachmentId);

    // When the server already holds the file, chunks and completion are both skipped and progress
    // goes straight to 1.
    if (!isStagedOrReady(initialized)) {
        QFile file(sourcePath);
        if (!file.open(QIODevice::ReadOnly))
            throw FormatError(QStringLiteral("attachment source changed or disappeared"));
        for (qint64 index = 0; index < totalChunks; ++index) {
            throwIfAttachmentCancelled(id);
            // Each chunk is full but the last, which takes the rest: 2500 bytes in chunks of 1000
            // give 1000, 1000 and 500.
            const qint64 length = std::min(chunkSize, std::max<qint64>(byteSize - chunkSize * index, 0));
            QByteArray chunk;
            if (file.seek(chunkSize * index))
                chunk = file.read(length);
            // A failed seek leaves the chunk empty and a file that shrank gives a short read; both
            // end here, before wrong bytes are sent.
            if (chunk.size() != length)
                throw FormatError(QStringLiteral("attachment chunk is truncated"));
            const QUrl chunkUrl =
                m_frame.route({QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("attachments"), attachmentId,
                               QStringLiteral("chunks"), QString::number(index)});
            HttpHeaders chunkHeaders = m_frame.headers(
                false, QStringLiteral("attachment:chunk:") + id + QLatin1Char(':') + QString::number(index));
            chunkHeaders.push_back({"Content-Type", "application/octet-stream"});
            chunkHeaders.push_back({"X-Chunk-SHA256", sha256Hex(chunk).toLatin1()});
            const std::function<QCoro::Task<ApiAnswer>()> sendChunk = [this, chunkUrl, chunkHeaders, chunk]() {
                AccountSyncFrame::RequestOptions options;
                options.body = chunk;
                return m_frame.request("PUT", chunkUrl, chunkHeaders, kRequestTimeout, options);
            };
            const ApiAnswer chunkAnswer = co_await retryAttachmentRequest(sendChunk, id);
            ensureAlive();
            // An empty 204 is enough here because the body is not read; the first and the last
            // request need an object in theirs.
            if (chunkAnswer.statusCode != 200 && chunkAnswer.statusCode != 201 && chunkAnswer.statusCode != 204)
                throw AccountSyncFrame::answerError(chunkAnswer);
            // The chunks share the range from 0.05 to 0.9: with three of them the reports are
            // about 0.33, 0.62 and 0.9. The rest is kept for the completion.
            reportProgress(id, 0.05 + 0.85 * double(index + 1) / double(totalChunks));
        }
        // Catches a cancellation that came during the last progress report, before the server is
        // asked to complete the file.
        throwIfAttachmentCancelled(id);
        const QUrl completeUrl = m_frame.route({QStringLiteral("api"), QStringLiteral("v1"),
                                                QStringLiteral("attachments"), attachmentId,
                                                QStringLiteral("complete")});
        const std::function<QCoro::Task<ApiAnswer>()> sendComplete = [this, completeUrl, id]() {
            AccountSyncFrame::RequestOptions options;
            options.body = QByteArray();
            return m_frame.request("POST", completeUrl,
                                   m_frame.headers(false, QStringLiteral("attachment:complete:") + id),
                                   kRequestTimeout, options);
        };
        const ApiAnswer completeAnswer = co_await retryAttachmentRequest(sendComplete, id);
        ensureAlive();
        if (completeAnswer.statusCode != 200 && completeAnswer.statusCode != 201)
            throw AccountSyncFrame::answerError(completeAnswer);
        const Json completed = attachmentResponse(completeAnswer);
        // The answer must name the same attachment, or the result would point to a file other than
        // the one just sent.
        if (!isStagedOrReady(completed) || attachmentText(completed, "attachment_id") != attachmentId)
            throw FormatError(QStringLiteral("attachment completion is incomplete"));
    }
    reportProgress(id, 1.0);
    co_return AccountAttachmentUpload{attachmentId, byteSize, sha256};
}

// Calls send until it gives a final answer, at most kRequestTries times, with a growing number
// passed to the backoff. The answer returned may still be an HTTP error, so callers check the
// status. With an empty cancelUploadId no cancellation mark is looked at.
QCoro::Task<ApiAnswer> AccountAttachmentUploads::retryAttachmentRequest(std::function<QCoro::Task<ApiAnswer>()> send,
                                                                        QString cancelUploadId)
{
    const LifetimeToken alive = m_lifetime->token();
    const auto cancelled = [&] { return !cancelUploadId.isEmpty() && m_cancelledUploads.contains(cancelUploadId); };
    for (int attempt = 0;; ++attempt) {
        if (cancelled())
            throw AccountAttachmentUploadCancelled();
        m_frame.checkActive();
        std::exception_ptr failure;
        ApiAnswer answer;
        // The exception is only stored, because a coroutine cannot wait inside a catch block and
        // the pause comes further down.
        try {
            answer = co_await send();
        } catch (...) {
            failure = std::current_exception();
        }
        // Tested before cancelled(), which reads a member and so needs the object to be alive.
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
        if (cancelled())
            throw AccountAttachmentUploadCancelled();
        // Attempts count from 0, hence the + 1: with three tries allowed, attempt 2 is the last.
        const bool lastTry = attempt + 1 >= kRequestTries;
        if (!failure) {
            // An error answer that another try could not mend is returned at once; a retryable one
            // is returned only after the last try.
            if (answer.isSuccess() || !AccountSyncFrame::answerError(answer).retryable() || lastTry)
                co_return answer;
        } else {
            bool passOn = m_frame.runState().disposed || m_frame.runState().stopping || lastTry;
            try {
                // Thrown again only to learn its type. A cancellation must not be retried,
                // whichever try it came from.
                std::rethrow_exception(failure);
            } catch (const AccountAttachmentUploadCancelled &) {
                passOn = true;
            } catch (...) {
                // Retried below unless passOn.
            }
            if (passOn)
                std::rethrow_exception(failure);
        }
        m_frame.checkActive();
        if (cancelled())
            throw AccountAttachmentUploadCancelled();
        co_await m_frame.pauseBeforeRetry(AccountSyncFrame::backoffDelay(attempt + 1));
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    }
}

// Cancels on this device first, then on the server. A blank upload id ends it with nothing done,
// while a blank attachment id means the server part is left out.
QCoro::Task<void> AccountAttachmentUploads::cancelPending(QString attachmentId, QString clientUploadId)
{
    const QString id = clientUploadId.trimmed();
    if (id.isEmpty())
        co_return;
    // Set before the first wait, so an upload already running sees it at its next check.
    m_cancelledUploads.insert(id);
    const LifetimeToken alive = m_lifetime->token();
    // The fired timer stays in the map (it is inactive) until the id is
    // cleared: erasing it here would destroy it inside its own callback.
    m_cancellationTimers[id] = m_frame.clock().singleShot(kCancellationMemory, [this, alive, id] {
        // The mark lasts only for kCancellationMemory; the token keeps a timer that fires late
        // from touching an object already gone.
        if (alive)
            m_cancelledUploads.remove(id);
    });
    AccountLocalDatabase *db = co_await m_hooks.accountDatabase();
    if (!alive)
        co_return;
    // The row is marked before the waiting caller is woken, so it is no longer due for sending
    // when uploadPath reports the cancellation.
    co_await db->markOutboxPermanentFailure(id);
    if (!alive)
        co_return;
    completeAttachmentUploadError(id, std::make_exception_ptr(AccountAttachmentUploadCancelled()));
    const QString serverId = attachmentId.trimmed();
    if (serverId.isEmpty() || !m_frame.signedIn())
        co_return;
    const QUrl url = m_frame.route({QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("attachments"),
                                    serverId, QStringLiteral("pending")});
    const std::function<QCoro::Task<ApiAnswer>()> sendCancel = [this, url, id]() {
        return m_frame.request("DELETE", url, m_frame.headers(false, QStringLiteral("attachment:cancel:") + id),
                               kRequestTimeout);
    };
    // Passes no upload id on purpose: this id is marked as cancelled, so with it the retry loop
    // would stop before sending the DELETE.
    const ApiAnswer answer = co_await retryAttachmentRequest(sendCancel);
    if (answer.statusCode != 200 && answer.statusCode != 204)
        throw AccountSyncFrame::answerError(answer);
}
