/*
 * Fetches an image by way of a temporary file and chooses the address of a message's thumbnail.
 * The download reserves a name, lets the API client write to that path, checks the size on disk
 * and only then reads the bytes. A failure of the client passes through as it is.
 */
#include "providers/centre/attachment_image_fetch.h"

#include "core/errors.h"
#include "core/read_to_end.h"
#include "models/push_message.h"
#include "services/cloud/api_service.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryFile>

#include <memory>

QCoro::Task<QByteArray> downloadAttachmentBytes(ApiService &api, QString url, QString tempFolder, qint64 limit)
{
    // The reserved name is created exclusively and removed with the object,
    // whatever the download did to it.
    auto reserved = std::make_unique<QTemporaryFile>(QDir(tempFolder).filePath(QStringLiteral("image-XXXXXX.part")));
    if (!reserved->open())
        throw FileSystemError(QStringLiteral("Cannot create file"), reserved->fileTemplate());
    const QString path = reserved->fileName();
    // Closing releases the handle before the client writes to the path; the file itself stays
    // until the object goes.
    reserved->close();
    co_await api.downloadBytes(url, path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read file"), path);
    // Exactly `limit` bytes still pass.
    if (file.size() > limit)
        throw FileSystemError(QStringLiteral("Image too large"), path);
    std::optional<QByteArray> bytes = readToEnd(file);
    if (!bytes)
        throw FileSystemError(QStringLiteral("Cannot read file"), path);
    co_return *bytes;
}

QString attachmentThumbnailUrl(const ApiService &api, const PushMessage &message)
{
    const QString own = message.thumbnailUrl();
    // Trimming serves the test only: a blank URL counts as none.
    if (!own.trimmed().isEmpty())
        return api.resolveServerUrl(own);
    return api.getFileThumbnailUrl(message.fileId, message.sessionId);
}
