#include "main/app_context.h"

#include "agent_kernel/antigravity/antigravity_kernel_adapter.h"
#include "agent_kernel/antigravity/antigravity_kernel_manager.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "agent_kernel/claude/claude_kernel_manager.h"
#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/codex_kernel_manager.h"
#include "agent_kernel/codex/shared_preferences_codex_thread_store.h"
#include "agent_kernel/devin/devin_kernel_adapter.h"
#include "agent_kernel/devin/devin_kernel_manager.h"
#include "core/clock.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/keychain_credential_store.h"
#include "core/preference_store.h"
#include "core/task_value.h"
#include "memory/session_memory_service.h"
#include "platform/local_notifier.h"
#include "services/account_sync/account_snapshot_store.h"
#include "services/account_sync/session_cache_service.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/push_notification_service.h"
#include "services/cloud/routes/api_reply_rule_routes.h"
#include "services/desktop/download_service.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/desktop/notification_service.h"
#include "services/desktop/runtime_paths.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <QtCore/QDir>

namespace {

const QString kKeychainService = QStringLiteral("Tovira");

} // namespace

AppContextOptions AppContextOptions::forCurrentUser()
{
    AppContextOptions options;
    options.applicationSupportRoot = SessionCacheService::defaultApplicationSupportRoot();
    options.preferencesFile = QDir(RuntimePaths::dataDir()).filePath(QStringLiteral("preferences.json"));
    options.cloudBaseUrl = ApiService::builtInBaseUrl();
    options.keychain = qtKeychainBackend();
    return options;
}

template<typename T>
T *AppContext::own(const char *name, std::unique_ptr<T> object, std::function<QCoro::Task<void>()> dispose)
{
    T *raw = object.get();
    m_services.push_back(Service{QString::fromLatin1(name), std::shared_ptr<T>(std::move(object)), std::move(dispose)});
    return raw;
}

AppContext::AppContext(AppContextOptions options)
    : m_options(std::move(options))
{
    m_clock = m_options.clock ? m_options.clock : &Clock::system();
    Clock &clock = *m_clock;

    m_preferences = own("preferences", std::make_unique<FilePreferenceStore>(m_options.preferencesFile, clock));
    m_credentials = own("credentials", std::make_unique<KeychainCredentialStore>(
                                           kKeychainService, clock, KeychainCredentialStore::kDefaultAnswerLimit,
                                           m_options.keychain ? m_options.keychain : qtKeychainBackend()));
    m_cipher = own("cache cipher", std::make_unique<LocalCacheCipher>(*m_credentials));
    m_snapshots = own("account snapshots", std::make_unique<AccountSnapshotStorage>(*m_preferences, *m_cipher));

    auto log = m_options.diagnosticLogFolder.isEmpty()
        ? std::make_unique<AgentDiagnosticLogService>(clock)
        : std::make_unique<AgentDiagnosticLogService>(clock, currentEnvironment(), m_options.diagnosticLogFolder);
    AgentDiagnosticLogService *diagnosticLog = log.get();
    // Lines still queued are written before the log goes.
    m_diagnosticLog = own("diagnostic log", std::move(log), [diagnosticLog] { return diagnosticLog->whenWritten(); });

    const QString memoryRoot =
        QDir(RuntimePaths::dataDirIn(m_options.applicationSupportRoot)).filePath(QStringLiteral("memory"));
    SessionMemoryService::FailureReport reportMemoryFailure = [diagnosticLog](QString event,
                                                                              std::exception_ptr failure) {
        diagnosticLog->recordFailure(QStringLiteral("session_memory"), event, failure);
    };
    m_memory = own("session memory",
                   std::make_unique<SessionMemoryService>(memoryRoot, clock, std::move(reportMemoryFailure)));

    m_notifications =
        own("notifications", std::make_unique<NotificationService>(*m_preferences, createLocalNotifier()));
    auto downloads =
        std::make_unique<DownloadService>(*m_preferences, clock, *m_diagnosticLog, m_options.documentsFolder);
    DownloadService *downloadService = downloads.get();
    // The markdown cache clean-up runs on a worker thread; it ends first.
    m_downloads =
        own("downloads", std::move(downloads), [downloadService] { return downloadService->whenCacheCleaned(); });
    auto push = std::make_unique<PushNotificationService>(*m_preferences);
    PushNotificationService *pushService = push.get();
    m_push = own("push", std::move(push), [pushService] { return pushService->dispose(); });
    m_sessionCache = own("session cache", std::make_unique<SessionCacheService>(m_options.applicationSupportRoot));

    const QString cloudBaseUrl = m_options.cloudBaseUrl;
    DeviceRegistryOptions deviceOptions;
    deviceOptions.clock = &clock;
    deviceOptions.registrationBaseUrl = cloudBaseUrl;
    m_devices = own("device registry",
                    std::make_unique<DeviceRegistryService>(*m_preferences, *m_snapshots, deviceOptions));

    AuthServiceContext authContext{*m_credentials, *m_preferences, *m_devices, *m_sessionCache, *m_snapshots};
    authContext.clock = &clock;
    auto auth = std::make_unique<AuthService>([cloudBaseUrl] { return cloudBaseUrl; }, authContext);
    AuthService *authService = auth.get();
    m_auth = own("auth", std::move(auth), [authService] {
        authService->dispose();
        return finishedTask();
    });
    // Push registration is undone before the cloud is told about a sign-out.
    m_auth->addBeforeLogoutHook(QStringLiteral("push"),
                                [pushService](QString accessToken) { return pushService->unregister(accessToken); });

    ApiServiceOptions apiOptions;
    apiOptions.clock = &clock;
    auto api = std::make_unique<ApiService>(cloudBaseUrl, QString(), m_auth->apiServiceOptions(std::move(apiOptions)));
    api_routes::setReplyRulesStorage(*api, *m_snapshots);
    ApiService *apiService = api.get();
    m_api = own("api", std::move(api), [apiService] {
        apiService->dispose();
        return finishedTask();
    });

    CodexKernelAdapterOptions codexOptions;
    codexOptions.diagnosticLog = m_diagnosticLog;
    codexOptions.threadStore = std::make_shared<SharedPreferencesCodexThreadStore>(
        m_options.applicationSupportRoot, *m_preferences, clock, CodexThreadStoreBusyTimeouts{}, m_diagnosticLog);
    codexOptions.legacyPreferences = m_preferences;
    codexOptions.clock = &clock;
    auto codex = std::make_unique<CodexKernelManager>(std::make_unique<CodexKernelAdapter>(std::move(codexOptions)),
                                                      *m_diagnosticLog, clock);
    CodexKernelManager *codexManager = codex.get();
    m_codex = own("codex kernel manager", std::move(codex),
                  [codexManager] { return codexManager->adapter().dispose(); });

    // Each stop ends the agent its adapter may have started since.
    auto devin = std::make_unique<DevinKernelManager>(*m_diagnosticLog, *m_credentials, *m_preferences, clock);
    DevinKernelManager *devinManager = devin.get();
    m_devin =
        own("devin kernel manager", std::move(devin), [devinManager] { return devinManager->adapter().dispose(); });
    auto claude = std::make_unique<ClaudeKernelManager>(*m_diagnosticLog, *m_credentials, *m_preferences, clock);
    ClaudeKernelManager *claudeManager = claude.get();
    m_claude =
        own("claude kernel manager", std::move(claude), [claudeManager] { return claudeManager->adapter().dispose(); });
    auto antigravity =
        std::make_unique<AntigravityKernelManager>(*m_diagnosticLog, *m_credentials, *m_preferences, clock);
    AntigravityKernelManager *antigravityManager = antigravity.get();
    m_antigravity = own("antigravity kernel manager", std::move(antigravity),
                        [antigravityManager] { return antigravityManager->adapter().dispose(); });
}

AppContext::Services::~Services()
{
    while (!empty())
        pop_back();
}

AppContext::~AppContext()
{
    m_lifetime.reset();
    while (!m_services.empty())
        destroyLast();
}

void AppContext::destroyLast()
{
    const QString name = m_services.back().name;
    m_services.pop_back();
    if (m_options.serviceStopped)
        m_options.serviceStopped(name);
}

QCoro::Task<void> AppContext::start()
{
    return m_auth->load();
}

QCoro::Task<void> AppContext::stop()
{
    const LifetimeToken alive = m_lifetime->token();
    while (!m_services.empty()) {
        const QString name = m_services.back().name;
        const std::function<QCoro::Task<void>()> dispose = m_services.back().dispose;
        if (dispose) {
            try {
                QCoro::Task<void> disposing = dispose();
                co_await disposing;
            } catch (...) {
                // The services created before it still have to stop.
                printFailure(QStringLiteral("[app] stopping ") + name + QStringLiteral(" failed: "),
                             std::current_exception());
            }
            if (!alive)
                co_return;
        }
        destroyLast();
    }
}

QStringList AppContext::serviceNames() const
{
    QStringList names;
    for (const Service &service : m_services)
        names << service.name;
    return names;
}
