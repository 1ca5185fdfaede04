/*
 * Works out the folder a session's commands run in from the parameters the host state keeps for
 * it, and weighs the size of a cloud machine's data root against a quota. The binding type picks
 * the route: a cloud project gets a folder under a common parent, while other sessions go through
 * the local path rule, which is a free function fed with the current and home folders. The host
 * must be attached before a session is asked about, since parameters, configuration and
 * diagnostics come from its state.
 */
#include "services/workspace/session_workspace_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/worker_thread.h"
#include "services/desktop/runtime_paths.h"
#include "services/execution_host/execution_host_state.h"
#include "services/workspace/cloud_storage_turn_policy.h"
#include "services/workspace/project_folder_unavailable_error.h"
#include "services/workspace/safe_path_segment.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

namespace {

// A parameter's text form, trimmed; none when absent or null.
std::optional<QString> sessionParamText(const JsonObject &params, std::string_view key)
{
    const std::optional<QString> value = json::presentTextForm(params.json(), key);
    if (!value)
        return std::nullopt;
    return value->trimmed();
}

QString sessionBindingType(const JsonObject &params)
{
    return sessionParamText(params, "binding_type").value_or(QString()).toLower();
}

// The first of the keys that is present, trimmed.
std::optional<QString> firstSessionParam(const JsonObject &params, std::string_view first, std::string_view second)
{
    // Presence decides, not content: a first key that holds only blanks still wins with an empty
    // text, and the second key is not consulted.
    if (std::optional<QString> value = sessionParamText(params, first))
        return value;
    return sessionParamText(params, second);
}

bool isExistingFolder(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

qint64 walkDirectorySize(const QString &folder)
{
    const QFileInfo root(folder);
    // exists() follows links, so a dangling link looks missing. The second test keeps it from
    // being measured as 0; it fails the isDir test below and raises instead.
    if (!root.exists() && !root.isSymLink())
        return 0;
    if (!root.isDir())
        throw FileSystemError(QStringLiteral("Cannot list folder ") + QDir::toNativeSeparators(folder), folder);
    // QDirIterator yields nothing for an unreadable folder instead of reporting an error, so
    // without this check the sum would silently come out too low. Subfolders get the same check
    // during the walk.
    if (!QDir(folder).isReadable())
        throw FileSystemError(QStringLiteral("Cannot list folder ") + QDir::toNativeSeparators(folder), folder);
    qint64 total = 0;
    // Links to files and folders are listed but neither followed nor counted.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        // Tested first because isDir and isFile answer for a link's target, which would add bytes
        // that lie elsewhere.
        if (entry.isSymLink())
            continue;
        if (entry.isDir()) {
            if (!QDir(entry.filePath()).isReadable())
                throw FileSystemError(QStringLiteral("Cannot list folder ") + QDir::toNativeSeparators(entry.filePath()),
                                      entry.filePath());
            continue;
        }
        if (entry.isFile())
            total += std::max<qint64>(entry.size(), 0);
    }
    return total;
}

} // namespace

SessionWorkspaceService::SessionWorkspaceService(SessionWorkspaceOptions options)
    : m_options(std::move(options))
{
    // The gaps are filled once here, so the methods below can call all three functions without
    // testing them; an empty std::function would throw when called.
    if (!m_options.homeFolder)
        m_options.homeFolder = [] { return executionHostHomeFolder(currentEnvironment(), hostPathStyle()); };
    if (!m_options.currentFolder)
        m_options.currentFolder = [] { return QDir::currentPath(); };
    if (!m_options.dataFolder)
        m_options.dataFolder = [] { return RuntimePaths::ensureDataDir(); };
}

void SessionWorkspaceService::attachHost(ExecutionHostState &state, LifetimeToken hostAlive)
{
    m_host.attach(state, std::move(hostAlive));
}

JsonObject SessionWorkspaceService::paramsOf(const QString &sessionId) const
{
    return m_host.state().sessionParams.value(sessionId);
}

QString SessionWorkspaceService::workspaceRootForSession(const QString &sessionId)
{
    const JsonObject params = paramsOf(sessionId);
    const QString type = sessionBindingType(params);
    if (type == QLatin1String("cloud_project"))
        return projectPathForSession(sessionId);
    // Stricter than the working folder: only the two path keys count. A session bound by project
    // id alone gets no root here, although projectPathForSession may accept that id as a folder.
    if (type == QLatin1String("local_project")) {
        const QString path = firstSessionParam(params, "binding_project_path", "project_path").value_or(QString());
        if (isExistingFolder(path))
            return path;
        throw FileSystemError(QStringLiteral("绑定的项目文件夹不可用"), path);
    }
    throw StateError(QStringLiteral("当前会话没有绑定文件工作区"));
}

QString SessionWorkspaceService::projectPathForSession(const QString &sessionId)
{
    ExecutionHostState &state = m_host.state();
    const JsonObject params = state.sessionParams.value(sessionId);
    if (sessionBindingType(params) == QLatin1String("cloud_project")) {
        // A blank workspace id counts as none, so that such sessions do not
        // all share the parent folder itself.
        QString name = safePathSegment(sessionParamText(params, "workspace_id").value_or(QString()));
        // Both names go through safePathSegment, so an id such as "a/b" gives the one folder "a_b"
        // and not a nested path.
        if (name.isEmpty())
            name = safePathSegment(sessionId);
        const QString dataRoot = state.config.dataRoot.trimmed();
        // The configured data root counts only on a cloud machine. The data folder function is
        // called only in the other case, which matters because the default one creates the folder.
        const QString parent =
            state.isCloudMachine() && !dataRoot.isEmpty()
                ? dataRoot
                : joinPath(hostPathStyle(), {m_options.dataFolder(), QString::fromLatin1(kCloudDevFolder)});
        const QString folder = joinPath(hostPathStyle(), {parent, name});
        // A folder that cannot be made shows itself at the first use.
        QDir().mkpath(folder);
        return folder;
    }
    // The command id feeds only the error text and the diagnostic record; it has no influence on
    // which folder is chosen.
    const ActiveCommandContext active = state.activeCommands.value(sessionId);
    try {
        return executionHostLocalProjectPath(params, active.commandId, m_options.currentFolder(),
                                             m_options.homeFolder(), sessionId);
    } catch (const FileSystemError &error) {
        Json fields = Json::object();
        fields["project_path"] = json::fromString(error.path());
        fields["error"] = json::fromString(error.message());
        HostDiagnosticOptions options;
        options.fields = JsonObject(std::move(fields));
        options.level = QStringLiteral("error");
        options.turnId = sessionParamText(params, "turn_id").value_or(QString());
        state.diag(QStringLiteral("project_path_unavailable"), active.commandId, sessionId, options);
        // A bare throw passes on the same exception object, so its derived type and its path
        // survive the logging.
        throw;
    }
}

qint64 SessionWorkspaceService::storageQuotaForSession(const QString &sessionId) const
{
    const JsonObject params = paramsOf(sessionId);
    const QString text =
        firstSessionParam(params, "cloud_storage_quota_bytes", "storage_quota_bytes").value_or(QString());
    bool ok = false;
    const qint64 quota = text.toLongLong(&ok);
    // "5000" is taken as 5000 bytes, while "10 GB", "0", "-1" or a number beyond 64 bits falls
    // through to the configured quota.
    if (ok && quota > 0)
        return quota;
    return m_host.state().config.cloudStorageQuotaBytes;
}

QString SessionWorkspaceService::projectPathAhead(const QString &sessionId, const JsonObject &binding)
{
    // Stored parameters win over the binding passed in, and projectPathForSession brings its
    // effects along: a cloud folder is created and a file system failure is recorded. The branches
    // below do neither.
    if (m_host.state().sessionParams.contains(sessionId))
        return projectPathForSession(sessionId);
    if (sessionBindingType(binding) == QLatin1String("cloud_project"))
        return QString();
    return executionHostLocalProjectPath(binding, QString(), m_options.currentFolder(), m_options.homeFolder(),
                                         sessionId);
}

QCoro::Task<QString> SessionWorkspaceService::storageModeAtCommandStart(QString sessionId)
{
    const ExecutionHostState &state = m_host.state();
    if (!state.isCloudMachine())
        co_return QString();
    // Quota and data root are read before the coroutine suspends, so the host state is not touched
    // after the wait, when its token may have ended.
    const qint64 quota = storageQuotaForSession(sessionId);
    QCoro::Task<qint64> measuring = directorySize(state.config.dataRoot);
    const qint64 size = co_await std::move(measuring);
    // A quota of zero or less turns the gate off. Reaching the quota exactly closes it: with a
    // quota of 1000, a size of 1000 gives the cleanup mode and 999 gives the empty text.
    co_return quota > 0 && size >= quota ? QString::fromLatin1(CloudStorageTurnPolicy::kCleanupOnly) : QString();
}

QCoro::Task<qint64> SessionWorkspaceService::directorySize(QString folder)
{
    // The closure holds its own copy of the path, so the walk on the worker does not reach into
    // this coroutine's frame.
    std::function<qint64()> walk = [folder] { return walkDirectorySize(folder); };
    QCoro::Task<qint64> walking = runOnWorkerThread<qint64>(std::move(walk));
    co_return co_await std::move(walking);
}

QString executionHostLocalProjectPath(const JsonObject &params, const QString &activeCommandId,
                                      const QString &currentFolder, const QString &homeFolder,
                                      const QString &sessionId)
{
    const std::optional<QString> pathValue = firstSessionParam(params, "binding_project_path", "project_path");
    // A path key that is present shuts out the project id even when blank: a blank project_path
    // with project_id "/p" leads to the home folder, not to "/p".
    const QString candidate =
        pathValue ? *pathValue : firstSessionParam(params, "binding_project_id", "project_id").value_or(QString());
    if (!candidate.isEmpty()) {
        if (isExistingFolder(candidate))
            return candidate;
        // An id that names no folder is simply not a path and falls through to the home folder. A
        // bound path must stop here, or the session's commands would run in an unrelated folder.
        if (pathValue) {
            const QString turnId = sessionParamText(params, "turn_id").value_or(QString());
            throw ProjectFolderUnavailableError(
                QStringLiteral("Bound project directory unavailable; refusing working-directory fallback (session_id=")
                    + sessionId + QStringLiteral(", command_id=") + activeCommandId + QStringLiteral(", turn_id=")
                    + turnId + QLatin1Char(')'),
                candidate);
        }
    }
    const QString home = homeFolder.trimmed();
    if (isExistingFolder(home))
        return home;
    // The last resort is returned without checking that it exists.
    return currentFolder;
}

QString executionHostHomeFolder(const EnvironmentMap &environment, PathStyle style)
{
    if (style == PathStyle::windows) {
        if (std::optional<QString> profile = environmentValue(environment, QStringLiteral("USERPROFILE"), style))
            return *profile;
    }
    return environmentValue(environment, QStringLiteral("HOME"), style).value_or(QString());
}
