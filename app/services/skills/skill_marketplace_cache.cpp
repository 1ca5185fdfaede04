/*
 * Stores and reads back marketplace answers as snapshots, each found by an account, a namespace
 * and an entry id. The public methods only build that address and hand it to one of two shared
 * helpers, one for saving and one for loading. Discovery and search go under the public pseudo
 * account, while installed and creator entries go under the caller's account. A save and its load
 * must build the same address, or the load looks in a different place from the one the save wrote
 * to.
 */
#include "services/skills/skill_marketplace_cache.h"

#include "core/json_object.h"
#include "services/account_sync/account_snapshot_store.h"

#include <nlohmann/json.hpp>

namespace {

// This one is a prefix that "discovery" or "search" completes, hence the final dot; the account
// namespace below is used whole, and its entries differ by id.
const QString kMarketplaceNamespace = QStringLiteral("skill_marketplace.");
const QString kMarketplaceAccountNamespace = QStringLiteral("skill_marketplace.account");

// Store and value are taken by value, so the coroutine owns both while it waits, after the method
// that called it has returned.
QCoro::Task<void> saveMarketplaceEntry(AccountSnapshotStore store, Json value)
{
    // The store keeps objects; a list answer would have nowhere to go.
    if (!value.is_object())
        co_return;
    co_await store.save(JsonObject(std::move(value)));
}

// Gives no value when the store has nothing to return, so a caller can tell a missing entry from a
// stored empty object.
QCoro::Task<std::optional<Json>> loadMarketplaceEntry(AccountSnapshotStore store)
{
    const std::optional<JsonObject> stored = co_await store.load();
    if (!stored)
        co_return std::nullopt;
    co_return stored->json();
}

} // namespace

// Only a reference is kept: the storage must outlive the cache.
SkillMarketplaceCache::SkillMarketplaceCache(AccountSnapshotStorage &storage)
    : m_storage(storage)
{
}

// " Dev Tools " becomes "dev tools", and a blank category shares its entry with "All".
QString SkillMarketplaceCache::normalizeCategory(const QString &category)
{
    const QString normalized = category.trimmed().toLower();
    return normalized.isEmpty() ? QStringLiteral("all") : normalized;
}

QCoro::Task<void> SkillMarketplaceCache::saveDiscovery(Json response, QString category)
{
    return saveMarketplaceEntry(AccountSnapshotStore(m_storage, QString::fromLatin1(kPublicAccount),
                                                     kMarketplaceNamespace + QStringLiteral("discovery"),
                                                     normalizeCategory(category)),
                                std::move(response));
}

QCoro::Task<std::optional<Json>> SkillMarketplaceCache::loadDiscovery(QString category) const
{
    return loadMarketplaceEntry(AccountSnapshotStore(m_storage, QString::fromLatin1(kPublicAccount),
                                                     kMarketplaceNamespace + QStringLiteral("discovery"),
                                                     normalizeCategory(category)));
}

namespace {

// The line break keeps the two parts apart: without it, category "a" with query "bc" would share
// an entry with "ab" and "c". A blank category with the query " PDF " gives "all", a line break
// and "pdf".
QString skillSearchEntryId(const QString &query, const QString &category)
{
    return SkillMarketplaceCache::normalizeCategory(category) + u'\n' + query.trimmed().toLower();
}

} // namespace

QCoro::Task<void> SkillMarketplaceCache::saveSearch(QString query, QString category, Json response)
{
    return saveMarketplaceEntry(AccountSnapshotStore(m_storage, QString::fromLatin1(kPublicAccount),
                                                     kMarketplaceNamespace + QStringLiteral("search"),
                                                     skillSearchEntryId(query, category)),
                                std::move(response));
}

QCoro::Task<std::optional<Json>> SkillMarketplaceCache::loadSearch(QString query, QString category) const
{
    return loadMarketplaceEntry(AccountSnapshotStore(m_storage, QString::fromLatin1(kPublicAccount),
                                                     kMarketplaceNamespace + QStringLiteral("search"),
                                                     skillSearchEntryId(query, category)));
}

// The account is passed on as it came; unlike a category, it is neither trimmed nor lower-cased
// here.
QCoro::Task<void> SkillMarketplaceCache::saveInstalled(QString account, Json response)
{
    return saveMarketplaceEntry(
        AccountSnapshotStore(m_storage, account, kMarketplaceAccountNamespace, QStringLiteral("installed")),
        std::move(response));
}

QCoro::Task<std::optional<Json>> SkillMarketplaceCache::loadInstalled(QString account) const
{
    return loadMarketplaceEntry(
        AccountSnapshotStore(m_storage, account, kMarketplaceAccountNamespace, QStringLiteral("installed")));
}

// Shares the account namespace with the installed answer; the id "creator" alone keeps the two
// from overwriting each other.
QCoro::Task<void> SkillMarketplaceCache::saveCreator(QString account, Json document)
{
    return saveMarketplaceEntry(
        AccountSnapshotStore(m_storage, account, kMarketplaceAccountNamespace, QStringLiteral("creator")),
        std::move(document));
}

QCoro::Task<std::optional<Json>> SkillMarketplaceCache::loadCreator(QString account) const
{
    return loadMarketplaceEntry(
        AccountSnapshotStore(m_storage, account, kMarketplaceAccountNamespace, QStringLiteral("creator")));
}
