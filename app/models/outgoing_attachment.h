#pragma once

#include <QtCore/QString>

// One composer attachment whose pre-upload has finished; the message provider
// turns each into an optimistic file message of the user.
struct OutgoingAttachment {
    QString attachmentId;
    QString fileName;
    // Kept only for images, which the thread shows from the local file.
    QString localPath;
    qint64 byteSize = 0;
    // Lower-case hex, as the pre-upload reported it.
    QString sha256;
    bool isImage = false;

    // Trims the cloud attachment id, decides isImage from the file name and
    // keeps the local path only for images.
    static OutgoingAttachment fromPreUpload(const QString &attachmentId, const QString &fileName,
                                            const QString &localPath, qint64 byteSize, const QString &sha256);

    // The name ends in .png, .jpg, .jpeg, .gif, .webp or .bmp, in any case.
    static bool isImageFileName(const QString &fileName);

    friend bool operator==(const OutgoingAttachment &, const OutgoingAttachment &) = default;
};
