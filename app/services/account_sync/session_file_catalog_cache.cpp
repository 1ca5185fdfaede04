/*
 * Saves and loads a session's file list through an AccountSnapshotStore made afresh for each call
 * from the account, the namespace and the session id. The cache itself keeps only pointers, so the
 * storage and the clock must outlive it and any load still running.
 */
#include "services/account_sync/session_file_catalog_cache.h"

#include "core/clock.h"
#include "core/json.h"
#include "services/account_sync/account_snapshot_store.h"

#include <nlohmann/json.hpp>

namespace {

// A free coroutine that takes the store by value: its frame holds the store while the load is
// awaited, so a load does not depend on the cache object that started it.
QCoro::Task<std::optional<QList<PushMessage>>> readFiles(AccountSnapshotStore store, const Clock *clock)
{
    const std::optional<JsonObject> document = co_await store.load();
    if (!document)
        co_return std::nullopt;
    const Json *files = document->value("files");
    if (!files || !files->is_array())
        co_return std::nullopt;
    QList<PushMessage> result;
    for (const Json &entry : *files) {
        if (!entry.is_object())
            continue;
        std::optional<PushMessage> message = PushMessage::tryFromJson(entry, *clock);
        if (!message)
            co_return std::nullopt;
        if (message->isFile())
            result.append(std::move(*message));
    }
    co_return result;
}

} // namespace

SessionFileCatalogCache::SessionFileCatalogCache(AccountSnapshotStorage &storage, const Clock &clock)
    : m_storage(&storage)
    , m_clock(&clock)
{
}

QCoro::Task<void> SessionFileCatalogCache::save(QString account, QString sessionId, QList<PushMessage> files) const
{
    Json list = Json::array();
    for (const PushMessage &file : files)
        list.push_back(file.toJson());
    Json document = Json::object();
    // Taken when save() is called, before the store's work is awaited, so it marks the moment the
    // list was handed in.
    document["saved_at"] = json::fromString(m_clock->nowUtc().toIso8601());
    document["files"] = std::move(list);
    return AccountSnapshotStore(*m_storage, account, QString::fromLatin1(kNamespace), sessionId)
        .save(JsonObject(std::move(document)));
}

QCoro::Task<std::optional<QList<PushMessage>>> SessionFileCatalogCache::load(QString account, QString sessionId) const
{
    return readFiles(AccountSnapshotStore(*m_storage, account, QString::fromLatin1(kNamespace), sessionId), m_clock);
}

QCoro::Task<void> SessionFileCatalogCache::clear(QString account, QString sessionId) const
{
    return AccountSnapshotStore(*m_storage, account, QString::fromLatin1(kNamespace), sessionId).clear();
}
