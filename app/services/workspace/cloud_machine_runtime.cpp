/*
 * Looks after a cloud machine for the execution host: it measures and reports storage, stops
 * OpenCode and clears caches on request, and downloads an installer that it hands to a staging
 * script. The constructor fills in defaults for options left empty, and attachHost has to follow
 * before a report can be sent or the default process runner exists. The longer coroutines copy
 * lifetime tokens before they wait, so that they can tell afterwards whether this object or the
 * host is gone. Reporting turns failures into host log lines, while recovery and staging pass
 * theirs to the caller.
 */
#include "services/workspace/cloud_machine_runtime.h"

#include "core/errors.h"
#include "core/process_runner.h"
#include "platform/cloud_runtime_platform.h"
#include "services/cloud/api_service.h"
#include "services/cloud/client_package_metadata.h"
#include "services/cloud/routes/api_route.h"
#include "services/cloud/routes/api_worker_receipt_routes.h"
#include "services/desktop/runtime_paths.h"
#include "services/desktop_update/verified_native_update_download.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/remote_codex/codex_exec_server_service.h"
#include "services/workspace/session_workspace_service.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

namespace {

QString defaultAppVersion()
{
    // Version "1.4.2" with build "87" gives "1.4.2+87".
    const ClientPackageMetadata package = ClientPackageMetadata::current();
    return package.version + QLatin1Char('+') + package.buildNumber;
}

// Deletes the folder and everything in it, when it exists.
void removeCloudCacheFolder(const QString &folder)
{
    QDir dir(folder);
    // A folder that does not exist counts as done, so clearing twice succeeds. A folder that can
    // only be removed in part still throws.
    if (dir.exists() && !dir.removeRecursively())
        throw FileSystemError(QStringLiteral("Cannot delete ") + folder, folder);
}

} // namespace

CloudMachineRuntime::CloudMachineRuntime(std::shared_ptr<HostSkillMaterials> skillMaterials,
                                         CloudMachineRuntimeOptions options)
    : m_skillMaterials(std::move(skillMaterials))
    , m_options(std::move(options))
{
    // Filled in once here, so later code reads these options without testing them. The data
    // folder, version and snapshot callbacks stay optional and are tested where they are used.
    if (m_options.runtimeRoot.isEmpty())
        m_options.runtimeRoot = QString::fromStdString(cloudRuntimeRoot());
    if (m_options.stagingScriptName.isEmpty())
        m_options.stagingScriptName = QString::fromStdString(cloudUpdateStagingScriptName());
    if (!m_options.stagingInvocation)
        m_options.stagingInvocation = [](const QString &script, const QString &installer, const QString &sha256,
                                         const QString &root) {
            return cloudUpdateStagingInvocation(script.toStdString(), installer.toStdString(), sha256.toStdString(),
                                                root.toStdString());
        };
    // Only the host part is kept, because isApprovedInstallerUrl compares hosts and checks scheme,
    // port and path on their own.
    if (m_options.cloudApiHost.isEmpty())
        m_options.cloudApiHost = QUrl(ApiService::builtInBaseUrl()).host();
    if (m_options.alternativeDownloadHost.isEmpty())
        m_options.alternativeDownloadHost = QString::fromLatin1(kAlternativeDownloadHost);
    if (!m_options.download)
        m_options.download = [](QString installer, QString sha256, QUrl url) {
            return downloadVerifiedNativeUpdate(std::move(installer), std::move(sha256), std::move(url));
        };
    if (m_options.appVersion.isEmpty())
        m_options.appVersion = defaultAppVersion();
}

CloudMachineRuntime::~CloudMachineRuntime() = default;

void CloudMachineRuntime::attachHost(ExecutionHostState &state, LifetimeToken hostAlive)
{
    m_host.attach(state, std::move(hostAlive));
    // The default runner needs the host's clock, so it cannot be built in the constructor.
    // m_ownRunner owns it and the option merely points to it; a runner supplied by the caller is
    // left in place and is not owned.
    if (!m_options.processRunner) {
        m_ownRunner = std::make_unique<SystemProcessRunner>(state.clock);
        m_options.processRunner = m_ownRunner.get();
    }
}

void CloudMachineRuntime::attachOpenCode(std::weak_ptr<HostOpenCodeRuntime> openCode)
{
    m_openCode = std::move(openCode);
}

QString CloudMachineRuntime::dataFolder() const
{
    return m_options.dataFolder ? m_options.dataFolder() : RuntimePaths::ensureDataDir();
}

QCoro::Task<void> CloudMachineRuntime::reportCloudStorage()
{
    // This test comes first because the state reference may be used only while the host lives.
    if (m_host.gone())
        co_return;
    ExecutionHostState &state = m_host.state();
    if (!state.isCloudMachine() || !state.started || state.workerId.isEmpty())
        co_return;
    // Copied into the coroutine so that the handler below can test it without touching this
    // object, which may be gone by then.
    const LifetimeToken hostAlive = m_host.token();
    try {
        QCoro::Task<void> sending = sendStorageReport();
        co_await std::move(sending);
    } catch (const std::exception &error) {
        if (hostAlive)
            state.log(QStringLiteral("cloud storage report failed: ") + errorMessage(error));
    }
}

QCoro::Task<void> CloudMachineRuntime::sendStorageReport()
{
    const LifetimeToken alive = m_lifetime.token();
    const LifetimeToken hostAlive = m_host.token();
    ExecutionHostState *state = &m_host.state();
    // Quota and activity are read before the first wait, so runtime_status tells whether commands
    // were active when the report began, not when it is sent.
    const qint64 quota = state->cloudStorageQuotaBytes;
    const bool running = !state->activeCommands.isEmpty();
    const QString recycleFolder = QDir(dataFolder()).filePath(QStringLiteral("trash"));

    const qint64 workspaceBytes = co_await SessionWorkspaceService::directorySize(state->config.dataRoot);
    const qint64 recycleBytes = co_await SessionWorkspaceService::directorySize(recycleFolder);
    QString openCodeVersion;
    if (m_options.openCodeVersion) {
        QCoro::Task<QString> reading = m_options.openCodeVersion();
        openCodeVersion = co_await std::move(reading);
    }
    CodexExecServerSnapshot execServer;
    // Without the callback, the report carries the values of a default-constructed snapshot.
    if (m_options.execServerSnapshot) {
        QCoro::Task<CodexExecServerSnapshot> reading = m_options.execServerSnapshot();
        execServer = co_await std::move(reading);
    }
    // Measuring can take long. From here on both the options and the host state are read, so both
    // owners must still exist.
    if (!alive || !hostAlive)
        co_return;

    // Reaching the quota is enough: with a quota of 1000, 1000 bytes give "cleanup_only" and 999
    // give an empty mode.
    const bool hardLimit = workspaceBytes >= quota;
    Json report = Json::object();
    report["workspace_bytes"] = workspaceBytes;
    report["recycle_bytes"] = recycleBytes;
    // The recycle bytes are reported beside this figure but are not added to it, and they do not
    // count towards the limit above.
    report["used_bytes"] = workspaceBytes;
    report["hard_limit_enforced"] = hardLimit;
    report["enforcement_mode"] = hardLimit ? "cleanup_only" : "";
    report["app_version"] = json::fromString(m_options.appVersion);
    report["opencode_version"] = json::fromString(openCodeVersion);
    report["runtime_status"] = running ? "running" : "idle";
    report["guest_ipv4"] = json::fromString(execServer.guestIPv4);
    report["codex_exec_port"] = execServer.port;
    report["codex_exec_ready"] = execServer.ready;
    report["codex_exec_version"] = json::fromString(execServer.version);

    const QStringList path{QStringLiteral("api"), QStringLiteral("workers"), QStringLiteral("admin"),
                           QStringLiteral("storage"), QStringLiteral("report")};
    ApiRequest request = api_routes::withWorkerHeaders(
        api_routes::routeRequest("POST", path, report, kReportTimeout), state->routeIdentity());
    // Appends to the header list the request already carries, so it has to come after the request
    // is built.
    request.exactHeaders->append({"X-Kelvra-Worker-ID", state->workerId.toUtf8()});
    const ApiAnswer answer = co_await state->api.fetch(request);
    // An HTTP refusal arrives as an ordinary answer and is logged here; a thrown failure is logged
    // by reportCloudStorage.
    if (!answer.isSuccess() && hostAlive)
        state->log(QStringLiteral("cloud storage report rejected: HTTP ") + QString::number(answer.statusCode));
}

QCoro::Task<void> CloudMachineRuntime::stopOpenCode()
{
    const LifetimeToken alive = m_lifetime.token();
    // The lock keeps the runtime alive across the wait. If it was never attached or is already
    // gone, this step is skipped. Bindings are disposed of before the servers are stopped.
    if (const std::shared_ptr<HostOpenCodeRuntime> openCode = m_openCode.lock()) {
        co_await openCode->disposeBindings();
        openCode->stopAll();
    }
    // The member may be read only while this object lives, hence the token test. The local copy
    // then keeps the materials alive until the cleanup ends, even if this object goes first.
    if (alive && m_skillMaterials) {
        const std::shared_ptr<HostSkillMaterials> materials = m_skillMaterials;
        co_await materials->cleanupAll();
    }
}

QCoro::Task<QString> CloudMachineRuntime::handleCloudRecovery(QString action)
{
    const QString chosen = action.trimmed().toLower();
    // " Clear_Cache " is read as "clear_cache". The other two actions take one path: both stop the
    // runtime and return their own name.
    const bool clearCache = chosen == QLatin1String("clear_cache");
    if (!clearCache && chosen != QLatin1String("restart_runtime") && chosen != QLatin1String("stop_active"))
        throw FormatError(QStringLiteral("unsupported cloud recovery action"));
    const LifetimeToken alive = m_lifetime.token();
    // Stopping comes before deleting, so that OpenCode is not working in the cache folders while
    // they are removed.
    co_await stopOpenCode();
    // Throws instead of returning, so that a caller does not take an interrupted recovery for a
    // finished one.
    if (!alive)
        throw StateError(QStringLiteral("cloud recovery was stopped"));
    if (clearCache) {
        // Project files stay: only the caches below the data folder go.
        const QDir data(dataFolder());
        removeCloudCacheFolder(data.filePath(QStringLiteral("opencode/cache-home")));
        removeCloudCacheFolder(data.filePath(QStringLiteral("Temp")));
    }
    co_return chosen;
}

bool CloudMachineRuntime::isApprovedInstallerUrl(const QUrl &url) const
{
    // Anchored at both ends, so the whole path must fit: "/dl/kelvra-windows-1.20.3-setup.exe"
    // matches, while a version of "1.20" or an extra folder does not.
    static const QRegularExpression apiPath(
        QStringLiteral("^/dl/(?:tovira|kelvra)-windows-[0-9]+\\.[0-9]+\\.[0-9]+-setup\\.exe$"));
    static const QRegularExpression alternativePath(
        QStringLiteral("^/kelvra/dl/(?:tovira|kelvra)-windows-[0-9]+\\.[0-9]+\\.[0-9]+-setup\\.exe$"));
    // QUrl gives port -1 when the URL names none. An explicit 443 is accepted as the same thing;
    // 8443 is refused.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || (url.port() != -1 && url.port() != 443)
        || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    // The path as sent, so that no encoded separator or dot slips past the
    // pattern.
    const QString path = url.path(QUrl::FullyEncoded);
    // Hosts are compared whole and without regard to case, so a subdomain of an approved host does
    // not match. Each host is tied to its own path pattern.
    const QString host = url.host().toLower();
    if (host == m_options.cloudApiHost.toLower() && apiPath.match(path).hasMatch())
        return true;
    return host == m_options.alternativeDownloadHost.toLower() && alternativePath.match(path).hasMatch();
}

QCoro::Task<QString> CloudMachineRuntime::stageNativeUpdate(WorkerCommand command)
{
    static const QRegularExpression hexDigest(QStringLiteral("^[0-9a-f]{64}$"));
    const QString urlText = json::text(command.params.json(), "installer_url").trimmed();
    const QString sha256 = json::text(command.params.json(), "installer_sha256").trimmed().toLower();
    // Strict parsing makes malformed text an invalid URL instead of repairing it, and the approval
    // check then refuses it.
    const QUrl url(urlText, QUrl::StrictMode);
    if (!isApprovedInstallerUrl(url))
        throw FormatError(QStringLiteral("native update URL is not approved"));
    // The digest becomes part of a file name below, so limiting it to 64 hex digits also keeps
    // path separators out of that name. Upper-case digits pass because the text was lower-cased.
    if (!hexDigest.match(sha256).hasMatch())
        throw FormatError(QStringLiteral("native update SHA-256 is invalid"));
    const QDir root(m_options.runtimeRoot);
    const QString script = root.filePath(m_options.stagingScriptName);
    // Checked before the download, so a machine without the script fails without fetching an
    // installer.
    if (!QFileInfo(script).isFile())
        throw StateError(QStringLiteral("cloud runtime update script is missing"));
    const QString downloads = root.filePath(QStringLiteral("updates/downloads"));
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(downloads))
        throw FileSystemError(QStringLiteral("Cannot create ") + downloads, downloads);
    // Naming the file by its hash gives a repeated command for the same installer the same path.
    const QString installer = QDir(downloads).filePath(QStringLiteral("kelvra-") + sha256 + QStringLiteral(".exe"));
    const QString partial = installer + QStringLiteral(".partial");

    const LifetimeToken alive = m_lifetime.token();
    // A failure is kept here until the partial file has been looked at, so that this cleanup runs
    // after success and failure alike.
    std::exception_ptr failure;
    QString result;
    try {
        QCoro::Task<QString> downloading = m_options.download(installer, sha256, url);
        const QString downloaded = co_await std::move(downloading);
        // The options are read again below, so this object must have outlived the download.
        if (!alive)
            throw StateError(QStringLiteral("native update staging was stopped"));
        const ProgramInvocation invocation =
            m_options.stagingInvocation(script, downloaded, sha256, m_options.runtimeRoot);
        QStringList arguments;
        for (const std::string &argument : invocation.arguments)
            arguments.append(QString::fromStdString(argument));
        // Null when no runner was supplied and attachHost has not been called.
        ProcessRunner *runner = m_options.processRunner;
        if (!runner)
            throw StateError(QStringLiteral("cloud runtime update staging failed"));
        QCoro::Task<ProcessRunResult> running = runner->run(
            QString::fromStdString(invocation.program), arguments,
            std::chrono::duration_cast<std::chrono::milliseconds>(kStagingTimeout));
        const ProcessRunResult ran = co_await std::move(running);
        if (ran.timedOut)
            throw TimeoutError(QStringLiteral("cloud runtime update staging timed out"), kStagingTimeout);
        // The marker may be on either stream. The newline keeps the end of one and the start of
        // the other from forming it together.
        const QByteArray output = ran.standardOutput + '\n' + ran.standardError;
        // Both signs are required: a script that ends successfully without printing the marker
        // counts as failed.
        if (!ran.succeeded() || !output.contains(kStagedMarker))
            throw StateError(QStringLiteral("cloud runtime update staging failed"));
        result = QString::fromLatin1(kStagedMarker);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    // An empty partial file has nothing to resume; one with data stays.
    const QFileInfo partialInfo(partial);
    if (partialInfo.exists() && partialInfo.size() == 0)
        QFile::remove(partial);
    // Rethrows the stored exception with its own type, so the caller can still tell a timeout from
    // a failed staging.
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}
