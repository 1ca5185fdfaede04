#pragma once

#include "core/broadcast.h"
#include "core/serial_chain.h"
#include "services/desktop/local_cache_cipher.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

class AccountLocalDatabase;
class Clock;
class PreferenceStore;
class SqliteConnectionPool;

// A draft appeared or went away.
struct ChatDraftStateChange {
    // Trimmed and lower-cased.
    QString account;
    QString sessionId;
    bool hasDraft = false;

    bool matchesAccount(const QString &other) const { return account == other.trimmed().toLower(); }

    friend bool operator==(const ChatDraftStateChange &, const ChatDraftStateChange &) = default;
};

// What every ChatDraftStore of a process shares: the preference store and
// the cipher, one account-database handle per account (made on first need,
// never closed, so sign-out can empty the drafts of every account touched in
// this process), and the stream of draft changes. The handles take their
// connection from the pool, so they share the file's one connection with
// every other holder of the account's database in the process, and another
// holder closing its handle never closes theirs. The composition root holds
// the application's one; tests make their own.
class ChatDraftStorage {
public:
    struct Services {
        PreferenceStore &preferences;
        LocalCacheCipher::Encryptor encrypt;
        LocalCacheCipher::Decryptor decrypt;
        SqliteConnectionPool &connections;
        Clock &clock;
        // The per-user application-support folder; empty: the platform's.
        QString applicationSupportRoot = {};
    };

    explicit ChatDraftStorage(Services services);
    ~ChatDraftStorage();
    ChatDraftStorage(const ChatDraftStorage &) = delete;
    ChatDraftStorage &operator=(const ChatDraftStorage &) = delete;

    // The account's handle. StateError "account is required for draft
    // storage" for a blank account.
    AccountLocalDatabase &database(const QString &account);
    // The accounts that have a handle, trimmed and lower-cased, in the order
    // their handles were made.
    QStringList accounts() const;

    // Synchronous: listeners run inside the save that announces.
    Broadcast<ChatDraftStateChange> &changes();

    struct State;

private:
    friend class ChatDraftStore;
    std::shared_ptr<State> m_state;
};

// What the user typed in a session and did not send, per account and session,
// sealed with the cache cipher and kept in the account database, with a copy
// under a preference key (where older installations kept their drafts). Its
// saves run one after another in call order. Saves through two objects of one
// session are not ordered against each other, so the signed-in account's
// context holds the one object of each session.
class ChatDraftStore {
public:
    static constexpr const char *kKeyPrefix = "chat_draft_v1_";

    // The account is trimmed and lower-cased, the session id trimmed.
    ChatDraftStore(ChatDraftStorage &storage, QString account, QString sessionId);

    const QString &account() const { return m_account; }
    const QString &sessionId() const { return m_sessionId; }
    // "chat_draft_v1_" + sha256(account, NUL, session id).
    const QString &preferenceKey() const { return m_key; }
    static QString preferenceKeyFor(const QString &account, const QString &sessionId);

    // A text of any length above 0 (blanks too) is stored in the database,
    // then under the preference key, and announced with hasDraft = whether it
    // holds more than blanks; the empty text removes both copies and
    // announces false. Errors end the save where they happen and come out
    // here; the saves behind it still run.
    QCoro::Task<void> save(QString text);
    QCoro::Task<void> clear();
    // Completes once every save handed in before it has run.
    QCoro::Task<void> whenSaved();
    // The database's draft; without one the preference copy, which is then
    // copied into the database. A stored draft that does not open reads as
    // the empty text. Does not wait for pending saves.
    QCoro::Task<QString> load() const;

    // Removes every draft preference entry, then every draft of each
    // account database the storage has a handle of. Run at sign-out.
    static QCoro::Task<void> clearAll(ChatDraftStorage &storage);

private:
    std::shared_ptr<ChatDraftStorage::State> m_state;
    QString m_account;
    QString m_sessionId;
    QString m_key;
    SerialChain m_writes;
};
