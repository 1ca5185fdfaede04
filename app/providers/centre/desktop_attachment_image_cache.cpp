/*
 * Keeps image bytes in memory within an entry count and a byte budget. load inserts the entry
 * before its fetch starts, so later callers of the key wait on the same completer; runLoad
 * fetches, books the size and completes it. m_order lists the keys of m_entries by last use, and
 * m_retained sums their sizes, so both must change along with the map.
 */
#include "providers/centre/desktop_attachment_image_cache.h"

#include <algorithm>
#include <exception>

DesktopAttachmentImageCache::DesktopAttachmentImageCache(qint64 maxEntries, qint64 maxBytes)
    : m_maxEntries(maxEntries)
    , m_maxBytes(maxBytes)
{
}

DesktopAttachmentImageCache::~DesktopAttachmentImageCache() = default;

QCoro::Task<QByteArray> DesktopAttachmentImageCache::load(QString key, Loader loader)
{
    const auto found = m_entries.constFind(key);
    if (found != m_entries.cend()) {
        // Copied out before waiting, because the entry may be evicted meanwhile; the copies share
        // one result.
        const Completer<QByteArray> pending = found->bytes;
        touch(key);
        co_return co_await pending;
    }
    Entry entry;
    // Tells this fetch from a later one of the same key: after an invalidate, a load with serial 2
    // is not touched by the end of load 1.
    entry.serial = ++m_serial;
    const Completer<QByteArray> done = entry.bytes;
    m_entries.insert(key, entry);
    m_order.append(key);
    evictSparing(key);
    // Runs on its own: a caller that stops waiting does not stop the fetch
    // that others may share.
    (void)runLoad(key, entry.serial, done, std::move(loader));
    co_return co_await done;
}

QCoro::Task<void> DesktopAttachmentImageCache::runLoad(QString key, quint64 serial, Completer<QByteArray> done,
                                                       Loader loader)
{
    const LifetimeToken alive = m_lifetime.token();
    QByteArray bytes;
    std::exception_ptr failure;
    try {
        bytes = co_await loader();
    } catch (...) {
        failure = std::current_exception();
    }
    // With the cache gone its members are off limits, but the waiters still get their result
    // below.
    if (alive) {
        const auto found = m_entries.find(key);
        // An entry evicted or replaced meanwhile is no longer this load's.
        const bool mine = found != m_entries.end() && found->serial == serial;
        if (failure) {
            if (mine)
                remove(key);
        } else if (mine) {
            found->size = bytes.size();
            m_retained += found->size;
            // An oversized image goes alone; evictSparing would spare it and throw out the others
            // first.
            if (found->size <= m_maxBytes)
                evictSparing(key);
            else
                remove(key);
        }
    }
    if (failure)
        done.completeError(failure);
    else
        done.complete(std::move(bytes));
}

void DesktopAttachmentImageCache::invalidate(const QString &key)
{
    remove(key);
}

void DesktopAttachmentImageCache::touch(const QString &key)
{
    m_order.removeOne(key);
    m_order.append(key);
}

void DesktopAttachmentImageCache::remove(const QString &key)
{
    const auto found = m_entries.find(key);
    if (found == m_entries.end())
        return;
    m_retained = std::max<qint64>(0, m_retained - found->size);
    m_entries.erase(found);
    m_order.removeOne(key);
}

void DesktopAttachmentImageCache::evictSparing(const QString &key)
{
    while (m_entries.size() > m_maxEntries || m_retained > m_maxBytes) {
        const auto oldest = std::find_if(m_order.cbegin(), m_order.cend(), [&](const QString &k) { return k != key; });
        if (oldest == m_order.cend())
            return;
        // A copy, since remove takes the key out of the list this iterator points into.
        const QString victim = *oldest;
        remove(victim);
    }
}

QString attachmentImageCacheKey(const QString &sessionId, const QString &fileId)
{
    return sessionId + QLatin1Char(':') + fileId;
}

QString attachmentThumbnailCacheKey(const QString &sessionId, const QString &fileId)
{
    return attachmentImageCacheKey(sessionId, fileId) + QStringLiteral(":thumbnail:v1");
}
