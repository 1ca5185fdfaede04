#pragma once

#include "core/json_object.h"
#include "services/desktop/local_cache_cipher.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class PreferenceStore;

// What every AccountSnapshotStore of a process shares: the preference store
// that holds the sealed entries, the cipher functions, and the memory copy of
// the decoded documents (filled by saves and by successful loads, emptied only
// by clears). The composition root holds the application's one; tests make
// their own.
class AccountSnapshotStorage {
public:
    AccountSnapshotStorage(PreferenceStore &preferences, LocalCacheCipher::Encryptor encrypt,
                           LocalCacheCipher::Decryptor decrypt);
    AccountSnapshotStorage(PreferenceStore &preferences, LocalCacheCipher &cipher);
    ~AccountSnapshotStorage();
    AccountSnapshotStorage(const AccountSnapshotStorage &) = delete;
    AccountSnapshotStorage &operator=(const AccountSnapshotStorage &) = delete;

    PreferenceStore &preferences() const;
    // The storage keys whose documents are held in memory, sorted.
    QStringList memoryKeys() const;

    struct State;

private:
    friend class AccountSnapshotStore;
    std::shared_ptr<State> m_state;
};

// One JSON object per (account, namespace, id), kept in the preference store
// inside a "tce1:" envelope. A small value made anew for every use; all state
// is in its AccountSnapshotStorage. Documents go in and come out as copies,
// so a caller that changes what it saved or loaded never changes the cache.
class AccountSnapshotStore {
public:
    static constexpr const char *kKeyPrefix = "account_snapshot.v1.";

    AccountSnapshotStore(AccountSnapshotStorage &storage, QString account, QString namespaceName, QString id);

    const QString &account() const { return m_account; }
    const QString &namespaceName() const { return m_namespace; }
    const QString &id() const { return m_id; }

    // "account_snapshot.v1." + sha256(account trimmed, lower-cased) + "." +
    // sha256(namespace trimmed + "\n" + id trimmed); none when any of the
    // three is blank.
    std::optional<QString> storageKey() const;
    static std::optional<QString> storageKeyFor(const QString &account, const QString &namespaceName,
                                                const QString &id);
    // The prefix shared by every key of the account; none for a blank account.
    static std::optional<QString> accountKeyPrefix(const QString &account);

    // Without a key nothing. Otherwise seals a copy, writes it and only then
    // keeps the copy in memory. Raises when sealing or the write fails.
    QCoro::Task<void> save(JsonObject document) const;
    // The document, or none: no key, no entry, an entry that does not open
    // or does not decode to an object. Never raises.
    QCoro::Task<std::optional<JsonObject>> load() const;
    // Removes the memory copy, then the preference entry.
    QCoro::Task<void> clear() const;

    // Every entry of the account, in memory and in the preference store;
    // nothing for a blank account.
    static QCoro::Task<void> clearAccount(AccountSnapshotStorage &storage, QString account);

private:
    std::shared_ptr<AccountSnapshotStorage::State> m_state;
    QString m_account;
    QString m_namespace;
    QString m_id;
};
