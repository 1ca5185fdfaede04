/*
 * Keeps one reply-rules envelope as an account snapshot and derives the entry ids it is filed
 * under. The static helpers normalise a scope into an entry id, which the caller passes to the
 * constructor. Loading and both kinds of save then address the same snapshot through the account
 * cache id, the namespace and that entry id.
 */
#include "services/skills/reply_rules_store.h"

#include "core/clock.h"
#include "core/json.h"
#include "services/account_sync/account_snapshot_store.h"

#include <nlohmann/json.hpp>

namespace {

// Takes the store and the envelope by value so that the coroutine frame owns them across the
// suspension; the caller is a plain function whose temporaries are gone once it returns the task.
QCoro::Task<JsonObject> storeFallback(AccountSnapshotStore store, JsonObject envelope)
{
    co_await store.save(envelope);
    co_return envelope;
}

} // namespace

// Only the addresses of the storage and the clock are kept, so both must outlive this object.
ReplyRulesStore::ReplyRulesStore(AccountSnapshotStorage &storage, const Clock &clock, QString accountCacheId,
                                 QString entryId)
    : m_storage(&storage)
    , m_clock(&clock)
    , m_accountCacheId(std::move(accountCacheId))
    , m_entryId(std::move(entryId))
{
}

QString ReplyRulesStore::normalizeScopeType(const QString &scopeType)
{
    const QString project = QStringLiteral("project");
    return scopeType.trimmed().toLower() == project ? project : QStringLiteral("global");
}

QString ReplyRulesStore::normalizeScopeId(const QString &scopeType, const QString &scopeId)
{
    const QString trimmed = scopeId.trimmed();
    if (normalizeScopeType(scopeType) == QLatin1String("global") || trimmed.isEmpty())
        return QStringLiteral("default");
    return trimmed;
}

// Type " Project " with id " p1 " gives "project_p1"; type "team" with the same id gives
// "global_default", since the global scope ignores the id.
QString ReplyRulesStore::scopeEntryId(const QString &scopeType, const QString &scopeId)
{
    return normalizeScopeType(scopeType) + QLatin1Char('_') + normalizeScopeId(scopeType, scopeId);
}

QString ReplyRulesStore::effectiveEntryId(const QString &projectScopeId)
{
    // The fixed "project" type keeps the id from collapsing to "default", and the prefix keeps
    // this entry apart from the "project_" and "global_" ones.
    return QStringLiteral("effective_") + normalizeScopeId(QStringLiteral("project"), projectScopeId);
}

QCoro::Task<std::optional<JsonObject>> ReplyRulesStore::load() const
{
    return AccountSnapshotStore(*m_storage, m_accountCacheId, QString::fromLatin1(kNamespace), m_entryId).load();
}

QCoro::Task<void> ReplyRulesStore::save(JsonObject envelope) const
{
    return AccountSnapshotStore(*m_storage, m_accountCacheId, QString::fromLatin1(kNamespace), m_entryId)
        .save(std::move(envelope));
}

QCoro::Task<JsonObject> ReplyRulesStore::saveFallback(JsonObject document, QString projectName,
                                                      QString projectPath) const
{
    Json envelope = Json::object();
    envelope["reply_rules"] = document.json();
    envelope["status"] = kLocalFallbackStatus;
    envelope["updated_at"] = json::fromString(m_clock->now().toLocal().toIso8601());
    if (!projectName.isEmpty())
        envelope["project_name"] = json::fromString(projectName);
    if (!projectPath.isEmpty())
        envelope["project_path"] = json::fromString(projectPath);
    return storeFallback(AccountSnapshotStore(*m_storage, m_accountCacheId, QString::fromLatin1(kNamespace), m_entryId),
                         JsonObject(std::move(envelope)));
}
