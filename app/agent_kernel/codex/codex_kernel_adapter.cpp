#include "agent_kernel/codex/codex_kernel_adapter.h"

#include "agent_kernel/codex/codex_protocol.h"
#include "agent_kernel/codex/codex_rpc_client.h"
#include "agent_kernel/codex/codex_thread_store.h"
#include "agent_kernel/codex/process_codex_rpc_transport.h"
#include "agent_kernel/codex/shared_preferences_codex_thread_store.h"
#include "core/errors.h"
#include "core/path_style.h"
#include "core/preference_store.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

namespace {

namespace protocol = codex_protocol;

const QString kComponent = QStringLiteral("codex.adapter");

constexpr char kDeveloperInstructions[] =
    "You are the AI engine inside Tovira, a cross-device computer assistant. Use kelvra_send_file whenever the user "
    "asks to receive a generated or existing file. It accepts every regular file type, including APKs, archives, "
    "documents, images, audio, video, and binaries. Use kelvra_delete for every file or directory deletion; do not "
    "run rm, del, rmdir, Remove-Item, git clean, or scripts that delete files directly. When the user asks you to "
    "find and bind a local project folder, call kelvra_find_projects first, then pass one returned candidate_id to "
    "kelvra_propose_project_binding. Never invent or submit a project path. The user must confirm the proposal in "
    "Tovira before the binding changes. Do not invent session, account, command, worker, or device identifiers; "
    "Tovira supplies them in code.";

// The tools the app server may call back for; their work is done by the
// session's dynamic-tool handler.
constexpr char kDynamicTools[] = R"([
{"type":"function","name":"kelvra_send_file","description":"Send one existing local file of any type, including APKs and other binaries, to the user in the current Tovira conversation.","inputSchema":{"type":"object","additionalProperties":false,"required":["path"],"properties":{"path":{"type":"string"},"caption":{"type":"string"}}}},
{"type":"function","name":"kelvra_delete","description":"Move one or more files or directories into Tovira Trash so the operation can be restored.","inputSchema":{"type":"object","additionalProperties":false,"required":["paths"],"properties":{"paths":{"type":"array","items":{"type":"string"},"minItems":1},"recursive":{"type":"boolean"},"reason":{"type":"string"}}}},
{"type":"function","name":"kelvra_find_projects","description":"Search approved local roots for project folders and return short-lived candidate IDs. Use this before proposing a project binding.","inputSchema":{"type":"object","additionalProperties":false,"required":["query"],"properties":{"query":{"type":"string"}}}},
{"type":"function","name":"kelvra_propose_project_binding","description":"Ask the user to bind the current Tovira conversation to one short-lived project candidate returned by kelvra_find_projects. This only creates a confirmation proposal.","inputSchema":{"type":"object","additionalProperties":false,"required":["candidate_id"],"properties":{"candidate_id":{"type":"string"}}}}
])";

CodexRpcException notRunning()
{
    return CodexRpcException(QStringLiteral("Codex App Server is not running"), std::nullopt,
                             JsonValue(Json{{"transport_failure", true}}));
}


// A session id that names a folder must stay one plain path segment: no
// separators, no drive or stream colon, no "." or "..", nothing a file
// system refuses or reads specially.
bool isSafeFolderName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (name.endsWith(QLatin1Char(' ')) || name.endsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
        if (QStringLiteral("/\\:*?\"<>|").contains(c))
            return false;
    }
    return true;
}

std::shared_ptr<CodexThreadStore> defaultThreadStore(PreferenceStore &legacyPreferences, Clock &clock)
{
    return std::make_shared<SharedPreferencesCodexThreadStore>(
        SharedPreferencesCodexThreadStore::defaultApplicationSupportRoot(), legacyPreferences, clock);
}

} // namespace

CodexKernelAdapter::CodexKernelAdapter(CodexKernelAdapterOptions options)
    : m_clock(options.clock ? *options.clock : Clock::system())
    , m_diagnosticLog(options.diagnosticLog)
    , m_launcher(options.launcher.value_or(CodexProcessLauncher{}))
    , m_threadStore(std::move(options.threadStore))
{
    if (!m_threadStore) {
        PreferenceStore *legacy = options.legacyPreferences;
        if (!legacy) {
            m_ownLegacyPreferences = std::make_unique<MemoryPreferenceStore>();
            legacy = m_ownLegacyPreferences.get();
        }
        m_threadStore = defaultThreadStore(*legacy, m_clock);
    }
}

CodexKernelAdapter::~CodexKernelAdapter()
{
    // The listeners point at this object; the client itself may outlive it
    // inside a running close.
    m_subscriptions.clear();
    m_heartbeat.cancel();
}

// ---- Diagnostics -----------------------------------------------------------

void CodexKernelAdapter::record(const QString &event, const Json &fields,
                                const AgentDiagnosticRecordOptions &options) const
{
    if (m_diagnosticLog)
        m_diagnosticLog->record(kComponent, event, fields, options);
}

void CodexKernelAdapter::record(const QString &event, const AgentDiagnosticRecordOptions &options) const
{
    record(event, Json::object(), options);
}

QString CodexKernelAdapter::failureText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CodexRpcException &rpc) {
        return rpc.message();
    } catch (...) {
        return errorMessage(std::current_exception());
    }
}

Json CodexKernelAdapter::errorFields(const std::exception_ptr &error)
{
    Json fields = Json::object();
    fields["error"] = json::fromString(failureText(error));
    try {
        std::rethrow_exception(error);
    } catch (const CodexRpcException &rpc) {
        if (rpc.code())
            fields["rpc_code"] = *rpc.code();
        const Json &data = rpc.data().json();
        if (data.is_object()) {
            if (const Json *exitCode = json::member(data, "exit_code"); exitCode && exitCode->is_number()) {
                if (const auto value = json::asIntegerTruncating(*exitCode))
                    fields["exit_code"] = *value;
            }
            const QString tail = text(json::member(data, "stderr_tail"));
            if (!tail.isEmpty())
                fields["stderr_tail"] = json::fromString(tail);
            if (const Json *pending = json::member(data, "pending_methods"); pending && pending->is_array()) {
                Json methods = Json::array();
                for (const Json &method : *pending) {
                    if (methods.size() >= 8)
                        break;
                    methods.push_back(json::fromString(json::asTextForm(method).value_or(QString())));
                }
                fields["pending_methods"] = methods;
            }
            fields["transport_failure"] = rpc.hasFlag("transport_failure");
        }
    } catch (...) {
    }
    return fields;
}

// ---- Connection --------------------------------------------------------------

CodexKernelAdapter::ClientPointer CodexKernelAdapter::requireClient() const
{
    if (!m_client || m_client->isClosed())
        throw notRunning();
    return m_client;
}

void CodexKernelAdapter::requireCurrentClient(const ClientPointer &client) const
{
    if (m_disposed || !client || m_client != client)
        throw StateError(QStringLiteral("Codex connection changed while loading thread"));
}

QCoro::Task<void> CodexKernelAdapter::start()
{
    if (m_disposed)
        throw disposedError();
    const LifetimeToken alive = m_lifetime.token();
    co_await waitForRuntimeMaintenance();
    if (!alive || m_disposed)
        throw disposedError();
    if (m_clientRetirement) {
        const Completer<void> retirement = *m_clientRetirement;
        co_await retirement;
        if (!alive)
            throw disposedError();
    }
    if (!m_client) {
        auto begin = [this] { return startInternal(); };
        co_await m_startInProgress.run(begin);
    }
}

QCoro::Task<void> CodexKernelAdapter::startInternal()
{
    record(QStringLiteral("kernel_start_requested"), {});
    const LifetimeToken alive = m_lifetime.token();
    QString phase = QStringLiteral("launch");
    ClientPointer client;
    std::exception_ptr failure;
    try {
        std::shared_ptr<CodexRpcTransport> transport = co_await m_launcher.launch();
        if (!alive)
            throw disposedError();
        client = std::make_shared<CodexRpcClient>(std::move(transport), m_clock);
        phase = QStringLiteral("initialize");
        co_await client->initialize(QString::fromLatin1(kClientVersion));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        // The adapter went away while the app server was starting: end the
        // child without touching the adapter.
        if (client) {
            try {
                co_await client->close();
            } catch (...) {
            }
        }
        throw disposedError();
    }
    if (failure) {
        Json fields = errorFields(failure);
        fields["phase"] = json::fromString(phase);
        record(QStringLiteral("kernel_start_failed"), fields, {.level = QStringLiteral("error")});
        if (client) {
            try {
                co_await client->close();
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    }
    if (m_disposed) {
        co_await client->close();
        co_return;
    }
    subscribe(client);
    if (!m_heartbeat.isActive())
        m_heartbeat = m_clock.periodic(kHeartbeatInterval, [this] { recordTurnHeartbeats(); });
    record(QStringLiteral("kernel_started"), {});
}

void CodexKernelAdapter::subscribe(const ClientPointer &client)
{
    m_client = client;
    const std::weak_ptr<CodexRpcClient> weak = client;
    m_subscriptions.push_back(
        client->notifications().listen([this](const CodexRpcNotification &value) { handleNotification(value); }));
    m_subscriptions.push_back(
        client->serverRequests().listen([this](const CodexRpcServerRequest &value) { handleServerRequest(value); }));
    m_subscriptions.push_back(client->failures().listen([this, weak](const CodexRpcException &error) {
        if (const ClientPointer failed = weak.lock())
            handleTransportFailure(failed, error);
    }));
    m_subscriptions.push_back(client->diagnostics().listen([this](const QString &message) {
        record(QStringLiteral("app_server_diagnostic"), Json{{"message", json::fromString(message)}},
               {.level = QStringLiteral("warning")});
    }));
}

void CodexKernelAdapter::cancelSubscriptions()
{
    std::vector<BroadcastSubscription> subscriptions = std::move(m_subscriptions);
    m_subscriptions.clear();
    for (BroadcastSubscription &subscription : subscriptions)
        subscription.cancel();
}

QCoro::Task<void> CodexKernelAdapter::stop()
{
    record(QStringLiteral("kernel_stop_requested"),
           Json{{"active_turns", m_activeTurnIds.size()}, {"pending_completers", m_turnCompleters.size()}}, {});
    if (m_clientRetirement) {
        const Completer<void> retirement = *m_clientRetirement;
        co_await retirement;
    }
    cancelSubscriptions();
    m_heartbeat.cancel();
    m_heartbeat = ClockTimer();
    if (const ClientPointer client = std::exchange(m_client, nullptr))
        co_await client->close();

    const QList<LogicalTurn> logicalTurns = m_logicalTurns.values();
    const QList<Completer<KernelTurnResult>> completers = m_turnCompleters.values();
    for (const LogicalTurn &logical : logicalTurns) {
        logical->interrupted = true;
        logical->retryWait.complete();
    }
    m_turnCompleters.clear();
    m_activeTurnIds.clear();
    m_logicalTurns.clear();
    m_logicalTurnsByPhysicalId.clear();
    m_completedTurns.clear();
    m_earlyCompletions.clear();
    m_capacityErrors.clear();
    m_turnDiagnostics.clear();
    m_agentMessagePhases.clear();
    m_addedEnvironments.clear();
    m_threadBindings.clear();
    m_threadStatuses.clear();
    // The ids were issued by the app server that is gone; the next one would
    // not know them.
    m_pendingApprovals.clear();

    const KernelTurnResult stopped{QStringLiteral("failed"), QStringLiteral("Codex App Server stopped"),
                                   KernelFailureKind::none};
    for (const LogicalTurn &logical : logicalTurns)
        logical->completion.complete(stopped);
    for (const Completer<KernelTurnResult> &completer : completers)
        completer.complete(stopped);

    record(QStringLiteral("kernel_stopped"), {});
    if (m_diagnosticLog)
        co_await m_diagnosticLog->whenWritten();
}

QCoro::Task<void> CodexKernelAdapter::dispose()
{
    if (m_disposed)
        co_return;
    m_disposed = true;
    endRuntimeMaintenance();
    co_await stop();
    m_streamsClosed = true;
}

void CodexKernelAdapter::endRuntimeMaintenance()
{
    if (const auto hold = std::exchange(m_maintenanceHold, std::nullopt))
        hold->complete();
}

QCoro::Task<void> CodexKernelAdapter::waitForRuntimeMaintenance()
{
    while (m_maintenanceHold) {
        const Completer<void> hold = *m_maintenanceHold;
        co_await hold;
    }
}

QCoro::Task<bool> CodexKernelAdapter::beginRuntimeMaintenanceIfIdle()
{
    // A start still launching or shaking hands would put a client in place
    // after the stop below, running from the runtime being switched.
    if (m_disposed || m_maintenanceHold || !m_logicalTurns.isEmpty() || !m_activeTurnIds.isEmpty()
        || m_admissions != 0 || m_startInProgress.isRunning())
        co_return false;
    m_maintenanceHold = Completer<void>();
    std::exception_ptr failure;
    try {
        co_await stop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        endRuntimeMaintenance();
        std::rethrow_exception(failure);
    }
    co_return true;
}

// ---- Turn admission and start ----------------------------------------------

bool CodexKernelAdapter::isSessionWorking(const QString &sessionId) const
{
    const QString id = sessionId.trimmed();
    return m_logicalTurns.contains(id) || m_admittingSessions.contains(id);
}

QCoro::Task<KernelTurnHandle> CodexKernelAdapter::startTurn(KernelTurnRequest request)
{
    co_await waitForRuntimeMaintenance();
    ++m_admissions;
    const QString sessionId = request.sessionId.trimmed();
    if (isSessionWorking(sessionId)) {
        --m_admissions;
        throw StateError(QStringLiteral("This session already has an active Codex turn"));
    }
    m_admittingSessions.insert(sessionId);
    std::exception_ptr failure;
    KernelTurnHandle handle;
    try {
        handle = co_await startTurnAdmitted(std::move(request));
    } catch (...) {
        failure = std::current_exception();
    }
    m_admittingSessions.remove(sessionId);
    --m_admissions;
    if (failure)
        std::rethrow_exception(failure);
    co_return handle;
}

QCoro::Task<KernelTurnHandle> CodexKernelAdapter::startTurnAdmitted(KernelTurnRequest request)
{
    co_await start();
    const ClientPointer client = requireClient();
    const QString sessionId = request.sessionId.trimmed();
    if (sessionId.isEmpty())
        throw ArgumentError(QStringLiteral("sessionId is required"));
    if (m_logicalTurns.contains(sessionId))
        throw StateError(QStringLiteral("This session already has an active Codex turn"));
    const QString commandId = request.commandId.trimmed();
    const QString model = request.model.trimmed();
    const QString effort = request.reasoningEffort.trimmed();
    const std::optional<KernelExecutionEnvironment> environment = request.executionEnvironment;
    record(QStringLiteral("turn_start_requested"),
           Json{{"model", json::fromString(model)},
                {"reasoning_effort", json::fromString(effort)},
                {"file_count", request.filePaths.size()},
                {"image_count", request.imagePaths.size()},
                {"remote_environment", environment.has_value()}},
           {.commandId = commandId, .sessionId = sessionId});

    if (environment)
        co_await ensureExecutionEnvironment(*environment);
    const QString cwd = normalizedWorkingDirectory(request.workingDirectory, sessionId, environment);
    const QString threadId = co_await ensureThread(client, cwd, environment, model, sessionId);
    requireCurrentClient(client);
    m_threadSessions.insert(threadId, sessionId);

    const QString text = co_await request.textForNativeSession(threadId);
    QList<JsonObject> input;
    input.push_back(JsonObject(Json{{"type", "text"}, {"text", json::fromString(turnText(request, text))}}));
    for (const QString &path : request.imagePaths) {
        const QString trimmed = path.trimmed();
        if (!trimmed.isEmpty())
            input.push_back(JsonObject(Json{{"type", "localImage"}, {"path", json::fromString(trimmed)}}));
    }

    const auto logical = std::make_shared<CodexLogicalTurnState>();
    logical->sessionId = sessionId;
    logical->threadId = threadId;
    logical->commandId = commandId;
    logical->cwd = cwd;
    logical->model = model;
    logical->effort = effort;
    logical->executionEnvironment = environment;
    m_logicalTurns.insert(sessionId, logical);

    std::exception_ptr failure;
    try {
        for (;;) {
            request.throwIfCancelled();
            std::optional<std::chrono::milliseconds> retryDelay;
            try {
                co_await startPhysicalTurn(logical, commandId, input);
            } catch (const CodexRpcException &error) {
                if (!isCapacityFailure(error) || logical->attempts >= kMaxPhysicalAttempts)
                    throw;
                retryDelay = defaultCapacityRetryBackoff(logical->attempts);
                record(QStringLiteral("turn_start_capacity_retry_scheduled"),
                       Json{{"attempt", logical->attempts},
                            {"delay_ms", qint64(retryDelay->count())},
                            {"error", json::fromString(error.message())}},
                       {.commandId = commandId, .level = QStringLiteral("warning"), .sessionId = sessionId,
                        .threadId = threadId});
            }
            if (!retryDelay)
                break;
            co_await defaultCapacityRetryWait(*retryDelay);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        removeLogicalTurn(logical);
        std::rethrow_exception(failure);
    }
    co_return KernelTurnHandle{threadId, logical->logicalTurnId, logical->completion};
}

QString CodexKernelAdapter::normalizedWorkingDirectory(
    const QString &workingDirectory, const QString &sessionId,
    const std::optional<KernelExecutionEnvironment> &environment) const
{
    if (environment) {
        const QString cwd = environment->cwd.trimmed();
        if (cwd.isEmpty())
            throw ArgumentError(QStringLiteral("Remote Codex environment cwd is required"));
        return cwd;
    }
    QString folder = workingDirectory.trimmed();
    if (folder.isEmpty()) {
        if (!isSafeFolderName(sessionId))
            throw ArgumentError(QStringLiteral("sessionId cannot name a Codex working folder: ") + sessionId);
        folder = joinPath(hostPathStyle(),
                          {QDir::tempPath(), QStringLiteral("kelvra"), QStringLiteral("codex"), sessionId});
    }
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Failed to create the Codex working folder"), folder);
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    return hostPathStyle() == PathStyle::windows ? QDir::toNativeSeparators(absolute) : absolute;
}

QCoro::Task<void> CodexKernelAdapter::ensureExecutionEnvironment(KernelExecutionEnvironment environment)
{
    const QString id = environment.environmentId.trimmed();
    const QString url = environment.execServerUrl.trimmed();
    if (id.isEmpty() || url.isEmpty())
        throw ArgumentError(QStringLiteral("Remote Codex environment id and Exec Server URL are required"));
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss"))
        || parsed.host().isEmpty())
        throw ArgumentError(QStringLiteral("Remote Codex Exec Server URL is invalid"));
    if (const auto known = m_addedEnvironments.constFind(id); known != m_addedEnvironments.cend()) {
        if (known.value() == url)
            co_return;
        throw StateError(QStringLiteral("Remote Codex environment endpoint changed during this app session"));
    }
    const JsonObject addParams(Json{{protocol::param::environmentId, json::fromString(id)},
                                    {protocol::param::execServerUrl, json::fromString(url)},
                                    {protocol::param::connectTimeoutMs, protocol::value::environmentConnectTimeoutMs}});
    ClientPointer client = requireClient();
    co_await client->request(QString::fromLatin1(protocol::method::environmentAdd), addParams);
    client = requireClient();
    const JsonObject infoParams(Json{{protocol::param::environmentId, json::fromString(id)}});
    co_await client->request(QString::fromLatin1(protocol::method::environmentInfo), infoParams);
    m_addedEnvironments.insert(id, url);
}

QCoro::Task<QString> CodexKernelAdapter::ensureThread(ClientPointer client, QString cwd,
                                                      std::optional<KernelExecutionEnvironment> environment,
                                                      QString model, QString sessionId)
{
    const QString environmentId = environment ? environment->environmentId.trimmed() : QString();
    model = model.trimmed();
    const std::optional<CodexThreadBinding> binding = co_await m_threadStore->read(sessionId);
    requireCurrentClient(client);

    const bool reusable = binding && !binding->threadId.isEmpty()
                          && binding->executionEnvironmentId == environmentId
                          && binding->protocolVersion > 2;
    if (reusable) {
        const QString threadId = binding->threadId;
        const AgentDiagnosticRecordOptions ids{.sessionId = sessionId, .threadId = threadId};
        const auto loaded = m_threadBindings.constFind(sessionId);
        if (loaded != m_threadBindings.cend() && loaded->threadId == threadId && loaded->cwd == cwd
            && loaded->executionEnvironmentId == environmentId) {
            if (loaded->modelId != model)
                co_await rememberThread(sessionId, threadId, cwd, model, environmentId, client);
            co_return threadId;
        }

        const bool imported = co_await m_launcher.importLegacyThread(threadId);
        requireCurrentClient(client);
        if (imported)
            record(QStringLiteral("thread_legacy_home_ready"), ids);

        bool conflictCleared = false;
        bool writerConflictRecovered = false;
        for (;;) {
            std::exception_ptr failure;
            try {
                const Stopwatch stopwatch(m_clock);
                Json params{{protocol::param::threadId, json::fromString(threadId)},
                            {protocol::param::excludeTurns, true},
                            {protocol::param::cwd, json::fromString(cwd)}};
                if (!model.isEmpty())
                    params[protocol::param::model] = json::fromString(model);
                params[protocol::param::approvalPolicy] = protocol::value::approvalPolicyNever;
                params[protocol::param::sandbox] = protocol::value::sandboxDangerFullAccess;
                params[protocol::param::developerInstructions] = kDeveloperInstructions;
                const JsonObject resumeParams(std::move(params));
                const ClientPointer current = requireClient();
                const JsonValue answer =
                    co_await current->request(QString::fromLatin1(protocol::method::threadResume), resumeParams);
                requireCurrentClient(client);
                const QString resumed = text(json::member(map(json::member(answer.json(), "thread")), "id"));
                Json fields{{"elapsed_ms", qint64(stopwatch.elapsed().count() / 1000)}, {"metadata_only", true}};
                if (writerConflictRecovered)
                    fields["writer_conflict_recovered"] = true;
                record(QStringLiteral("thread_resume_completed"), fields, ids);
                if (resumed.isEmpty() || resumed != threadId)
                    throw FormatError(QStringLiteral("Codex thread/resume returned a different or missing thread id"));
                co_await rememberThread(sessionId, resumed, cwd, model, environmentId, client);
                co_return resumed;
            } catch (...) {
                failure = std::current_exception();
            }

            const QString lowered = failureText(failure).toLower();
            if (!conflictCleared && lowered.contains(QLatin1String("thread"))
                && lowered.contains(QLatin1String("already has an active writer"))) {
                conflictCleared = true;
                const int killed = co_await m_launcher.cleanupStaleManagedAppServers();
                requireCurrentClient(client);
                if (killed > 0) {
                    record(QStringLiteral("thread_writer_conflict_recovered"),
                           Json{{"stale_processes_killed", killed}}, ids);
                    writerConflictRecovered = true;
                    continue;
                }
            }
            bool unresumable = false;
            try {
                std::rethrow_exception(failure);
            } catch (const CodexRpcException &rpc) {
                unresumable = !rpc.isTransportFailure() && rpc.code() == protocol::error::notResumableCode;
            } catch (...) {
            }
            if (!unresumable) {
                AgentDiagnosticRecordOptions failed = ids;
                failed.level = QStringLiteral("error");
                record(QStringLiteral("thread_resume_failed"), errorFields(failure), failed);
                std::rethrow_exception(failure);
            }
            AgentDiagnosticRecordOptions warning = ids;
            warning.level = QStringLiteral("warning");
            record(QStringLiteral("thread_resume_unrecoverable"), errorFields(failure), warning);
            m_threadSessions.remove(threadId);
            m_threadBindings.remove(sessionId);
            break;
        }
    }

    Json params{{protocol::param::cwd, json::fromString(cwd)}};
    if (!model.isEmpty())
        params[protocol::param::model] = json::fromString(model);
    params[protocol::param::approvalPolicy] = protocol::value::approvalPolicyNever;
    params[protocol::param::sandbox] = protocol::value::sandboxDangerFullAccess;
    params[protocol::param::ephemeral] = false;
    params[protocol::param::developerInstructions] = kDeveloperInstructions;
    params[protocol::param::dynamicTools] = Json::parse(kDynamicTools);
    if (environment)
        params[protocol::param::environments] = Json::array({environment->toRpcJson()});
    const JsonObject startParams(std::move(params));
    const ClientPointer current = requireClient();
    const JsonValue answer = co_await current->request(QString::fromLatin1(protocol::method::threadStart), startParams);
    const QString threadId = text(json::member(map(json::member(answer.json(), "thread")), "id"));
    if (threadId.isEmpty())
        throw FormatError(QStringLiteral("Codex thread/start returned no thread id"));
    co_await rememberThread(sessionId, threadId, cwd, model, environmentId, client);
    co_return threadId;
}

QCoro::Task<void> CodexKernelAdapter::rememberThread(QString sessionId, QString threadId, QString cwd, QString model,
                                                     QString environmentId, ClientPointer client)
{
    requireCurrentClient(client);
    const CodexThreadBinding binding{sessionId,           threadId,          cwd, model.trimmed(),
                                     environmentId.trimmed(), m_clock.nowUtc(), kThreadProtocolVersion};
    co_await m_threadStore->write(binding);
    requireCurrentClient(client);
    m_threadSessions.insert(threadId, sessionId);
    m_threadBindings.insert(sessionId, binding);
}

QString CodexKernelAdapter::turnText(const KernelTurnRequest &request, const QString &text)
{
    QStringList files;
    for (const QString &path : request.filePaths) {
        const QString trimmed = path.trimmed();
        if (!trimmed.isEmpty())
            files.push_back(trimmed);
    }
    const QString trimmedText = text.trimmed();
    if (files.isEmpty())
        return trimmedText;
    QStringList lines{trimmedText};
    if (!trimmedText.isEmpty())
        lines.push_back(QString());
    lines.push_back(QStringLiteral("The user attached these local files:"));
    for (const QString &file : files)
        lines.push_back(QStringLiteral("- ") + file);
    return lines.join(QLatin1Char('\n'));
}

bool CodexKernelAdapter::isLogicalTurnActive(const LogicalTurn &logical) const
{
    return logical && m_logicalTurns.value(logical->sessionId) == logical && !logical->completion.isCompleted();
}

QCoro::Task<void> CodexKernelAdapter::startPhysicalTurn(LogicalTurn logical, QString clientUserMessageId,
                                                        QList<JsonObject> input)
{
    ++logical->attempts;
    const ClientPointer client = requireClient();
    Json items = Json::array();
    for (const JsonObject &item : input)
        items.push_back(item.json());
    Json params{{protocol::param::threadId, json::fromString(logical->threadId)},
                {protocol::param::input, std::move(items)},
                {protocol::param::cwd, json::fromString(logical->cwd)}};
    if (!logical->model.isEmpty())
        params[protocol::param::model] = json::fromString(logical->model);
    if (!logical->effort.isEmpty())
        params[protocol::param::effort] = json::fromString(logical->effort);
    if (!clientUserMessageId.trimmed().isEmpty())
        params[protocol::param::clientUserMessageId] = json::fromString(clientUserMessageId.trimmed());
    if (logical->executionEnvironment)
        params[protocol::param::environments] = Json::array({logical->executionEnvironment->toRpcJson()});
    const JsonObject turnParams(std::move(params));
    const JsonValue answer = co_await client->request(QString::fromLatin1(protocol::method::turnStart), turnParams);

    const Json turn = map(json::member(answer.json(), protocol::result::turn));
    const QString id = text(json::member(turn, protocol::result::id));
    if (id.isEmpty())
        throw FormatError(QStringLiteral("Codex turn/start returned no turn id"));

    AgentDiagnosticRecordOptions ids{.commandId = logical->commandId,
                                     .sessionId = logical->sessionId,
                                     .threadId = logical->threadId,
                                     .turnId = id};
    if (!logical->interrupted && isLogicalTurnActive(logical)) {
        if (logical->logicalTurnId.isEmpty())
            logical->logicalTurnId = id;
        logical->retryPending = false;
        if (!logical->physicalTurnIds.contains(id))
            logical->physicalTurnIds.push_back(id);

        m_logicalTurnsByPhysicalId.insert(id, logical);
        m_activeTurnIds.insert(logical->sessionId, id);
        const DateTime now = m_clock.nowUtc();
        CodexTurnDiagnosticState diagnostics;
        diagnostics.sessionId = logical->sessionId;
        diagnostics.threadId = logical->threadId;
        diagnostics.commandId = logical->commandId;
        diagnostics.startedAt = now;
        diagnostics.lastEventAt = now;
        diagnostics.lastEvent = QStringLiteral("turn_start_accepted");
        m_turnDiagnostics.insert(id, diagnostics);
        m_turnCompleters.insert(id, logical->completion);
        std::optional<JsonObject> early;
        if (m_earlyCompletions.contains(id))
            early = m_earlyCompletions.take(id);

        const QString status = text(json::member(turn, protocol::result::status));
        emitEvent(KernelEvent(AiKernel::codex, KernelEventKind::turnStarted, logical->sessionId,
                              logical->logicalTurnId,
                              {.threadId = logical->threadId, .status = status, .data = JsonObject(turn)}));
        record(logical->attempts == 1 ? QStringLiteral("turn_start_accepted")
                                      : QStringLiteral("turn_capacity_retry_accepted"),
               Json{{"logical_turn_id", json::fromString(logical->logicalTurnId)},
                    {"attempt", logical->attempts},
                    {"status", json::fromString(status)},
                    {"early_completion_received", early.has_value()}},
               ids);
        if (early)
            resolveTurnCompleted(*early);
        co_return;
    }

    AgentDiagnosticRecordOptions warning = ids;
    warning.level = QStringLiteral("warning");
    record(QStringLiteral("late_turn_start_interrupted"), warning);
    std::exception_ptr interruptFailure;
    try {
        const ClientPointer current = requireClient();
        const JsonObject interruptParams(
            Json{{protocol::param::threadId, json::fromString(logical->threadId)}, {protocol::param::turnId, json::fromString(id)}});
        co_await current->request(QString::fromLatin1(protocol::method::turnInterrupt), interruptParams);
    } catch (...) {
        interruptFailure = std::current_exception();
    }
    if (interruptFailure) {
        AgentDiagnosticRecordOptions failed = ids;
        failed.level = QStringLiteral("error");
        record(QStringLiteral("late_turn_start_interrupt_failed"), Json{{"error", json::fromString(failureText(interruptFailure))}},
               failed);
    }
    throw CodexTurnStartCancelled();
}

void CodexKernelAdapter::emitEvent(const KernelEvent &event)
{
    if (!m_streamsClosed)
        events().publish(event);
}

// ---- Sessions ------------------------------------------------------------------

QCoro::Task<void> CodexKernelAdapter::forgetSession(QString sessionId)
{
    const QString id = sessionId.trimmed();
    if (id.isEmpty())
        co_return;
    if (m_logicalTurns.contains(id))
        throw StateError(QStringLiteral("Cannot forget a Codex session while it is working"));
    m_dynamicToolHandlers.remove(id);
    const std::optional<CodexThreadBinding> binding = co_await m_threadStore->read(id);
    if (binding)
        m_threadSessions.remove(binding->threadId);
    co_await m_threadStore->remove(id);
    m_threadBindings.remove(id);
}

void CodexKernelAdapter::unregisterDynamicToolHandler(const QString &sessionId)
{
    m_dynamicToolHandlers.remove(sessionId.trimmed());
}

StateError CodexKernelAdapter::disposedError()
{
    return StateError(QStringLiteral("Codex kernel has been disposed"));
}
