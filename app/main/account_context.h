#pragma once

#include "core/lifetime.h"
#include "main/owned_services.h"
#include "providers/composer/composer_attachment_draft.h"
#include "providers/shell/shell_carried_sessions.h"
#include "services/desktop/local_cache_cipher.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class AccountLocalDatabase;
class AccountSessionRepository;
class AccountSnapshotStorage;
class AccountSyncCoordinator;
class AgentDiagnosticLogService;
class ApiService;
class ChatDraftStorage;
class ChatDraftStore;
class ChatSessionCloud;
class Clock;
class DeviceRegistryService;
class MessageProvider;
class PreferenceStore;
class ReliableSendCoordinator;
class ReplyArchiveFolders;
class SessionFileCatalogCache;
class SessionLink;
class SessionReadSyncService;
class SettingsCacheWarmupService;
class SkillMarketplaceCacheSink;
class SqliteConnectionPool;
namespace api_routes {
class ReplyRuleRoutes;
}

// The process-wide services an account's context is made over; the process
// root holds them, and they must outlive the context.
struct AccountContextServices {
    ApiService &api;
    Clock &clock;
    PreferenceStore &preferences;
    AccountSnapshotStorage &snapshots;
    DeviceRegistryService &devices;
    AgentDiagnosticLogService &diagnostics;
    ReplyArchiveFolders &replyArchives;
    api_routes::ReplyRuleRoutes &replyRules;
    // The local cache cipher's two operations. Required: every private text
    // the account keeps on disk (the database, the outbox, drafts, the legacy
    // message cache) is sealed with them.
    LocalCacheCipher::Encryptor encrypt = {};
    LocalCacheCipher::Decryptor decrypt = {};
    // The per-user application-support folder: the account database, the
    // reliable outbox and the sessions' reply archives live below it.
    QString applicationSupportRoot = {};
    // The live link of an opened session. Required.
    std::function<std::unique_ptr<SessionLink>(const QString &sessionId)> sessionLink = {};
    // The skill marketplace's caches, which the settings warm-up fills; none
    // until that work keeps them.
    SkillMarketplaceCacheSink *skillCaches = nullptr;
    // Told each service's name once it has been disposed and destroyed.
    std::function<void(const QString &service)> serviceStopped = {};
};

// Everything keyed by the signed-in account: its database and connection
// pool, account sync, the reliable sender, drafts, read sync, the session
// list, the file catalogue, the settings warm-up, and the chat state of each
// open session. Made when the account signs in, disposed when it signs out
// or another account takes its place; screens receive it from the process
// root and reach nothing of the account any other way.
//
// Construction makes every service idle: nothing is opened or sent until
// start() or a service's own operation runs.
class AccountContext {
public:
    // ArgumentError for a blank account, for missing cipher operations (the
    // account's data would be kept as plain text) and without a link maker.
    AccountContext(QString account, AccountContextServices services);
    // Destroys whatever dispose() has not, last created first, without
    // waiting for anything.
    ~AccountContext();
    AccountContext(const AccountContext &) = delete;
    AccountContext &operator=(const AccountContext &) = delete;

    // Trimmed and lower-cased.
    const QString &accountId() const { return m_account; }

    // Starts the reliable sender and wakes it, starts account sync and warms
    // the settings caches (not awaited). Each failure is recorded in the
    // diagnostic log and stops nothing else; later calls only wake what runs.
    QCoro::Task<void> start();
    // Closes the open sessions' chat states, then disposes and destroys the
    // services last created first, each after the work it admitted. Only the
    // first call acts; the accessors must not be used once it has begun.
    QCoro::Task<void> dispose();
    bool isDisposed() const { return m_disposing; }

    // The services' names in the order they were made; empty once disposed.
    QStringList serviceNames() const;

    // The account's database, opened on first use.
    QCoro::Task<AccountLocalDatabase *> database();
    SqliteConnectionPool &connections() const { return *m_connections; }
    AccountSyncCoordinator &sync() const { return *m_sync; }
    ReliableSendCoordinator &sender() const { return *m_sender; }
    ChatDraftStorage &draftStorage() const { return *m_drafts; }
    // The one draft store of a session (trimmed id), made on first use, so
    // that every save of the session lands in the order it was made.
    ChatDraftStore &draftStore(const QString &sessionId);
    SessionReadSyncService &readSync() const { return *m_readSync; }
    AccountSessionRepository &sessions() const { return *m_sessions; }
    SessionFileCatalogCache &fileCatalog() const { return *m_fileCatalog; }
    SettingsCacheWarmupService &settingsWarmup() const { return *m_settingsWarmup; }

    // The chat state of a session (trimmed id), made with its link on first
    // open; later opens give the same one.
    MessageProvider &openSession(const QString &sessionId);
    // The open chat state of a session, or null.
    MessageProvider *session(const QString &sessionId) const;
    QStringList openSessions() const;
    // Disposes the session's chat state and destroys it once its last save
    // of the legacy cache has landed; nothing for a session not open.
    QCoro::Task<void> closeSession(QString sessionId);

    // The composer's unsent attachments while its screen is built anew (a
    // language switch): the old screen leaves them here, the new one takes
    // them. Nothing is kept past the account.
    void keepComposerAttachments(QList<ComposerAttachmentDraft> attachments)
    {
        m_keptComposerAttachments = std::move(attachments);
    }
    QList<ComposerAttachmentDraft> takeComposerAttachments() { return std::exchange(m_keptComposerAttachments, {}); }
    // The session the screen built anew opens on (the one the old screen
    // showed) and those the old one made that are not listed yet.
    void keepScreenSessions(ShellCarriedSessions sessions) { m_keptScreenSessions = std::move(sessions); }
    ShellCarriedSessions takeScreenSessions() { return std::exchange(m_keptScreenSessions, {}); }

private:
    template<typename T>
    T *own(const char *name, std::unique_ptr<T> object, std::function<QCoro::Task<void>()> dispose = {})
    {
        return m_owned.own(name, std::move(object), std::move(dispose));
    }
    std::unique_ptr<MessageProvider> takeSession(const QString &sessionId);
    // Waits until every draft save made so far has landed, then lets go of
    // the stores.
    QCoro::Task<void> settleDrafts();

    QString m_account;
    AccountContextServices m_services;
    OwnedServices m_owned;
    bool m_disposing = false;

    SqliteConnectionPool *m_connections = nullptr;
    AccountSyncCoordinator *m_sync = nullptr;
    ReliableSendCoordinator *m_sender = nullptr;
    ChatDraftStorage *m_drafts = nullptr;
    SessionReadSyncService *m_readSync = nullptr;
    AccountSessionRepository *m_sessions = nullptr;
    SessionFileCatalogCache *m_fileCatalog = nullptr;
    SettingsCacheWarmupService *m_settingsWarmup = nullptr;
    std::shared_ptr<ChatSessionCloud> m_chatCloud;

    QList<ComposerAttachmentDraft> m_keptComposerAttachments;
    ShellCarriedSessions m_keptScreenSessions;
    // Draft stores by trimmed session id.
    QHash<QString, std::shared_ptr<ChatDraftStore>> m_draftStores;
    // Open chat states by trimmed session id, in the order they were opened.
    std::vector<std::pair<QString, std::unique_ptr<MessageProvider>>> m_openSessions;

    // Ended first thing in the destructor: a dispose() that resumes while
    // the services are being destroyed touches nothing.
    std::optional<Lifetime> m_lifetime{std::in_place};
};
