#pragma once

#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/sqlite_connection_pool.h"
#include "core/virtual_clock.h"
#include "services/account_sync/chat_draft_store.h"
#include "services/desktop/local_cache_cipher.h"
#include "support/temp_dir.h"

#include <map>
#include <memory>

// The drafts' real storage (an account database under a temporary folder,
// on a virtual clock) with one store per session of one account, as the
// account's context keeps them.
class ComposerDraftStorage {
public:
    explicit ComposerDraftStorage(QString account = QStringLiteral("Person@Example.com"))
        : m_account(std::move(account))
    {
    }

    ChatDraftStore &storeFor(const QString &sessionId)
    {
        std::unique_ptr<ChatDraftStore> &store = m_stores[sessionId];
        if (!store)
            store = std::make_unique<ChatDraftStore>(storage, m_account, sessionId);
        return *store;
    }

    TempDir dir;
    VirtualClock clock;
    SqliteConnectionPool connections;
    MemoryCredentialStore credentials;
    LocalCacheCipher cipher{credentials};
    MemoryPreferenceStore preferences;
    ChatDraftStorage storage{ChatDraftStorage::Services{preferences, cipher.encryptor(), cipher.decryptor(),
                                                        connections, clock, dir.path()}};

private:
    QString m_account;
    std::map<QString, std::unique_ptr<ChatDraftStore>> m_stores;
};
