#pragma once

#include "core/json_object.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

class AccountSnapshotStorage;
class Clock;

// The local copy of one reply-rules envelope ({"reply_rules", "status",
// "updated_at", and whatever else the cloud sent}), kept as the account
// snapshot of the account cache id in the namespace "reply_rules" under the
// entry id.
class ReplyRulesStore {
public:
    static constexpr const char *kNamespace = "reply_rules";
    static constexpr const char *kLocalFallbackStatus = "local_fallback";

    ReplyRulesStore(AccountSnapshotStorage &storage, const Clock &clock, QString accountCacheId, QString entryId);

    const QString &accountCacheId() const { return m_accountCacheId; }
    const QString &entryId() const { return m_entryId; }

    // "project" for a type that is "project" once trimmed and lower-cased,
    // "global" for anything else.
    static QString normalizeScopeType(const QString &scopeType);
    // "default" for the global scope; a project's id trimmed, or "default"
    // when that is empty.
    static QString normalizeScopeId(const QString &scopeType, const QString &scopeId);
    // The entry of a scope: normalised type + "_" + normalised id.
    static QString scopeEntryId(const QString &scopeType, const QString &scopeId);
    // The entry of a project's effective rules: "effective_" + the project
    // scope id trimmed ("default" when empty).
    static QString effectiveEntryId(const QString &projectScopeId);

    // The stored envelope, or none: nothing stored, no account, or a copy
    // that cannot be read. Never raises.
    QCoro::Task<std::optional<JsonObject>> load() const;
    // Replaces the stored envelope with this one, unchanged.
    QCoro::Task<void> save(JsonObject envelope) const;
    // Stores and returns {"reply_rules": document, "status": "local_fallback",
    // "updated_at": the local time in ISO-8601 without a zone}, with the
    // project's name and path as "project_name" and "project_path" when they
    // are not empty, so that the save can be offered to the cloud again.
    QCoro::Task<JsonObject> saveFallback(JsonObject document, QString projectName = {},
                                         QString projectPath = {}) const;

private:
    AccountSnapshotStorage *m_storage;
    const Clock *m_clock;
    QString m_accountCacheId;
    QString m_entryId;
};
