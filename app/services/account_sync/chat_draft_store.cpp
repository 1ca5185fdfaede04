/*
 * Keeps the draft of a chat session, encrypted, in the account's local database and in the
 * preference store. ChatDraftStorage owns the shared state with the database handles and the
 * change broadcast, and a ChatDraftStore works on that state for one account and session. Its
 * writes pass through the m_writes chain, while load reads directly. The database is written first
 * and asked first; the preference copy answers only when the database holds no draft.
 */
#include "services/account_sync/chat_draft_store.h"

#include "core/errors.h"
#include "core/ordered_map.h"
#include "core/preference_store.h"
#include "core/sha256.h"
#include "services/account_sync/account_local_database.h"

// Held by shared pointer in the storage, the stores and the queued operations, so a write that is
// still waiting keeps the handles alive after the storage object is gone.
struct ChatDraftStorage::State {
    explicit State(Services services)
        : services(std::move(services))
    {
    }

    // Trims and lower-cases the name, so " Ann " and "ann" share one database object. A blank name
    // throws, which is why runLoad tests for it first.
    std::shared_ptr<AccountLocalDatabase> handle(const QString &account)
    {
        const QString normalized = account.trimmed().toLower();
        if (normalized.isEmpty())
            throw StateError(QStringLiteral("account is required for draft storage"));
        if (const auto *found = handles.find(normalized))
            return *found;
        AccountLocalDatabase::Options options;
        options.applicationSupportRoot = services.applicationSupportRoot;
        auto made = std::make_shared<AccountLocalDatabase>(normalized, services.connections, services.clock,
                                                           std::move(options));
        handles.insert(normalized, made);
        return made;
    }

    void announce(const QString &account, const QString &sessionId, bool hasDraft)
    {
        if (sessionId.isEmpty())
            return;
        changes.publish(ChatDraftStateChange{account, sessionId, hasDraft});
    }

    Services services;
    OrderedMap<std::shared_ptr<AccountLocalDatabase>> handles;
    Broadcast<ChatDraftStateChange> changes{BroadcastDelivery::synchronous};
};

namespace {

const QString kDraftNotPersisted = QStringLiteral("Chat draft was not persisted");

struct DraftScope {
    std::shared_ptr<ChatDraftStorage::State> state;
    QString account;
    QString sessionId;
    QString key;
};

// Announces only after both copies are changed, so a failure on the way leaves listeners untold.
// If the preference write fails, the database already holds the new state.
QCoro::Task<void> runSave(DraftScope scope, QString text)
{
    const std::shared_ptr<AccountLocalDatabase> database = scope.state->handle(scope.account);
    PreferenceStore &preferences = scope.state->services.preferences;
    // Empty text removes both copies. With only the database cleared, runLoad would fall back to
    // the preference entry and bring the old draft back.
    if (text.isEmpty()) {
        co_await database->clearDraft(scope.sessionId);
        if (!preferences.remove(scope.key))
            throw StateError(kDraftNotPersisted);
        scope.state->announce(scope.account, scope.sessionId, false);
        co_return;
    }
    const LocalCacheCipher::Encryptor encrypt = scope.state->services.encrypt;
    const QString envelope = co_await encrypt(text);
    co_await database->saveDraft(envelope, scope.sessionId);
    if (!preferences.setString(scope.key, envelope))
        throw StateError(kDraftNotPersisted);
    // Text of nothing but spaces is stored as typed but announced as no draft.
    scope.state->announce(scope.account, scope.sessionId, !text.trimmed().isEmpty());
}

QCoro::Task<QString> runLoad(DraftScope scope)
{
    if (scope.account.isEmpty() || scope.sessionId.isEmpty())
        co_return QString();
    const std::shared_ptr<AccountLocalDatabase> database = scope.state->handle(scope.account);
    const LocalCacheCipher::Decryptor decrypt = scope.state->services.decrypt;
    const std::optional<QString> stored = co_await database->loadDraft(scope.sessionId);
    if (stored && !stored->isEmpty()) {
        // The database's copy decides, even when it does not open: the
        // preference copy may be older.
        const std::optional<QString> plain = co_await decrypt(*stored);
        co_return plain.value_or(QString());
    }
    // Reached when the database has no draft or an empty envelope.
    const std::optional<QString> preferred = scope.state->services.preferences.string(scope.key);
    if (!preferred || preferred->isEmpty())
        co_return QString();
    const std::optional<QString> plain = co_await decrypt(*preferred);
    if (!plain || plain->isEmpty())
        co_return QString();
    // A draft of an installation from before the database: copied in, and
    // the preference entry stays.
    const LocalCacheCipher::Encryptor encrypt = scope.state->services.encrypt;
    const QString envelope = co_await encrypt(*plain);
    co_await database->saveDraft(envelope, scope.sessionId);
    co_return *plain;
}

} // namespace

ChatDraftStorage::ChatDraftStorage(Services services)
    : m_state(std::make_shared<State>(std::move(services)))
{
}

ChatDraftStorage::~ChatDraftStorage() = default;

AccountLocalDatabase &ChatDraftStorage::database(const QString &account)
{
    return *m_state->handle(account);
}

// Lists the accounts for which a handle has been made, in normalized form, not every account with
// drafts on disk.
QStringList ChatDraftStorage::accounts() const
{
    return m_state->handles.keys();
}

Broadcast<ChatDraftStateChange> &ChatDraftStorage::changes()
{
    return m_state->changes;
}

// m_key is computed from the two members before it, so they must stay declared ahead of it.
ChatDraftStore::ChatDraftStore(ChatDraftStorage &storage, QString account, QString sessionId)
    : m_state(storage.m_state)
    , m_account(account.trimmed().toLower())
    , m_sessionId(sessionId.trimmed())
    , m_key(preferenceKeyFor(m_account, m_sessionId))
{
}

QString ChatDraftStore::preferenceKeyFor(const QString &account, const QString &sessionId)
{
    // The null character keeps pairs apart that would otherwise join alike, such as "ab" with "c"
    // and "a" with "bc". The account ignores case; the session id does not.
    const QString scope = account.trimmed().toLower() + QChar(u'\0') + sessionId.trimmed();
    return QLatin1String(kKeyPrefix) + sha256Hex(scope.toUtf8());
}

QCoro::Task<void> ChatDraftStore::save(QString text)
{
    // The operation holds what it needs by value: the store object may be
    // gone before the chain reaches it.
    auto operation = [scope = DraftScope{m_state, m_account, m_sessionId, m_key}, text = std::move(text)] {
        return runSave(scope, text);
    };
    return m_writes.run(std::move(operation));
}

QCoro::Task<void> ChatDraftStore::clear()
{
    // Goes through the same chain as any save, so an earlier save cannot finish after the clear
    // and restore its text.
    return save(QString());
}

QCoro::Task<void> ChatDraftStore::whenSaved()
{
    // An empty operation at the end of the chain: it completes after the writes queued before it
    // and does not wait for later ones.
    return m_writes.run([]() -> QCoro::Task<void> { co_return; });
}

QCoro::Task<QString> ChatDraftStore::load() const
{
    // Does not join the chain, so a save that is still queued may not show yet; await whenSaved
    // first to read it.
    return runLoad(DraftScope{m_state, m_account, m_sessionId, m_key});
}

QCoro::Task<void> ChatDraftStore::clearAll(ChatDraftStorage &storage)
{
    const std::shared_ptr<ChatDraftStorage::State> state = storage.m_state;
    // The preference entries go first, because a load that finds an empty database copies the
    // preference draft back into it.
    if (!state->services.preferences.removeWithPrefix(QLatin1String(kKeyPrefix)))
        throw StateError(kDraftNotPersisted);
    // A copy: a handle made while this waits is not walked.
    const QList<std::pair<QString, std::shared_ptr<AccountLocalDatabase>>> handles = state->handles.entries();
    for (const auto &[account, database] : handles)
        co_await database->clearAllDrafts();
}
