/*
 * Carries files between the cloud API and this machine's disk for worker commands. A download
 * streams through fetchWorkerFileToDisk into a temporary file that is hashed and counted as it
 * grows; the calling function then compares length and hash and renames the file to its final
 * name. An upload runs the other way: a read-only device presents form fields, file and closing
 * boundary as one body of known length. The host can go away during a network wait, so the
 * coroutines ask for its state again before they go on. Whoever holds the temporary file when
 * something fails removes it.
 */
#include "services/workspace/worker_file_transfer.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "services/cloud/api_service.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/execution_transport_retry.h"
#include "services/workspace/safe_path_segment.h"
#include "services/workspace/workspace_file_rules.h"

#include <QtCore/QByteArray>
#include <QtCore/QIODevice>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtCore/QUuid>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <exception>

using namespace std::chrono_literals;

namespace {

// A worker file's answer must begin within 30 s; its body may then take up
// to 300 s, and an upload as long until its answer's status.
constexpr std::chrono::milliseconds kWorkerFileHeadLimit = 30s;
constexpr std::chrono::milliseconds kWorkerFileBodyLimit = 300s;

// The command id and lease token travel in the query, while the worker headers are added last from
// the route identity. A cloud machine asks for api/workers/admin/files/<id>, other hosts for
// api/workers/files/<id>.
ApiRequest workerFileDownloadRequest(const ExecutionHostState &state, const QString &fileId,
                                     const QString &commandId, const QString &leaseToken)
{
    QStringList path{QStringLiteral("api"), QStringLiteral("workers")};
    if (state.isCloudMachine())
        path.append(QStringLiteral("admin"));
    path << QStringLiteral("files") << fileId;
    ApiRequest request;
    request.method = "GET";
    request.path = path;
    request.query = {{QStringLiteral("worker_id"), state.workerId},
                     {QStringLiteral("command_id"), commandId},
                     {QStringLiteral("lease_token"), leaseToken}};
    return api_routes::withWorkerHeaders(std::move(request), state.routeIdentity());
}

// The link test stands beside exists() because exists() follows links and reports false for a
// dangling one. Removing a link takes away the link itself, not the file it points to.
void removeTransferTemp(const QString &path)
{
    if (QFileInfo(path).isSymLink() || QFileInfo::exists(path))
        QFile::remove(path);
}

// A missing header reads as an empty string, so callers treat absent and empty alike.
QString headerText(const HttpHeaders &headers, const char *name)
{
    return QString::fromUtf8(headerValue(headers, QByteArray(name)).value_or(QByteArray()));
}

// The temporary file a download's body goes to as it arrives, hashed and
// counted on the way, so that no body is ever held whole in memory. It is
// removed when dropped unless kept: a failed download leaves nothing.
class WorkerFileSink {
public:
    // Without mostBytes the sink sets no bound of its own. A failed open throws out of the
    // constructor, so the destructor does not run for that object.
    WorkerFileSink(QString path, std::optional<qint64> mostBytes, QString tooLargeText)
        : m_file(std::move(path))
        , m_mostBytes(mostBytes)
        , m_tooLargeText(std::move(tooLargeText))
    {
        // A leftover at this name goes before the open, since opening with Truncate would follow a
        // link there and overwrite the file behind it.
        removeTransferTemp(m_file.fileName());
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw failure();
    }
    // The file is closed before it is removed, because Windows does not delete a file that this
    // process still holds open.
    ~WorkerFileSink()
    {
        if (m_file.isOpen())
            m_file.close();
        if (!m_kept)
            removeTransferTemp(m_file.fileName());
    }
    // The destructor deletes the file, so there can be just one owner. This also rules out moving,
    // which is why the fetch builds the sink in place with emplace.
    WorkerFileSink(const WorkerFileSink &) = delete;
    WorkerFileSink &operator=(const WorkerFileSink &) = delete;

    void write(const QByteArray &chunk)
    {
        // Past a size known beforehand the body can only fail its check:
        // stop at once instead of filling the disk.
        if (m_mostBytes && m_received + chunk.size() > *m_mostBytes)
            throw FormatError(m_tooLargeText);
        // Flushed at once, so that a full disk fails where it happens.
        if (m_file.write(chunk) != chunk.size() || !m_file.flush())
            throw failure();
        // Hash and count advance after the write and flush have succeeded, so both describe bytes
        // that were handed to the file.
        m_hash.addData(chunk);
        m_received += chunk.size();
    }

    // Closes the complete file; its length and lower-case hex SHA-256.
    std::pair<qint64, QString> finish()
    {
        // The error is asked for after closing, as the close itself can fail. A throw here leaves
        // m_kept false, and the destructor still removes the file.
        m_file.close();
        if (m_file.error() != QFileDevice::NoError)
            throw failure();
        return {m_received, m_hash.hexResult()};
    }

    // From here on the caller owns the temporary file and must either rename it or remove it.
    void keep() { m_kept = true; }

private:
    // Reads the file's current error text, so it has to be called straight after the operation
    // that failed.
    FileSystemError failure() const
    {
        return FileSystemError(QStringLiteral("Cannot write ") + QDir::toNativeSeparators(m_file.fileName())
                                   + QStringLiteral(": ") + m_file.errorString(),
                               m_file.fileName());
    }

    QFile m_file;
    std::optional<qint64> m_mostBytes;
    QString m_tooLargeText;
    Sha256 m_hash;
    // Bytes written so far. With a bound of 10 and 8 received, a chunk of 2 is accepted and makes
    // 10, while a chunk of 3 would make 11 and is refused before any of it is written.
    qint64 m_received = 0;
    bool m_kept = false;
};

// A worker file on disk: its answer's head, length and hash. The temporary
// file stays until the caller has checked it and moved it into place.
struct WorkerFileDownload {
    // Kept for the caller because an attachment's name, media type and expected hash are all read
    // from these headers after the body has arrived.
    StreamedGetHead head;
    qint64 size = 0;
    // Lower-case hex, so an expected value must be lower-cased before it is compared with this.
    QString sha256;
};

// How one worker file is fetched: which file, where its body goes (a path
// chosen from the answer's head, as an attachment's name comes from it) and
// the size it may not pass.
struct WorkerFileFetch {
    QString fileId;
    QString commandId;
    QString leaseToken;
    // "attachment", "uploaded file": the start of the failure texts.
    QString what;
    // Called from the head callback after status and declared length have passed, and before the
    // first body byte is written.
    std::function<QString(const StreamedGetHead &)> temporaryFor;
    // When empty, the host state's undeclaredFileByteLimit takes its place.
    std::optional<qint64> mostBytes;
    QString tooLargeText;
};

// One try at a worker file: the head within 30 s, then the body into the
// temporary file within 300 s, never more than the declared size or, with
// none, the host's cap (the tooLargeText's FormatError, which no retry
// repeats). A refused answer fails with "<what> download
// failed: HTTP <status>", its body unread. On any failure the temporary
// file is gone.
QCoro::Task<WorkerFileDownload> fetchWorkerFileToDisk(AttachedHost host, WorkerFileFetch fetch)
{
    ExecutionHostState &state = host.state();
    const ApiRequest request = workerFileDownloadRequest(state, fetch.fileId, fetch.commandId, fetch.leaseToken);
    // Shared by both callbacks and this coroutine. The optional starts empty because the path is
    // known only once the head arrives, and it stays empty when the answer is refused. A sink that
    // is dropped without keep() deletes its file.
    auto sink = std::make_shared<std::optional<WorkerFileSink>>();
    // A body nobody declared a size for still has the program's cap: an
    // answer without end would otherwise fill the disk until the time limit.
    const qint64 mostBytes = fetch.mostBytes.value_or(state.undeclaredFileByteLimit);
    // Returning false refuses the answer and leaves the sink empty, which is how the code after
    // the wait recognises an HTTP failure.
    const std::function<bool(const StreamedGetHead &)> onHead = [sink, fetch, mostBytes](const StreamedGetHead &head) {
        if (head.status < 200 || head.status > 299)
            return false;
        // A declared length over the bound fails before a file is created: with a bound of 1000, a
        // Content-Length of 1001 throws here. An answer without that header is stopped by the
        // sink's running count instead.
        if (head.contentLength && *head.contentLength > mostBytes)
            throw FormatError(fetch.tooLargeText);
        sink->emplace(fetch.temporaryFor(head), mostBytes, fetch.tooLargeText);
        return true;
    };
    // Dereferences the optional unchecked, so it relies on chunks arriving only after onHead has
    // returned true.
    const std::function<void(const QByteArray &)> onChunk = [sink](const QByteArray &chunk) { (*sink)->write(chunk); };
    const StreamedGetLimits limits{kWorkerFileHeadLimit, kWorkerFileBodyLimit,
                                   fetch.what + QStringLiteral(" download timed out"),
                                   QStringLiteral("api client is closed"), kWorkerFileBodyLimit};
    QCoro::Task<StreamedGetHead> streaming = state.api.streamGet(request, limits, onHead, onChunk);
    const StreamedGetHead head = co_await std::move(streaming);
    // The result is dropped; the call is made so that a host that went away during the wait ends
    // the fetch here. The sink has not been kept yet, so its file goes too.
    host.state();
    if (!*sink)
        throw HttpError(head.status, fetch.what + QStringLiteral(" download failed: HTTP ") + QString::number(head.status));
    // finish() comes before keep(), so if closing fails the file is still the destructor's to
    // remove.
    const auto [size, hash] = (*sink)->finish();
    (*sink)->keep();
    co_return WorkerFileDownload{head, size, hash};
}

// The upload form's body, read from the disk as it is sent: the text fields
// and the file part's head, the file, the closing boundary. Its size is
// known up front, so the request declares its length and nothing is
// gathered in memory.
class WorkerUploadBody final : public QIODevice {
public:
    WorkerUploadBody(QByteArray head, const QString &path, QByteArray tail)
        : m_head(std::move(head))
        , m_file(path)
        , m_tail(std::move(tail))
    {
    }

    // Opens the file; its length, or none when it cannot be read.
    std::optional<qint64> openFile()
    {
        if (!m_file.open(QIODevice::ReadOnly))
            return std::nullopt;
        // Taken once. The request's length and the file part's own Content-Length both rest on
        // this number, so if the file grows later, only this many bytes of it are sent.
        m_fileSize = m_file.size();
        return m_fileSize;
    }
    // The head states the file's length, which is known only after openFile(), so it is set
    // separately. It must be in place before the first read, because size() and all offsets count
    // from its length.
    void setHead(QByteArray head) { m_head = std::move(head); }

    // Random access makes size() mean the whole body rather than the bytes at hand, and lets the
    // body be rewound and read again.
    bool isSequential() const override { return false; }
    // A head of 200 bytes, a file of 1000 and a tail of 50 give 1250. It holds only after
    // openFile() and setHead().
    qint64 size() const override { return m_head.size() + m_fileSize + m_tail.size(); }
    bool seek(qint64 position) override
    {
        if (!QIODevice::seek(position))
            return false;
        // Only the offset moves here; readData() brings the file to the matching place when it
        // next reads from it.
        m_offset = position;
        return true;
    }

protected:
    // Fills the buffer across the borders of the three parts. With a head of 100, a file of 50 and
    // a tail of 10, a first read of 120 takes 100 from the head and 20 from the file; the next
    // takes the other 30 and the tail, and returns 40. At the end it returns 0.
    qint64 readData(char *data, qint64 maxSize) override
    {
        qint64 done = 0;
        while (done < maxSize && m_offset < size()) {
            const qint64 headEnd = m_head.size();
            const qint64 fileEnd = headEnd + m_fileSize;
            qint64 count = 0;
            if (m_offset < headEnd) {
                count = std::min(maxSize - done, headEnd - m_offset);
                std::memcpy(data + done, m_head.constData() + m_offset, size_t(count));
            } else if (m_offset < fileEnd) {
                // The file is repositioned only when it is out of step, as after a seek on this
                // device; in a straight run it already stands at the right byte.
                if (m_file.pos() != m_offset - headEnd && !m_file.seek(m_offset - headEnd))
                    return -1;
                count = m_file.read(data + done, std::min(maxSize - done, fileEnd - m_offset));
                // A file cut short while it is sent cannot fill the length
                // already declared: the upload fails rather than hangs.
                if (count <= 0)
                    return -1;
            } else {
                count = std::min(maxSize - done, size() - m_offset);
                std::memcpy(data + done, m_tail.constData() + (m_offset - fileEnd), size_t(count));
            }
            m_offset += count;
            done += count;
        }
        return done;
    }
    // The body can only be read, so every write is refused.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_head;
    QFile m_file;
    QByteArray m_tail;
    qint64 m_fileSize = 0;
    // Position in the composed body, not in the file: the file's own position is this less the
    // head's length.
    qint64 m_offset = 0;
};

// Where an attachment's body goes while it downloads: "NN-<name>" and
// ".downloading" in the inbox, the name taken from the answer's head.
QString attachmentTemporaryPath(const QString &inbox, const QString &prefix, const QString &fallback,
                                const StreamedGetHead &head)
{
    QString named = attachmentResponseFileName(headerText(head.headers, "content-disposition"), fallback);
    named.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // The server's name is cut to its last segment so that folders in it cannot lead out of the
    // inbox: "../../plan.pdf" becomes "plan.pdf". With prefix "03-", and if safePathSegment leaves
    // that name as it is, the result ends in "/03-plan.pdf.downloading".
    QString name = safePathSegment(pathBaseName(named));
    // If nothing usable remains, the fallback keeps the file from being named by its bare prefix.
    if (name.isEmpty())
        name = fallback;
    return inbox + QLatin1Char('/') + prefix + name + QStringLiteral(".downloading");
}

// Builds one text part. The closing line break is needed because the next boundary must begin on a
// line of its own.
QByteArray multipartField(const QByteArray &boundary, const char *name, const QString &value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + QByteArray(name) + "\"\r\n\r\n"
           + value.toUtf8() + "\r\n";
}

} // namespace

QString attachmentResponseFileName(const QString &contentDisposition, const QString &fallback)
{
    // Captures up to the next semicolon. The value r%C3%A9sum%C3%A9.pdf after UTF-8'' decodes to
    // "résumé.pdf".
    static const QRegularExpression extended(QStringLiteral("filename\\*=UTF-8''([^;]+)"),
                                             QRegularExpression::CaseInsensitiveOption);
    // Needs the equals sign directly after "filename", so it does not match the starred form by
    // mistake. Quotes are optional and are not captured.
    static const QRegularExpression plain(QStringLiteral("filename=\"?([^\";]+)\"?"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch wide = extended.match(contentDisposition);
    if (wide.hasMatch() && !wide.captured(1).trimmed().isEmpty()) {
        const QByteArray encoded = wide.captured(1).trimmed().toUtf8();
        // Percent signs not followed by two hex digits, or bytes that are no
        // UTF-8, mean the value cannot be decoded.
        static const QRegularExpression badEscape(QStringLiteral("%(?![0-9A-Fa-f]{2})"));
        const QByteArray decoded = QByteArray::fromPercentEncoding(encoded);
        const QString text = QString::fromUtf8(decoded);
        // The escape pattern is tested on the text before decoding, as the decoder lets malformed
        // escapes through. The round trip finds bad UTF-8: %FF becomes the replacement character,
        // which encodes to EF BF BD and not FF. In either case the plain form is tried next.
        if (!badEscape.match(QString::fromUtf8(encoded)).hasMatch() && text.toUtf8() == decoded && !text.isEmpty())
            return text;
    }
    const QRegularExpressionMatch simple = plain.match(contentDisposition);
    if (simple.hasMatch() && !simple.captured(1).trimmed().isEmpty())
        return simple.captured(1).trimmed();
    return fallback;
}

// Name, folder and target are all checked before the first request, so a command that cannot
// succeed costs no download.
QCoro::Task<void> importWorkerFileIntoWorkspace(AttachedHost host, QString root, WorkerCommand command)
{
    const QString fileId = command.files.fileId.trimmed();
    const QString fileName = safePathSegment(pathBaseName(command.files.fileName));
    if (fileId.isEmpty() || fileName.isEmpty())
        throw FormatError(QStringLiteral("workspace upload metadata is incomplete"));
    refuseWorkspaceMetadataName(fileName);
    // The folder must already exist inside the root; the import does not create it. The path
    // returned has its links resolved, so target and temporary file are built on the real folder.
    const QString folder = workspaceDirectory(root, workspaceRelativePath(command.files.path));
    const QString target = folder + QLatin1Char('/') + fileName;
    // This early test merely spares a pointless download. The rename at the end decides, since a
    // file can appear while the body is on its way.
    if (workspaceEntryExists(target))
        throw FileSystemError(QString::fromUtf8("同名文件或文件夹已存在"), target);
    // Beside the target, so the final rename stays within one folder and needs no copy.
    const QString temporary = target + QStringLiteral(".kelvra-uploading");
    removeTransferTemp(temporary);

    const QString sizeText = QStringLiteral("workspace upload size verification failed");
    WorkerFileFetch fetch{fileId,
                          command.commandId,
                          command.leaseToken,
                          QStringLiteral("workspace upload"),
                          [temporary](const StreamedGetHead &) { return temporary; },
                          command.files.fileSize,
                          sizeText};
    QCoro::Task<WorkerFileDownload> fetching = fetchWorkerFileToDisk(host, std::move(fetch));
    const WorkerFileDownload download = co_await std::move(fetching);
    try {
        // The sink has already stopped a body longer than declared; this finds a short one, such
        // as 90 bytes where 100 were declared. Without a declared size the check is skipped.
        if (command.files.fileSize && *command.files.fileSize != download.size)
            throw FormatError(sizeText);
        // An empty hash in the command means there is none to compare. Lower-casing matches the
        // form the sink produces.
        const QString expected = command.files.sha256.trimmed().toLower();
        if (!expected.isEmpty() && expected != download.sha256)
            throw FormatError(QStringLiteral("workspace upload integrity verification failed"));
        // A file made at the target since the check above is someone's
        // work: it stays, and the import fails as if it had been there.
        if (!renameWithoutReplacing(temporary, target))
            throw FileSystemError(QString::fromUtf8("同名文件或文件夹已存在"), target);
    } catch (...) {
        // Once the fetch has returned, the temporary file belongs to this function. A failure
        // inside the fetch is not caught here, as the sink cleans up after itself.
        removeTransferTemp(temporary);
        throw;
    }
}

QCoro::Task<QList<MaterializedCommandAttachment>> downloadCommandAttachments(AttachedHost host,
                                                                             QString workingFolder,
                                                                             QStringList attachmentIds,
                                                                             QString commandId, QString leaseToken)
{
    // The command id becomes a folder name, hence safePathSegment. The cleaned path has no
    // trailing slash, which the name arithmetic further down counts on.
    const QString inbox =
        QDir::cleanPath(workingFolder + QStringLiteral("/.kelvra/inbox/") + safePathSegment(commandId));
    if (!QDir().mkpath(inbox))
        throw FileSystemError(QStringLiteral("Cannot create folder ") + QDir::toNativeSeparators(inbox), inbox);
    const QString sizeText = QStringLiteral("attachment size verification failed");
    QList<MaterializedCommandAttachment> records;
    for (qsizetype i = 0; i < attachmentIds.size(); ++i) {
        const QString id = attachmentIds.at(i);
        const QString fallback = QStringLiteral("attachment-") + QString::number(i);
        // Pads the index to two digits: 3 gives "03-" and 12 gives "12-". The prefix keeps two
        // attachments with the same name apart in one inbox.
        const QString prefix = QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')) + QLatin1Char('-');
        // Fetched again in each round, because the host may have gone during the previous round's
        // waits.
        ExecutionHostState &state = host.state();
        Clock &clock = state.clock;
        // Every try starts the body afresh in the temporary file, named
        // from that try's answer.
        const auto attempt = [host, id, commandId, leaseToken, inbox, prefix, fallback, sizeText] {
            const std::function<QString(const StreamedGetHead &)> temporaryFor =
                [inbox, prefix, fallback](const StreamedGetHead &head) {
                    return attachmentTemporaryPath(inbox, prefix, fallback, head);
                };
            // No size is known beforehand, so the host's cap for undeclared files applies, and
            // passing it also fails with sizeText.
            return fetchWorkerFileToDisk(host, WorkerFileFetch{id, commandId, leaseToken, QStringLiteral("attachment"),
                                                               temporaryFor, std::nullopt, sizeText});
        };
        // Only the fetch is retried. A wrong hash or a failed rename below ends the whole call.
        QCoro::Task<WorkerFileDownload> fetching = withExecutionTransportRetry(clock, attempt);
        const WorkerFileDownload download = co_await std::move(fetching);
        host.state();

        // The same head gives the same path, so this is the very file the successful try wrote.
        // Any change to the naming must keep it dependent on these arguments alone.
        const QString temporary = attachmentTemporaryPath(inbox, prefix, fallback, download.head);
        const QString target = temporary.chopped(int(qstrlen(".downloading")));
        // Skips the inbox, one slash and the prefix: from "<inbox>/03-plan.pdf" it leaves
        // "plan.pdf".
        const QString name = target.mid(inbox.size() + 1 + prefix.size());
        // Parameters are dropped, so "Text/Plain; charset=utf-8" becomes "text/plain".
        const QString mediaType =
            headerText(download.head.headers, "content-type").section(QLatin1Char(';'), 0, 0).trimmed().toLower();
        const QString declaredHash = headerText(download.head.headers, "x-content-sha256").trimmed().toLower();
        try {
            if (download.head.contentLength && *download.head.contentLength != download.size)
                throw FormatError(sizeText);
            // The hash header is mandatory for attachments: a missing or malformed one fails here,
            // where the downloads checked against a command's own hash accept an empty one.
            static const QRegularExpression hexDigest(QStringLiteral("^[0-9a-f]{64}$"));
            if (!hexDigest.match(declaredHash).hasMatch())
                throw FormatError(QStringLiteral("attachment hash header is missing"));
            if (download.sha256 != declaredHash)
                throw FormatError(QStringLiteral("attachment integrity verification failed"));
            // QFile::rename does not overwrite, so a file from an earlier run must go first. It
            // goes only after the new body has passed its checks. A folder of that name cannot be
            // removed this way and raises the error.
            if (workspaceEntryExists(target) && !QFile::remove(target))
                throw FileSystemError(QStringLiteral("Cannot replace ") + QDir::toNativeSeparators(target), target);
            if (!QFile::rename(temporary, target))
                throw FileSystemError(QStringLiteral("Cannot rename ") + QDir::toNativeSeparators(temporary), temporary);
        } catch (...) {
            // Only this attachment's temporary file is removed; those already moved into place in
            // earlier rounds stay in the inbox.
            removeTransferTemp(temporary);
            throw;
        }
        records.append(MaterializedCommandAttachment{id, name, target, mediaType, declaredHash,
                                                     isImageAttachment(target, mediaType)});
    }
    co_return records;
}

QCoro::Task<QString> downloadUploadedFile(AttachedHost host, QString workingFolder, WorkerCommand command)
{
    const QString fileId = command.files.fileId.trimmed();
    // Tells a missing file_name from an unusable one: without the member the file is called
    // "attachment", while a given name that shrinks to nothing fails as incomplete.
    const bool named = json::member(command.params.json(), "file_name") != nullptr;
    const QString fileName =
        safePathSegment(pathBaseName(named ? command.files.fileName : QStringLiteral("attachment")));
    if (fileId.isEmpty() || fileName.isEmpty())
        throw FormatError(QStringLiteral("uploaded file metadata is incomplete"));
    const QString inbox =
        QDir::cleanPath(workingFolder + QStringLiteral("/.kelvra/inbox/") + safePathSegment(command.commandId));
    if (!QDir().mkpath(inbox))
        throw FileSystemError(QStringLiteral("Cannot create folder ") + QDir::toNativeSeparators(inbox), inbox);
    const QString target = inbox + QLatin1Char('/') + fileName;
    const QString temporary = target + QStringLiteral(".downloading");
    removeTransferTemp(temporary);

    // A negative size counts as undeclared, so -1 leads to the host's cap and no length check.
    const std::optional<qint64> declaredSize =
        command.files.fileSize && *command.files.fileSize >= 0 ? command.files.fileSize : std::nullopt;
    const QString sizeText = QStringLiteral("uploaded file size verification failed");
    WorkerFileFetch fetch{fileId,
                          command.commandId,
                          command.leaseToken,
                          QStringLiteral("uploaded file"),
                          [temporary](const StreamedGetHead &) { return temporary; },
                          declaredSize,
                          sizeText};
    QCoro::Task<WorkerFileDownload> fetching = fetchWorkerFileToDisk(host, std::move(fetch));
    const WorkerFileDownload download = co_await std::move(fetching);
    try {
        if (declaredSize && *declaredSize != download.size)
            throw FormatError(sizeText);
        const QString expected = command.files.sha256.trimmed().toLower();
        if (!expected.isEmpty() && expected != download.sha256)
            throw FormatError(QStringLiteral("uploaded file integrity check failed"));
        // The older copy is removed only once the new one has been verified, so a failed download
        // leaves it where it was.
        if (workspaceEntryExists(target) && !QFile::remove(target))
            throw FileSystemError(QStringLiteral("Cannot replace ") + QDir::toNativeSeparators(target), target);
        if (!QFile::rename(temporary, target))
            throw FileSystemError(QStringLiteral("Cannot rename ") + QDir::toNativeSeparators(temporary), temporary);
    } catch (...) {
        removeTransferTemp(temporary);
        throw;
    }
    co_return target;
}

QCoro::Task<Json> uploadWorkerFile(AttachedHost host, QString sessionId, QString filePath, QString caption)
{
    ExecutionHostState &state = host.state();
    // The command id and lease token sent with the file come from here, so the upload needs an
    // active command for the session and copies its entry out of the map.
    const std::optional<ActiveCommandContext> active =
        state.activeCommands.contains(sessionId) ? std::optional(state.activeCommands.value(sessionId)) : std::nullopt;
    if (!active)
        throw StateError(QStringLiteral("No active command for this Tovira session"));
    // isFile() follows links, so a link to a regular file has to be refused by a test of its own.
    const QFileInfo info(filePath);
    if (info.isSymLink() || !info.isFile())
        throw StateError(QStringLiteral("File does not exist"));
    const QString fileName = safePathSegment(pathBaseName(filePath));
    if (fileName.isEmpty())
        throw StateError(QStringLiteral("Invalid file name"));

    // A random id makes it practically impossible for the boundary to occur in the file. "tovira-"
    // and 32 hex digits make 39 characters, within the 70 that multipart allows.
    const QByteArray boundary = "tovira-" + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    // The tail's leading line break ends the file's bytes, and the two dashes after the boundary
    // close the form. The head stays empty until the file's length is known.
    auto body = std::make_shared<WorkerUploadBody>(QByteArray(), filePath, "\r\n--" + boundary + "--\r\n");
    const std::optional<qint64> fileSize = body->openFile();
    if (!fileSize)
        throw FileSystemError(QStringLiteral("Cannot read ") + QDir::toNativeSeparators(filePath), filePath);
    QByteArray head;
    head += multipartField(boundary, "worker_id", state.workerId);
    head += multipartField(boundary, "session_id", sessionId);
    head += multipartField(boundary, "command_id", active->commandId);
    head += multipartField(boundary, "lease_token", active->leaseToken);
    // Without a caption the file's name is sent in its place.
    head += multipartField(boundary, "caption", caption.isEmpty() ? fileName : caption);
    head += multipartField(boundary, "sender", QStringLiteral("pc"));
    head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName.toUtf8()
            + "\"\r\nContent-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(*fileSize)
            + "\r\n\r\n";
    body->setHead(std::move(head));
    // Opens the composed device, after openFile() has opened the file beneath it. Unbuffered reads
    // go straight to readData(), so nothing is read ahead of what the sender asks for.
    body->open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    ApiRequest request;
    request.method = "POST";
    request.path = QStringList{QStringLiteral("api"), QStringLiteral("workers"), QStringLiteral("admin"),
                               QStringLiteral("files"), QStringLiteral("upload")};
    request.bodyDevice = body;
    request.timeout = kWorkerFileBodyLimit;
    request = api_routes::withWorkerHeaders(std::move(request), state.routeIdentity());
    // The content type must carry the same boundary the parts were built with, or the receiver
    // cannot split the form.
    request.exactHeaders = HttpHeaders{authorizationSlot(),
                                       {"Content-Type", "multipart/form-data; boundary=" + boundary},
                                       {"X-Kelvra-Worker-ID", state.workerId.toUtf8()}};
    QCoro::Task<ApiAnswer> sending = state.api.fetch(std::move(request));
    const ApiAnswer answer = co_await std::move(sending);
    host.state();
    if (!answer.isSuccess())
        throw HttpError(answer.statusCode,
                        QStringLiteral("Tovira file sync failed: HTTP ") + QString::number(answer.statusCode));
    // A success status is not enough: the body must also parse as a JSON object, so an array or
    // plain text fails.
    const std::optional<Json> decoded = json::parse(answer.body);
    if (!decoded || !decoded->is_object())
        throw FormatError(QStringLiteral("Tovira file sync response is invalid"));
    co_return *decoded;
}

QCoro::Task<Json> exportWorkspaceFileToCloud(AttachedHost host, QString root, WorkerCommand command)
{
    const QString filePath = command.files.filePath.trimmed();
    if (filePath.isEmpty())
        throw FormatError(QString::fromUtf8("工作区文件路径无效"));
    const QString file = workspaceFile(root, workspaceRelativePath(filePath));
    // uploadWorkerFile takes the command id and lease token from the session's active command and
    // throws without one, so the slot is filled before the call.
    host.state().activateSessionCommand(command.sessionId,
                                        ActiveCommandContext{command.commandId, command.leaseToken});
    // The failure is held back so that the slot is cleared on both paths before the error goes on
    // to the caller.
    std::exception_ptr failure;
    Json answer;
    try {
        QCoro::Task<Json> uploading = uploadWorkerFile(host, command.sessionId, file, pathBaseName(file));
        answer = co_await std::move(uploading);
    } catch (...) {
        failure = std::current_exception();
    }
    // Asking a host that has gone for its state would throw here and hide the first failure.
    if (!host.gone())
        host.state().clearSessionCommand(command.sessionId, command.commandId);
    if (failure)
        std::rethrow_exception(failure);
    co_return answer;
}
