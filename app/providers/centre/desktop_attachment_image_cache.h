#pragma once

#include "core/completer.h"
#include "core/lifetime.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>

// The thumbnails of the thread's image attachments in memory, least recently
// used first out, so that scrolling back through a long thread fetches
// nothing again. One per process (the composition root holds it). Callers of
// one key share one fetch; a failed fetch is not remembered; an image larger
// than the byte budget is handed to its callers but not kept.
class DesktopAttachmentImageCache {
public:
    static constexpr qint64 kMaxEntries = 24;
    static constexpr qint64 kMaxBytes = qint64(32) << 20;

    using Loader = std::function<QCoro::Task<QByteArray>()>;

    explicit DesktopAttachmentImageCache(qint64 maxEntries = kMaxEntries, qint64 maxBytes = kMaxBytes);
    ~DesktopAttachmentImageCache();
    DesktopAttachmentImageCache(const DesktopAttachmentImageCache &) = delete;
    DesktopAttachmentImageCache &operator=(const DesktopAttachmentImageCache &) = delete;

    // The key's bytes: the kept ones, the pending fetch, or a new fetch by
    // the loader. Throws the loader's failure.
    QCoro::Task<QByteArray> load(QString key, Loader loader);
    void invalidate(const QString &key);

    // Oldest first.
    QStringList keys() const { return m_order; }
    qint64 retainedBytes() const { return m_retained; }

private:
    struct Entry {
        quint64 serial = 0;
        Completer<QByteArray> bytes;
        qint64 size = 0;
    };

    void touch(const QString &key);
    void remove(const QString &key);
    void evictSparing(const QString &key);
    QCoro::Task<void> runLoad(QString key, quint64 serial, Completer<QByteArray> done, Loader loader);

    qint64 m_maxEntries;
    qint64 m_maxBytes;
    QHash<QString, Entry> m_entries;
    QStringList m_order;
    qint64 m_retained = 0;
    quint64 m_serial = 0;
    Lifetime m_lifetime;
};

// Cache keys of a file message's image.
QString attachmentImageCacheKey(const QString &sessionId, const QString &fileId);
QString attachmentThumbnailCacheKey(const QString &sessionId, const QString &fileId);
