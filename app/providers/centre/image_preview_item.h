#pragma once

#include "services/cloud/api_request.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// One image of the gallery.
struct ImagePreviewItem {
    // Where the full-size image is fetched.
    QString url;
    // "desktop_img_" and the message id when built from the thread.
    QString name;
    // A copy of the image on this disk, when there is one.
    std::optional<QString> localPath;
    // Request headers for the URL; the cloud's file headers only when the
    // URL is the cloud's own origin.
    HttpHeaders headers;
    // Gives the full-size bytes; none fetches the URL.
    std::function<QCoro::Task<QByteArray>()> loadBytes;
};
