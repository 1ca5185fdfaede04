#pragma once

#include <QtCore/QString>

// One command attachment downloaded, verified and made available to a kernel.
struct MaterializedCommandAttachment {
    QString attachmentId{};
    QString fileName{};
    QString path{};
    QString mediaType{};
    QString sha256{};
    bool isImage = false;

    friend bool operator==(const MaterializedCommandAttachment &, const MaterializedCommandAttachment &) = default;
};

// An image by its media type, else by the path's extension.
bool isImageAttachment(const QString &path, const QString &mediaType);
