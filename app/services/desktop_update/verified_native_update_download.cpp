/*
 * Downloads a file to a partial path, compares its SHA-256 and moves it to the target, returning
 * that path only when the digest matched. downloadVerifiedNativeUpdate owns the network client and
 * the retry loop, and runNativeUpdateAttempt makes one request that resumes at the partial file's
 * length. That file on disk is what carries progress from one attempt to the next. Waiting happens
 * on the event loop, where the abort trigger or a clock timer ends a wait by aborting the reply;
 * hashing runs on a worker thread. Failures travel as exceptions, and their type decides whether
 * another attempt follows.
 */
#include "services/desktop_update/verified_native_update_download.h"

#include "core/clock.h"
#include "core/completer.h"
#include "core/sha256.h"
#include "core/worker_thread.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/network_reply_progress.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

#include <memory>

namespace {

const QString kNativeUpdateTimedOut = QStringLiteral("native update request timed out");

void throwIfNativeUpdateAborted(const NativeUpdateDownloadOptions &options)
{
    // Without a trigger the download cannot be aborted, and this check passes.
    if (options.abortTrigger && options.abortTrigger->isFired())
        throw NativeUpdateDownloadAborted();
}

// Format and validation failures and aborts end the download at once; a
// rejection below 500 is the server's final word.
bool endsNativeUpdateDownload(const std::exception_ptr &failure)
{
    // Rethrown only to sort the failure by type. HTTP 404 ends the download, while 503 or a lost
    // connection leaves the loop free to try again.
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError &) {
        return true;
    } catch (const NativeUpdateDownloadAborted &) {
        return true;
    } catch (const HttpError &error) {
        return error.statusCode() < 500;
    } catch (const std::exception &) {
        return false;
    }
}

// A missing file and an empty one both give 0, so either leads to a request without a range.
qint64 nativeUpdateFileLength(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

// An absent file counts as removed; only a deletion that fails is an error.
void removeNativeUpdateFile(const QString &path)
{
    if (QFileInfo::exists(path) && !QFile::remove(path))
        throw FileSystemError(QStringLiteral("Cannot delete ") + path, path);
}

// Hashing a file of up to 512 MiB would hold the loop for seconds.
QCoro::Task<QString> nativeUpdateFileSha256(QString path)
{
    // Captures its own copy of the path for use on the worker thread.
    std::function<QString()> hashing = [path] { return sha256OfFile(path); };
    co_return co_await runOnWorkerThread<QString>(std::move(hashing));
}

// Removes its listener from the abort trigger however the attempt ends.
struct NativeUpdateAbortListener {
    std::optional<OneShotSignal> trigger;
    int id = 0;
    // The trigger outlives a single attempt, so without the removal each retry would leave another
    // listener behind.
    ~NativeUpdateAbortListener()
    {
        if (trigger)
            trigger->removeListener(id);
    }
};

// The pointers are borrowed from downloadVerifiedNativeUpdate, which waits for the attempt and so
// keeps the client, clock and options alive.
struct NativeUpdateAttempt {
    QNetworkAccessManager *client = nullptr;
    Clock *clock = nullptr;
    const NativeUpdateDownloadOptions *options = nullptr;
    QString partialFile{};
    QUrl url{};
};

// What a 206 answer says it carries.
struct NativeUpdateContentRange {
    qint64 start = 0;
    qint64 end = 0;
    qint64 total = 0;
};

// Accepts only a range that begins exactly at the requested offset and states its total; a total
// given as "*" does not match the pattern.
NativeUpdateContentRange readNativeUpdateContentRange(const QNetworkReply &reply, qint64 offset)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(reply.rawHeader("content-range")));
    const FormatError invalid(QStringLiteral("native update content range is invalid"));
    if (!match.hasMatch())
        throw invalid;
    bool startRead = false;
    bool endRead = false;
    bool totalRead = false;
    NativeUpdateContentRange range;
    // A number too long for 64 bits still matches the pattern, so the conversion has to report
    // whether it succeeded.
    range.start = match.captured(1).toLongLong(&startRead);
    range.end = match.captured(2).toLongLong(&endRead);
    range.total = match.captured(3).toLongLong(&totalRead);
    // For offset 100, "bytes 100-999/1000" passes: the start equals the offset and the last
    // position, 999, lies below the total. Both ends are included, so that body holds 900 bytes.
    if (!startRead || !endRead || !totalRead || range.start != offset || range.total < 1
        || range.total > kMaxNativeUpdateSize || range.start > range.end || range.end >= range.total)
        throw invalid;
    const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
    // The length header may be absent, but when present it must agree with the range.
    if (length.isValid() && length.toLongLong() != range.end - range.start + 1)
        throw invalid;
    return range;
}

// One request: true when the partial file now holds the whole installer.
struct NativeUpdateClientRelease {
    void operator()(QNetworkAccessManager *client) const { client->deleteLater(); }
};

// Works in three steps: wait for the status, decide from it how the body relates to the partial
// file, then stream the body to disk. False means that the file is still incomplete and may be
// continued.
QCoro::Task<bool> runNativeUpdateAttempt(NativeUpdateAttempt attempt)
{
    const NativeUpdateDownloadOptions &options = *attempt.options;
    qint64 offset = nativeUpdateFileLength(attempt.partialFile);
    const bool resuming = offset >= 1;

    QNetworkRequest request(attempt.url);
    // Redirects are not followed. A 302 arrives as a status below 500 and ends the download, so
    // the file cannot come from an address other than the one given.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Set by hand, so that the client neither asks for nor decodes a
    // compressed body: the bytes counted are the installer's.
    request.setRawHeader("accept-encoding", "identity");
    // With 100 bytes on disk this asks for "bytes=100-", everything from the 101st byte on.
    if (resuming)
        request.setRawHeader("range", "bytes=" + QByteArray::number(offset) + '-');
    if (!options.extraCertificateAuthorities.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QSslCertificate::fromData(options.extraCertificateAuthorities));
        request.setSslConfiguration(tls);
    }
    // Held weakly, because the reply may be destroyed during a wait; the callbacks and checks
    // below test it first.
    QPointer<QNetworkReply> reply = attempt.client->get(request);
    const ReplyRelease releaseReply(reply);
    boundStreamedReplyBuffer(*reply);
    NativeUpdateAbortListener abortListener;
    if (options.abortTrigger) {
        abortListener.trigger = options.abortTrigger;
        abortListener.id = options.abortTrigger->onFire([reply] {
            if (reply)
                reply->abort();
        });
    }

    // Declared before the timer, whose callback writes to it by reference.
    bool expired = false;
    const auto arm = [&](std::chrono::seconds limit) {
        return attempt.clock->singleShot(limit, [&expired, reply] {
            expired = true;
            if (reply)
                reply->abort();
        });
    };
    // The order of the tests keeps the real cause: an abort and a timeout both end the reply, and
    // would otherwise look like a closed connection.
    const auto checkProgress = [&] {
        throwIfNativeUpdateAborted(options);
        if (expired)
            throw TimeoutError(kNativeUpdateTimedOut, kNativeUpdateHeadTimeout);
        if (!reply)
            throw ConnectionError(QStringLiteral("native update download was closed"));
    };

    ClockTimer deadline = arm(kNativeUpdateHeadTimeout);
    // The status becomes known once the headers arrive. A reply that finishes without one never
    // got an answer and is turned into a connection error below.
    while (reply && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !reply->isFinished()) {
        co_await nextReplyProgress(reply);
        checkProgress();
    }
    checkProgress();
    deadline.cancel();
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Refused connections and TLS failures (never ignored) end here.
    if (!statusValue.isValid())
        throw ConnectionError(reply->errorString());
    const int status = statusValue.toInt();

    qint64 total = 0;
    qint64 expectedBody = 0;
    bool append = false;
    if (status == 200) {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // A missing length counts as 0 and is refused, because without it a body cut short could
        // not be told from a complete one.
        const qint64 declared = length.isValid() ? length.toLongLong() : 0;
        if (declared < 1 || declared > kMaxNativeUpdateSize)
            throw FormatError(QStringLiteral("native update size is invalid"));
        total = declared;
        expectedBody = declared;
        // The server ignored the range: the whole file comes again.
        if (resuming) {
            removeNativeUpdateFile(attempt.partialFile);
            offset = 0;
        }
    } else if (status == 206) {
        const NativeUpdateContentRange range = readNativeUpdateContentRange(*reply, offset);
        total = range.total;
        expectedBody = range.end - range.start + 1;
        append = true;
    } else if (status == 416) {
        // The requested range starts at or beyond the end, which is the normal answer when the
        // partial file is already whole. With an expected size the file must have exactly that
        // length; the digest check that follows has the final word.
        co_return resuming && (!options.expectedSize || offset == *options.expectedSize);
    } else if (status < 500) {
        throw HttpError(status, QStringLiteral("native update download rejected: HTTP ") + QString::number(status));
    } else {
        throw HttpError(status, QStringLiteral("native update download failed: HTTP ") + QString::number(status));
    }
    // Raised as a FormatError, so a server file of another size ends the download without further
    // attempts.
    if (options.expectedSize && total != *options.expectedSize)
        throw FormatError(QStringLiteral("native update size does not match manifest"));
    if (options.onProgress)
        options.onProgress(offset, total);

    QFile file(attempt.partialFile);
    // A 206 body continues the bytes on disk, while a 200 body starts the file afresh.
    const QIODevice::OpenMode mode = append ? QIODevice::WriteOnly | QIODevice::Append
                                            : QIODevice::WriteOnly | QIODevice::Truncate;
    if (!file.open(mode))
        throw FileSystemError(QStringLiteral("Cannot write ") + attempt.partialFile + QStringLiteral(": ")
                                  + file.errorString(),
                              attempt.partialFile);
    qint64 received = 0;
    // From here the limit applies to silence, not to the whole transfer, since each chunk sets it
    // anew.
    deadline = arm(kNativeUpdateChunkTimeout);
    for (;;) {
        if (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->readAll();
            deadline = arm(kNativeUpdateChunkTimeout);
            received += chunk.size();
            // Tested before the write, so that surplus bytes do not reach the partial file.
            if (offset + received > kMaxNativeUpdateSize || received > expectedBody)
                throw FormatError(QStringLiteral("native update exceeds declared size"));
            if (file.write(chunk) != chunk.size())
                throw FileSystemError(QStringLiteral("Cannot write ") + attempt.partialFile + QStringLiteral(": ")
                                          + file.errorString(),
                                      attempt.partialFile);
            if (options.onProgress)
                options.onProgress(offset + received, total);
            continue;
        }
        // Reached only when nothing is left to read, because a finished reply can still hold
        // unread bytes.
        if (reply->isFinished())
            break;
        co_await nextReplyProgress(reply);
        // Handled before checkProgress, which would report the limit for the headers and not the
        // one for a stalled body.
        if (expired) {
            throwIfNativeUpdateAborted(options);
            throw TimeoutError(QStringLiteral("native update download stalled"), kNativeUpdateChunkTimeout);
        }
        checkProgress();
    }
    deadline.cancel();
    // Flushed and closed before the length is read below, which would otherwise miss buffered
    // bytes.
    if (!file.flush())
        throw FileSystemError(QStringLiteral("Cannot write ") + attempt.partialFile, attempt.partialFile);
    file.close();
    // A body cut short keeps what arrived: the next attempt resumes there.
    if (reply->error() != QNetworkReply::NoError && received != expectedBody)
        throw ConnectionError(reply->errorString());
    // Both counts must agree. If a server answers offset 100 with only "bytes 100-499/1000", the
    // 400 bytes arrive in full but the file holds 500 of 1000, so the result is false and the next
    // attempt continues at 500.
    co_return received == expectedBody && nativeUpdateFileLength(attempt.partialFile) == total;
}

// Waits the delay, or less when the abort trigger fires.
QCoro::Task<void> waitBeforeNativeUpdateRetry(Clock &clock, std::chrono::seconds delay,
                                              std::optional<OneShotSignal> abortTrigger)
{
    // Completed by the timer or by the trigger. The wait ends normally either way, so the caller
    // has to check for an abort afterwards.
    const Completer<void> waited;
    const ClockTimer timer = clock.singleShot(delay, [waited] { waited.complete(); });
    NativeUpdateAbortListener listener;
    if (abortTrigger) {
        listener.trigger = abortTrigger;
        listener.id = abortTrigger->onFire([waited] { waited.complete(); });
    }
    co_await waited;
}

} // namespace

NativeUpdateDownloadAborted::NativeUpdateDownloadAborted()
    : AppError(QStringLiteral("native update download was aborted"))
{
}

QCoro::Task<QString> downloadVerifiedNativeUpdate(QString targetFile, QString sha256, QUrl url,
                                                  NativeUpdateDownloadOptions options)
{
    static const QRegularExpression hexDigest(QStringLiteral("^[0-9a-f]{64}$"));
    // Lowered because the pattern and the later comparisons use lower case only.
    const QString expectedHash = sha256.trimmed().toLower();
    if (!hexDigest.match(expectedHash).hasMatch())
        throw FormatError(QStringLiteral("native update SHA-256 is invalid"));
    if (options.expectedSize && (*options.expectedSize < 1 || *options.expectedSize > kMaxNativeUpdateSize))
        throw FormatError(QStringLiteral("native update manifest size is invalid"));
    Clock &clock = options.clock ? *options.clock : Clock::system();
    const QString partialFile =
        options.partialFile.isEmpty() ? targetFile + QStringLiteral(".partial") : options.partialFile;

    const QString folder = QFileInfo(targetFile).absolutePath();
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Cannot create ") + folder, folder);
    throwIfNativeUpdateAborted(options);

    // A file already at the target is reused only if it proves to be the wanted one; otherwise it
    // is removed and fetched again.
    if (QFileInfo::exists(targetFile)) {
        if (options.onVerifying)
            options.onVerifying();
        const qint64 length = nativeUpdateFileLength(targetFile);
        // The length is compared first, since a mismatch there saves hashing the whole file.
        bool matches = !options.expectedSize || length == *options.expectedSize;
        if (matches) {
            QCoro::Task<QString> hashing = nativeUpdateFileSha256(targetFile);
            matches = co_await std::move(hashing) == expectedHash;
        }
        throwIfNativeUpdateAborted(options);
        if (matches) {
            if (options.onProgress)
                options.onProgress(length, length);
            co_return targetFile;
        }
        removeNativeUpdateFile(targetFile);
    }
    // A file longer than the installer cannot be the beginning of it. One of exactly the expected
    // length is kept: with 1000 of 1000 bytes the request asks for "bytes=1000-", a 416 answer
    // counts as complete, and the digest decides.
    if (nativeUpdateFileLength(partialFile) > options.expectedSize.value_or(kMaxNativeUpdateSize))
        removeNativeUpdateFile(partialFile);

    // One client for the whole operation, closed with it, on the loop's next
    // turn: an abort resumes the operation inside the reply's own signal,
    // and a client deleted there would take that reply with it mid-call.
    const std::unique_ptr<QNetworkAccessManager, NativeUpdateClientRelease> client(new QNetworkAccessManager);
    for (int attemptNumber = 1;; ++attemptNumber) {
        std::exception_ptr failure;
        try {
            throwIfNativeUpdateAborted(options);
            NativeUpdateAttempt attempt{client.get(), &clock, &options, partialFile, url};
            QCoro::Task<bool> running = runNativeUpdateAttempt(std::move(attempt));
            const bool complete = co_await std::move(running);
            throwIfNativeUpdateAborted(options);
            // Turned into an exception, so that a short body takes the same retry path as a lost
            // connection.
            if (!complete)
                throw ConnectionError(QStringLiteral("native update download ended early"));
            if (options.onVerifying)
                options.onVerifying();
            QCoro::Task<QString> hashing = nativeUpdateFileSha256(partialFile);
            const QString actualHash = co_await std::move(hashing);
            throwIfNativeUpdateAborted(options);
            if (actualHash != expectedHash) {
                // Bytes with a wrong digest are no use for resuming, so they are removed, and the
                // FormatError ends the download without another attempt.
                removeNativeUpdateFile(partialFile);
                throw FormatError(QStringLiteral("native update integrity check failed"));
            }
            // QFile::rename does not overwrite an existing file, so the target has to be gone
            // first.
            removeNativeUpdateFile(targetFile);
            if (!QFile::rename(partialFile, targetFile))
                throw FileSystemError(QStringLiteral("Cannot move ") + partialFile + QStringLiteral(" to ") + targetFile,
                                      targetFile);
            co_return targetFile;
        } catch (const std::exception &) {
            // Kept for use after the handler, because the wait before a retry cannot be awaited
            // inside it.
            failure = std::current_exception();
        }
        // An abort takes precedence over whatever error it caused.
        throwIfNativeUpdateAborted(options);
        // After the last permitted attempt the caller receives that attempt's own exception, with
        // its type intact.
        if (endsNativeUpdateDownload(failure) || attemptNumber >= kNativeUpdateDownloadAttempts)
            std::rethrow_exception(failure);
        const qint64 resumeOffset = nativeUpdateFileLength(partialFile);
        if (options.onRetry)
            options.onRetry(attemptNumber + 1, failure, resumeOffset);
        // The pause grows by two seconds with each failure: 2 s after the first, 4 s after the
        // second. An abort cuts it short, and the check after it then throws.
        QCoro::Task<void> waiting =
            waitBeforeNativeUpdateRetry(clock, std::chrono::seconds(2 * attemptNumber), options.abortTrigger);
        co_await std::move(waiting);
        throwIfNativeUpdateAborted(options);
    }
}
