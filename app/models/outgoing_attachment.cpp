/*
 * Makes an attachment value from the results of a finished pre-upload; whether it is an image is
 * judged by the file name alone, not by the content.
 */
#include "models/outgoing_attachment.h"

#include <array>

OutgoingAttachment OutgoingAttachment::fromPreUpload(const QString &attachmentId, const QString &fileName,
                                                     const QString &localPath, qint64 byteSize,
                                                     const QString &sha256)
{
    OutgoingAttachment attachment;
    attachment.attachmentId = attachmentId.trimmed();
    attachment.fileName = fileName;
    attachment.isImage = isImageFileName(fileName);
    // isImage must be set before this test; for other files the given path is dropped and
    // localPath stays empty.
    if (attachment.isImage)
        attachment.localPath = localPath;
    attachment.byteSize = byteSize;
    attachment.sha256 = sha256;
    return attachment;
}

bool OutgoingAttachment::isImageFileName(const QString &fileName)
{
    static constexpr std::array<const char *, 6> extensions{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
    for (const char *extension : extensions) {
        // The dot belongs to each ending, so "photo.PNG" matches while "mypng" does not.
        if (fileName.endsWith(QLatin1String(extension), Qt::CaseInsensitive))
            return true;
    }
    return false;
}
