#pragma once

#include "core/lifetime.h"
#include "services/execution_host/execution_host_config.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AccountSnapshotStorage;
class AgentDiagnosticLogService;
class AntigravityKernelManager;
class ApiEndpointService;
class ApiService;
class AuthService;
class ClaudeKernelManager;
class Clock;
class CodexKernelManager;
class CodexRuntimeUpdateService;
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
class PreferenceStore;
class PushNotificationService;
class ReplyArchiveFolders;
class SessionCacheService;
class SessionMemoryService;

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

    // This user's folders, the built-in cloud address and the platform
    // keychain. The preference file is "preferences.json" in the data folder.
    static AppContextOptions forCurrentUser();
};

// The composition root: creates the process-wide services in dependency
// order, each given the ones it needs, owns them, and stops them in reverse
// order. Library code never reaches for a process-wide instance; whatever
// needs one of these services is handed it from here.
class AppContext {
public:
    explicit AppContext(AppContextOptions options);
    // Destroys whatever stop() has not, in reverse order of creation, without
    // waiting for anything.
    ~AppContext();
    AppContext(const AppContext &) = delete;
    AppContext &operator=(const AppContext &) = delete;

    // Loads the stored credentials, then starts the Codex runtime updater
    // without waiting for it (a failure is one console line).
    QCoro::Task<void> start();
    // Disposes and destroys the services one at a time, last created first,
    // awaiting each one's own dispose or drain where it has one. The
    // accessors below must not be used once it has begun.
    QCoro::Task<void> stop();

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
    CodexKernelManager &codex() const { return *m_codex; }
    // Checked again when the application resumes (checkNow).
    CodexRuntimeUpdateService &codexRuntimeUpdater() const { return *m_codexRuntimeUpdater; }
    // Made idle: no agent starts until one of their operations is called.
    DevinKernelManager &devin() const { return *m_devin; }
    ClaudeKernelManager &claude() const { return *m_claude; }
    AntigravityKernelManager &antigravity() const { return *m_antigravity; }
    // Made idle with the configuration of the process environment; the
    // application frame starts it.
    OpenCodeExecutionHostService &executionHost() const { return *m_executionHost; }

private:
    struct Service {
        QString name;
        std::shared_ptr<void> object;
        // Run before the object is destroyed; none for a service that has
        // nothing to end or wait for.
        std::function<QCoro::Task<void>()> dispose;
    };
    // Destroys its services last created first, also when a constructor
    // fails half-way through.
    struct Services : std::vector<Service> {
        Services() = default;
        Services(const Services &) = delete;
        Services &operator=(const Services &) = delete;
        ~Services();
    };

    template<typename T>
    T *own(const char *name, std::unique_ptr<T> object, std::function<QCoro::Task<void>()> dispose = {});
    void destroyLast();

    AppContextOptions m_options;
    Services m_services;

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
    CodexKernelManager *m_codex = nullptr;
    CodexRuntimeUpdateService *m_codexRuntimeUpdater = nullptr;
    DevinKernelManager *m_devin = nullptr;
    ClaudeKernelManager *m_claude = nullptr;
    AntigravityKernelManager *m_antigravity = nullptr;
    ReplyArchiveFolders *m_replyArchives = nullptr;
    OpenCodeExecutionHostService *m_executionHost = nullptr;

    // Ended first thing in the destructor: a stop() that resumes while the
    // services are being destroyed touches nothing.
    std::optional<Lifetime> m_lifetime{std::in_place};
};
