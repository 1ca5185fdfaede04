/*
 * Builds the process-wide services in one constructor, in dependency order, and keeps one account
 * context in step with the sign-in. Each service is registered with m_services as it is made, so
 * creation order is also what teardown relies on: a service may hold references only to ones made
 * before it. Sign-in changes, sign-out clean-ups and stop() all reach switchAccount() through one
 * queue, which closes the old account before opening the next. Coroutines here take a lifetime
 * token before they first suspend and check it before touching members again. start() is called
 * after construction; stop() closes the account first, then the services.
 */
#include "main/app_context.h"

#include "l10n/tovira_localizations_context.h"

#include "main/account_context.h"
#include "main/deferred_service.h"
#include "agent_kernel/devin/process_job_groups.h"
#include "services/workspace/cloud_machine_runtime.h"
#include "services/workspace/host_workspace.h"

#include "agent_kernel/agent_program.h"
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
#include "core/error_type_name.h"
#include "core/errors.h"
#include "core/keychain_credential_store.h"
#include "core/preference_store.h"
#include "core/sqlite_connection_pool.h"
#include "core/task_value.h"
#include "memory/session_memory_service.h"
#include "platform/local_notifier.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/account_snapshot_store.h"
#include "services/account_sync/chat_draft_store.h"
#include "services/account_sync/local_message_store.h"
#include "services/account_sync/session_cache_service.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/push_notification_service.h"
#include "services/cloud/routes/api_reply_rule_routes.h"
#include "services/cloud/ws_service.h"
#include "services/codex_runtime/codex_runtime_update_service.h"
#include "services/desktop/download_service.h"
#include "services/desktop_update/desktop_update_service.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/desktop/notification_service.h"
#include "services/desktop/runtime_paths.h"
#include "services/chat/reply_archive_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/client_diagnostic_upload_service.h"
#include "services/diagnostics/detached_task.h"
#include "services/execution_host/agent_events/api_agent_event_queue.h"
#include "services/execution_host/replies/acp_reply_kernel.h"
#include "services/execution_host/remote_codex/codex_exec_server_service.h"
#include "services/execution_host/replies/codex_reply_kernel.h"
#include "services/execution_host/agent_events/durable_agent_event_store.h"
#include "services/execution_host/opencode_execution_host_service.h"
#include "services/opencode/local_model_proxy_service.h"
#include "services/opencode/opencode_api_service.h"
#include "services/opencode/opencode_runtime_manager.h"
#include "services/execution_host/replies/reply_dispatch_service.h"
#include "services/computer_control/computer_control_broker_service.h"
#include "services/workspace/project_folder_service.h"
#include "services/workspace/safe_delete_history_service.h"
#include "services/workspace/session_workspace_service.h"
#include "services/settings/api_endpoint_service.h"
#include "services/settings/execution_host_model_preferences.h"
#include "services/settings/general_settings_service.h"
#include "services/settings/locale_settings_service.h"
#include "services/settings/model_preferences_service.h"
#include "services/skills/skill_component_service.h"
#include "services/skills/skill_marketplace_cache.h"
#include "services/skills/skill_marketplace_install.h"
#include "services/skills/skill_runtime_material_service.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace {

// Passed to the credential store as the service name its entries are kept under. Changing it would
// leave credentials that are already stored out of reach.
const QString kKeychainService = QStringLiteral("Tovira");

// Ahead of the first agent: a group the process jobs can divide, where the
// application's own cannot be.
QCoro::Task<void> readyProcessJobGroups()
{
    co_await prepareProcessJobGroups();
}

// The account of a kernel that has a manager, and its adapter's models.
template<typename Manager>
AcpKernelAccount managedAccount(Manager *manager)
{
    // Both callbacks hold the bare manager pointer and ask it anew on each call. The managers are
    // created before the execution host that ends up holding these kernels, so the host has to be
    // gone before a manager is.
    AcpKernelAccount account;
    account.refreshAccount = [manager] { return manager->refreshAccount(); };
    account.listModels = [manager] { return manager->adapter().listModels(); };
    return account;
}

// A process-wide adapter as the base of a session-scoped kernel, which does
// not own it: the composition root destroys the kernel first.
std::shared_ptr<AgentKernel> unowned(AgentKernel &kernel)
{
    // The aliasing constructor over an empty owner gives a pointer that is not null but has a use
    // count of 0 and no deleter. Copies therefore keep nothing alive, and a weak_ptr made from one
    // counts as expired at once.
    return std::shared_ptr<AgentKernel>(std::shared_ptr<void>(), &kernel);
}

// The id the execution host registers its worker under and the diagnostic
// uploader sends. The registry outlives both: the root destroys them first.
QCoro::Task<QString> registeredDeviceId(DeviceRegistryService *devices)
{
    // Reads the id on each call instead of keeping a copy, so a caller gets the id the registry
    // holds at that moment. The coroutine form only gives a plain value the task type its callers
    // expect.
    co_return devices->deviceId();
}

} // namespace

AppContextOptions AppContextOptions::forCurrentUser()
{
    // The preferences file is derived from RuntimePaths::dataDir(), not from
    // applicationSupportRoot. A caller that changes only the root afterwards still uses the
    // current user's preferences, so both have to be set to redirect a run. The execution host
    // option is not set here, which makes the constructor read the environment.
    AppContextOptions options;
    options.applicationSupportRoot = SessionCacheService::defaultApplicationSupportRoot();
    options.preferencesFile = QDir(RuntimePaths::dataDir()).filePath(QStringLiteral("preferences.json"));
    options.cloudBaseUrl = ApiService::builtInBaseUrl();
    options.keychain = qtKeychainBackend();
    return options;
}

// The initializer of m_services reads m_options.serviceStopped, so m_options has to be declared
// before m_services in the class. In the body, a new service belongs after everything it refers to
// and before everything that refers to it; moving a block changes the shutdown order as well as
// the start-up order.
AppContext::AppContext(AppContextOptions options)
    : m_options(std::move(options))
    , m_services(OwnedServices::Reports{
          m_options.serviceStopped,
          [](const QString &name, std::exception_ptr failure) {
              // Printed and not recorded through m_diagnosticLog, because that log is itself one
              // of the services being stopped.
              printFailure(QStringLiteral("[app] stopping ") + name + QStringLiteral(" failed: "), failure);
          }})
{
    // The clock is borrowed, not owned: one given in the options must outlive this context, since
    // nearly every service below keeps using it.
    m_clock = m_options.clock ? m_options.clock : &Clock::system();
    Clock &clock = *m_clock;

    m_preferences = own("preferences", std::make_unique<FilePreferenceStore>(m_options.preferencesFile, clock));
    // An options value without a keychain backend falls back to the platform one here too, so
    // options filled in by hand work like those from forCurrentUser().
    m_credentials = own("credentials", std::make_unique<KeychainCredentialStore>(
                                           kKeychainService, clock, KeychainCredentialStore::kDefaultAnswerLimit,
                                           m_options.keychain ? m_options.keychain : qtKeychainBackend()));
    m_cipher = own("cache cipher", std::make_unique<LocalCacheCipher>(*m_credentials));
    m_snapshots = own("account snapshots", std::make_unique<AccountSnapshotStorage>(*m_preferences, *m_cipher));

    // The settings. Every model preference service of the process publishes
    // saved Codex catalogues on this one stream.
    auto codexModelUpdates = std::make_unique<ModelPreferencesService::CodexModelUpdates>();
    // Registered ahead of the model preferences, which hold the stream by reference and so must be
    // destroyed before it.
    ModelPreferencesService::CodexModelUpdates &codexModels =
        *own("codex model updates", std::move(codexModelUpdates));
    m_modelPreferences = own("model preferences",
                             std::make_unique<ModelPreferencesService>(*m_preferences, codexModels, clock));
    ApiEndpointServiceOptions endpointOptions;
    endpointOptions.clock = &clock;
    m_apiEndpoint =
        own("api endpoint", std::make_unique<ApiEndpointService>(*m_preferences, *m_credentials, endpointOptions));
    m_generalSettings = own("general settings", std::make_unique<GeneralSettingsService>(*m_preferences));
    m_localeSettings = own("locale settings", std::make_unique<LocaleSettingsService>(*m_preferences));
    m_localeSettings->load();

    // An empty folder picks the constructor that chooses its own location. The other one takes the
    // folder as its last argument, so the environment has to be spelled out to reach it.
    auto log = m_options.diagnosticLogFolder.isEmpty()
        ? std::make_unique<AgentDiagnosticLogService>(clock)
        : std::make_unique<AgentDiagnosticLogService>(clock, currentEnvironment(), m_options.diagnosticLogFolder);
    // The bare pointer is taken before the move, because `log` is null afterwards while the stop
    // callback still needs the object. The same pattern returns for each service below that has a
    // stop step; the pointer stays valid because the service is destroyed only after its callback
    // has run.
    AgentDiagnosticLogService *diagnosticLog = log.get();
    // Lines still queued are written before the log goes.
    m_diagnosticLog = own("diagnostic log", std::move(log), [diagnosticLog] { return diagnosticLog->whenWritten(); });

    const QString memoryRoot =
        QDir(RuntimePaths::dataDirIn(m_options.applicationSupportRoot)).filePath(QStringLiteral("memory"));
    // Safe to capture the bare log pointer: the log is registered earlier than the memory service,
    // so it is still there for a failure reported while that service ends.
    SessionMemoryService::FailureReport reportMemoryFailure = [diagnosticLog](QString event,
                                                                              std::exception_ptr failure) {
        diagnosticLog->recordFailure(QStringLiteral("session_memory"), event, failure);
    };
    m_memory = own("session memory",
                   std::make_unique<SessionMemoryService>(memoryRoot, clock, std::move(reportMemoryFailure)));

    // A notification speaks the language the interface shows at that moment.
    NotificationService::Translate translate = [settings = m_localeSettings](const QString &key) {
        // Mode and system locale are read inside the lambda, once per text. Resolving them outside
        // would freeze the language at start-up.
        return ToviraLocalizationsContext::resolve(settings->mode(), QLocale::system()).text(key);
    };
    m_notifications = own("notifications",
                          std::make_unique<NotificationService>(*m_preferences, createLocalNotifier(), std::move(translate)));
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

    // The context is filled by position with references to five services, which is why auth can
    // only be built once the device registry, the session cache and the snapshots exist.
    AuthServiceContext authContext{*m_credentials, *m_preferences, *m_devices, *m_sessionCache, *m_snapshots};
    authContext.clock = &clock;
    auto auth = std::make_unique<AuthService>([cloudBaseUrl] { return cloudBaseUrl; }, authContext);
    AuthService *authService = auth.get();
    // dispose() of this service is synchronous while a stop callback has to return a task, so a
    // finished one is handed back. The API service, both updaters and the OpenCode runtimes are
    // wrapped the same way.
    m_auth = own("auth", std::move(auth), [authService] {
        authService->dispose();
        return finishedTask();
    });
    // Push registration is undone before the cloud is told about a sign-out.
    m_auth->addBeforeLogoutHook(QStringLiteral("push"),
                                [pushService](QString accessToken) { return pushService->unregister(accessToken); });

    ApiServiceOptions apiOptions;
    apiOptions.clock = &clock;
    // The options pass through auth, which adds the token and refresh providers that
    // accountServices() later reads from the same call. The API client thus depends on auth and
    // has to be stopped before it.
    auto api = std::make_unique<ApiService>(cloudBaseUrl, QString(), m_auth->apiServiceOptions(std::move(apiOptions)));
    ApiService *apiService = api.get();
    m_api = own("api", std::move(api), [apiService] {
        apiService->dispose();
        return finishedTask();
    });
    m_replyRules = own("reply rules", std::make_unique<api_routes::ReplyRuleRoutes>(*m_api, *m_snapshots));
    // The marketplace's answers and its component installers, shared by
    // every account of the process.
    const QString dataRoot = RuntimePaths::dataDirIn(m_options.applicationSupportRoot);
    m_skillMarketplaceCache = own("skill marketplace cache", std::make_unique<SkillMarketplaceCache>(*m_snapshots));
    // Used twice: for the installers shared by all accounts, and further down inside the execution
    // host's material options. It is passed as a copy, not moved, so that both work on the same
    // Components folder.
    SkillComponentServiceOptions componentOptions;
    componentOptions.root = QDir(dataRoot).filePath(QStringLiteral("Components"));
    componentOptions.clock = &clock;
    m_skillComponentInstallers =
        own("skill component installers", std::make_unique<SkillComponentInstallers>(componentOptions));

    DeviceRegistryService *devices = m_devices;
    ClientDiagnosticUploadService::DeviceIdProvider uploadDeviceId = [devices] {
        return registeredDeviceId(devices);
    };
    auto uploader = std::make_unique<ClientDiagnosticUploadService>(*m_api, *m_preferences, *m_diagnosticLog,
                                                                    std::move(uploadDeviceId));
    ClientDiagnosticUploadService *uploaderService = uploader.get();
    m_diagnosticUploader = own("diagnostic uploader", std::move(uploader),
                               [uploaderService] { return uploaderService->dispose(); });

    CodexKernelAdapterOptions codexOptions;
    codexOptions.diagnosticLog = m_diagnosticLog;
    // One thread store serves both the Codex adapter and the Codex reply kernel made further down.
    // Giving each its own would leave two objects in charge of the same stored threads.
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

    // Switches Codex to a newer runtime while it is idle and saves the new
    // runtime's models in the model preferences; start() starts it.
    const QString codexRuntimeRoot =
        QDir(RuntimePaths::dataDirIn(m_options.applicationSupportRoot)).filePath(QStringLiteral("Runtime/Codex"));
    // Takes the Codex manager, the API client, the device registry and the model preferences by
    // reference, so it comes after all four. Being registered after the manager, it is stopped
    // before the adapter whose runtime it switches.
    auto updater = CodexRuntimeUpdateService::create(*m_api, *m_devices, *codexManager, *m_modelPreferences,
                                                     *m_diagnosticLog, clock, codexRuntimeRoot);
    CodexRuntimeUpdateService *codexUpdater = updater.get();
    m_codexRuntimeUpdater = own("codex runtime updater", std::move(updater), [codexUpdater] {
        codexUpdater->dispose();
        return finishedTask();
    });

    // Keeps the desktop application itself current; the general settings
    // page and the main screen show it. Checks of a Linux build end idle.
    DesktopUpdateHandoffOptions handoffOptions;
    handoffOptions.clock = &clock;
    DesktopUpdateServiceOptions desktopUpdateOptions;
    desktopUpdateOptions.clock = &clock;
    auto desktopUpdate = std::make_unique<DesktopUpdateService>(
        *m_diagnosticLog, DesktopUpdateHandoffBuilder(std::move(handoffOptions)), std::move(desktopUpdateOptions));
    DesktopUpdateService *desktopUpdater = desktopUpdate.get();
    m_desktopUpdates = own("desktop update", std::move(desktopUpdate), [desktopUpdater] {
        desktopUpdater->dispose();
        return finishedTask();
    });

    // Each stop ends the agent its adapter may have started since.
    auto devin = std::make_unique<DevinKernelManager>(*m_diagnosticLog, *m_credentials, *m_preferences, clock);
    DevinKernelManager *devinManager = devin.get();
    m_devin =
        own("devin kernel manager", std::move(devin), [devinManager] { return devinManager->adapter().dispose(); });
    // A Claude gateway's models are listed as the user's own endpoint lists
    // its models.
    ApiEndpointService *endpoint = m_apiEndpoint;
    // The endpoint service is captured as a bare pointer; it is registered well before the Claude
    // manager and therefore outlasts it.
    ClaudeKernelManager::GatewayModels gatewayModels = [endpoint](QString baseUrl, QString apiKey) {
        return endpoint->fetchModels(std::move(baseUrl), std::move(apiKey));
    };
    auto claude = std::make_unique<ClaudeKernelManager>(*m_diagnosticLog, *m_credentials, *m_preferences, clock,
                                                        std::move(gatewayModels));
    ClaudeKernelManager *claudeManager = claude.get();
    m_claude =
        own("claude kernel manager", std::move(claude), [claudeManager] { return claudeManager->adapter().dispose(); });
    auto antigravity =
        std::make_unique<AntigravityKernelManager>(*m_diagnosticLog, *m_credentials, *m_preferences, clock);
    AntigravityKernelManager *antigravityManager = antigravity.get();
    m_antigravity = own("antigravity kernel manager", std::move(antigravity),
                        [antigravityManager] { return antigravityManager->adapter().dispose(); });
    m_replyArchives = own("reply archives", std::make_unique<ReplyArchiveFolders>(clock));
    SafeDeleteHistoryOptions recycleOptions;
    recycleOptions.preferences = m_preferences;
    recycleOptions.clock = &clock;
    m_recycleArea = own("recycle area", std::make_unique<SafeDeleteHistoryService>(std::move(recycleOptions)));
    m_projectFolders = own("project folders", std::make_unique<ProjectFolderService>());

    // The execution host, over the process-wide kernels.
    const AcpSessionKernelServices acpServices{m_diagnosticLog, m_credentials, m_preferences, &clock};
    // Each of these three kernels is layered: a session-scoped kernel sits over the process-wide
    // adapter, beside the manager and the callbacks that refresh the account and list models. None
    // of them owns the adapter or the manager, so they must not be kept anywhere that outlives the
    // managers above.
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

    // The platform kernel's local OpenCode servers and their model proxy.
    // The host stops them when it is disposed; at shutdown they go here at
    // the latest, after the host.
    const ExecutionHostConfig hostConfig = m_options.executionHost.value_or(ExecutionHostConfig::fromEnvironment());
    OpenCodeRuntimeManagerOptions openCodeOptions;
    ApiService *modelApi = m_api;
    const bool cloudMachine = hostConfig.isCloudMachine();
    const QString workerToken = hostConfig.workerToken;
    openCodeOptions.kelvraServerUrlProvider = [modelApi] { return modelApi->baseUrl(); };
    // On a cloud machine the worker token is fixed and copied into the lambda. Elsewhere the token
    // is read from the API client on each call, so a sign-in, a refresh or a sign-out is seen
    // without rebuilding the runtime manager.
    openCodeOptions.kelvraAuthTokenProvider = [modelApi, cloudMachine, workerToken] {
        return cloudMachine ? workerToken : modelApi->authToken();
    };
    // The path and the token follow the same flag and have to change together: a cloud machine
    // sends its worker token to /api/llm/execution/v1, any other process sends the signed-in
    // user's token to /api/llm/v1.
    openCodeOptions.kelvraModelApiPath =
        cloudMachine ? QStringLiteral("/api/llm/execution/v1") : QStringLiteral("/api/llm/v1");
    ModelPreferencesService *openCodeModels = m_modelPreferences;
    openCodeOptions.settings.kelvraModels = [openCodeModels] { return openCodeModels->readKelvraModels(); };
    openCodeOptions.settings.userApiModelIds = [openCodeModels] {
        // Keeps only the model ids, in the order the preferences give them; two refs with the same
        // model id yield that id twice.
        QStringList ids;
        for (const ModelRef &ref : openCodeModels->readUserApiModelRefs())
            ids << ref.modelId;
        return ids;
    };
    openCodeOptions.settings.ensureSelectedModel = [openCodeModels] { openCodeModels->readSelectedModelRef(); };
    openCodeOptions.settings.storedEndpoint = [endpoint] { return endpoint->readStoredCurrent(); };
    PreferenceStore *openCodePreferences = m_preferences;
    openCodeOptions.settings.trashPath = [openCodePreferences] {
        // The key is read on each call, so a changed trash path is seen without a restart. A path
        // that was never set comes back as an empty string, not as an error.
        return openCodePreferences->string(QLatin1String(GeneralSettingsService::kTrashPathKey)).value_or(QString());
    };
    openCodeOptions.dataDir = RuntimePaths::dataDirIn(m_options.applicationSupportRoot);
    openCodeOptions.clock = &clock;
    const auto openCode = std::make_shared<OpenCodeRuntimeManager>(std::move(openCodeOptions));
    // The runtime manager is shared with the reply dispatch and the cloud machine runtime, but
    // own() takes a unique_ptr, so what is registered is a heap-held shared_ptr. Destroying that
    // entry drops one reference only; what really ends the servers is the callback, which stops
    // them all before it disposes the manager.
    own("opencode runtimes", std::make_unique<std::shared_ptr<OpenCodeRuntimeManager>>(openCode), [openCode] {
        openCode->stopAll();
        openCode->dispose();
        return finishedTask();
    });

    // The host's own skill materials and component installer.
    SkillRuntimeMaterialServiceOptions materialOptions;
    materialOptions.root = QDir(dataRoot).filePath(QStringLiteral("Runtime/Skills"));
    materialOptions.clock = &clock;
    materialOptions.components = componentOptions;
    const auto skillMaterials = std::make_shared<SkillRuntimeMaterialService>(*m_api, hostConfig, materialOptions);

    // The loopback broker of computer-control runs; the host shuts it down.
    ComputerControlBrokerOptions brokerOptions;
    brokerOptions.folder = QDir(dataRoot).filePath(QStringLiteral("Runtime/ComputerControl"));
    const auto computerControl =
        std::make_shared<ComputerControlBrokerService>(*m_api, hostConfig, *m_diagnosticLog, brokerOptions);

    CodexExecServerOptions execServerOptions;
    execServerOptions.clock = &clock;
    execServerOptions.diagnosticLog = m_diagnosticLog;
    const auto execServer = std::make_shared<CodexExecServerService>(std::move(execServerOptions));
    // A cloud machine's storage report, recovery and update staging.
    CloudMachineRuntimeOptions cloudMachineOptions;
    // Both callbacks that follow hold shared pointers by value, so the OpenCode manager and the
    // exec server stay alive for as long as the cloud machine runtime can ask for a version or a
    // snapshot.
    cloudMachineOptions.dataFolder = [dataRoot] { return dataRoot; };
    cloudMachineOptions.openCodeVersion = [openCode] { return openCode->runtimeVersion(); };
    cloudMachineOptions.execServerSnapshot = [execServer] { return execServer->snapshot(); };
    const auto cloudMachineRuntime =
        std::make_shared<CloudMachineRuntime>(skillMaterials, std::move(cloudMachineOptions));
    // Each session's folder, from the parameters the host keeps of its
    // latest command; the agents' deletes go to the process's recycle area.
    const auto workspace = std::make_shared<HostWorkspace>(std::make_shared<SessionWorkspaceService>(),
                                                           cloudMachineRuntime, m_recycleArea,
                                                           ProjectCandidateServiceOptions{&clock});

    // The dispatch gets the same kernel, workspace and skill material objects that the host
    // receives through its neighbours below. A replacement has to be put in both structures, or
    // replies and host would work on different instances.
    ReplyDispatchServices replies;
    replies.codex = codexKernel;
    replies.computerControl = computerControl;
    replies.workspace = workspace;
    replies.codexToolWorkspace = workspace;
    replies.openCode = openCode;
    replies.skillMaterials = skillMaterials;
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
    neighbours.modelPreferences = std::make_shared<ExecutionHostModelPreferences>(*m_modelPreferences, *m_apiEndpoint);
    neighbours.execServer = execServer;
    neighbours.skillMaterials = skillMaterials;
    neighbours.computerControl = computerControl;
    neighbours.workspace = workspace;
    const auto dispatch = std::make_shared<ReplyDispatchService>(std::move(replies));
    // The runner that owns the platform kernel's bindings, kept alive with
    // the dispatch that holds it.
    neighbours.openCode = std::shared_ptr<HostOpenCodeRuntime>(dispatch, &dispatch->openCodeRunner());
    // A bare pointer into the dispatch, which this context does not hold itself. It stays usable
    // only while something else, such as the execution host through its neighbours, keeps the
    // dispatch alive, so it must not be used once the host is gone.
    m_openCodeRunner = &dispatch->openCodeRunner();
    // Attached afterwards because of a circle in the construction: the workspace needs the cloud
    // machine runtime, the dispatch needs the workspace, and the runner exists only inside the
    // dispatch.
    cloudMachineRuntime->attachOpenCode(neighbours.openCode);
    neighbours.replies = dispatch;
    neighbours.codexApprovals = codexKernel;
    neighbours.devinApprovals = devinKernel;
    ExecutionHostOptions hostOptions;
    hostOptions.clock = &clock;
    hostOptions.registration.deviceId = [devices] { return registeredDeviceId(devices); };
    // The host's receipt store and the API event queues both open this path, each with the
    // encryptor and decryptor of the same cipher. Path and cipher have to stay identical on both
    // sides, since one could not read rows the other had sealed differently.
    const QString receiptDatabase = DurableAgentEventStore::defaultDatabasePath(m_options.applicationSupportRoot);
    LocalCacheCipher *cipher = m_cipher;
    AgentDiagnosticLogService *hostLog = m_diagnosticLog;
    Clock *hostClock = &clock;
    // Runs when the host asks for a store, not here, and gives a new store each time. Cipher,
    // clock and log are captured as bare pointers, which holds because all three are older than
    // the host.
    hostOptions.receipts.createStore = [receiptDatabase, cipher, hostClock, hostLog] {
        return std::make_unique<DurableAgentEventStore>(
            receiptDatabase, DurableAgentEventStore::Cipher{cipher->encryptor(), cipher->decryptor()}, *hostClock,
            *hostLog);
    };
    ApiAgentEventQueueServices eventQueueServices{
        clock, *m_diagnosticLog, DurableAgentEventStore::Cipher{cipher->encryptor(), cipher->decryptor()},
        receiptDatabase};
    auto eventQueues = std::make_unique<ApiAgentEventQueues>(*m_api, std::move(eventQueueServices));
    ApiAgentEventQueues *eventQueueService = eventQueues.get();
    m_agentEventQueues = own("agent event queues", std::move(eventQueues),
                             [eventQueueService] { return eventQueueService->dispose(); });

    // Registered last, so it is the first service to stop, while the kernels, event queues, API
    // client and log it works with are all still running. Add any service the host uses above this
    // point.
    auto host = std::make_unique<OpenCodeExecutionHostService>(
        *m_api, hostConfig, *m_diagnosticLog,
        std::move(neighbours), std::move(hostOptions));
    OpenCodeExecutionHostService *executionHost = host.get();
    m_executionHost = own("execution host", std::move(host), [executionHost] { return executionHost->stop(); });

    // The account's context follows every change of the sign-in.
    QObject::connect(m_auth, &AuthService::changed, m_auth, [this] { followSignIn(); });
    // A sign-out first closes the account's context, so that nothing it
    // still holds writes after the clean-ups; then no chat copy and no draft
    // of any account stays behind.
    const LifetimeToken alive = m_lifetime->token();
    // The clean-ups stay registered in the auth service, which may still call them while this
    // context ends. The token is tested before `this` is used, and a dead one turns the clean-up
    // into a task that is already finished.
    m_auth->addSignOutCleanup(QStringLiteral("account context"), [this, alive] {
        return alive ? followAccount() : finishedTask();
    });
    PreferenceStore *preferences = m_preferences;
    m_auth->addSignOutCleanup(QStringLiteral("local messages"), [preferences, alive] {
        return alive ? LocalMessageStore::clearAll(*preferences) : finishedTask();
    });
    m_auth->addSignOutCleanup(QStringLiteral("drafts"),
                              [this, alive] { return alive ? clearDraftsOfSignedOutAccounts() : finishedTask(); });
}

AppContext::~AppContext()
{
    // Ending the lifetime first makes the tokens held by suspended coroutines false. One that
    // resumes during the destruction below then returns instead of touching members that are
    // already gone.
    m_lifetime.reset();
    // Over the services below: it goes first.
    m_account.reset();
    // A context still being disposed refers to the services too, so it has to be destroyed before
    // them, just like the current one. A destructor cannot await, so neither is given time to
    // finish; the orderly way is to await stop() first.
    m_leavingAccount.reset();
    m_services.destroyAll();
}

// Loads the saved sign-in, then starts the uploader, and only then launches the deferred work,
// which is not awaited. An exception from either awaited step leaves the coroutine at once, so
// nothing after it is started. Both checks also cover stop() being called while this was
// suspended: the context is then alive but must start nothing more.
QCoro::Task<void> AppContext::start()
{
    const LifetimeToken alive = m_lifetime->token();
    co_await m_auth->load();
    if (!alive || m_stopping)
        co_return;
    co_await m_diagnosticUploader->start();
    if (!alive || m_stopping)
        co_return;
    runDeferredService(QStringLiteral("process job groups"), readyProcessJobGroups());
    // Runs on by itself; the updater guards its own lifetime.
    runDeferredService(QStringLiteral("codex runtime updater"), m_codexRuntimeUpdater->start());
    // The outcome of an update that replaced the previous run, reported once.
    runDeferredService(QStringLiteral("desktop update"), m_desktopUpdates->capturePreviousUpdateResult());
}

// Gives the account that ought to be open, or an empty string for none. Trimming and lower-casing
// match AccountContext::accountId(), so " User@Host" and "user@host" count as one account and do
// not cause a switch. Answering empty while stopping is what lets stop() reuse the ordinary switch
// to close the account.
QString AppContext::signedInAccount() const
{
    if (m_stopping || !m_auth->isLoggedIn())
        return QString();
    return m_auth->email().trimmed().toLower();
}

void AppContext::followSignIn()
{
    // Drafts of every account seen in this process go at the next sign-out.
    const QString seen = m_auth->email().trimmed().toLower();
    // Kept without duplicates and by the same normal form as the account ids, because the name is
    // later used to find the account's database file.
    if (!seen.isEmpty() && !m_draftAccounts.contains(seen))
        m_draftAccounts << seen;
    startDetached(*m_diagnosticLog, m_lifetime->token(), QStringLiteral("app"), QStringLiteral("account_change"),
                  followAccount());
}

QCoro::Task<void> AppContext::followAccount()
{
    // One change at a time: an account opens only after the one before it
    // has been disposed.
    auto change = [this, alive = m_lifetime->token()] { return alive ? switchAccount() : finishedTask(); };
    // The change decides what to do when its turn comes, not when it is queued. If the sign-in
    // goes from A to B to C while A is still closing, the first change opens C directly and the
    // later ones find C already open and return.
    return m_accountChanges.run(std::move(change));
}

// Brings m_account in line with signedInAccount(): closes a context that no longer matches, then
// opens one if somebody is signed in. Call it only through followAccount(); two runs at once could
// interleave at the await and both move or create a context.
QCoro::Task<void> AppContext::switchAccount()
{
    const LifetimeToken alive = m_lifetime->token();
    // While stopping or signed out the right-hand side is empty, and a context never has a blank
    // id, so an open one always counts as different and goes on to be closed.
    if (m_account && m_account->accountId() == signedInAccount())
        co_return;
    if (m_account) {
        // Held by the root while it goes, so that the root's end also ends
        // its disposal.
        m_leavingAccount = std::move(m_account);
        // Published after the move and before the disposal: m_account is already null for whoever
        // reacts, and listeners can drop their pointer before the context's accessors become
        // unusable.
        m_accountChanged.publish(nullptr);
        co_await m_leavingAccount->dispose();
        if (!alive)
            co_return;
        m_leavingAccount.reset();
    }
    // Asked again: the sign-in may have changed while the last one went.
    const QString account = signedInAccount();
    // The normal end of a sign-out and of stop(). It also keeps a blank name from reaching the
    // AccountContext constructor, which rejects one.
    if (account.isEmpty())
        co_return;
    m_account = std::make_unique<AccountContext>(account, accountServices());
    // Listeners get a pointer they do not own. It holds until null is published at the next
    // switch, or until this context is destroyed.
    m_accountChanged.publish(m_account.get());
}

// Clears the drafts of every account noted in m_draftAccounts, not just the one signing out. It
// first opens handles on the existing databases, then clears them all in one call, then closes
// each handle, and only at the end reports a failed clearing.
QCoro::Task<void> AppContext::clearDraftsOfSignedOutAccounts()
{
    // Runs after the account's context is gone: the drafts are cleared
    // through handles of their own, on the files that exist.
    const LifetimeToken alive = m_lifetime->token();
    const QString supportRoot = m_options.applicationSupportRoot;
    QStringList accounts;
    // The names are copied into a local list before the first await, because a sign-in arriving
    // while this is suspended can append to m_draftAccounts and would invalidate a running loop
    // over it.
    for (const QString &account : std::as_const(m_draftAccounts)) {
        if (QFileInfo::exists(AccountLocalDatabase::databasePathIn(supportRoot, account)))
            accounts << account;
    }
    // Declared before the storage that refers to it, so it is destroyed after it. Both live in the
    // coroutine's frame and last across the awaits.
    SqliteConnectionPool connections;
    ChatDraftStorage storage(ChatDraftStorage::Services{*m_preferences, m_cipher->encryptor(), m_cipher->decryptor(),
                                                        connections, *m_clock, supportRoot});
    // Called for its effect: clearAll() is given only the storage and no list of accounts, so each
    // database has to be known to the storage beforehand.
    for (const QString &account : std::as_const(accounts))
        storage.database(account);
    // The failure is stored and not handled in the catch block, since co_await is not allowed
    // inside a handler and the databases still have to be closed.
    std::exception_ptr failure;
    try {
        co_await ChatDraftStore::clearAll(storage);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    for (const QString &account : std::as_const(accounts)) {
        std::exception_ptr closing;
        // Each close has its own try block, so one database that fails to close does not keep the
        // others open. The lifetime check comes before the failure is recorded, because the log
        // may have gone during the await.
        try {
            co_await storage.database(account).close();
        } catch (...) {
            closing = std::current_exception();
        }
        if (!alive)
            co_return;
        // The handle goes with the storage either way.
        if (closing)
            m_diagnosticLog->recordFailure(QStringLiteral("app"), QStringLiteral("draft_database_close_failed"), closing);
    }
    // Thrown only after all handles have been dealt with. Leaving here skips the clear below, so
    // the accounts stay listed and the next sign-out tries them again; a failed close alone does
    // not have that effect.
    if (failure)
        std::rethrow_exception(failure);
    m_draftAccounts.clear();
}

AccountContextServices AppContext::accountServices() const
{
    // The references are filled by position, so their order has to follow the fields of
    // AccountContextServices.
    AccountContextServices services{*m_api,         *m_clock,        *m_preferences,        *m_snapshots,
                                    *m_devices,     *m_diagnosticLog, *m_replyArchives,     *m_replyRules};
    services.encrypt = m_cipher->encryptor();
    services.decrypt = m_cipher->decryptor();
    services.applicationSupportRoot = m_options.applicationSupportRoot;
    // Read once, when the account's context is made: each link opened later for that account uses
    // this address, even if the API client's changes in between.
    const QString baseUrl = m_api->baseUrl();
    const ApiServiceOptions tokens = m_auth->apiServiceOptions(ApiServiceOptions{});
    Clock *clock = m_clock;
    // Captures copies and the clock pointer but not `this`. Each call builds a separate link for
    // one session, owned by the caller, with the token providers auth supplies, so a reconnect can
    // ask for a current token instead of reusing one fixed here.
    services.sessionLink = [baseUrl, tokens, clock](const QString &sessionId) -> std::unique_ptr<SessionLink> {
        WsServiceOptions options;
        options.tokenProvider = tokens.userTokenProvider;
        options.refreshTokenProvider = tokens.authRefreshProvider;
        options.clock = clock;
        return std::make_unique<WsService>(baseUrl, sessionId, QString(), std::move(options));
    };
    services.serviceStopped = m_options.accountServiceStopped;
    services.skillCaches = m_skillMarketplaceCache;
    return services;
}

// Sets the flag before queuing the switch, so signedInAccount() is already empty when the change
// runs: the open account is closed and no other takes its place, even if a sign-in change was
// queued earlier. The services follow only after that, since the account's context uses them while
// it is being disposed.
QCoro::Task<void> AppContext::stop()
{
    const LifetimeToken alive = m_lifetime->token();
    // The account's context goes first, after any change under way.
    m_stopping = true;
    co_await followAccount();
    if (!alive)
        co_return;
    co_await m_services.disposeAll();
    // Comes after the services, so that agent programs they still run while stopping are not cut
    // off halfway.
    agent_program::endShortRuns();
}

QStringList AppContext::serviceNames() const
{
    return m_services.names();
}
