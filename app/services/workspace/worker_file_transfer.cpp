#include "services/workspace/worker_file_transfer.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "services/cloud/api_service.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/execution_transport_retry.h"
#include "services/workspace/safe_path_segment.h"
#include "services/workspace/workspace_file_rules.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtCore/QUuid>

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>

using namespace std::chrono_literals;

namespace {

// The whole exchange of a download or upload: the answer's head within 30 s
// and the body within 300 s.
constexpr std::chrono::milliseconds kTransferTimeout = 330s;
constexpr qint64 kTransferAnswerLimit = qint64(512) << 20;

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
    request.timeout = kTransferTimeout;
    request.answerLimit = kTransferAnswerLimit;
    return api_routes::withWorkerHeaders(std::move(request), state.routeIdentity());
}

void removeTransferTemp(const QString &path)
{
    if (QFileInfo(path).isSymLink() || QFileInfo::exists(path))
        QFile::remove(path);
}

void writeTransferFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        throw FileSystemError(QStringLiteral("Cannot write ") + QDir::toNativeSeparators(path) + QStringLiteral(": ")
                                  + file.errorString(),
                              path);
}

QString headerText(const ApiAnswer &answer, const char *name)
{
    return QString::fromUtf8(answer.header(QByteArray(name)).value_or(QByteArray()));
}

QByteArray multipartField(const QByteArray &boundary, const char *name, const QString &value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + QByteArray(name) + "\"\r\n\r\n"
           + value.toUtf8() + "\r\n";
}

// A worker file's download from the cloud, in one try; a refused answer
// fails with "<what> download failed: HTTP <status>".
QCoro::Task<ApiAnswer> fetchWorkerFileOnce(AttachedHost host, QString fileId, QString commandId, QString leaseToken,
                                           QString what)
{
    ExecutionHostState &state = host.state();
    ApiRequest request = workerFileDownloadRequest(state, fileId, commandId, leaseToken);
    QCoro::Task<ApiAnswer> fetching = state.api.fetch(std::move(request));
    ApiAnswer answer = co_await std::move(fetching);
    host.state();
    if (!answer.isSuccess())
        throw HttpError(answer.statusCode, what + QStringLiteral(" download failed: HTTP ") + QString::number(answer.statusCode));
    co_return answer;
}

} // namespace

QString attachmentResponseFileName(const QString &contentDisposition, const QString &fallback)
{
    static const QRegularExpression extended(QStringLiteral("filename\\*=UTF-8''([^;]+)"),
                                             QRegularExpression::CaseInsensitiveOption);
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
        if (!badEscape.match(QString::fromUtf8(encoded)).hasMatch() && text.toUtf8() == decoded && !text.isEmpty())
            return text;
    }
    const QRegularExpressionMatch simple = plain.match(contentDisposition);
    if (simple.hasMatch() && !simple.captured(1).trimmed().isEmpty())
        return simple.captured(1).trimmed();
    return fallback;
}

QCoro::Task<void> importWorkerFileIntoWorkspace(AttachedHost host, QString root, WorkerCommand command)
{
    const QString fileId = command.files.fileId.trimmed();
    const QString fileName = safePathSegment(pathBaseName(command.files.fileName));
    if (fileId.isEmpty() || fileName.isEmpty())
        throw FormatError(QStringLiteral("workspace upload metadata is incomplete"));
    const QString folder = workspaceDirectory(root, workspaceRelativePath(command.files.path));
    const QString target = folder + QLatin1Char('/') + fileName;
    if (workspaceEntryExists(target))
        throw FileSystemError(QString::fromUtf8("同名文件或文件夹已存在"), target);
    const QString temporary = target + QStringLiteral(".kelvra-uploading");
    removeTransferTemp(temporary);

    QCoro::Task<ApiAnswer> fetching =
        fetchWorkerFileOnce(host, fileId, command.commandId, command.leaseToken, QStringLiteral("workspace upload"));
    const ApiAnswer answer = co_await std::move(fetching);
    try {
        writeTransferFile(temporary, answer.body);
        if (command.files.fileSize && *command.files.fileSize != answer.body.size())
            throw FormatError(QStringLiteral("workspace upload size verification failed"));
        const QString expected = command.files.sha256.trimmed().toLower();
        if (!expected.isEmpty() && expected != sha256Hex(answer.body))
            throw FormatError(QStringLiteral("workspace upload integrity verification failed"));
        // A file made at the target since the check above is someone's
        // work: it stays, and the import fails as if it had been there.
        if (!renameWithoutReplacing(temporary, target))
            throw FileSystemError(QString::fromUtf8("同名文件或文件夹已存在"), target);
    } catch (...) {
        removeTransferTemp(temporary);
        throw;
    }
}

QCoro::Task<QList<MaterializedCommandAttachment>> downloadCommandAttachments(AttachedHost host,
                                                                             QString workingFolder,
                                                                             QStringList attachmentIds,
                                                                             QString commandId, QString leaseToken)
{
    const QString inbox =
        QDir::cleanPath(workingFolder + QStringLiteral("/.kelvra/inbox/") + safePathSegment(commandId));
    if (!QDir().mkpath(inbox))
        throw FileSystemError(QStringLiteral("Cannot create folder ") + QDir::toNativeSeparators(inbox), inbox);
    QList<MaterializedCommandAttachment> records;
    for (qsizetype i = 0; i < attachmentIds.size(); ++i) {
        const QString id = attachmentIds.at(i);
        ExecutionHostState &state = host.state();
        const ApiRequest request = workerFileDownloadRequest(state, id, commandId, leaseToken);
        ApiService &api = state.api;
        auto attempt = [&api, request] { return api.fetch(request); };
        QCoro::Task<ApiAnswer> fetching = withExecutionTransportRetry(state.clock, attempt);
        const ApiAnswer answer = co_await std::move(fetching);
        host.state();
        if (!answer.isSuccess())
            throw HttpError(answer.statusCode,
                            QStringLiteral("attachment download failed: HTTP ") + QString::number(answer.statusCode));

        const QString fallback = QStringLiteral("attachment-") + QString::number(i);
        QString named = attachmentResponseFileName(headerText(answer, "content-disposition"), fallback);
        named.replace(QLatin1Char('\\'), QLatin1Char('/'));
        QString name = safePathSegment(pathBaseName(named));
        if (name.isEmpty())
            name = fallback;
        const QString target = inbox + QLatin1Char('/') + QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0'))
                               + QLatin1Char('-') + name;
        const QString temporary = target + QStringLiteral(".downloading");
        removeTransferTemp(temporary);
        const QString mediaType = headerText(answer, "content-type").section(QLatin1Char(';'), 0, 0).trimmed().toLower();
        const QString declaredHash = headerText(answer, "x-content-sha256").trimmed().toLower();
        try {
            writeTransferFile(temporary, answer.body);
            bool lengthRead = false;
            const qint64 declaredLength = headerText(answer, "content-length").trimmed().toLongLong(&lengthRead);
            if (lengthRead && declaredLength != answer.body.size())
                throw FormatError(QStringLiteral("attachment size verification failed"));
            static const QRegularExpression hexDigest(QStringLiteral("^[0-9a-f]{64}$"));
            if (!hexDigest.match(declaredHash).hasMatch())
                throw FormatError(QStringLiteral("attachment hash header is missing"));
            if (sha256Hex(answer.body) != declaredHash)
                throw FormatError(QStringLiteral("attachment integrity verification failed"));
            if (workspaceEntryExists(target) && !QFile::remove(target))
                throw FileSystemError(QStringLiteral("Cannot replace ") + QDir::toNativeSeparators(target), target);
            if (!QFile::rename(temporary, target))
                throw FileSystemError(QStringLiteral("Cannot rename ") + QDir::toNativeSeparators(temporary), temporary);
        } catch (...) {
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

    QCoro::Task<ApiAnswer> fetching =
        fetchWorkerFileOnce(host, fileId, command.commandId, command.leaseToken, QStringLiteral("uploaded file"));
    const ApiAnswer answer = co_await std::move(fetching);
    try {
        writeTransferFile(temporary, answer.body);
        const std::optional<qint64> declaredSize = command.files.fileSize;
        if (declaredSize && *declaredSize >= 0 && *declaredSize != answer.body.size())
            throw FormatError(QStringLiteral("uploaded file size verification failed"));
        const QString expected = command.files.sha256.trimmed().toLower();
        if (!expected.isEmpty() && expected != sha256Hex(answer.body))
            throw FormatError(QStringLiteral("uploaded file integrity check failed"));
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
    const std::optional<ActiveCommandContext> active =
        state.activeCommands.contains(sessionId) ? std::optional(state.activeCommands.value(sessionId)) : std::nullopt;
    if (!active)
        throw StateError(QStringLiteral("No active command for this Tovira session"));
    const QFileInfo info(filePath);
    if (info.isSymLink() || !info.isFile())
        throw StateError(QStringLiteral("File does not exist"));
    const QString fileName = safePathSegment(pathBaseName(filePath));
    if (fileName.isEmpty())
        throw StateError(QStringLiteral("Invalid file name"));
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read ") + QDir::toNativeSeparators(filePath), filePath);
    const QByteArray content = file.readAll();
    file.close();

    const QByteArray boundary = "tovira-" + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    QByteArray body;
    body += multipartField(boundary, "worker_id", state.workerId);
    body += multipartField(boundary, "session_id", sessionId);
    body += multipartField(boundary, "command_id", active->commandId);
    body += multipartField(boundary, "lease_token", active->leaseToken);
    body += multipartField(boundary, "caption", caption.isEmpty() ? fileName : caption);
    body += multipartField(boundary, "sender", QStringLiteral("pc"));
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName.toUtf8()
            + "\"\r\nContent-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(content.size())
            + "\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";

    ApiRequest request;
    request.method = "POST";
    request.path = QStringList{QStringLiteral("api"), QStringLiteral("workers"), QStringLiteral("admin"),
                               QStringLiteral("files"), QStringLiteral("upload")};
    request.body = std::move(body);
    request.timeout = 300s;
    request = api_routes::withWorkerHeaders(std::move(request), state.routeIdentity());
    request.exactHeaders = HttpHeaders{authorizationSlot(),
                                       {"Content-Type", "multipart/form-data; boundary=" + boundary},
                                       {"X-Kelvra-Worker-ID", state.workerId.toUtf8()}};
    QCoro::Task<ApiAnswer> sending = state.api.fetch(std::move(request));
    const ApiAnswer answer = co_await std::move(sending);
    host.state();
    if (!answer.isSuccess())
        throw HttpError(answer.statusCode,
                        QStringLiteral("Tovira file sync failed: HTTP ") + QString::number(answer.statusCode));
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
    host.state().activateSessionCommand(command.sessionId,
                                        ActiveCommandContext{command.commandId, command.leaseToken});
    std::exception_ptr failure;
    Json answer;
    try {
        QCoro::Task<Json> uploading = uploadWorkerFile(host, command.sessionId, file, pathBaseName(file));
        answer = co_await std::move(uploading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!host.gone())
        host.state().clearSessionCommand(command.sessionId, command.commandId);
    if (failure)
        std::rethrow_exception(failure);
    co_return answer;
}
