#pragma once

#include "core/broadcast.h"
#include "core/lifetime.h"
#include "core/serial_chain.h"
#include "main/account_context.h"
#include "main/owned_services.h"
#include "services/execution_host/execution_host_config.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AccountSnapshotStorage;
class ApiAgentEventQueues;
class ClientDiagnosticUploadService;
class AgentDiagnosticLogService;
class AntigravityKernelManager;
class ApiEndpointService;
class ApiService;
class AuthService;
class ClaudeKernelManager;
class Clock;
class CodexKernelManager;
class CodexRuntimeUpdateService;
class DesktopUpdateService;
class CredentialStore;
class DevinKernelManager;
class DeviceRegistryService;
class DownloadService;
class GeneralSettingsService;
class KeychainBackend;
class LocalCacheCipher;
class LocaleSettingsService;
class ModelPreferencesService;
class NotificationService;
class OpenCodeExecutionHostService;
class OpenCodeReplyRunner;
class PreferenceStore;
class PushNotificationService;
class ProjectFolderService;
class ReplyArchiveFolders;
class SafeDeleteHistoryService;
class SessionCacheService;
class SessionMemoryService;
class SkillComponentInstallers;
class SkillMarketplaceCache;
namespace api_routes {
class ReplyRuleRoutes;
}

// Where the process-wide services keep their data, and what they talk to.
struct AppContextOptions {
    // The per-user application-support root. The legacy session cache files
    // ("<root>/Kelvra/session_cache"), the Codex thread bindings
    // ("<root>/Tovira/codex") and session memory (the data folder's
    // "memory") live below it.
    QString applicationSupportRoot;
    // The preference store's file.
    QString preferencesFile;
    // The diagnostic log's folder; empty: the one worked out from the
    // environment for every line.
    QString diagnosticLogFolder;
    // The folder below which downloads keep their markdown cache; empty: the
    // platform's documents folder.
    QString documentsFolder;
    QString cloudBaseUrl;
    // The keychain behind the credential store.
    std::shared_ptr<KeychainBackend> keychain;
    // The system clock when none is given; not owned.
    Clock *clock = nullptr;
    // The execution host's settings; read from the process environment when
    // none.
    std::optional<ExecutionHostConfig> executionHost = std::nullopt;
    // Told each service's name once it has been disposed and destroyed.
    std::function<void(const QString &service)> serviceStopped = {};
    // The same for the services of each account's context.
    std::function<void(const QString &service)> accountServiceStopped = {};

    // This user's folders, the built-in cloud address and the platform
    // keychain. The preference file is "preferences.json" in the data folder.
    static AppContextOptions forCurrentUser();
};

// The composition root: creates the process-wide services in dependency
// order, each given the ones it needs, owns them, and stops them in reverse
// order. Library code never reaches for a process-wide instance; whatever
// needs one of these services is handed it from here.
//
// It also holds the signed-in account's context: made (idle) whenever the
// account service reports an account signed in, disposed when it signs out
// or before another account's opens. A sign-out closes it first and then
// removes every account's legacy chat copies and drafts.
class AppContext {
public:
    explicit AppContext(AppContextOptions options);
    // Destroys whatever stop() has not, in reverse order of creation, without
    // waiting for anything.
    ~AppContext();
    AppContext(const AppContext &) = delete;
    AppContext &operator=(const AppContext &) = delete;

    // Loads the stored credentials (opening the signed-in account's context),
    // starts the diagnostic uploader, then starts the Codex runtime updater
    // without waiting for it (a failure is one console line).
    QCoro::Task<void> start();
    // Disposes the account's context, then disposes and destroys the
    // services one at a time, last created first, awaiting each one's own
    // dispose or drain where it has one. The accessors below must not be used
    // once it has begun.
    QCoro::Task<void> stop();

    // The signed-in account's context; null while nobody is signed in and
    // while one account's context gives way to another's. It is idle when
    // made: the application root starts it.
    AccountContext *account() const { return m_account.get(); }
    // Told the new context (or null) each time account() changes, inside
    // the change.
    Broadcast<AccountContext *> &accountChanged() { return m_accountChanged; }
    // What an account's context is made over, as the root makes it.
    AccountContextServices accountServices() const;

    // The services' names in the order they were created; empty once stopped.
    QStringList serviceNames() const;

    Clock &clock() const { return *m_clock; }
    PreferenceStore &preferences() const { return *m_preferences; }
    CredentialStore &credentials() const { return *m_credentials; }
    // The settings. The model preferences keep no state of their own; a user
    // may make another over preferences() that shares this one's stream of
    // saved Codex catalogues. The language mode is loaded.
    ModelPreferencesService &modelPreferences() const { return *m_modelPreferences; }
    ApiEndpointService &apiEndpoint() const { return *m_apiEndpoint; }
    GeneralSettingsService &generalSettings() const { return *m_generalSettings; }
    LocaleSettingsService &localeSettings() const { return *m_localeSettings; }
    LocalCacheCipher &cipher() const { return *m_cipher; }
    AccountSnapshotStorage &snapshots() const { return *m_snapshots; }
    AgentDiagnosticLogService &diagnosticLog() const { return *m_diagnosticLog; }
    SessionMemoryService &memory() const { return *m_memory; }
    NotificationService &notifications() const { return *m_notifications; }
    DownloadService &downloads() const { return *m_downloads; }
    PushNotificationService &push() const { return *m_push; }
    SessionCacheService &sessionCache() const { return *m_sessionCache; }
    DeviceRegistryService &devices() const { return *m_devices; }
    AuthService &auth() const { return *m_auth; }
    ApiService &api() const { return *m_api; }
    api_routes::ReplyRuleRoutes &replyRules() const { return *m_replyRules; }
    SkillMarketplaceCache &skillMarketplaceCache() const { return *m_skillMarketplaceCache; }
    SkillComponentInstallers &skillComponentInstallers() const { return *m_skillComponentInstallers; }
    ClientDiagnosticUploadService &diagnosticUploader() const { return *m_diagnosticUploader; }
    ReplyArchiveFolders &replyArchives() const { return *m_replyArchives; }
    // The default recycle area, for the undo records of the settings.
    SafeDeleteHistoryService &recycleArea() const { return *m_recycleArea; }
    ProjectFolderService &projectFolders() const { return *m_projectFolders; }
    // The execution host's chat-event queues of the API client.
    ApiAgentEventQueues &agentEventQueues() const { return *m_agentEventQueues; }
    CodexKernelManager &codex() const { return *m_codex; }
    // Checked again when the application resumes (checkNow).
    CodexRuntimeUpdateService &codexRuntimeUpdater() const { return *m_codexRuntimeUpdater; }
    // The desktop application's own update; stateChanged() drives prompts.
    DesktopUpdateService &desktopUpdates() const { return *m_desktopUpdates; }
    // Made idle: no agent starts until one of their operations is called.
    DevinKernelManager &devin() const { return *m_devin; }
    ClaudeKernelManager &claude() const { return *m_claude; }
    AntigravityKernelManager &antigravity() const { return *m_antigravity; }
    // Made idle with the configuration of the process environment; the
    // application frame starts it.
    OpenCodeExecutionHostService &executionHost() const { return *m_executionHost; }
    // The platform kernel's turns of the host, which can also start a
    // session's server before its turn comes.
    OpenCodeReplyRunner &openCodeRunner() const { return *m_openCodeRunner; }

private:
    template<typename T>
    T *own(const char *name, std::unique_ptr<T> object, std::function<QCoro::Task<void>()> dispose = {})
    {
        return m_services.own(name, std::move(object), std::move(dispose));
    }

    // The account whose context should be open: none while stopping.
    QString signedInAccount() const;
    void followSignIn();
    // Brings account() in line with the sign-in, after the changes before.
    QCoro::Task<void> followAccount();
    QCoro::Task<void> switchAccount();
    QCoro::Task<void> clearDraftsOfSignedOutAccounts();

    AppContextOptions m_options;
    OwnedServices m_services;

    Clock *m_clock = nullptr;
    PreferenceStore *m_preferences = nullptr;
    CredentialStore *m_credentials = nullptr;
    ModelPreferencesService *m_modelPreferences = nullptr;
    ApiEndpointService *m_apiEndpoint = nullptr;
    GeneralSettingsService *m_generalSettings = nullptr;
    LocaleSettingsService *m_localeSettings = nullptr;
    LocalCacheCipher *m_cipher = nullptr;
    AccountSnapshotStorage *m_snapshots = nullptr;
    AgentDiagnosticLogService *m_diagnosticLog = nullptr;
    SessionMemoryService *m_memory = nullptr;
    NotificationService *m_notifications = nullptr;
    DownloadService *m_downloads = nullptr;
    PushNotificationService *m_push = nullptr;
    SessionCacheService *m_sessionCache = nullptr;
    DeviceRegistryService *m_devices = nullptr;
    AuthService *m_auth = nullptr;
    ApiService *m_api = nullptr;
    api_routes::ReplyRuleRoutes *m_replyRules = nullptr;
    SkillMarketplaceCache *m_skillMarketplaceCache = nullptr;
    SkillComponentInstallers *m_skillComponentInstallers = nullptr;
    ClientDiagnosticUploadService *m_diagnosticUploader = nullptr;
    CodexKernelManager *m_codex = nullptr;
    CodexRuntimeUpdateService *m_codexRuntimeUpdater = nullptr;
    DesktopUpdateService *m_desktopUpdates = nullptr;
    DevinKernelManager *m_devin = nullptr;
    ClaudeKernelManager *m_claude = nullptr;
    AntigravityKernelManager *m_antigravity = nullptr;
    ReplyArchiveFolders *m_replyArchives = nullptr;
    SafeDeleteHistoryService *m_recycleArea = nullptr;
    ProjectFolderService *m_projectFolders = nullptr;
    ApiAgentEventQueues *m_agentEventQueues = nullptr;
    OpenCodeExecutionHostService *m_executionHost = nullptr;
    OpenCodeReplyRunner *m_openCodeRunner = nullptr;

    std::unique_ptr<AccountContext> m_account;
    std::unique_ptr<AccountContext> m_leavingAccount;
    Broadcast<AccountContext *> m_accountChanged;
    SerialChain m_accountChanges;
    // Accounts the sign-in reported in this process, whose drafts a sign-out
    // clears.
    QStringList m_draftAccounts;
    bool m_stopping = false;

    // Ended first thing in the destructor: a stop() that resumes while the
    // services are being destroyed touches nothing.
    std::optional<Lifetime> m_lifetime{std::in_place};
};
