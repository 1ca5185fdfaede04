/*
 * Builds the services of one account, starts them, hands out its chat sessions and draft stores,
 * and takes it all down again. The services belong to m_owned and the plain member pointers only
 * refer to them; sessions and draft stores are held apart because they use those services. start()
 * may overlap dispose() or destruction, so a coroutine that needs members after a suspension
 * checks a lifetime token first. dispose() is the orderly way down, which waits for pending saves;
 * the destructor waits for nothing.
 */
#include "main/account_context.h"

#include "core/errors.h"
#include "core/sqlite_connection_pool.h"
#include "providers/chat/chat_session_cloud.h"
#include "providers/chat/message_provider.h"
#include "services/account_sync/account_session_repository.h"
#include "services/account_sync/account_sync_coordinator.h"
#include "services/account_sync/chat_draft_store.h"
#include "services/account_sync/local_message_store.h"
#include "services/account_sync/session_file_catalog_cache.h"
#include "services/account_sync/session_read_sync_service.h"
#include "services/account_sync/settings_cache_warmup_service.h"
#include "services/chat/reliable_send_coordinator.h"
#include "services/chat/reply_archive_service.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/session_link.h"
#include "services/desktop/runtime_paths.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <algorithm>

namespace {

const QString kComponent = QStringLiteral("account_context");

} // namespace

// Trimming and lower case make " Ann" and "ann" the same account. The reports read m_services,
// since the parameter is already moved from when m_owned is built.
AccountContext::AccountContext(QString account, AccountContextServices services)
    : m_account(account.trimmed().toLower())
    , m_services(std::move(services))
    , m_owned(OwnedServices::Reports{
          m_services.serviceStopped,
          [diagnostics = &m_services.diagnostics](const QString &name, std::exception_ptr failure) {
              // The event names the service: "account_sync_dispose_failed".
              diagnostics->recordFailure(
                  kComponent, QString(name).replace(QLatin1Char(' '), QLatin1Char('_')) + QStringLiteral("_dispose_failed"),
                  failure);
          }})
{
    // The checks come before the first service is made, so a refused context has none to stop.
    if (m_account.isEmpty())
        throw ArgumentError(QStringLiteral("account: must not be empty"));
    // Without them the database's hooks fall back to identity and every
    // private text would land on disk as it is.
    if (!m_services.encrypt || !m_services.decrypt)
        throw ArgumentError(QStringLiteral("cipher: the local cache cipher's operations are required"));
    if (!m_services.sessionLink)
        throw ArgumentError(QStringLiteral("sessionLink: must be given"));

    ApiService &api = m_services.api;
    Clock &clock = m_services.clock;
    AgentDiagnosticLogService &diagnostics = m_services.diagnostics;
    DeviceRegistryService *devices = &m_services.devices;
    // Asks the registry at each call, so the services see its current id rather than one fixed at
    // construction.
    const std::function<QString()> deviceId = [devices] { return devices->deviceId(); };

    // The account's files share one connection per file among their holders
    // here: account sync and the drafts' handle of the same database.
    m_connections = own("connection pool", std::make_unique<SqliteConnectionPool>());

    AccountSyncCoordinatorContext syncContext;
    syncContext.connections = m_connections;
    syncContext.protectText = m_services.encrypt;
    syncContext.revealText = m_services.decrypt;
    syncContext.deviceId = deviceId;
    syncContext.diagnostics = &diagnostics;
    syncContext.applicationSupportRoot = m_services.applicationSupportRoot;
    auto sync = std::make_unique<AccountSyncCoordinator>(api, std::move(syncContext));
    // The plain pointer is taken before the unique_ptr is moved away, so that the stop function
    // can still reach the service.
    AccountSyncCoordinator *syncService = sync.get();
    m_sync = own("account sync", std::move(sync), [syncService] { return syncService->dispose(); });

    const ReliableSendServices sendServices{
        clock, diagnostics, ReliableOutboxStore::Cipher{m_services.encrypt, m_services.decrypt},
        ReliableOutboxStore::defaultDatabasePath(m_services.applicationSupportRoot)};
    std::unique_ptr<ReliableSendCoordinator> sender = ReliableSendCoordinator::forApi(api, sendServices);
    ReliableSendCoordinator *senderService = sender.get();
    m_sender = own("reliable sender", std::move(sender), [senderService] { return senderService->dispose(); });

    ChatDraftStorage::Services draftServices{m_services.preferences, m_services.encrypt, m_services.decrypt,
                                             *m_connections, clock, m_services.applicationSupportRoot};
    // Stopping the drafts means waiting for the saves of the stores that draftStore() made on top
    // of this storage.
    m_drafts = own("drafts", std::make_unique<ChatDraftStorage>(std::move(draftServices)),
                   [this] { return settleDrafts(); });

    m_readSync = own("read sync", std::make_unique<SessionReadSyncService>(
                                      SessionReadApi::forApi(api),
                                      SessionReadSyncServices{m_services.preferences, clock, diagnostics}));
    // Takes a reference to account sync, so it can only be made after it.
    m_sessions = own("session repository", std::make_unique<AccountSessionRepository>(*m_sync));
    m_fileCatalog = own("file catalogue", std::make_unique<SessionFileCatalogCache>(m_services.snapshots, clock));
    m_settingsWarmup = own("settings warm-up",
                           std::make_unique<SettingsCacheWarmupService>(SettingsCacheWarmupServices{
                               clock, m_services.devices, m_services.replyRules, m_services.skillCaches, diagnostics}));
    // Made once here and passed to each session in openSession.
    m_chatCloud = ChatSessionCloud::forApi(api, deviceId);
}

AccountContext::~AccountContext()
{
    // Ending the lifetime first lets a coroutine that is still suspended see, when it resumes,
    // that the context is gone, and leave before it reads a member.
    m_lifetime.reset();
    // What holds on to the services goes first.
    m_openSessions.clear();
    m_draftStores.clear();
    m_owned.destroyAll();
}

QStringList AccountContext::serviceNames() const
{
    return m_owned.names();
}

// Sender and sync start one after the other, each with its own handler, so a failure of the first
// is recorded and does not keep the second from starting.
QCoro::Task<void> AccountContext::start()
{
    if (m_disposing)
        co_return;
    // Taken before the first wait; afterwards even reading m_lifetime could be too late.
    const LifetimeToken alive = m_lifetime->token();
    AgentDiagnosticLogService &diagnostics = m_services.diagnostics;
    try {
        co_await m_sender->start();
        // The token is tested first: with the context gone, the short circuit keeps m_disposing, a
        // member, from being read.
        if (!alive || m_disposing)
            co_return;
        // Woken only after a finished start, and not at all when disposal began during the wait.
        m_sender->wake();
    } catch (...) {
        if (!alive)
            co_return;
        diagnostics.recordFailure(kComponent, QStringLiteral("reliable_sender_start_failed"),
                                  std::current_exception());
    }
    if (m_disposing)
        co_return;
    try {
        co_await m_sync->start();
        if (!alive || m_disposing)
            co_return;
        m_sync->wake();
    } catch (...) {
        // A failure that arrives after the context is gone is dropped, not recorded.
        if (!alive)
            co_return;
        diagnostics.recordFailure(kComponent, QStringLiteral("account_sync_start_failed"), std::current_exception());
    }
    if (m_disposing)
        co_return;
    // A run touches only process-wide services, so it may end after the
    // context; it never fails.
    startDetached(diagnostics, alive, kComponent, QStringLiteral("settings_warmup"),
                  m_settingsWarmup->warm(m_services.api));
}

// A second call returns at once, without waiting for the first to finish.
QCoro::Task<void> AccountContext::dispose()
{
    if (m_disposing)
        co_return;
    // Set before the first wait, so from here on openSession refuses new sessions and a start()
    // still under way stops at its next check.
    m_disposing = true;
    const LifetimeToken alive = m_lifetime->token();
    // The list is looked at anew each round, since it may change during the wait. closeSession
    // takes the entry out before it suspends, so the loop gets shorter each time.
    while (!m_openSessions.empty()) {
        // A copy, because closing erases the entry that holds the id.
        const QString sessionId = m_openSessions.back().first;
        co_await closeSession(sessionId);
        if (!alive)
            co_return;
    }
    // The services go last, since the sessions closed above held pointers to the sender and to
    // account sync.
    co_await m_owned.disposeAll();
}

QCoro::Task<void> AccountContext::settleDrafts()
{
    // Each store's saves land before its database handle goes.
    const LifetimeToken alive = m_lifetime->token();
    // A copy of the shared pointers, so each store stays alive and the loop undisturbed if the map
    // changes during a wait.
    const QList<std::shared_ptr<ChatDraftStore>> stores = m_draftStores.values();
    for (const std::shared_ptr<ChatDraftStore> &store : stores) {
        co_await store->whenSaved();
        if (!alive)
            co_return;
    }
    m_draftStores.clear();
}

QCoro::Task<AccountLocalDatabase *> AccountContext::database()
{
    // Hands on the coordinator's own task; there is no coroutine here that would need a lifetime
    // check.
    return m_sync->database();
}

ChatDraftStore &AccountContext::draftStore(const QString &sessionId)
{
    const QString id = sessionId.trimmed();
    // Inserts an empty pointer for a new id, which the reference then fills. Later calls with the
    // same trimmed id get the same store, until settleDrafts or the destructor clears the map.
    std::shared_ptr<ChatDraftStore> &store = m_draftStores[id];
    if (!store)
        store = std::make_shared<ChatDraftStore>(*m_drafts, m_account, id);
    return *store;
}

MessageProvider &AccountContext::openSession(const QString &sessionId)
{
    const QString id = sessionId.trimmed();
    // A session that is already open is returned even during disposal; only making a new one is
    // refused.
    if (MessageProvider *open = session(id))
        return *open;
    if (m_disposing)
        throw StateError(QStringLiteral("account context is disposed"));

    // A local copy lets the callbacks below capture the sender alone and not this. They hold a
    // plain pointer, so the session must not outlive the sender.
    ReliableSendCoordinator *sender = m_sender;
    MessageProviderServices services;
    services.api = &m_services.api;
    services.accountSync = m_sync;
    services.startReliableSender = [sender] { return sender->start(); };
    services.sendFile = [sender](FileSendTask task) { return sender->sendFile(std::move(task)); };
    services.localStore =
        std::make_shared<LocalMessageStore>(m_services.preferences, m_services.encrypt, m_services.decrypt, id);
    services.clock = &m_services.clock;
    services.diagnostics = &m_services.diagnostics;
    services.cloud = m_chatCloud;
    // The session's own archive, in the folder every archive of the process
    // shares its writes of.
    const QString archiveRoot =
        ReplyArchiveService::sessionRoot(RuntimePaths::dataDirIn(m_services.applicationSupportRoot), id);
    // Shared with the sink, which keeps the archive alive for as long as the sink itself exists.
    const auto archive = std::make_shared<ReplyArchiveService>(archiveRoot, m_services.replyArchives);
    MessageProvider::ReplyArchiveSink sink = [archive](ReplyArchiveEntry entry) {
        return archive->archive(std::move(entry));
    };
    auto provider = std::make_unique<MessageProvider>(std::move(services), std::move(sink), id,
                                                      m_services.sessionLink(id));
    // The reference stays good while the list grows or shrinks, because only the unique_ptr moves
    // and not the provider. It ends when the session is closed, or with the new owner after
    // takeSession.
    MessageProvider &made = *provider;
    m_openSessions.emplace_back(id, std::move(provider));
    return made;
}

MessageProvider *AccountContext::session(const QString &sessionId) const
{
    const QString id = sessionId.trimmed();
    for (const auto &[openId, provider] : m_openSessions) {
        if (openId == id)
            return provider.get();
    }
    // Not being open is an ordinary answer, which openSession relies on to decide whether to make
    // a provider.
    return nullptr;
}

QStringList AccountContext::openSessions() const
{
    // In the order of opening, as new sessions are appended and removals keep the order of the
    // rest.
    QStringList ids;
    for (const auto &entry : m_openSessions)
        ids << entry.first;
    return ids;
}

// Ownership passes to the caller and the session is not disposed here; null means it was not open.
std::unique_ptr<MessageProvider> AccountContext::takeSession(const QString &sessionId)
{
    const QString id = sessionId.trimmed();
    const auto found = std::find_if(m_openSessions.begin(), m_openSessions.end(),
                                    [&id](const auto &entry) { return entry.first == id; });
    if (found == m_openSessions.end())
        return nullptr;
    // Moved out before the erase, which would otherwise destroy the provider along with its entry.
    std::unique_ptr<MessageProvider> provider = std::move(found->second);
    m_openSessions.erase(found);
    return provider;
}

QCoro::Task<void> AccountContext::closeSession(QString sessionId)
{
    // Out of the list before any wait, so a second close of the same id finds nothing and ends at
    // once.
    std::unique_ptr<MessageProvider> provider = takeSession(sessionId);
    if (!provider)
        co_return;
    provider->dispose();
    // Awaited after the provider is gone: its last save needs only the
    // preference store and the cipher.
    QCoro::Task<void> saved = provider->whenCacheSaved();
    provider.reset();
    // Nothing of the context is used after this wait, so no lifetime check follows it.
    co_await std::move(saved);
}
