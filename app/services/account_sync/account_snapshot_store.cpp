/*
 * Keeps JSON documents per account, sealed in the preference store and decoded in a memory map
 * that the stores of one storage share through its State. A store turns account, namespace and id
 * into a hashed key and hands it with the State to a free coroutine, which does nothing without a
 * key. Saves and loads suspend while sealing or opening, so other operations on the same entry may
 * run in between. Clear counters and a second look at the map and the stored text then decide
 * whether the result may still be kept.
 */
#include "services/account_sync/account_snapshot_store.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "core/sha256.h"

#include <QtCore/QHash>

#include <nlohmann/json.hpp>

// Each running coroutine holds a shared pointer to this, so it can outlive the storage that made
// it. The preference store is only referenced and must outlive those coroutines as well.
struct AccountSnapshotStorage::State {
    PreferenceStore &preferences;
    LocalCacheCipher::Encryptor encrypt;
    LocalCacheCipher::Decryptor decrypt;
    QHash<QString, JsonObject> memory;
    // Bumped by every clear, per storage key and per account hash. A save
    // that was sealing while its entry was cleared must not bring it back.
    QHash<QString, quint64> keyClears;
    QHash<QString, quint64> accountClears;

    // A key is the 20-character prefix, 64 hex digits of the account hash, a dot and the entry
    // hash, so the 64 characters from position 20 are the account hash.
    static QString accountHashOf(const QString &key)
    {
        static const qsizetype prefixLength = qsizetype(qstrlen(AccountSnapshotStore::kKeyPrefix));
        return key.mid(prefixLength, 64);
    }

    // Both counters only grow, so their sum changes whenever either does and one number is enough
    // to compare. An absent counter reads as 0: key 1 and account 2 give 3, and clearing the
    // account makes it 4.
    quint64 clearsOf(const QString &key) const
    {
        return keyClears.value(key) + accountClears.value(accountHashOf(key));
    }
};

namespace {

const QString kNotPersisted = QStringLiteral("Account snapshot was not persisted");
const QString kNotRemoved = QStringLiteral("Account snapshot was not removed");

QString accountHash(const QString &account)
{
    return sha256Hex(account.trimmed().toLower().toUtf8());
}

using StatePtr = std::shared_ptr<AccountSnapshotStorage::State>;

// Parameters are taken by value so that they live in the coroutine's own frame while it is
// suspended.
QCoro::Task<void> saveEntry(StatePtr state, std::optional<QString> key, JsonObject document)
{
    if (!key)
        co_return;
    // The copy is what a later process would decode from the stored text.
    const QString text = json::dumpText(document.json());
    std::optional<Json> decoded = json::parse(text);
    const JsonObject copy(decoded ? std::move(*decoded) : Json::object());
    // Must be read before the suspension below. If it was 3 here and is 4 after sealing, the save
    // ends quietly with nothing written.
    const quint64 clears = state->clearsOf(*key);
    const QString sealed = co_await state->encrypt(text);
    if (state->clearsOf(*key) != clears)
        co_return; // cleared while sealing: the clear came last
    // The store is written before the memory map, so a refused write raises and leaves the earlier
    // memory copy in place.
    if (!state->preferences.setString(*key, sealed))
        throw StateError(kNotPersisted);
    state->memory.insert(*key, copy);
}

QCoro::Task<std::optional<JsonObject>> loadEntry(StatePtr state, std::optional<QString> key)
{
    if (!key)
        co_return std::nullopt;
    // A hit needs neither the preference store nor the cipher.
    if (const auto cached = state->memory.constFind(*key); cached != state->memory.constEnd())
        co_return *cached;
    const std::optional<QString> stored = state->preferences.string(*key);
    if (!stored || stored->isEmpty())
        co_return std::nullopt;
    // An entry that does not open or decode reads as none but is not removed, so a later load
    // tries it again.
    const std::optional<QString> text = co_await state->decrypt(*stored);
    if (!text)
        co_return std::nullopt;
    std::optional<Json> decoded = json::parse(*text);
    if (!decoded || !decoded->is_object())
        co_return std::nullopt;
    const JsonObject document(std::move(*decoded));
    // A save that finished while this one was opening the entry owns the
    // memory copy; a clear or another write means the text read is no longer
    // what is stored, and must not be cached.
    if (const auto cached = state->memory.constFind(*key); cached != state->memory.constEnd())
        co_return *cached;
    // When the stored text has changed, only the caching is skipped: the caller still gets the
    // document, and the next load goes back to the store.
    if (state->preferences.string(*key) == stored)
        state->memory.insert(*key, document);
    co_return document;
}

QCoro::Task<void> clearEntry(StatePtr state, std::optional<QString> key)
{
    if (!key)
        co_return;
    // The memory copy goes and the counter rises before the removal that may fail, so a save still
    // sealing is dropped even when this raises. The error tells the caller that the stored text
    // may remain.
    state->memory.remove(*key);
    ++state->keyClears[*key];
    if (!state->preferences.remove(*key))
        throw StateError(kNotRemoved);
}

QCoro::Task<void> clearAccountEntries(StatePtr state, std::optional<QString> prefix, QString hash)
{
    if (!prefix)
        co_return;
    for (auto it = state->memory.begin(); it != state->memory.end();) {
        // erase() returns the next position, so only the other branch steps forward.
        if (it.key().startsWith(*prefix))
            it = state->memory.erase(it);
        else
            ++it;
    }
    // One counter for the whole account also reaches saves under way for keys that were never in
    // the memory map.
    ++state->accountClears[hash];
    if (!state->preferences.removeWithPrefix(*prefix))
        throw StateError(kNotRemoved);
}

} // namespace

AccountSnapshotStorage::AccountSnapshotStorage(PreferenceStore &preferences, LocalCacheCipher::Encryptor encrypt,
                                               LocalCacheCipher::Decryptor decrypt)
    : m_state(std::make_shared<State>(State{preferences, std::move(encrypt), std::move(decrypt), {}, {}, {}}))
{
}

AccountSnapshotStorage::AccountSnapshotStorage(PreferenceStore &preferences, LocalCacheCipher &cipher)
    : AccountSnapshotStorage(preferences, cipher.encryptor(), cipher.decryptor())
{
}

AccountSnapshotStorage::~AccountSnapshotStorage() = default;

PreferenceStore &AccountSnapshotStorage::preferences() const
{
    return m_state->preferences;
}

QStringList AccountSnapshotStorage::memoryKeys() const
{
    QStringList keys = m_state->memory.keys();
    // QHash gives its keys in no fixed order.
    keys.sort();
    return keys;
}

AccountSnapshotStore::AccountSnapshotStore(AccountSnapshotStorage &storage, QString account, QString namespaceName,
                                           QString id)
    : m_state(storage.m_state)
    , m_account(std::move(account))
    , m_namespace(std::move(namespaceName))
    , m_id(std::move(id))
{
}

std::optional<QString> AccountSnapshotStore::accountKeyPrefix(const QString &account)
{
    if (account.trimmed().isEmpty())
        return std::nullopt;
    return QLatin1String(kKeyPrefix) + accountHash(account) + QLatin1Char('.');
}

std::optional<QString> AccountSnapshotStore::storageKeyFor(const QString &account, const QString &namespaceName,
                                                           const QString &id)
{
    const QString trimmedNamespace = namespaceName.trimmed();
    const QString trimmedId = id.trimmed();
    const std::optional<QString> prefix = accountKeyPrefix(account);
    if (!prefix || trimmedNamespace.isEmpty() || trimmedId.isEmpty())
        return std::nullopt;
    // The line break keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise
    // hash the same text.
    return *prefix + sha256Hex((trimmedNamespace + QLatin1Char('\n') + trimmedId).toUtf8());
}

std::optional<QString> AccountSnapshotStore::storageKey() const
{
    return storageKeyFor(m_account, m_namespace, m_id);
}

// The operations run as free coroutines over the shared state, so that a
// store value may be a temporary that is gone before its task finishes.
QCoro::Task<void> AccountSnapshotStore::save(JsonObject document) const
{
    return saveEntry(m_state, storageKey(), std::move(document));
}

QCoro::Task<std::optional<JsonObject>> AccountSnapshotStore::load() const
{
    return loadEntry(m_state, storageKey());
}

QCoro::Task<void> AccountSnapshotStore::clear() const
{
    return clearEntry(m_state, storageKey());
}

QCoro::Task<void> AccountSnapshotStore::clearAccount(AccountSnapshotStorage &storage, QString account)
{
    // A blank account still gets a hash here, but its missing prefix ends the coroutine before the
    // hash is used.
    return clearAccountEntries(storage.m_state, accountKeyPrefix(account), accountHash(account));
}
