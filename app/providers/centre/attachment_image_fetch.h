#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

class ApiService;
struct PushMessage;

// Thumbnails beyond this are refused before they are read into memory.
inline constexpr qint64 kAttachmentThumbnailByteLimit = qint64(64) << 20;

// An image's bytes fetched through the API client's byte download, which
// sends the bearer only to the cloud's own origin: written to a file of a
// random name in `tempFolder` (the user's private one), read back and
// removed. FileSystemError when the answer is larger than `limit`.
QCoro::Task<QByteArray> downloadAttachmentBytes(ApiService &api, QString url, QString tempFolder,
                                                qint64 limit = kAttachmentThumbnailByteLimit);

// Where a file message's thumbnail is fetched: its thumbnail URL resolved
// against the cloud, else the cloud's thumbnail route for its file.
QString attachmentThumbnailUrl(const ApiService &api, const PushMessage &message);
