/*
 * Finds the Antigravity ACP server, starts it as a child process and looks after the files and
 * temporary folders around it. A launch resolves the program, prepares an environment and a folder
 * of its own, picks a proxy, starts the process and hands it to a transport. The process id that
 * `launch` leaves in the folder is what `cleanStaleExtractions` later reads to tell a live folder
 * from an abandoned one. On the account side, `rememberTokenTemplate` saves the token file without
 * its refresh token, and `importCliAccount` can later fill that template with the CLI's. Settings
 * are looked up in the merged environment, so `extraEnvironment` steers the paths as well as the
 * child.
 */
#include "agent_kernel/antigravity/antigravity_process_launcher.h"

#include "agent_kernel/acp/acp_prompt.h"
#include "agent_kernel/acp/process_devin_acp_transport.h"
#include "agent_kernel/agent_child_environment.h"
#include "agent_kernel/devin/windows_process_job.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/folders.h"
#include "platform/generic_credential.h"
#include "platform/client_platform.h"
#include "platform/installed_programs.h"
#include "platform/internet_proxy_settings.h"
#include "platform/running_processes.h"
#include "models/turn_failure_reason.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpSocket>


#include <nlohmann/json.hpp>

namespace {

const QString kAgyServerOverride = QStringLiteral("TOVIRA_AGY_ACP_PATH");
const QString kAgyOwnerMarker = QStringLiteral(".tovira-owner-pid");
const char kAgyOAuthPersonal[] = "oauth-personal";

QString agyJoin(const QString &folder, const QString &tail)
{
    return QDir::toNativeSeparators(folder + QLatin1Char('/') + tail);
}

QString agyServerFileName()
{
    return QString::fromStdString(installed_programs::executableFileName(AntigravityProcessLauncher::kServerName));
}

// Lenient: a missing or unreadable file, bad JSON or another value reads as
// an empty object.
Json agyReadJsonObject(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Json::object();
    const std::optional<Json> parsed = json::parse(file.readAll());
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

// Written where it stands (not through a temporary file) and flushed.
void agyWriteInPlace(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // A short write counts as a failure too. Opening truncates the file, so after a throw the old
    // content is gone and the new may be incomplete.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size() || !file.flush())
        throw FileSystemError(QStringLiteral("Cannot write the file: ") + file.errorString(), path);
}

// The sizes of the files below the folder, links neither followed nor
// counted; then the folder goes. 0 when anything of it fails.
qint64 agyDeleteFolderCounting(const QString &path)
{
    qint64 total = 0;
    QDirIterator files(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo info = files.nextFileInfo();
        if (!info.isSymLink())
            total += info.size();
    }
    // The sizes have to be summed before this call. A removal that fails halfway may have deleted
    // some files already and still reports 0.
    return QDir(path).removeRecursively() ? total : 0;
}

QProcessEnvironment agyProcessEnvironment(const EnvironmentMap &variables)
{
    // Starts empty rather than from the application's environment, so a variable that `launch`
    // removed cannot come back by inheritance.
    QProcessEnvironment environment;
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        environment.insert(it.key(), it.value());
    return environment;
}

} // namespace

EnvironmentMap AntigravityProcessLauncher::mergedEnvironment() const
{
    // The extra variables go in last and so win over inherited ones with the same key.
    EnvironmentMap merged = currentEnvironment();
    for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it)
        merged.insert(it.key(), it.value());
    return merged;
}

// A configured `GEMINI_HOME` is used as it is, with nothing appended; otherwise `.gemini` is added
// to the user's home. With only HOME=/home/u set, the result is /home/u/.gemini. The token,
// settings, template and opt-out files all hang below this folder.
QString AntigravityProcessLauncher::geminiHome() const
{
    const EnvironmentMap merged = mergedEnvironment();
    const QString configured = merged.value(QStringLiteral("GEMINI_HOME")).trimmed();
    if (!configured.isEmpty())
        return configured;
    QString home = merged.value(QStringLiteral("USERPROFILE")).trimmed();
    if (home.isEmpty())
        home = merged.value(QStringLiteral("HOME")).trimmed();
    return agyJoin(home, QStringLiteral(".gemini"));
}

QString AntigravityProcessLauncher::serverFolder() const
{
    return agyJoin(geminiHome(), QStringLiteral("antigravity-acp"));
}

QString AntigravityProcessLauncher::tokenPath() const
{
    return agyJoin(serverFolder(), QStringLiteral("acp_token.json"));
}

QString AntigravityProcessLauncher::settingsPath() const
{
    return agyJoin(serverFolder(), QStringLiteral("settings.json"));
}

QString AntigravityProcessLauncher::optOutMarkerPath() const
{
    return agyJoin(serverFolder(), QStringLiteral(".tovira-no-cli-import"));
}

QString AntigravityProcessLauncher::tokenTemplatePath() const
{
    return tokenPath() + QStringLiteral(".tovira-template");
}

// `launch` creates its folders here and `cleanStaleExtractions` looks for them here. Both need the
// same `LOCALAPPDATA`, or the clean-up searches a different place.
QString AntigravityProcessLauncher::tempRoot() const
{
    QString base = mergedEnvironment().value(QStringLiteral("LOCALAPPDATA")).trimmed();
    if (base.isEmpty())
        base = QDir::tempPath();
    return agyJoin(base, QStringLiteral("Kelvra/agy-temp"));
}

// ---- Finding and starting the server ---------------------------------------------------

QCoro::Task<QString> AntigravityProcessLauncher::resolveServer() const
{
    const EnvironmentMap merged = mergedEnvironment();
    const QString override = merged.value(kAgyServerOverride).trimmed();
    // An override that names no existing file is passed over without an error, and the normal
    // search goes on.
    if (!override.isEmpty() && QFileInfo(override).isFile())
        co_return QDir::toNativeSeparators(QFileInfo(override).absoluteFilePath());

    const QString fileName = agyServerFileName();
    const QString localAppData = merged.value(QStringLiteral("LOCALAPPDATA")).trimmed();
    QString home = merged.value(QStringLiteral("USERPROFILE")).trimmed();
    if (home.isEmpty())
        home = merged.value(QStringLiteral("HOME")).trimmed();
    // The order is the precedence: the folder below `LOCALAPPDATA` wins over `.local/bin`, and
    // both win over the search path.
    QStringList candidates;
    if (!localAppData.isEmpty())
        candidates.append(agyJoin(localAppData, QStringLiteral("agy/acp/") + fileName));
    if (!home.isEmpty())
        candidates.append(agyJoin(home, QStringLiteral(".local/bin/") + fileName));
    for (const QString &candidate : candidates) {
        if (QFileInfo(candidate).isFile())
            co_return candidate;
    }

    // The search path of the merged environment, read here rather than by a
    // lookup program: no child process to wait for, none that would see the
    // application's environment.
    const QString searchPath = merged.contains(QStringLiteral("PATH")) ? merged.value(QStringLiteral("PATH"))
                                                                        : merged.value(QStringLiteral("Path"));
    QStringList folders;
    for (const QString &folder : searchPath.split(QDir::listSeparator(), Qt::SkipEmptyParts)) {
        if (!folder.trimmed().isEmpty())
            folders.append(folder.trimmed());
    }
    // `findExecutable` searches the application's own path when given an empty list, so it must
    // not be called without folders.
    if (!folders.isEmpty()) {
        const QString found = QStandardPaths::findExecutable(fileName, folders);
        if (!found.isEmpty())
            co_return QDir::toNativeSeparators(found);
    }
    // The install line is the one of the system the user is on.
    if (QLatin1String(clientPlatformName()) == QLatin1String("windows"))
        throw agentUnavailableError(QStringLiteral(
            "未找到 Antigravity ACP 服务。请先安装 Antigravity CLI（irm https://antigravity.google/cli/install.ps1 | "
            "iex），并把官方 ACP 服务 agy_acp_server 解压到 %LOCALAPPDATA%\\agy\\acp"),
            QStringLiteral("Antigravity"));
    throw agentUnavailableError(QStringLiteral(
        "未找到 Antigravity ACP 服务。请先安装 Antigravity CLI，并把官方 ACP 服务 agy_acp_server 放到 ~/.local/bin 或 PATH "
        "中的文件夹"),
        QStringLiteral("Antigravity"));
}

QCoro::Task<std::shared_ptr<DevinAcpTransport>> AntigravityProcessLauncher::launch() const
{
    // Throws when no server is found, before any folder has been created.
    const QString server = co_await resolveServer();

    EnvironmentMap environment = withoutSecretVariables(mergedEnvironment());
    environment.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
    // Removed after the merge, so the child does not see these two keys even when
    // `extraEnvironment` supplies them.
    environment.remove(QStringLiteral("GEMINI_API_KEY"));
    environment.remove(QStringLiteral("GOOGLE_API_KEY"));

    const QString root = tempRoot();
    makeFolder(root);
    // Qt replaces the X's with random characters, which gives parallel launches separate folders.
    // `cleanStaleExtractions` recognises them by the "starting-" prefix, so the two must change
    // together.
    QTemporaryDir created(QDir(root).filePath(QStringLiteral("starting-XXXXXX")));
    if (!created.isValid())
        throw FileSystemError(QStringLiteral("Cannot create the launch folder: ") + created.errorString(), root);
    // The folder outlives the server: a later clean-up removes it.
    created.setAutoRemove(false);
    const QString launchFolder = QDir::toNativeSeparators(created.path());
    // Temporary files the server puts where these variables point land in its own folder and go
    // away with it at clean-up.
    environment.insert(QStringLiteral("TMP"), launchFolder);
    environment.insert(QStringLiteral("TEMP"), launchFolder);

    const QString proxy = co_await resolveProxy();
    // All four spellings get the same value or none. If `HTTPS_PROXY` names a dead proxy and no
    // other candidate answers, the inherited value is removed too, instead of reaching the server.
    for (const char *name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) {
        if (proxy.isEmpty())
            environment.remove(QString::fromLatin1(name));
        else
            environment.insert(QString::fromLatin1(name), proxy);
    }

    auto process = std::make_unique<QProcess>();
    process->setProgram(server);
    process->setWorkingDirectory(QFileInfo(server).absolutePath());
    process->setProcessEnvironment(agyProcessEnvironment(environment));
    process->setProcessChannelMode(QProcess::SeparateChannels);
    WindowsProcessJob::prepareChild(*process);
    // Connected before the start: a program that cannot start may say so
    // inside start() itself.
    const Completer<bool> started;
    // The handlers hold copies of the completer, and completing a copy ends the wait on `started`
    // below.
    const QMetaObject::Connection onStarted =
        QObject::connect(process.get(), &QProcess::started, process.get(), [started] { started.complete(true); });
    const QMetaObject::Connection onError = QObject::connect(
        process.get(), &QProcess::errorOccurred, process.get(), [started](QProcess::ProcessError error) {
            // Other process errors do not mean that the start failed, so they leave the wait
            // alone.
            if (error == QProcess::FailedToStart)
                started.complete(false);
        });
    process->start();
    const bool running = co_await started;
    // The start is decided here; later signals of the process must no longer reach the completer.
    QObject::disconnect(onStarted);
    QObject::disconnect(onError);
    if (!running) {
        // The text has to be read before the process is given up on the next lines.
        const QString reason = process->errorString();
        // This runs inside the process's own signal: it goes once that
        // returns.
        process.release()->deleteLater();
        // Auto-remove is off and no server will use the folder, so it is deleted here at once.
        agyDeleteFolderCounting(launchFolder);
        throw StateError(QStringLiteral("Failed to start the Antigravity ACP server: ") + reason);
    }
    // Out of the process's "started" signal before the transport takes it.
    co_await afterPostedAcpEvents();
    try {
        // The id is written as decimal text, for example "4321", the form `isStale` parses. It
        // must be read before the process is moved into the transport.
        agyWriteInPlace(QDir(launchFolder).filePath(kAgyOwnerMarker), QByteArray::number(process->processId()));
    } catch (const FileSystemError &) {
        // Without its marker the folder is only kept for its first minutes;
        // the server runs all the same.
    }
    std::shared_ptr<ProcessDevinAcpTransport> transport = co_await ProcessDevinAcpTransport::attach(std::move(process));
    co_return transport;
}

// ---- Proxy ----------------------------------------------------------------------------------

QCoro::Task<QString> AntigravityProcessLauncher::resolveProxy() const
{
    const EnvironmentMap merged = mergedEnvironment();
    // Candidates are in order of precedence: the application's own variable, the two usual
    // spellings, then the system setting. They are probed one after another and the first that
    // answers wins, so four dead ones can cost four probe timeouts before the empty result.
    QStringList candidates;
    for (const char *name : {"TOVIRA_AGY_HTTPS_PROXY", "HTTPS_PROXY", "https_proxy"})
        candidates.append(merged.value(QString::fromLatin1(name)).trimmed());
    candidates.append(systemProxy());
    // The clock is optional; without one the system clock times the probes.
    Clock &probeClock = clock ? *clock : Clock::system();
    for (const QString &candidate : candidates) {
        if (candidate.isEmpty())
            continue;
        if (co_await proxyReachable(candidate, probeClock))
            co_return candidate;
    }
    co_return QString();
}

// Only checks that a TCP connection can be opened, not that a proxy is speaking at the other end.
// The string is taken by value because the coroutine suspends; the clock is a reference and must
// outlive the probe.
QCoro::Task<bool> AntigravityProcessLauncher::proxyReachable(QString proxy, Clock &clock)
{
    const QUrl url(proxy.contains(QStringLiteral("://")) ? proxy : QStringLiteral("http://") + proxy);
    if (!url.isValid() || url.host().isEmpty())
        co_return false;
    auto socket = std::make_unique<QTcpSocket>();
    const Completer<bool> answered;
    QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [answered] { answered.complete(true); });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(),
                     [answered](QAbstractSocket::SocketError) { answered.complete(false); });
    // A connection, a socket error or this deadline ends the wait, so a host that never replies
    // cannot hold up the launch.
    ClockTimer deadline = clock.singleShot(kProxyProbeTimeout, [answered] { answered.complete(false); });
    socket->connectToHost(url.host(), quint16(url.port(80)));
    const bool reachable = co_await answered;
    // The timer must not fire for a finished probe, and the connection is dropped at once since
    // only its success mattered.
    deadline.cancel();
    socket->abort();
    co_return reachable;
}

QString AntigravityProcessLauncher::systemProxy()
{
    const std::optional<internet_proxy_settings::UserProxySettings> settings =
        internet_proxy_settings::readUserProxySettings();
    // Unreadable or disabled settings give an empty string, which `resolveProxy` skips like an
    // unset variable.
    if (!settings || !settings->enabled)
        return QString();
    return proxyFromWinInet(QString::fromStdString(settings->server));
}

QString AntigravityProcessLauncher::proxyFromWinInet(const QString &given)
{
    QString text = given.trimmed();
    if (text.isEmpty())
        return QString();
    if (text.contains(QLatin1Char('='))) {
        QMap<QString, QString> byProtocol;
        for (const QString &item : text.split(QLatin1Char(';'))) {
            const QStringList parts = item.split(QLatin1Char('='));
            if (parts.size() == 2)
                byProtocol.insert(parts[0].trimmed().toLower(), parts[1].trimmed());
        }
        text = byProtocol.value(QStringLiteral("https"), byProtocol.value(QStringLiteral("http")));
    }
    if (text.isEmpty())
        return QString();
    return text.contains(QStringLiteral("://")) ? text : QStringLiteral("http://") + text;
}

// ---- Account files -----------------------------------------------------------------------------

std::optional<Json> AntigravityProcessLauncher::readCliCredential() const
{
    // An injected reader replaces the Windows credential store altogether. A missing blob,
    // malformed UTF-8, bad JSON or a value that is not an object all read as "no credential", so
    // `importCliAccount` returns false for them instead of throwing.
    const std::optional<QByteArray> blob = cliCredentialReader ? cliCredentialReader() : [] {
        const std::optional<std::string> read = readWindowsGenericCredential(kCliCredentialTarget);
        return read ? std::optional<QByteArray>(QByteArray::fromStdString(*read)) : std::nullopt;
    }();
    if (!blob || !json::isWellFormedUtf8(std::string_view(blob->constData(), std::size_t(blob->size()))))
        return std::nullopt;
    const std::optional<Json> parsed = json::parse(*blob);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

// Returns true only when a token file was put in place. False means there was nothing to import or
// it was not wanted; a credential of the wrong shape or a failed write throws.
bool AntigravityProcessLauncher::importCliAccount() const
{
    if (QFileInfo::exists(optOutMarkerPath()))
        return false;
    const QString token = tokenPath();
    // The server's own sign-in is never overwritten.
    if (QFileInfo::exists(token))
        return false;
    const std::optional<Json> credential = readCliCredential();
    if (!credential)
        return false;
    const Json *cliToken = json::member(*credential, "token");
    // A credential without a token is simply nothing to import, but a token of another type, such
    // as a number, is an error.
    if (cliToken && !cliToken->is_object())
        throw FormatError(QStringLiteral("The Antigravity CLI credential's token is not an object"));
    const QString refreshToken = cliToken ? json::textForm(*cliToken, "refresh_token").trimmed() : QString();
    if (refreshToken.isEmpty())
        return false;
    // The token file was absent just above, so the base is normally the template left by
    // `rememberTokenTemplate`. The CLI credential supplies only the refresh token, so without a
    // `client_id` in the base there is no import.
    Json base = agyReadJsonObject(token);
    if (base.empty())
        base = agyReadJsonObject(tokenTemplatePath());
    if (json::textForm(base, "client_id").isEmpty())
        return false;

    base["refresh_token"] = json::fromString(refreshToken);
    makeFolder(serverFolder());
    // Readers see no token file or a whole one: it comes into being by the
    // rename.
    const QString importPath = token + QStringLiteral(".tovira-import");
    agyWriteInPlace(importPath, json::dump(base));
    // `QFile::rename` does not overwrite, so a token file that appeared in the meantime stays as
    // it is and the import throws.
    if (!QFile::rename(importPath, token))
        throw FileSystemError(QStringLiteral("Cannot put the imported token file in place"), token);

    const QString settingsFile = settingsPath();
    Json settings = agyReadJsonObject(settingsFile);
    const Json *auth = json::member(settings, "auth");
    // Only a differing sign-in type causes a write. The whole `auth` member is then replaced,
    // while the other settings that were read are written back.
    if (!auth || !auth->is_object() || json::textForm(*auth, "type") != QLatin1String(kAgyOAuthPersonal)) {
        settings["auth"] = Json{{"type", kAgyOAuthPersonal}};
        agyWriteInPlace(settingsFile, json::dump(settings));
    }
    return true;
}

// Works from the token file as it stands, so it has to run before that file is removed. If the
// file is missing, unreadable or has no `client_id`, an earlier template is kept.
void AntigravityProcessLauncher::rememberTokenTemplate() const
{
    Json token = agyReadJsonObject(tokenPath());
    if (json::textForm(token, "client_id").isEmpty())
        return;
    token.erase("refresh_token");
    agyWriteInPlace(tokenTemplatePath(), json::dump(token));
}

Json AntigravityProcessLauncher::readSettings() const
{
    return agyReadJsonObject(settingsPath());
}

void AntigravityProcessLauncher::setAutoImportDisabled(bool disabled) const
{
    const QString marker = optOutMarkerPath();
    // `importCliAccount` checks only that the marker exists, not what it holds. Enabling the
    // import again when there is no marker does nothing.
    if (disabled) {
        makeFolder(serverFolder());
        agyWriteInPlace(marker, QByteArrayLiteral("1"));
    } else if (QFileInfo::exists(marker) && !QFile::remove(marker)) {
        throw FileSystemError(QStringLiteral("Cannot delete the file"), marker);
    }
}

// ---- Clean-up -----------------------------------------------------------------------------------

QSet<qint64> AntigravityProcessLauncher::runningServerPids() const
{
    std::optional<QSet<qint64>> listed;
    if (serverLister) {
        listed = serverLister();
    } else if (const auto ids = runningProcessIds(installed_programs::executableFileName(kServerName))) {
        listed.emplace(ids->cbegin(), ids->cend());
    }
    // The set {-1} stands for "could not be listed", which must stay distinct from an empty set:
    // empty means no server runs and allows deletion, while -1 forbids it.
    return listed ? *listed : QSet<qint64>{-1};
}

// Deletes the folders that no running server owns and returns the bytes freed. In doubt a folder
// is kept, since deleting one in use would take files from a live server.
qint64 AntigravityProcessLauncher::cleanStaleExtractions() const
{
    const QString root = tempRoot();
    const QFileInfo rootInfo(root);
    if (!rootInfo.exists())
        return 0;
    if (!rootInfo.isDir() || !rootInfo.isReadable())
        throw FileSystemError(QStringLiteral("Cannot list the Antigravity temporary folder"), root);
    const QSet<qint64> running = runningServerPids();
    const bool listingFailed = running.contains(-1);
    const DateTime now = (clock ? *clock : Clock::system()).nowUtc();

    const auto isStale = [&](const QFileInfo &folder) {
        if (listingFailed)
            return false;
        QFile marker(QDir(folder.filePath()).filePath(kAgyOwnerMarker));
        // `launch` creates the folder first and writes the marker only after the proxy probes and
        // the process start. A folder without one may therefore belong to a launch still under way
        // and is kept until it is older than the grace period. A modification time in the future
        // gives a negative age and also keeps it.
        if (!marker.exists()) {
            const qint64 modified = folder.lastModified().toMSecsSinceEpoch();
            const qint64 age = now.microsecondsSinceEpoch() / 1000 - modified;
            return age > std::chrono::milliseconds(kUnmarkedFolderGrace).count();
        }
        if (!marker.open(QIODevice::ReadOnly))
            return false;
        bool parsed = false;
        const qint64 owner = QString::fromUtf8(marker.readAll()).trimmed().toLongLong(&parsed);
        // A marker of "4321" keeps the folder while 4321 is among the running servers and makes it
        // stale once it is not. Text that is no number keeps it too.
        return parsed && !running.contains(owner);
    };

    qint64 freed = 0;
    // Links are left out, so the clean-up does not treat a link in the root as a folder of its
    // own.
    const QFileInfoList entries =
        QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (name.startsWith(QStringLiteral("starting-"))) {
            if (isStale(entry))
                freed += agyDeleteFolderCounting(entry.filePath());
        } else if (name.startsWith(QStringLiteral("_MEI"))) {
            // These folders are not matched to an owner, so they go only when no server runs at
            // all. After a failed listing the set holds -1, is not empty, and they stay.
            if (running.isEmpty())
                freed += agyDeleteFolderCounting(entry.filePath());
        }
    }
    return freed;
}
