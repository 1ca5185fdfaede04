/*
 * Registers a desktop with the cloud as a worker and publishes, kernel by kernel, the account
 * state and the models found on this machine. A refresh loads a snapshot and then sends it;
 * refreshAll takes Codex, the user's own endpoint, Claude and Antigravity one after the other.
 * registerWorker returns the worker id without storing it, and nothing is published until
 * m_state.workerId holds one. The object can be destroyed while a coroutine is suspended, so a
 * coroutine that needs members after a co_await takes a LifetimeToken first and tests it before
 * going on.
 */
#include "services/execution_host/worker/worker_registration.h"

#include "agent_kernel/agent_child_environment.h"
#include "core/errors.h"
#include "core/with_timeout.h"
#include "platform/program_invocation.h"
#include "services/cloud/api_service.h"
#include "services/cloud/client_package_metadata.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/routes/api_profile_routes.h"
#include "services/cloud/routes/api_worker_registration_routes.h"
#include "services/diagnostics/detached_task.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/execution_transport_retry.h"
#include "services/execution_host/owner_gone.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <nlohmann/json.hpp>

namespace {

// The auth_state values shared by the loaders and the requests. registerWorker compares a snapshot
// with kLoggedIn, so a snapshot built elsewhere has to use the same spelling.
const QString kLoggedIn = QStringLiteral("logged_in");
const QString kLoggedOut = QStringLiteral("logged_out");
const QString kError = QStringLiteral("error");

// The seven keys of a Codex catalogue entry; the other catalogues also send
// "hidden".
Json codexCatalogEntry(const KernelModelOption &option)
{
    Json entry = option.toJson();
    entry.erase("hidden");
    return entry;
}

} // namespace

WorkerRegistration::WorkerRegistration(ExecutionHostState &state, ExecutionHostNeighbours neighbours,
                                       WorkerRegistrationOptions options)
    : m_state(state)
    , m_neighbours(std::move(neighbours))
    , m_options(std::move(options))
{
}

// m_lifetime is declared last and therefore destroyed first: its tokens end before the
// subscription, the timer and m_refresh are torn down.
WorkerRegistration::~WorkerRegistration() = default;

// The condition for every publication. It is asked again after some awaits, because the worker id
// belongs to the shared state and can change in the meantime.
bool WorkerRegistration::publishes() const
{
    return !m_state.isCloudMachine() && !m_state.workerId.isEmpty();
}

QCoro::Task<QString> WorkerRegistration::registerWorker(CodexCatalogSnapshot snapshot)
{
    if (m_state.isCloudMachine())
        co_return QString(m_state.config.workerId);
    if (!m_options.deviceId)
        throw StateError(QStringLiteral("worker register failed: no device id"));
    const LifetimeToken alive = m_lifetime.token();
    // A copy in the coroutine frame, since m_options may be gone before the reading ends and a
    // lambda coroutine reaches its captures through the function object it was called on.
    const std::function<QCoro::Task<QString>()> readDeviceId = m_options.deviceId;
    QCoro::Task<QString> reading = readDeviceId();
    const QString deviceId = (co_await std::move(reading)).trimmed();
    // There is no id to return at this point and the code below reads m_state and m_options, so
    // the call has to end by raising.
    if (!alive)
        throwExecutionHostGone();
    // Tested after trimming: an id of blanks would otherwise register as the bare prefix. " abc "
    // gives "local_desktop_abc".
    if (deviceId.isEmpty())
        throw StateError(QStringLiteral("worker register failed: no device id"));
    const QString workerId = QStringLiteral("local_desktop_") + deviceId;
    Json capabilities = Json::object();
    capabilities["opencode"] = true;
    capabilities["local_files"] = true;
    capabilities["windows_gui"] = true;
    capabilities["codex"] = snapshot.codex;
    // Both "logged_out" and "error" give false here; only the catalogue publication tells them
    // apart.
    capabilities["codex_signed_in"] = snapshot.authState == kLoggedIn;
    Json body = Json::object();
    body["worker_id"] = json::fromString(workerId);
    body["kind"] = ExecutionHostConfig::kLocalDesktop;
    body["device_id"] = json::fromString(deviceId);
    body["display_name"] =
        json::fromString(m_options.deviceName ? m_options.deviceName() : DeviceRegistryService::deviceName());
    body["max_concurrent_turns"] = 10;
    body["capabilities"] = std::move(capabilities);
    body["app_version"] =
        json::fromString(m_options.appVersion ? m_options.appVersion() : ClientPackageMetadata::current().version);

    const ApiRequest request = api_routes::workerRegistrationRequest(m_state.routeIdentity(), body);
    QCoro::Task<ApiAnswer> sent = fetchWithExecutionTransportRetry(m_state.api, m_state.clock, request);
    const ApiAnswer answer = co_await std::move(sent);
    if (!answer.isSuccess())
        throw StateError(QStringLiteral("worker register failed: ") + QString::number(answer.statusCode)
                         + QLatin1Char(' ') + QString::fromUtf8(answer.body));
    co_return workerId;
}

// Waits for the child through a Completer that is settled by its end or by a failed start, with
// the time limit around the wait. A failed start and a timeout raise; a crash or a non-zero exit
// gives an empty string.
QCoro::Task<QString> WorkerRegistration::runCodexVersion(QString executable)
{
    // A supplied probe replaces the child process entirely, so kVersionProbeLimit is not applied
    // to it here.
    if (m_options.codexVersion) {
        QCoro::Task<QString> probe = m_options.codexVersion(executable);
        co_return co_await std::move(probe);
    }
    const ProgramInvocation invocation = programInvocation(executable.toStdString(), {"--version"});
    QStringList arguments;
    for (const std::string &argument : invocation.arguments)
        arguments.append(QString::fromStdString(argument));
    // The process deletes itself once it has ended, also after this probe
    // has given up on it.
    auto *process = new QProcess;
    process->setProcessEnvironment(helperProcessEnvironment());
    // Captured by value in both handlers, which can still run after a timeout has ended this
    // coroutine.
    const Completer<void> ended;
    QObject::connect(process, &QProcess::finished, process, [ended, process] {
        ended.complete();
        // Deferred deletion, because the object is still emitting its own signal.
        process->deleteLater();
    });
    // QProcess emits no finished() when the start fails, so this handler must settle the wait and
    // delete the object itself. A crash also arrives here but is followed by finished(), which
    // deals with it.
    QObject::connect(process, &QProcess::errorOccurred, process, [ended, process](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        ended.completeError(StateError(process->errorString()));
        process->deleteLater();
    });
    // Turns null once the process has deleted itself, which can happen before this coroutine
    // resumes.
    const QPointer<QProcess> watched(process);
    // Started after both handlers are connected, so that a failure reported from within start() is
    // not missed.
    process->start(QString::fromStdString(invocation.program), arguments);
    QCoro::Task<void> exited = withTimeout(m_state.clock, kVersionProbeLimit, ended.task(),
                                           QStringLiteral("Codex version query timed out"));
    std::exception_ptr failure;
    try {
        co_await std::move(exited);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // After a timeout the child is still running and is killed; its finished() then deletes
        // the object. After a failed start it is not running or already deleted, and nothing is
        // left to kill.
        if (QProcess *running = watched; running && running->state() != QProcess::NotRunning)
            running->kill();
        std::rethrow_exception(failure);
    }
    if (!watched)
        co_return QString();
    // The exit code means something only after a normal exit, so the exit status is tested first.
    if (watched->exitStatus() != QProcess::NormalExit || watched->exitCode() != 0)
        co_return QString();
    co_return QString::fromUtf8(watched->readAllStandardOutput()).trimmed();
}

QCoro::Task<CodexCatalogSnapshot> WorkerRegistration::loadCodexCatalogSnapshot()
{
    if (m_state.isCloudMachine())
        co_return CodexCatalogSnapshot{};
    const LifetimeToken alive = m_lifetime.token();
    // A shared copy keeps the kernel alive across the awaits, even when this object goes first.
    const std::shared_ptr<HostCodexKernel> codex = m_neighbours.codex;
    QString version;
    try {
        QCoro::Task<QString> resolved = codex->resolveExecutable();
        const QString executable = co_await std::move(resolved);
        if (!alive)
            co_return CodexCatalogSnapshot{};
        QCoro::Task<QString> probe = runCodexVersion(executable);
        version = co_await std::move(probe);
    } catch (...) {
        // No executable, a failed start and a timeout all end as "codex not present". A version
        // query that exits with code 1 does not: it gives version "" and the load goes on with
        // codex = true.
        co_return CodexCatalogSnapshot{};
    }
    if (!alive)
        co_return CodexCatalogSnapshot{};
    // Starts out as "error", so the return for an account in error below needs no change to it.
    CodexCatalogSnapshot snapshot{true, kError, version, {}};
    try {
        QCoro::Task<KernelAccountStatus> refreshed = codex->refreshAccount();
        const KernelAccountStatus status = co_await std::move(refreshed);
        if (!alive)
            co_return snapshot;
        if (status.state == KernelAccountState::error)
            co_return snapshot;
        // Any remaining state counts as logged out, "unavailable" included; publishAcpCatalog, in
        // contrast, publishes nothing for that one.
        if (status.state != KernelAccountState::signedIn) {
            snapshot.authState = kLoggedOut;
            co_return snapshot;
        }
        QCoro::Task<QList<KernelModelOption>> listing = codex->listModels();
        const QList<KernelModelOption> listed = co_await std::move(listing);
        if (!alive)
            co_return snapshot;
        HostModelPreferences &preferences = *m_neighbours.modelPreferences;
        // Assigned before the state changes to logged in: if reading or combining the saved
        // options raises, the handler below still yields "error".
        snapshot.catalog = preferences.combineCodexModelOptions(listed, preferences.readCodexModelOptions());
        snapshot.authState = kLoggedIn;
    } catch (...) {
        // The account or the model list could not be read: an "error"
        // catalogue without models, published like any other state.
        snapshot.authState = kError;
        // Keeps the rule that a catalogue has models only when signed in.
        snapshot.catalog.clear();
    }
    co_return snapshot;
}

QCoro::Task<void> WorkerRegistration::publishCodexCatalog(CodexCatalogSnapshot snapshot)
{
    if (!publishes())
        co_return;
    Json catalog = Json::array();
    for (const KernelModelOption &option : snapshot.catalog)
        catalog.push_back(codexCatalogEntry(option));
    Json body = Json::object();
    body["worker_id"] = json::fromString(m_state.workerId);
    body["kernel_type"] = "codex";
    body["runtime_version"] = json::fromString(snapshot.runtimeVersion);
    body["auth_state"] = json::fromString(snapshot.authState);
    body["catalog"] = std::move(catalog);
    const ApiRequest request = api_routes::workerKernelCatalogRequest(m_state.routeIdentity(), body);
    // Sent without the retry helper that registerWorker uses; a failure goes to the caller, and a
    // later refresh sends a new snapshot.
    QCoro::Task<ApiAnswer> sent = m_state.api.fetch(request);
    const ApiAnswer answer = co_await std::move(sent);
    if (!answer.isSuccess())
        throw HttpError(answer.statusCode,
                        QStringLiteral("Codex catalog publish failed: ") + HttpError::statusText(answer.statusCode));
}

QCoro::Task<UserApiCatalogSnapshot> WorkerRegistration::loadUserApiCatalogSnapshot()
{
    if (m_state.isCloudMachine())
        co_return UserApiCatalogSnapshot{};
    try {
        // After the await only this shared copy and other locals are used, which is why no
        // lifetime token is taken here.
        const std::shared_ptr<HostModelPreferences> preferences = m_neighbours.modelPreferences;
        QCoro::Task<HostUserEndpoint> reading = preferences->readStoredCurrentEndpoint();
        const HostUserEndpoint endpoint = co_await std::move(reading);
        const QStringList modelIds = preferences->readUserApiModelIds();
        // An address, a token and at least one model id are all required; with any of them missing
        // the result is the default, "logged_out" without models.
        if (endpoint.baseUrl.trimmed().isEmpty() || endpoint.authToken.trimmed().isEmpty() || modelIds.isEmpty())
            co_return UserApiCatalogSnapshot{};
        UserApiCatalogSnapshot snapshot{kLoggedIn, {}};
        for (const QString &modelId : modelIds) {
            KernelModelOption option;
            option.id = modelId;
            // Only ids are read from the preferences, so the id also serves as the display name.
            option.displayName = modelId;
            option.description = QStringLiteral("电脑 API");
            option.inputModalities = {QStringLiteral("text"), QStringLiteral("image")};
            snapshot.catalog.append(option);
        }
        co_return snapshot;
    } catch (...) {
        // A failed read is reported as a state of its own, so it is not mistaken for an endpoint
        // that was never set up.
        co_return UserApiCatalogSnapshot{kError, {}};
    }
}

QCoro::Task<void> WorkerRegistration::publishUserApiCatalog(UserApiCatalogSnapshot snapshot)
{
    if (!publishes())
        co_return;
    QCoro::Task<void> sent = api_routes::upsertWorkerKernelCatalog(m_state.api, m_state.workerId, AiKernel::kelvra,
                                                                   snapshot.authState, snapshot.catalog);
    co_await std::move(sent);
}

QCoro::Task<bool> WorkerRegistration::publishAcpCatalog(AiKernel kernel, QString label)
{
    // Taken outside the try block because the handler needs it as well.
    const LifetimeToken alive = m_lifetime.token();
    try {
        if (!publishes())
            co_return true;
        // Every kernel other than claudeCode selects Antigravity here and in the save below, so
        // call this with those two only.
        const std::shared_ptr<HostAcpKernel> acp =
            kernel == AiKernel::claudeCode ? m_neighbours.claude : m_neighbours.antigravity;
        QCoro::Task<KernelAccountStatus> refreshed = acp->refreshAccount();
        const KernelAccountStatus status = co_await std::move(refreshed);
        // true although nothing was sent: only the account's state may stop the caller, which
        // checks its own token.
        if (!alive || !publishes())
            co_return true;
        if (status.state == KernelAccountState::error || status.state == KernelAccountState::unavailable)
            co_return false;
        // A signed-out account is still published, with an empty model list.
        QString authState = kLoggedOut;
        QList<KernelModelOption> models;
        if (status.state == KernelAccountState::signedIn) {
            QCoro::Task<QList<KernelModelOption>> listing = acp->listModels();
            models = co_await std::move(listing);
            // Only the lifetime matters here: saving the models locally needs no worker id.
            // publishes() is asked again before sending.
            if (!alive)
                co_return true;
            const std::shared_ptr<HostModelPreferences> preferences = m_neighbours.modelPreferences;
            QCoro::Task<void> saved = kernel == AiKernel::claudeCode ? preferences->saveClaudeModelOptions(models)
                                                                     : preferences->saveAntigravityModelOptions(models);
            // Saved before it is published; a save that raises goes to the handler below and skips
            // the publication.
            co_await std::move(saved);
            if (!alive || !publishes())
                co_return true;
            authState = kLoggedIn;
        }
        QCoro::Task<void> sent =
            api_routes::upsertWorkerKernelCatalog(m_state.api, m_state.workerId, kernel, authState, models);
        co_await std::move(sent);
    } catch (...) {
        // m_state is reached through this object, so a failure that arrives after its end is
        // dropped without a log entry.
        if (alive)
            m_state.log(label + QStringLiteral(" catalog publish failed: ") + errorTextForm(std::current_exception()));
    }
    co_return true;
}

QCoro::Task<void> WorkerRegistration::publishClaudeCatalog()
{
    const LifetimeToken alive = m_lifetime.token();
    QCoro::Task<bool> claude = publishAcpCatalog(AiKernel::claudeCode, QStringLiteral("Claude"));
    const bool goOn = co_await std::move(claude);
    // A Claude account in error or unavailable ends the call: the
    // Antigravity catalogue waits for the next refresh. A failed Claude
    // publication does not.
    if (!alive || !goOn)
        co_return;
    QCoro::Task<void> antigravity = publishAntigravityCatalog();
    co_await std::move(antigravity);
}

QCoro::Task<void> WorkerRegistration::publishAntigravityCatalog()
{
    QCoro::Task<bool> antigravity = publishAcpCatalog(AiKernel::antigravity, QStringLiteral("Antigravity"));
    // The result is dropped because no further kernel follows this one.
    co_await std::move(antigravity);
}

QCoro::Task<void> WorkerRegistration::refreshCodexCatalog()
{
    const LifetimeToken alive = m_lifetime.token();
    try {
        QCoro::Task<CodexCatalogSnapshot> loading = loadCodexCatalogSnapshot();
        const CodexCatalogSnapshot snapshot = co_await std::move(loading);
        // The host may have been stopped while the snapshot was loading; it is then not published.
        if (!alive || !m_state.started)
            co_return;
        QCoro::Task<void> published = publishCodexCatalog(snapshot);
        co_await std::move(published);
    } catch (...) {
        if (alive)
            m_state.log(QStringLiteral("Codex catalog refresh failed: ") + errorTextForm(std::current_exception()));
    }
}

QCoro::Task<void> WorkerRegistration::refreshAll()
{
    const LifetimeToken alive = m_lifetime.token();
    QCoro::Task<void> codex = refreshCodexCatalog();
    // Logs its own failures, so a Codex problem does not keep the other kernels from being
    // refreshed.
    co_await std::move(codex);
    if (!alive || !m_state.started)
        co_return;
    // Has its own handler for the same reason: after a failure here the run goes on to Claude.
    try {
        QCoro::Task<UserApiCatalogSnapshot> loading = loadUserApiCatalogSnapshot();
        const UserApiCatalogSnapshot snapshot = co_await std::move(loading);
        if (!alive || !m_state.started)
            co_return;
        QCoro::Task<void> published = publishUserApiCatalog(snapshot);
        co_await std::move(published);
    } catch (...) {
        if (alive)
            m_state.log(QStringLiteral("user API catalog refresh failed: ") + errorTextForm(std::current_exception()));
    }
    if (!alive || !m_state.started)
        co_return;
    QCoro::Task<void> acp = publishClaudeCatalog();
    co_await std::move(acp);
}

QCoro::Task<void> WorkerRegistration::refreshKernelCatalogs()
{
    // An ordinary lambda that only calls a member coroutine: refreshAll's frame holds this
    // object's pointer and does not depend on the closure.
    const auto start = [this]() { return refreshAll(); };
    // A joining call shares the run already under way, whose snapshots may have been read before
    // that call was made.
    QCoro::Task<void> run = m_refresh.run(start);
    co_await std::move(run);
}

void WorkerRegistration::startCatalogRefresh()
{
    m_catalogRefreshTimer = m_state.clock.periodic(kCatalogRefreshInterval, [this] {
        // A slow refresh is not stacked under the next one.
        if (m_refresh.isRunning())
            return;
        // The timer callback cannot await, so the refresh runs detached, tied to this object by
        // the lifetime token.
        startDetached(m_state.diagnostics, m_lifetime.token(), QString::fromLatin1(ExecutionHostState::kComponent),
                      QStringLiteral("kernel_catalog_refresh_failed"), refreshKernelCatalogs());
    });
}

void WorkerRegistration::stopCatalogRefresh()
{
    // Stops further ticks only. A refresh under way goes on until it finishes or one of its checks
    // finds the host stopped.
    m_catalogRefreshTimer.cancel();
}

void WorkerRegistration::subscribeToCodexModelUpdates()
{
    // A second listener would start two refreshes for each saved catalogue.
    if (m_subscribed)
        return;
    m_subscribed = true;
    m_codexModelSubscription =
        m_neighbours.modelPreferences->codexModelUpdates().listen([this](const QList<KernelModelOption> &saved) {
            if (saved.isEmpty() || !m_state.started || m_state.disposed)
                return;
            // The saved list is used only for the empty test; the refresh loads its own snapshot.
            // It does not go through m_refresh, so it can run beside a full refresh and
            // isRefreshing() does not show it.
            startDetached(m_state.diagnostics, m_lifetime.token(), QString::fromLatin1(ExecutionHostState::kComponent),
                          QStringLiteral("codex_catalog_refresh_failed"), refreshCodexCatalog());
        });
}

void WorkerRegistration::unsubscribeFromCodexModelUpdates()
{
    m_codexModelSubscription.cancel();
    // Cleared so that a later subscribe call listens again.
    m_subscribed = false;
}
