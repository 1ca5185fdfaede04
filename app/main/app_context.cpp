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
#include "services/chat/reply_archive_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/replies/acp_reply_kernel.h"
#include "services/execution_host/remote_codex/codex_exec_server_service.h"
#include "services/execution_host/replies/codex_reply_kernel.h"
#include "services/execution_host/agent_events/durable_agent_event_store.h"
#include "services/execution_host/opencode_execution_host_service.h"
#include "services/execution_host/replies/reply_dispatch_service.h"
#include "services/execution_host/unavailable_host_services.h"

#include <QtCore/QDir>

namespace {

const QString kKeychainService = QStringLiteral("Tovira");

// The account of a kernel that has a manager, and its adapter's models.
template<typename Manager>
AcpKernelAccount managedAccount(Manager *manager)
{
    AcpKernelAccount account;
    account.refreshAccount = [manager] { return manager->refreshAccount(); };
    account.listModels = [manager] { return manager->adapter().listModels(); };
    return account;
}

// A process-wide adapter as the base of a session-scoped kernel, which does
// not own it: the composition root destroys the kernel first.
std::shared_ptr<AgentKernel> unowned(AgentKernel &kernel)
{
    return std::shared_ptr<AgentKernel>(std::shared_ptr<void>(), &kernel);
}

// The id the execution host registers its worker under. The registry lives
// longer than the host, which the composition root destroys first.
QCoro::Task<QString> registeredDeviceId(DeviceRegistryService *devices)
{
    co_return devices->deviceId();
}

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
    const auto codexThreads = std::make_shared<SharedPreferencesCodexThreadStore>(
        m_options.applicationSupportRoot, *m_preferences, clock, CodexThreadStoreBusyTimeouts{}, m_diagnosticLog);
    codexOptions.threadStore = codexThreads;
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
    m_replyArchives = own("reply archives", std::make_unique<ReplyArchiveFolders>(clock));

    // The execution host, over the process-wide kernels. The services it
    // needs that this worker does not have yet refuse their operations.
    const auto unavailable = std::make_shared<UnavailableHostServices>();
    const AcpSessionKernelServices acpServices{m_diagnosticLog, m_credentials, m_preferences, &clock};
    const auto devinKernel = std::make_shared<AcpReplyKernel>(
        AiKernel::devin,
        AcpReplyKernel::makeSessionScopedKernel(AiKernel::devin, unowned(devinManager->adapter()), acpServices),
        devinManager, managedAccount(devinManager));
    const auto claudeKernel = std::make_shared<AcpReplyKernel>(
        AiKernel::claudeCode,
        AcpReplyKernel::makeSessionScopedKernel(AiKernel::claudeCode, unowned(claudeManager->adapter()), acpServices),
        claudeManager, managedAccount(claudeManager));
    const auto antigravityKernel = std::make_shared<AcpReplyKernel>(
        AiKernel::antigravity,
        AcpReplyKernel::makeSessionScopedKernel(AiKernel::antigravity, unowned(antigravityManager->adapter()),
                                                acpServices),
        antigravityManager, managedAccount(antigravityManager));
    const auto codexKernel = std::make_shared<CodexReplyKernel>(*codexManager, codexThreads);

    ReplyDispatchServices replies;
    replies.codex = codexKernel;
    replies.workspace = unavailable;
    replies.preferences = m_preferences;
    replies.archiveFolders = m_replyArchives;
    replies.devin = devinKernel;
    replies.claude = claudeKernel;
    replies.antigravity = antigravityKernel;
    SessionMemoryService *memory = m_memory;
    replies.sessionMemory = [memory] { return memory; };

    ExecutionHostNeighbours neighbours;
    neighbours.codex = codexKernel;
    neighbours.devin = devinKernel;
    neighbours.claude = claudeKernel;
    neighbours.antigravity = antigravityKernel;
    neighbours.modelPreferences = unavailable;
    CodexExecServerOptions execServerOptions;
    execServerOptions.clock = &clock;
    execServerOptions.diagnosticLog = m_diagnosticLog;
    neighbours.execServer = std::make_shared<CodexExecServerService>(std::move(execServerOptions));
    neighbours.skillMaterials = unavailable;
    neighbours.computerControl = unavailable;
    neighbours.workspace = unavailable;
    const auto dispatch = std::make_shared<ReplyDispatchService>(std::move(replies));
    // The runner that owns the platform kernel's bindings, kept alive with
    // the dispatch that holds it.
    neighbours.openCode = std::shared_ptr<HostOpenCodeRuntime>(dispatch, &dispatch->openCodeRunner());
    neighbours.replies = dispatch;
    neighbours.codexApprovals = codexKernel;
    neighbours.devinApprovals = devinKernel;
    ExecutionHostOptions hostOptions;
    hostOptions.clock = &clock;
    DeviceRegistryService *devices = m_devices;
    hostOptions.registration.deviceId = [devices] { return registeredDeviceId(devices); };
    const QString receiptDatabase = DurableAgentEventStore::defaultDatabasePath(m_options.applicationSupportRoot);
    LocalCacheCipher *cipher = m_cipher;
    AgentDiagnosticLogService *hostLog = m_diagnosticLog;
    Clock *hostClock = &clock;
    hostOptions.receipts.createStore = [receiptDatabase, cipher, hostClock, hostLog] {
        return std::make_unique<DurableAgentEventStore>(
            receiptDatabase, DurableAgentEventStore::Cipher{cipher->encryptor(), cipher->decryptor()}, *hostClock,
            *hostLog);
    };
    auto host = std::make_unique<OpenCodeExecutionHostService>(
        *m_api, m_options.executionHost.value_or(ExecutionHostConfig::fromEnvironment()), *m_diagnosticLog,
        std::move(neighbours), std::move(hostOptions));
    OpenCodeExecutionHostService *executionHost = host.get();
    m_executionHost = own("execution host", std::move(host), [executionHost] { return executionHost->stop(); });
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
