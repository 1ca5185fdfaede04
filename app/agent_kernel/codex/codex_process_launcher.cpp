/*
 * Chooses the Codex program to run, gets its home folder and environment ready, and starts it as
 * an app server on its standard streams. Settings come from the process environment with the
 * launcher's own overrides laid over it, read again for each lookup, so no state is kept between
 * calls. A launch goes in a fixed order: find the executable, prepare the managed home, stop
 * leftover servers, build the child's environment, start the process and hand it to the transport.
 * Transcripts of older threads are brought over from the legacy home separately, on request. Path
 * comparisons go through one normalised absolute form, with the letter-case rule of the platform.
 */
#include "agent_kernel/codex/codex_process_launcher.h"

#include "agent_kernel/agent_child_environment.h"
#include "agent_kernel/codex/codex_stale_app_servers.h"
#include "agent_kernel/codex/process_codex_rpc_transport.h"
#include "agent_kernel/devin/windows_process_job.h"
#include "core/errors.h"
#include "services/codex_runtime/codex_runtime_store.h"
#include "services/codex_runtime/codex_runtime_unavailable_error.h"
#include "services/desktop/runtime_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>

#include <qcoro/qcoroprocess.h>

#include <filesystem>
#include <system_error>

namespace {

const QString kCodexPackageFile = QStringLiteral("codex-package.json");
const QString kCodexPathFolder = QStringLiteral("codex-path");
const QString kSessionsFolder = QStringLiteral("sessions");

Qt::CaseSensitivity pathCase(PathStyle style)
{
    return style == PathStyle::windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

// Cleaning leaves forward slashes, so Windows paths are turned back to backslashes; sameFolder and
// isInside compare these strings directly. Symbolic links are not resolved.
QString absolutePath(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return hostPathStyle() == PathStyle::windows ? QDir::toNativeSeparators(absolute) : absolute;
}

bool sameFolder(const QString &a, const QString &b)
{
    return absolutePath(a).compare(absolutePath(b), pathCase(hostPathStyle())) == 0;
}

// Whether the path lies strictly inside the folder (both absolute).
bool isInside(const QString &path, const QString &folder)
{
    QString prefix = absolutePath(folder);
    const QChar separator = pathSeparator(hostPathStyle());
    // The separator at the end keeps sibling names out: with folder /a/versions, the path
    // /a/versions2/x does not match /a/versions/. The folder itself does not match either. A root
    // folder already ends with one.
    if (!prefix.endsWith(separator))
        prefix += separator;
    return absolutePath(path).startsWith(prefix, pathCase(hostPathStyle()));
}

void makePrivateFolder(const QString &path)
{
    // mkpath also succeeds when the folder exists, so the permissions below are set again on every
    // call.
    if (!QDir().mkpath(path))
        throw FileSystemError(QStringLiteral("Cannot create the Codex home"), path);
    // The home holds the agent's sign-in; other users must not read it.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Replaces the target whole: a reader sees the old file or the new one.
void copyReplacing(const QString &source, const QString &target, bool privateFile)
{
    namespace fs = std::filesystem;
    const fs::path from = source.toStdWString();
    const fs::path to = target.toStdWString();
    // The staging file lies beside the target, so the rename stays within one folder and needs no
    // second copy of the data.
    fs::path staging = to;
    staging += L".copying";
    std::error_code error;
    fs::copy_file(from, staging, fs::copy_options::overwrite_existing, error);
    // Permissions are narrowed before the rename, so the sign-in file never appears under its
    // final name with wider ones.
    if (!error && privateFile)
        fs::permissions(staging, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    if (!error)
        fs::rename(staging, to, error);
    if (error) {
        // Only the rename touches the target, so after a failed copy the old file is still there
        // and just the staging file has to go.
        fs::remove(staging, error);
        throw FileSystemError(QStringLiteral("Cannot copy into the Codex home"), target);
    }
}

// Only the file name is lowered here; the caller must pass the thread id in lower case already, or
// nothing matches.
bool isTranscriptOf(const QString &fileName, const QString &threadId)
{
    const QString lower = fileName.toLower();
    return lower.endsWith(QStringLiteral(".jsonl")) && lower.contains(threadId);
}

// A missing folder, or a walk that breaks off before a match, counts as holding no transcript; no
// error is raised.
bool holdsTranscript(const QString &sessions, const QString &threadId)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path root = sessions.toStdWString();
    if (!fs::is_directory(root, error))
        return false;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error) && isTranscriptOf(QString::fromStdWString(it->path().filename().wstring()), threadId))
            return true;
    }
    return false;
}

bool isThreadId(const QString &id)
{
    if (id.size() != 36)
        return false;
    for (const QChar c : id) {
        // isDigit also accepts digits of other scripts, hence the ASCII limit. Upper-case letters
        // are refused, which is why importLegacyThread lowers the id first. Path separators and
        // dots cannot get through.
        if (!(c.isDigit() && c.unicode() < 128) && !(c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            && c != QLatin1Char('-'))
            return false;
    }
    return true;
}

} // namespace

EnvironmentMap CodexProcessLauncher::mergedEnvironment() const
{
    EnvironmentMap merged = currentEnvironment();
    const PathStyle style = hostPathStyle();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        if (style == PathStyle::windows) {
            // Windows variable names ignore letter case, so an override "Path" has to push out an
            // inherited "PATH"; otherwise both would stand in the map and the child could see
            // either value.
            for (const QString &name : merged.keys()) {
                if (name.compare(it.key(), Qt::CaseInsensitive) == 0)
                    merged.remove(name);
            }
        }
        merged.insert(it.key(), it.value());
    }
    return merged;
}

// Merges the environment anew on each call, so a changed override takes effect at the next lookup.
// The value comes back without surrounding blanks.
std::optional<QString> CodexProcessLauncher::lookup(const QString &name) const
{
    const auto value = nonBlankEnvironmentValue(mergedEnvironment(), name, hostPathStyle());
    if (!value)
        return std::nullopt;
    return value->trimmed();
}

// On Linux the per-user data root stands where %LOCALAPPDATA% stands on
// Windows.
static std::optional<QString> localAppData(const CodexProcessLauncher &launcher,
                                           const std::optional<QString> &windows,
                                           const std::optional<QString> &xdgDataHome,
                                           const std::optional<QString> &home)
{
    (void)launcher;
    if (hostPathStyle() == PathStyle::windows)
        return windows;
    // The XDG rules allow only absolute paths here, so a relative value is passed over and the
    // home folder decides: HOME=/home/u gives /home/u/.local/share.
    if (xdgDataHome && xdgDataHome->startsWith(QLatin1Char('/')))
        return xdgDataHome;
    if (home)
        return *home + QStringLiteral("/.local/share");
    return std::nullopt;
}

// Always gives a path, with the temporary folder as the last resort. On Linux with only
// HOME=/home/u set, the result is /home/u/.local/share/Kelvra/CodexHome.
QString CodexProcessLauncher::managedCodexHomePath() const
{
    const PathStyle style = hostPathStyle();
    if (const auto configured = lookup(QStringLiteral("KELVRA_CODEX_HOME")))
        return absolutePath(*configured);
    const auto home = lookup(QStringLiteral("HOME"));
    if (const auto data = localAppData(*this, lookup(QStringLiteral("LOCALAPPDATA")),
                                       lookup(QStringLiteral("XDG_DATA_HOME")), home))
        return absolutePath(joinPath(style, {*data, QStringLiteral("Kelvra"), QStringLiteral("CodexHome")}));
    // Reached only on Windows when LOCALAPPDATA is not set but HOME is; elsewhere a known HOME has
    // already given a data folder above.
    if (home)
        return absolutePath(joinPath(style, {*home, QStringLiteral(".kelvra"), QStringLiteral("codex-home")}));
    return absolutePath(joinPath(style, {QDir::tempPath(), QStringLiteral("kelvra-codex-home")}));
}

QString CodexProcessLauncher::legacyCodexHomePath() const
{
    // CODEX_HOME is read here as the user's own setting, before childEnvironmentFor replaces it
    // for the child. It may name the managed home itself, so callers compare the two folders
    // before copying.
    for (const QString &name : {QStringLiteral("KELVRA_CODEX_LEGACY_HOME"), QStringLiteral("CODEX_HOME")}) {
        if (const auto value = lookup(name))
            return absolutePath(*value);
    }
    for (const QString &name : {QStringLiteral("USERPROFILE"), QStringLiteral("HOME")}) {
        if (const auto profile = lookup(name))
            return absolutePath(joinPath(hostPathStyle(), {*profile, QStringLiteral(".codex")}));
    }
    return {};
}

// Marks the boundary for cleanupStaleManagedAppServers: only an executable below this folder lets
// it stop processes, and an empty result turns it off.
QString CodexProcessLauncher::managedVersionsPath() const
{
    const auto data = localAppData(*this, lookup(QStringLiteral("LOCALAPPDATA")), lookup(QStringLiteral("XDG_DATA_HOME")),
                                   lookup(QStringLiteral("HOME")));
    if (!data)
        return {};
    return absolutePath(joinPath(hostPathStyle(), {*data, QStringLiteral("Kelvra"), QStringLiteral("Runtime"),
                                                   QStringLiteral("Codex"), QStringLiteral("versions")}));
}

EnvironmentMap CodexProcessLauncher::childEnvironmentFor(EnvironmentMap environment, const QString &managedHome,
                                                         const std::optional<QString> &codexPathFolder,
                                                         PathStyle style)
{
    // Filtering comes first, so the variables set below are added to the reduced environment and
    // replace inherited values of the same name.
    environment = withoutSecretVariables(std::move(environment));
    environment.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
    environment.insert(QStringLiteral("CODEX_HOME"), managedHome);
    environment.insert(QStringLiteral("CODEX_SQLITE_HOME"), managedHome);
    if (!codexPathFolder)
        return environment;

    QStringList names;
    for (const QString &name : environment.keys()) {
        if (name.compare(QStringLiteral("path"), Qt::CaseInsensitive) == 0)
            names.append(name);
    }
    // All spellings of the search path are reduced to one variable. "Path" wins when present and
    // is also the name used when there is none; a lone "PATH" keeps its spelling.
    const QString kept = names.isEmpty() || names.contains(QStringLiteral("Path")) ? QStringLiteral("Path")
                                                                                 : names.constLast();
    const QString oldValue = environment.value(kept);
    for (const QString &name : names) {
        if (name != kept)
            environment.remove(name);
    }
    const QChar separator = style == PathStyle::windows ? QLatin1Char(';') : QLatin1Char(':');
    // The runtime's folder goes first and later repeats of it are dropped, along with blank
    // entries. With /r/codex-path and the old value "/usr/bin: :/r/codex-path:/bin", the result is
    // "/r/codex-path:/usr/bin:/bin".
    QStringList entries{*codexPathFolder};
    for (const QString &entry : oldValue.split(separator)) {
        const QString trimmed = entry.trimmed();
        if (trimmed.isEmpty() || trimmed.compare(*codexPathFolder, pathCase(style)) == 0)
            continue;
        entries.append(trimmed);
    }
    environment.insert(kept, entries.join(separator));
    return environment;
}

EnvironmentMap CodexProcessLauncher::childEnvironmentForExecutable(const QString &executable) const
{
    // Goes up two levels, from the program to the folder above its own: /r/bin/codex gives /r.
    const QDir runtime = QFileInfo(QFileInfo(executable).absolutePath()).dir();
    std::optional<QString> codexPath;
    // Both the package file and the folder must be there; for any other layout the search path is
    // passed on unchanged.
    if (QFileInfo(runtime.filePath(kCodexPackageFile)).isFile() && QFileInfo(runtime.filePath(kCodexPathFolder)).isDir())
        codexPath = absolutePath(runtime.filePath(kCodexPathFolder));
    return childEnvironmentFor(mergedEnvironment(), managedCodexHomePath(), codexPath, hostPathStyle());
}

QCoro::Task<QString> CodexProcessLauncher::resolveExecutable() const
{
    // An explicit executable counts even when external installations are not allowed; the variable
    // does not. If an explicit one is set but is no file, the variable is not consulted and the
    // search goes on with the managed runtime.
    std::optional<QString> candidate = executable;
    if (!candidate && allowExternalCodex)
        candidate = lookup(QStringLiteral("KELVRA_CODEX_PATH"));
    if (candidate && !candidate->trimmed().isEmpty() && QFileInfo(candidate->trimmed()).isFile())
        co_return absolutePath(candidate->trimmed());

    const QString applicationFolder = RuntimePaths::appDir();
    if (!applicationFolder.isEmpty()) {
        const CodexRuntimeStore store(RuntimePaths::codexRuntimeRootFor(mergedEnvironment(), hostPathStyle()));
        // The store's error is kept rather than raised at once: without external installations it
        // is the answer for the caller, with them it is dropped and the search continues.
        std::exception_ptr failure;
        QString resolved;
        try {
            const ResolvedCodexRuntime runtime = co_await store.resolveExecutable(applicationFolder);
            resolved = runtime.executable;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            co_return resolved;
        if (!allowExternalCodex)
            std::rethrow_exception(failure);
    }
    if (!allowExternalCodex)
        throw CodexRuntimeUnavailableError(QStringLiteral("Tovira managed Codex runtime is unavailable"));

    const PathStyle style = hostPathStyle();
    if (style == PathStyle::windows) {
        if (const auto appData = lookup(QStringLiteral("APPDATA"))) {
            const QString nested = QStringLiteral("\\npm\\node_modules\\@openai\\codex\\node_modules\\@openai");
            // Native programs come before codex.cmd, since launch has to run a batch file through
            // cmd.exe.
            const QStringList tails{
                nested + QStringLiteral("\\codex-win32-x64\\vendor\\x86_64-pc-windows-msvc\\bin\\codex.exe"),
                nested + QStringLiteral("\\codex-win32-arm64\\vendor\\aarch64-pc-windows-msvc\\bin\\codex.exe"),
                QStringLiteral("\\npm\\node_modules\\@openai\\codex-win32-x64\\vendor\\x86_64-pc-windows-msvc\\bin\\codex.exe"),
                QStringLiteral("\\npm\\node_modules\\@openai\\codex-win32-arm64\\vendor\\aarch64-pc-windows-msvc\\bin\\codex.exe"),
                QStringLiteral("\\npm\\codex.cmd")};
            for (const QString &tail : tails) {
                if (QFileInfo(*appData + tail).isFile())
                    co_return absolutePath(*appData + tail);
            }
        }
        for (const QString &name : {QStringLiteral("codex.cmd"), QStringLiteral("codex.exe"), QStringLiteral("codex")}) {
            QProcess where;
            const QStringList arguments{name};
            const QString program = QStringLiteral("where.exe");
            auto wrapped = qCoro(where);
            if (!co_await wrapped.start(program, arguments))
                continue;
            co_await wrapped.waitForFinished(std::chrono::seconds(30));
            if (where.exitStatus() != QProcess::NormalExit || where.exitCode() != 0)
                continue;
            // where.exe can print several matches, one per line; the first that is an existing
            // file wins. Trimming also removes the carriage return.
            for (const QString &line : QString::fromLocal8Bit(where.readAllStandardOutput()).split(QLatin1Char('\n'))) {
                const QString path = line.trimmed();
                if (!path.isEmpty() && QFileInfo(path).isFile())
                    co_return absolutePath(path);
            }
        }
    } else {
        // This searches the PATH of the current process; overrides in the launcher's environment
        // play no part.
        const QString found = QStandardPaths::findExecutable(QStringLiteral("codex"));
        if (!found.isEmpty())
            co_return absolutePath(found);
    }
    throw CodexRuntimeUnavailableError(QStringLiteral("Codex CLI was not found. Install the official Codex CLI first."));
}

QCoro::Task<void> CodexProcessLauncher::prepareManagedCodexHome() const
{
    const QString managed = managedCodexHomePath();
    // Done before the early return, so the managed home exists even when there is nothing to bring
    // over.
    makePrivateFolder(managed);
    const QString legacy = legacyCodexHomePath();
    if (legacy.isEmpty() || sameFolder(legacy, managed) || !QFileInfo(legacy).isDir())
        co_return;
    const QDir from(legacy);
    const QDir to(managed);
    for (const QString &name : {QStringLiteral("auth.json"), QStringLiteral("config.toml"),
                                QStringLiteral("models_cache.json"), QStringLiteral("AGENTS.md")}) {
        const QFileInfo source(from.filePath(name));
        if (!source.isFile())
            continue;
        const QFileInfo target(to.filePath(name));
        const bool isAuth = name == QStringLiteral("auth.json");
        // Settings are copied once, so later changes in the managed home stay. The sign-in also
        // follows a newer legacy file: one from 10:00 replaces a managed one from 9:00, while
        // equal times leave it alone.
        const bool copy = !target.exists() || (isAuth && target.lastModified() < source.lastModified());
        if (copy)
            copyReplacing(source.filePath(), target.filePath(), isAuth);
    }
    co_return;
}

QCoro::Task<int> CodexProcessLauncher::cleanupStaleManagedAppServers(std::optional<QString> executable) const
{
    QString path;
    if (executable) {
        path = *executable;
    } else {
        // No executable means nothing to clean up, so a failed search ends in 0 instead of an
        // error.
        try {
            path = co_await resolveExecutable();
        } catch (...) {
            co_return 0;
        }
    }
    path = path.trimmed();
    const QString versions = managedVersionsPath();
    // A Codex from elsewhere, such as /usr/bin/codex, ends here with 0, and no process is stopped.
    if (path.isEmpty() || versions.isEmpty() || !isInside(path, versions))
        co_return 0;
    // Both never fail.
    int stopped = 0;
    if (hostPathStyle() == PathStyle::windows)
        stopped = co_await codex_stale_app_servers::stopWithPowerShell(versions);
    else
        stopped = co_await codex_stale_app_servers::stopFromProcScan(versions);
    co_return stopped;
}

QCoro::Task<std::shared_ptr<ProcessCodexRpcTransport>> CodexProcessLauncher::launch() const
{
    // The resolved program is needed by the steps after it, and the home must exist before the
    // child starts, because CODEX_HOME points there.
    const QString program = co_await resolveExecutable();
    co_await prepareManagedCodexHome();
    co_await cleanupStaleManagedAppServers(program);

    // Filled from the computed map alone. Were it left out, QProcess would pass on the parent's
    // whole environment, including the variables filtered out above.
    QProcessEnvironment childEnvironment;
    const EnvironmentMap variables = childEnvironmentForExecutable(program);
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        childEnvironment.insert(it.key(), it.value());

    QStringList arguments{QStringLiteral("app-server"), QStringLiteral("--stdio"), QStringLiteral("--enable"),
                          QStringLiteral("deferred_executor")};
    QString started = program;
    const QString lower = program.toLower();
    // A batch file needs the command interpreter. The prepends run backwards, giving cmd.exe /d /c
    // program app-server and so on; /d skips the interpreter's AutoRun commands.
    if (hostPathStyle() == PathStyle::windows && (lower.endsWith(QStringLiteral(".cmd")) || lower.endsWith(QStringLiteral(".bat")))) {
        arguments.prepend(program);
        arguments.prepend(QStringLiteral("/c"));
        arguments.prepend(QStringLiteral("/d"));
        started = QStringLiteral("cmd.exe");
    }

    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(childEnvironment);
    // Standard output carries the protocol, so error output must not be mixed into it.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    WindowsProcessJob::prepareChild(*process);
    auto wrapped = qCoro(*process);
    if (!co_await wrapped.start(started, arguments))
        throw CodexRuntimeUnavailableError(QStringLiteral("Failed to start Codex App Server: ") + process->errorString());
    // Ownership of the running process passes to the transport; until then a throw destroys it
    // along with the local pointer.
    co_return co_await ProcessCodexRpcTransport::attach(std::move(process));
}

QCoro::Task<bool> CodexProcessLauncher::importLegacyThread(QString threadId) const
{
    namespace fs = std::filesystem;
    const QString id = threadId.trimmed().toLower();
    if (!isThreadId(id))
        co_return false;
    co_await prepareManagedCodexHome();

    const QString managedSessions = QDir(managedCodexHomePath()).filePath(kSessionsFolder);
    // A transcript already in the managed home settles the matter, and the legacy home is not
    // read.
    if (holdsTranscript(managedSessions, id))
        co_return true;
    const QString legacy = legacyCodexHomePath();
    if (legacy.isEmpty() || sameFolder(legacy, managedCodexHomePath()))
        co_return false;
    const QString legacySessions = absolutePath(QDir(legacy).filePath(kSessionsFolder));
    if (!QFileInfo(legacySessions).isDir())
        co_return false;

    bool found = false;
    std::error_code error;
    const fs::path root = legacySessions.toStdWString();
    // The walk does not stop at the first match, since several files may carry the same thread id
    // and each is to be copied.
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const fs::directory_entry &entry = *it;
        // is_regular_file follows links, so links are sorted out first; otherwise a link could
        // bring in a file from outside the sessions folder.
        if (entry.is_symlink(error) || !entry.is_regular_file(error))
            continue;
        const QString path = QString::fromStdWString(entry.path().wstring());
        if (!isTranscriptOf(QFileInfo(path).fileName(), id) || !isInside(path, legacySessions))
            continue;
        found = true;
        // Keeps the subfolders: with /h/.codex/sessions, 18 characters long, the file
        // /h/.codex/sessions/2025/t.jsonl is cut from position 19 and gives 2025/t.jsonl.
        const QString relative = absolutePath(path).mid(legacySessions.size() + 1);
        const QString target = QDir(managedSessions).filePath(relative);
        if (!QDir().mkpath(QFileInfo(target).absolutePath()))
            throw FileSystemError(QStringLiteral("Cannot create the Codex sessions folder"), target);
        // A file already in place is left as it is but still counts as found.
        if (!QFileInfo::exists(target))
            copyReplacing(path, target, false);
    }
    // A walk that broke off is an error even if some transcripts were copied; those stay, and a
    // later call finds them in the managed home.
    if (error)
        throw FileSystemError(QStringLiteral("Cannot read the Codex sessions folder: ") + QString::fromStdString(error.message()),
                              legacySessions);
    co_return found;
}
