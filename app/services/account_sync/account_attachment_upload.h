#pragma once

#include <QtCore/QString>

#include <functional>

// The largest file an attachment upload takes (100 MiB).
inline constexpr qint64 kAccountAttachmentMaxBytes = 104'857'600;

// The server holds the whole file of an attachment upload.
struct AccountAttachmentUpload {
    QString attachmentId;
    qint64 byteSize = 0;
    // Lower-case hex.
    QString sha256;

    friend bool operator==(const AccountAttachmentUpload &, const AccountAttachmentUpload &) = default;
};

struct AccountAttachmentUploadRequest {
    // Blank: "attachment_" and a new UUID.
    QString clientUploadId;
    // Blank: the file's own name (the MIME hint then stays generic).
    QString fileName;
    QString filePath;
    std::function<void(const QString &attachmentId)> onAttachmentId;
    // 0 to 1.
    std::function<void(double)> onProgress;
    QString sessionId;
};
