/*
 * Runs one OpenCode server process per project folder and gives callers the loopback address and
 * password to reach it. A start replaces or reuses the folder's entry in m_runtimes, prepares
 * folders and model settings, launches the process with a filtered environment and waits until a
 * health probe succeeds. The model service's real key goes to the local proxy, and the server gets
 * only a token the proxy knows it by. Work here is done in coroutines that may resume after the
 * manager is gone, so members are used after a wait only once a lifetime token has been checked.
 */
#include "services/opencode/opencode_runtime_manager.h"

#include "core/child_process_start.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/path_style.h"
#include "core/secure_random.h"
#include "platform/forced_process_kill.h"
#include "services/desktop/runtime_paths.h"
#include "services/opencode/opencode_api_service.h"
#include "services/opencode/opencode_event_relay_service.h"
#include "services/opencode/opencode_server_additions.h"
#include "services/opencode/opencode_server_contract.h"
#include "models/turn_failure_reason.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <nlohmann/json.hpp>

namespace oc = opencode_contract;

// One server's record, shared by m_runtimes and the coroutine that starts it, so it stays valid
// for that coroutine even if the map gets a new entry for the folder.
struct OpenCodeRuntimeManager::Runtime {
    // The folder as the caller wrote it, trimmed; the lower-cased form serves only as the map's
    // key.
    QString projectFolder;
    QString executable;
    int port = 0;
    QString baseUrl;
    QString password;
    // Trimmed and lower-cased. A running server is reused only for a request with the same mode.
    QString storageMode;
    // The server's own token at the model proxy.
    QString clientToken;
    // Null until the launch and again after endProcess, so every reader tests it first.
    std::unique_ptr<QProcess> process;
    // Goes from starting to running once healthy. An exit of the process makes it failed, except
    // after stopped, which marks an end that was asked for.
    OpenCodeRuntimeState state = OpenCodeRuntimeState::starting;
    // The server has said on its output that it listens; the wait for its
    // health is woken through `wake` when it does.
    bool saidListening = false;
    // waitForHealth puts a new completer here on each round, so completing it wakes the round that
    // is waiting now.
    Completer<void> wake;
    // The tail of its output not yet ended by a line feed.
    QByteArray outputTail;
    // The model its configuration names ("provider/model"), empty without
    // model settings.
    QString providerModel;
    // The client that has the server load ahead what the first prompt
    // needs; its requests end with it.
    std::shared_ptr<OpenCodeApiService> warming;

    // What a caller needs to talk to the server; the proxy token and the process stay inside the
    // manager.
    OpenCodeRuntime view() const { return OpenCodeRuntime{baseUrl, projectFolder, password}; }
};

namespace {

const char kOpenCodeConfigSchema[] = "https://opencode.ai/config.json";
const char kOpenCodeAgentPrompt[] =
    "You are Tovira, a concise cross-device computer assistant. Answer in the user's language.";

// The parent's variables a server may see; every other one stays behind.
const char *const kOpenCodeAllowedVariables[] = {
    "SystemRoot", "WINDIR", "ComSpec", "PATH", "PATHEXT", "USERPROFILE", "HOME", "LOCALAPPDATA",
    "APPDATA", "TEMP", "TMP", "ProgramFiles", "ProgramFiles(x86)", "ProgramData"};

// " /Work/App " and "/work/app" give the same key. Every lookup in m_runtimes has to go through
// here, or it would miss the entry.
QString openCodeFolderKey(const QString &folder)
{
    return folder.trimmed().toLower();
}

// 32 random bytes become 43 characters of URL-safe Base64 without padding, so the text needs no
// escaping in a variable or a header.
QString openCodeSecret()
{
    return QString::fromLatin1(
        secureRandomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A port the system hands out now; the server binds it a moment later.
int openCodeFreeLoopbackPort()
{
    // Port 0 lets the system choose. The probe has to be closed again before the server starts,
    // since the server could not bind a port that is still held here.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw StateError(QStringLiteral("no free port for OpenCode: ") + probe.errorString());
    const int port = probe.serverPort();
    probe.close();
    return port;
}

// Every cloud model is described with the same abilities and limits, whatever its name. The
// context limit is the sum of the other two: 256000 + 8192 = 264192.
Json openCodeCloudModelRecord(const QString &name)
{
    return Json{{"name", name.toStdString()},
                {"attachment", true},
                {"reasoning", true},
                {"temperature", true},
                {"tool_call", true},
                {"limit", {{"context", 264192}, {"input", 256000}, {"output", 8192}}},
                {"modalities", {{"input", Json::array({"text", "image"})}, {"output", Json::array({"text"})}}}};
}

// The part both routes share; the caller adds the "provider" section. The main and the small model
// are the same, so both kinds of request go to the model that was chosen.
Json openCodeConfigHead(const QString &providerModel)
{
    return Json{{"$schema", kOpenCodeConfigSchema},
                {"model", providerModel.toStdString()},
                {"small_model", providerModel.toStdString()},
                {"agent", {{"build", {{"prompt", kOpenCodeAgentPrompt}}}}}};
}

// The line the server prints once it takes requests. A request that reaches
// it before then may be taken and never answered.
constexpr char kOpenCodeListeningLine[] = "server listening on";

QString openCodeTrimmedUrl(const QString &text)
{
    QString value = text.trimmed();
    while (value.endsWith(u'/'))
        value.chop(1);
    return value;
}

} // namespace

// Watches the server's output for the line that tells it listens.
static void noteOpenCodeOutput(OpenCodeRuntimeManager::Runtime &runtime, const QByteArray &output);

// Options left unset fall back to the system clock and to the program's own environment, read here
// at construction.
OpenCodeRuntimeManager::OpenCodeRuntimeManager(OpenCodeRuntimeManagerOptions options)
    : m_options(std::move(options))
    , m_clock(m_options.clock ? *m_options.clock : Clock::system())
    , m_environment(m_options.environment ? *m_options.environment : currentEnvironment())
    , m_proxy(m_clock)
{
}

// endProcess does not wait for an exit, so destroying the manager does not block on its servers.
OpenCodeRuntimeManager::~OpenCodeRuntimeManager()
{
    // The servers' groups end with the manager, as with the program.
    for (const std::shared_ptr<Runtime> &runtime : std::as_const(m_runtimes))
        endProcess(*runtime, OpenCodeRuntimeState::stopped);
}

QString OpenCodeRuntimeManager::dataDir() const
{
    return m_options.dataDir.isEmpty() ? RuntimePaths::ensureDataDir() : m_options.dataDir;
}

// Tries, in this order, the two path variables, the copy shipped beside the application, the
// user's own installation and the search path. The first hit wins, so the order decides which
// version runs.
QString OpenCodeRuntimeManager::resolveExecutable() const
{
    const PathStyle style = hostPathStyle();
    for (const char *name : {oc::kPathOverrideVariable, oc::kPathVariable}) {
        // A path set by hand is returned without looking whether it exists; a wrong one shows as a
        // failed start instead of being silently replaced by another copy.
        if (const std::optional<QString> value =
                nonBlankEnvironmentValue(m_environment, QLatin1String(name), style))
            return value->trimmed();
    }
    const bool windows = style == PathStyle::windows;
    const QString program = windows ? QStringLiteral("opencode.exe") : QStringLiteral("opencode");
    const QString appDir = m_options.appDir.isEmpty() ? RuntimePaths::appDir() : m_options.appDir;
    const QString home =
        environmentValue(m_environment, windows ? QStringLiteral("USERPROFILE") : QStringLiteral("HOME"), style)
            .value_or(QString());
    // The folder named after the platform goes before the plain one, so it wins when both hold the
    // program.
    QStringList candidates{
        QDir(appDir).filePath(QStringLiteral("runtime/opencode/") + (windows ? QStringLiteral("windows-x64/")
                                                                            : QStringLiteral("linux-x64/"))
                              + program),
        QDir(appDir).filePath(QStringLiteral("runtime/opencode/") + program)};
    // Without a home the path would be relative and would be looked for in the current directory.
    if (!home.trimmed().isEmpty())
        candidates << QDir(home).filePath(QStringLiteral(".opencode/bin/") + program);
    for (const QString &candidate : candidates) {
        // A folder of the same name is passed over; whether the file can be run shows only at the
        // start.
        if (QFileInfo(candidate).isFile())
            return QDir::toNativeSeparators(candidate);
    }
    // The search path of the application's own environment, as `where`
    // would search it.
    const QStringList searchPath = environmentValue(m_environment, QStringLiteral("PATH"), style)
                                       .value_or(QString())
                                       .split(QDir::listSeparator(), Qt::SkipEmptyParts);
    const QStringList names = windows ? QStringList{QStringLiteral("opencode.exe"), QStringLiteral("opencode")}
                                      : QStringList{QStringLiteral("opencode")};
    for (const QString &name : names) {
        const QString found = QStandardPaths::findExecutable(name, searchPath);
        if (!found.isEmpty())
            return found;
    }
    // Nothing was found: the bare name is handed to QProcess, whose start error then tells the
    // user what is missing.
    return QStringLiteral("opencode");
}

// Shared by the server and the version query. A variable that OpenCode should newly receive from
// the parent has to be added to the table above, otherwise it is dropped here without a message.
EnvironmentMap OpenCodeRuntimeManager::allowListedEnvironment() const
{
    EnvironmentMap environment;
    for (auto variable = m_environment.cbegin(); variable != m_environment.cend(); ++variable) {
        for (const char *allowed : kOpenCodeAllowedVariables) {
            // Windows may spell a name "Path" where the table has "PATH". The comparison ignores
            // case, and the parent's spelling is kept in the result.
            if (variable.key().compare(QLatin1String(allowed), Qt::CaseInsensitive) == 0) {
                environment.insert(variable.key(), variable.value());
                break;
            }
        }
    }
    return environment;
}

// Checks the folder and passes the start to m_starting under the folder's key. Model, route and
// storage mode are not part of that key.
QCoro::Task<OpenCodeRuntime> OpenCodeRuntimeManager::ensureStarted(QString model, AiModelRoute route,
                                                                   QString projectFolder, QString storageMode)
{
    const QString folder = projectFolder.trimmed();
    if (folder.isEmpty())
        throw ArgumentError(QStringLiteral("projectPath is empty"));
    // Captures copies of the arguments, so the start does not depend on this coroutine's own
    // variables.
    const auto starting = [this, model, route, folder, storageMode] {
        return start(model, route, folder, storageMode);
    };
    QCoro::Task<OpenCodeRuntime> shared = m_starting.run(openCodeFolderKey(folder), starting);
    co_return co_await std::move(shared);
}

// Returns the folder's running server if it still answers, otherwise ends it and starts another. A
// reused server keeps the model settings of its own start. Any failure after the new entry is made
// leaves through the catch block below, which ends the process before passing the error on.
QCoro::Task<OpenCodeRuntime> OpenCodeRuntimeManager::start(QString model, AiModelRoute route, QString folder,
                                                           QString storageMode)
{
    // Taken before the first wait. ensureAlive has to follow each co_await here before a member is
    // touched, because the manager may have been destroyed meanwhile.
    const LifetimeToken alive = m_lifetime.token();
    const auto ensureAlive = [&alive] {
        if (!alive)
            throw StateError(QStringLiteral("OpenCode runtime manager is disposed"));
    };
    const QString mode = storageMode.trimmed().toLower();
    const QString key = openCodeFolderKey(folder);
    if (const std::shared_ptr<Runtime> existing = m_runtimes.value(key)) {
        // Both sides are normalised, so " Cloud" and "cloud" count as the same mode.
        if (existing->state == OpenCodeRuntimeState::running && existing->storageMode == mode) {
            const auto api = std::make_shared<OpenCodeApiService>(existing->baseUrl, existing->projectFolder,
                                                                  QLatin1String(oc::kUser), existing->password,
                                                                  m_clock);
            const bool healthy = co_await api->healthCheck();
            ensureAlive();
            // The state is read a second time because the server may have been stopped or may have
            // exited while the health answer was awaited.
            if (healthy && existing->state == OpenCodeRuntimeState::running)
                co_return existing->view();
        }
        // A server that is starting or failed may still run (a health wait
        // that gave up leaves it so): it is ended before its folder gets a
        // new one, so that no server runs unreachable.
        endProcess(*existing, OpenCodeRuntimeState::stopped);
        // The replacement gets a token of its own, so the proxy has no more use for the old one.
        m_proxy.forget(existing->clientToken);
    }

    // Port, password and token are new for every start; nothing of the former server's credentials
    // carries over.
    auto runtime = std::make_shared<Runtime>();
    runtime->projectFolder = folder;
    runtime->storageMode = mode;
    runtime->executable = resolveExecutable();
    runtime->port = openCodeFreeLoopbackPort();
    runtime->baseUrl = QStringLiteral("http://127.0.0.1:") + QString::number(runtime->port);
    runtime->password = openCodeSecret();
    runtime->clientToken = LocalModelProxyService::makeClientToken();
    // Entered before the first wait of the start, so stateOf already reports the folder as
    // starting. It also replaces the former entry under the same key.
    m_runtimes.insert(key, runtime);

    try {
        // Runs before the model settings are read further down, so that they see what it selected.
        if (m_options.settings.ensureSelectedModel)
            m_options.settings.ensureSelectedModel();

        const QString data = dataDir();
        const QString trashSetting =
            m_options.settings.trashPath ? m_options.settings.trashPath().trimmed() : QString();
        // A relative setting is made absolute here, against this program's directory. The server
        // runs in the project folder and would resolve it there.
        const QString trash = trashSetting.isEmpty() ? QDir(data).filePath(QStringLiteral("trash"))
                                                     : QFileInfo(trashSetting).absoluteFilePath();
        // The server's configuration, data, cache and state are kept below the application's data
        // folder, apart from those of an OpenCode the user installed. The path does not contain
        // the project folder, so the servers of all projects share it.
        const QString serverRoot = QDir(data).filePath(QStringLiteral("opencode"));
        const QString configHome = QDir(serverRoot).filePath(QStringLiteral("config-home"));
        const QString configDir = QDir(configHome).filePath(QStringLiteral("opencode"));
        const QString dataHome = QDir(serverRoot).filePath(QStringLiteral("data-home"));
        const QString cacheHome = QDir(serverRoot).filePath(QStringLiteral("cache-home"));
        const QString stateHome = QDir(serverRoot).filePath(QStringLiteral("state-home"));
        const QString skillRoot = QDir(data).filePath(QStringLiteral("Runtime/Skills"));
        // The server makes what it misses itself; the first failure ends
        // the making.
        for (const QString &folderToMake : {trash, configDir, dataHome, cacheHome, stateHome, skillRoot}) {
            if (!QDir().mkpath(folderToMake))
                break;
        }
        // The server's tools are files of its configuration folder; a server
        // without them could run no turn of ours.
        opencode_server_additions::writeTo(configDir);

        QList<std::pair<QString, QString>> models;
        // Also registers the token at the proxy, which therefore knows it before the server exists
        // to use it.
        QCoro::Task<QList<std::pair<QString, QString>>> building =
            modelVariables(model.trimmed(), route, runtime->clientToken);
        models = co_await std::move(building);
        ensureAlive();
        // The list may be empty when no model is set up. providerModel then stays empty and the
        // server is started all the same.
        for (const auto &[name, value] : std::as_const(models)) {
            if (name == QLatin1String(oc::kModelVariable))
                runtime->providerModel = value;
        }

        // Built in layers: the allowed parent variables first, then our own on top, so a value set
        // here replaces a parent's entry of the same name.
        EnvironmentMap environment = allowListedEnvironment();
        const auto set = [&environment](const char *name, const QString &value) {
            environment.insert(QLatin1String(name), value);
        };
        set(oc::kCallerVariable, QLatin1String(oc::kCallerName));
        set(oc::kClientVariable, QLatin1String(oc::kCallerName));
        set(oc::kConfigDirVariable, configDir);
        set(oc::kXdgConfigHomeVariable, configHome);
        set(oc::kXdgDataHomeVariable, dataHome);
        set(oc::kXdgCacheHomeVariable, cacheHome);
        set(oc::kXdgStateHomeVariable, stateHome);
        set(oc::kDisableAutoupdateVariable, QStringLiteral("1"));
        set(oc::kDisableClaudeCodePromptVariable, QStringLiteral("1"));
        set(oc::kDisableClaudeCodeSkillsVariable, QStringLiteral("1"));
        set(oc::kTrashDirVariable, trash);
        set(oc::kSkillRuntimeRootVariable, skillRoot);
        // Without a storage mode neither variable is set, so the server is told of no cloud
        // workspace.
        if (!mode.isEmpty()) {
            set(oc::kStorageModeVariable, mode);
            set(oc::kCloudWorkspaceVariable, folder);
        }
        for (const auto &[name, value] : models)
            environment.insert(name, value);
        set(oc::kPasswordVariable, runtime->password);

        QProcessEnvironment processEnvironment;
        for (auto variable = environment.cbegin(); variable != environment.cend(); ++variable)
            processEnvironment.insert(variable.key(), variable.value());
        // The signals are connected before start(), as a failure can be reported from within that
        // call and would otherwise be missed.
        auto process = std::make_unique<QProcess>();
        process->setProgram(runtime->executable);
        process->setArguments({QLatin1String(oc::kServeCommand), oc::hostnameArgument(), oc::portArgument(runtime->port)});
        process->setWorkingDirectory(folder);
        // Replaces the inherited environment as a whole. Without this call QProcess would pass on
        // every variable of the parent.
        process->setProcessEnvironment(processEnvironment);
        // Its output is read only for the line that tells it listens; the
        // rest is dropped as it comes.
        process->setStandardInputFile(QProcess::nullDevice());
        // The listening line is looked for on standard output only. Error output that nobody reads
        // would otherwise pile up in QProcess's buffer.
        process->setStandardErrorFile(QProcess::nullDevice());
        startAsGroupEndingWithApplication(*process);
        Runtime *entry = runtime.get();
        // The entry owns the process and the process owns these connections. A strong pointer in
        // the handlers would close a circle and keep both alive forever.
        const std::weak_ptr<Runtime> watched = runtime;
        QObject::connect(process.get(), &QProcess::readyReadStandardOutput, process.get(), [watched] {
            const std::shared_ptr<Runtime> reading = watched.lock();
            // endProcess takes the process out of the entry while it may still send its last
            // signals.
            if (!reading || !reading->process)
                return;
            noteOpenCodeOutput(*reading, reading->process->readAllStandardOutput());
        });
        // Covers an exit during the start, which waitForHealth then reports, as well as a later
        // crash, which makes the next ensureStarted launch a new server.
        QObject::connect(process.get(), &QProcess::finished, process.get(), [watched] {
            if (const std::shared_ptr<Runtime> ended = watched.lock();
                ended && ended->state != OpenCodeRuntimeState::stopped)
                ended->state = OpenCodeRuntimeState::failed;
        });
        const Completer<bool> started;
        QObject::connect(process.get(), &QProcess::started, process.get(), [started] { started.complete(true); });
        QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                         [started](QProcess::ProcessError error) {
                             // Only this error means that the process never ran, and no finished
                             // signal follows it. A crash after the start arrives through the
                             // finished handler above.
                             if (error == QProcess::FailedToStart)
                                 started.complete(false);
                         });
        entry->process = std::move(process);
        entry->process->start();
        const bool running = co_await started;
        ensureAlive();
        if (!running) {
            // The process may be gone by now if the entry was ended during the wait; the message
            // then carries no reason.
            const QString reason = entry->process ? entry->process->errorString() : QString();
            // Freed later: this runs inside the process's own error signal.
            if (entry->process)
                entry->process.release()->deleteLater();
            throw agentUnavailableError(QStringLiteral("OpenCode server could not start (") + runtime->executable
                                            + QStringLiteral("): ") + reason,
                                        QStringLiteral("OpenCode"));
        }
        // Returns only when a probe was answered well. An exit, a stop or the time limit arrives
        // here as an exception.
        QCoro::Task<void> waiting = waitForHealth(runtime);
        co_await std::move(waiting);
        ensureAlive();
    } catch (...) {
        // With the manager gone there is no object to call endProcess on; its destructor has
        // already gone through the entries.
        if (alive && runtime->state != OpenCodeRuntimeState::stopped) {
            // A server that never became ready is of no use to anyone.
            endProcess(*runtime, OpenCodeRuntimeState::failed);
        }
        throw;
    }
    // Set only after the health check, so an entry marked running has answered at least once.
    runtime->state = OpenCodeRuntimeState::running;
    // The server loads its providers, the tools and the folder's file
    // services on the first prompt unless asked before: asked now, while
    // the caller makes its session, the first turn finds them loaded.
    runtime->warming = std::make_shared<OpenCodeApiService>(runtime->baseUrl, runtime->projectFolder,
                                                            QLatin1String(oc::kUser), runtime->password, m_clock);
    // Runs on by itself; it ends with the client.
    runtime->warming->warmUp(runtime->providerModel);
    co_return runtime->view();
}

// Output arrives in arbitrary pieces: "server lis" followed by "tening on" is found because the
// unfinished part is kept and joined. After the line has been seen, all further output is ignored.
static void noteOpenCodeOutput(OpenCodeRuntimeManager::Runtime &runtime, const QByteArray &output)
{
    if (runtime.saidListening)
        return;
    runtime.outputTail += output;
    if (runtime.outputTail.contains(kOpenCodeListeningLine)) {
        // Set before the wake, so that the waiting loop finds it when it resumes.
        runtime.saidListening = true;
        runtime.outputTail.clear();
        runtime.wake.complete();
        return;
    }
    // Only the unfinished last line can still become the one looked for.
    const qsizetype lineEnd = runtime.outputTail.lastIndexOf('\n');
    if (lineEnd >= 0)
        runtime.outputTail.remove(0, lineEnd + 1);
    // Keeps memory bounded if the server writes a very long text without a line feed.
    if (runtime.outputTail.size() > 4096)
        runtime.outputTail.clear();
}

namespace {

// The health probes of one server's start, which run side by side with the
// wait: a probe caught by a server that is still starting may hang until
// its time-out, while a newer one, sent once the server says it listens, is
// answered at once.
struct OpenCodeHealthProbes {
    // Can pass one: the probe sent on the listening line goes out even while an older one still
    // hangs.
    int running = 0;
    // Stays true once any probe succeeded, so an older probe that fails late cannot undo it.
    bool healthy = false;
    // Completed when a probe ends.
    Completer<void> ended;
};

// Runs detached from the loop that starts it. It takes shared pointers by value, so a probe that
// ends after the wait is over still finds valid objects.
QCoro::Task<void> probeOpenCodeHealth(std::shared_ptr<OpenCodeApiService> api,
                                      std::shared_ptr<OpenCodeHealthProbes> probes, std::chrono::milliseconds timeout)
{
    QCoro::Task<bool> asking = api->healthCheck(timeout);
    const bool healthy = co_await std::move(asking);
    // Count and result are written before the completion, because the loop reads both as soon as
    // it wakes.
    --probes->running;
    probes->healthy = probes->healthy || healthy;
    probes->ended.complete();
}

} // namespace

// Sends health probes until one succeeds and throws if the server is stopped, exits or uses up
// kHealthDeadline. Each round looks at the state, perhaps sends a probe, then sleeps until
// something can have changed.
QCoro::Task<void> OpenCodeRuntimeManager::waitForHealth(std::shared_ptr<Runtime> runtime)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::chrono::microseconds deadline = m_clock.monotonic() + kHealthDeadline;
    const auto api = std::make_shared<OpenCodeApiService>(runtime->baseUrl, runtime->projectFolder,
                                                          QLatin1String(oc::kUser), runtime->password, m_clock);
    const auto probes = std::make_shared<OpenCodeHealthProbes>();
    std::chrono::milliseconds pause = kHealthFirstInterval;
    // Already due, so the first round sends a probe without a pause.
    std::chrono::microseconds nextProbe = m_clock.monotonic();
    bool probedSinceListening = false;
    while (m_clock.monotonic() < deadline) {
        // Tested before the probes' result, so a late good answer does not pass off a stopped
        // server as ready.
        if (runtime->state == OpenCodeRuntimeState::stopped)
            throw StateError(QStringLiteral("OpenCode server was stopped while starting"));
        if (probes->healthy)
            co_return;
        // A server that has exited will never answer.
        if (runtime->state == OpenCodeRuntimeState::failed)
            throw StateError(QStringLiteral("OpenCode server exited before it was ready"));
        // A probe goes out when the server says it listens, and otherwise
        // after pauses that grow from a few milliseconds, one at a time.
        const std::chrono::microseconds now = m_clock.monotonic();
        // True for one round at most: the next line of bookkeeping records that a probe has gone
        // out since the server spoke.
        const bool heardListening = runtime->saidListening && !probedSinceListening;
        if (heardListening || (probes->running == 0 && now >= nextProbe)) {
            // A probe sent before the listening line leaves this false, so one more is sent when
            // the line comes.
            probedSinceListening = runtime->saidListening;
            ++probes->running;
            // Runs on by itself; the wait below hears of its end.
            probeOpenCodeHealth(api, probes, kHealthProbeTimeout);
            // The pause doubles after each probe, as p, 2p, 4p, until it reaches kHealthInterval.
            // A quick server is noticed early and a slow one is not flooded.
            nextProbe = now + pause;
            pause = std::min(pause * 2, kHealthInterval);
        }
        // Woken by a probe's end, the server's line that it listens, or the
        // time of the next probe.
        const Completer<void> woken;
        // The same completer goes to both places, so whichever event comes first ends this round's
        // wait.
        probes->ended = woken;
        runtime->wake = woken;
        ClockTimer nextProbeTimer;
        // While a probe is running no timer is needed, as its own time-out ends it and thereby
        // wakes the loop. A next probe already overdue gives a delay of zero, not a negative one.
        if (probes->running == 0)
            nextProbeTimer = m_clock.singleShot(std::max(nextProbe - now, std::chrono::microseconds(0)),
                                                [woken] { woken.complete(); });
        co_await woken;
        // Has to come before the loop's condition, which reads the manager's clock.
        if (!alive)
            throw StateError(QStringLiteral("OpenCode runtime manager is disposed"));
    }
    // The process itself is still running here; the catch block in start ends it.
    runtime->state = OpenCodeRuntimeState::failed;
    throw TimeoutError(QStringLiteral("OpenCode health check timed out"), kHealthDeadline);
}

// Builds the variables that tell the server which model to use and where, and registers the real
// address and key at the proxy under clientToken. An empty result means that no model is set up,
// which is not an error. The deviceApi route uses the endpoint the user stored; any other route
// uses the cloud service.
QCoro::Task<QList<std::pair<QString, QString>>> OpenCodeRuntimeManager::modelVariables(QString model,
                                                                                       AiModelRoute route,
                                                                                       QString clientToken)
{
    const LifetimeToken alive = m_lifetime.token();
    QList<std::pair<QString, QString>> variables;
    const auto add = [&variables](const char *name, const QString &value) {
        variables.append(std::pair<QString, QString>(QLatin1String(name), value));
    };
    try {
        if (route == AiModelRoute::deviceApi) {
            ApiEndpointValues endpoint;
            if (m_options.settings.storedEndpoint) {
                QCoro::Task<ApiEndpointValues> reading = m_options.settings.storedEndpoint();
                endpoint = co_await std::move(reading);
                // m_options and m_proxy below belong to the manager, so the work ends here if it
                // is gone.
                if (!alive)
                    co_return variables;
            }
            const QString baseUrl = openCodeTrimmedUrl(endpoint.baseUrl);
            const QString key = endpoint.authToken.trimmed();
            // The model asked for wins over the one stored with the endpoint.
            const QString chosen = (model.trimmed().isEmpty() ? endpoint.model : model).trimmed();
            if (baseUrl.isEmpty() || key.isEmpty() || chosen.isEmpty())
                co_return variables;
            // "m1" becomes "anthropic/m1", while a name that already has a slash, such as "a/m1",
            // is kept as it is.
            const QString providerModel =
                chosen.contains(u'/') ? chosen : QStringLiteral("anthropic/") + chosen;
            // The chosen model comes first and is listed even if the stored ids do not have it.
            // Empty and repeated ids are left out.
            QStringList names{chosen};
            const QStringList refs = m_options.settings.userApiModelIds ? m_options.settings.userApiModelIds()
                                                                        : QStringList();
            for (const QString &id : refs) {
                if (!id.isEmpty() && !names.contains(id))
                    names << id;
            }
            const QString upstream =
                baseUrl.toLower().endsWith(QLatin1String("/v1")) ? baseUrl : baseUrl + QStringLiteral("/v1");
            m_proxy.configure(clientToken, LocalModelProxyConfig{upstream, key, true, false});
            Json models = Json::object();
            for (const QString &name : names)
                models[name.toStdString()] = Json{{"name", name.toStdString()}};
            Json config = openCodeConfigHead(providerModel);
            // The "{env:...}" texts are references the server fills in from its environment. They
            // match the variables added below, so a name changed in one place has to change in the
            // other.
            config["provider"] = Json{{"anthropic",
                                       {{"models", models},
                                        {"options",
                                         {{"apiKey", "{env:ANTHROPIC_API_KEY}"},
                                          {"baseURL", "{env:ANTHROPIC_BASE_URL}"},
                                          {"timeout", 600000},
                                          {"chunkTimeout", 30000}}}}}};
            // Everything after the first slash: "anthropic/m1" gives "m1", and "a/b/c" gives
            // "b/c".
            const QString bareModel = providerModel.section(u'/', 1);
            add(oc::kModelVariable, providerModel);
            add(oc::kConfigContentVariable, json::dumpText(config));
            // The server is pointed at the proxy and not at the user's endpoint. Both key
            // variables carry the client token, by which the proxy finds the real address and key.
            add(oc::kAnthropicBaseUrlVariable, m_proxy.baseUrl());
            add(oc::kAnthropicApiKeyVariable, clientToken);
            add(oc::kAnthropicAuthTokenVariable, clientToken);
            // All model roles get the same name, so none of them falls back to a model the
            // endpoint may not offer.
            add(oc::kAnthropicModelVariable, bareModel);
            add(oc::kAnthropicOpusModelVariable, bareModel);
            add(oc::kAnthropicSonnetModelVariable, bareModel);
            co_return variables;
        }
        const QString cloud =
            openCodeTrimmedUrl(m_options.kelvraServerUrlProvider ? m_options.kelvraServerUrlProvider()
                                                                            : QString());
        const QString token =
            (m_options.kelvraAuthTokenProvider ? m_options.kelvraAuthTokenProvider() : QString()).trimmed();
        // Without an address or a sign-in token the proxy would have nothing to forward to, so no
        // model is offered.
        if (cloud.isEmpty() || token.isEmpty())
            co_return variables;
        QStringList list;
        if (!model.isEmpty())
            list << model;
        const QStringList platform = m_options.settings.kelvraModels ? m_options.settings.kelvraModels()
                                                                     : QStringList();
        // The requested model already stands first and is not added again.
        for (const QString &id : platform) {
            if (id != model)
                list << id;
        }
        if (list.isEmpty())
            co_return variables;
        // The first entry becomes the default: the requested model, or the platform's first one if
        // none was requested.
        const QString providerModel =
            list.first().contains(u'/') ? list.first() : QStringLiteral("kelvra/") + list.first();
        // Leading slashes go because one is put in below, and the address has already lost its
        // trailing ones: "/api/llm" is joined as "/api/llm", not "//api/llm".
        QString apiPath = m_options.kelvraModelApiPath;
        while (apiPath.startsWith(u'/'))
            apiPath.remove(0, 1);
        m_proxy.configure(clientToken, LocalModelProxyConfig{cloud + u'/' + apiPath, token, false, true});
        Json models = Json::object();
        for (const QString &id : list)
            models[id.toStdString()] = openCodeCloudModelRecord(id);
        // Added whether or not the platform lists it, but only as a choice; the default stays the
        // model found above.
        models["kelvra-default"] = openCodeCloudModelRecord(QStringLiteral("Tovira Default"));
        Json config = openCodeConfigHead(providerModel);
        config["provider"] = Json{{"kelvra",
                                   {{"npm", "@ai-sdk/openai-compatible"},
                                    {"name", "Tovira"},
                                    {"models", models},
                                    {"options",
                                     {{"apiKey", "{env:KELVRA_LLM_API_KEY}"},
                                      {"baseURL", "{env:KELVRA_LLM_BASE_URL}"},
                                      {"timeout", 600000},
                                      {"chunkTimeout", 30000}}}}}};
        add(oc::kModelVariable, providerModel);
        add(oc::kConfigContentVariable, json::dumpText(config));
        add(oc::kKelvraLlmBaseUrlVariable, m_proxy.baseUrl());
        add(oc::kKelvraLlmApiKeyVariable, clientToken);
    } catch (const std::exception &error) {
        // The server still starts; it then has no model to run turns on.
        printFailure(QStringLiteral("OpenCode model settings unavailable: "), std::make_exception_ptr(error));
        // A failure can come halfway through the additions. The server then gets none of them, not
        // a model name without its address or key.
        variables.clear();
    }
    co_return variables;
}

// Ends a server without waiting for its exit and leaves the entry in the map with the given state.
// Calling it again only sets the state, as the process has been taken out by then.
void OpenCodeRuntimeManager::endProcess(Runtime &runtime, OpenCodeRuntimeState state)
{
    // Set before the kill, because the finished handler leaves a stopped entry alone but marks any
    // other as failed.
    runtime.state = state;
    // Dropping the client ends the requests that load things ahead, which have no server to answer
    // them any more.
    runtime.warming.reset();
    // From here on the entry has no process, so processIdOf reports none and late output is
    // ignored.
    std::unique_ptr<QProcess> process = std::move(runtime.process);
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        // The whole group: the server and every tool it started.
        if (!forceKillProcessTree(process->processId()))
            process->kill();
        // Freed once reaped, so that no zombie stays and Qt does not wait.
        QProcess *ending = process.release();
        QObject::connect(ending, &QProcess::finished, ending, &QObject::deleteLater);
        return;
    }
    // Possibly called from one of its signals.
    process.release()->deleteLater();
}

// Does nothing for an unknown folder. The entry stays, so stateOf reports stopped, and the next
// ensureStarted replaces it.
QCoro::Task<void> OpenCodeRuntimeManager::stop(QString projectFolder)
{
    if (const std::shared_ptr<Runtime> runtime = m_runtimes.value(openCodeFolderKey(projectFolder)))
        endProcess(*runtime, OpenCodeRuntimeState::stopped);
    co_return;
}

// Leaves the manager usable: the entries remain as stopped and each folder can be started again.
void OpenCodeRuntimeManager::stopAll()
{
    for (const std::shared_ptr<Runtime> &runtime : std::as_const(m_runtimes))
        endProcess(*runtime, OpenCodeRuntimeState::stopped);
}

// Concerns the proxy only; the server processes are ended by stopAll or the destructor.
void OpenCodeRuntimeManager::dispose()
{
    m_proxy.dispose();
}

// The context is filed under the server's client token, so it belongs to this folder's server
// alone. A restarted server has a new token and needs the context set again. A folder without an
// entry is passed over silently.
void OpenCodeRuntimeManager::setKelvraCommandContext(const QString &projectFolder, const QString &commandId,
                                                     const QString &leaseToken)
{
    if (const std::shared_ptr<Runtime> runtime = m_runtimes.value(openCodeFolderKey(projectFolder)))
        m_proxy.setKelvraCommandContext(runtime->clientToken, commandId, leaseToken);
}

// Finds the server by the same key as the setter, so any spelling that differs only in case or
// outer blanks clears the same context.
void OpenCodeRuntimeManager::clearKelvraCommandContext(const QString &projectFolder)
{
    if (const std::shared_ptr<Runtime> runtime = m_runtimes.value(openCodeFolderKey(projectFolder)))
        m_proxy.clearKelvraCommandContext(runtime->clientToken);
}

// Works from the values the caller holds and not from m_runtimes. A runtime obtained before a
// restart therefore still names the old port and password.
std::shared_ptr<OpenCodeApiClient> OpenCodeRuntimeManager::createApiClient(const OpenCodeRuntime &runtime)
{
    return std::make_shared<OpenCodeApiService>(runtime.baseUrl, runtime.projectFolder, QLatin1String(oc::kUser),
                                                runtime.password, m_clock);
}

std::shared_ptr<OpenCodeTurnRelay> OpenCodeRuntimeManager::createEventRelay(QString chatSessionId,
                                                                            std::shared_ptr<OpenCodeApiClient> client,
                                                                            QString serverSessionId,
                                                                            MessageSink localSink,
                                                                            ArchiveSink archiveSink,
                                                                            VoiceSink voiceSink)
{
    // Only this manager's own clients read the event stream.
    auto api = std::dynamic_pointer_cast<OpenCodeApiService>(std::move(client));
    // A null client ends up here too, since the cast then yields null as well.
    if (!api)
        throw ArgumentError(QStringLiteral("OpenCode event relay needs a client of this manager"));
    return std::make_shared<OpenCodeEventRelayService>(std::move(chatSessionId), std::move(localSink), std::move(api),
                                                       std::move(serverSessionId), std::move(archiveSink),
                                                       std::move(voiceSink), m_clock);
}

// Asks the program once and answers later calls from m_version. Calls that arrive before the
// answer go through m_versionAsking.
QCoro::Task<QString> OpenCodeRuntimeManager::runtimeVersion()
{
    if (m_version)
        co_return *m_version;
    const LifetimeToken alive = m_lifetime.token();
    const auto ask = [this] { return askVersion(); };
    QCoro::Task<QString> asking = m_versionAsking.run(ask);
    const QString version = co_await std::move(asking);
    // The answer is still returned if the manager is gone, but there is no member left to keep it
    // in.
    if (alive)
        m_version = version;
    co_return version;
}

// Runs the program with its version argument and returns the trimmed output, or an empty string if
// it cannot start, fails or takes too long. After the wait it uses only its own variables, so it
// needs no lifetime check.
QCoro::Task<QString> OpenCodeRuntimeManager::askVersion()
{
    QProcess process;
    QProcessEnvironment environment;
    // The same filtered environment as for a server, so the query also keeps the parent's other
    // variables to itself.
    const EnvironmentMap allowed = allowListedEnvironment();
    for (auto variable = allowed.cbegin(); variable != allowed.cend(); ++variable)
        environment.insert(variable.key(), variable.value());
    process.setProcessEnvironment(environment);
    process.setProgram(resolveExecutable());
    process.setArguments({QLatin1String(oc::kVersionArgument)});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const Completer<bool> ended;
    QObject::connect(&process, &QProcess::finished, &process, [ended] { ended.complete(true); });
    QObject::connect(&process, &QProcess::errorOccurred, &process, [ended](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            ended.complete(false);
    });
    // Without this limit a program that never exits would keep the caller waiting forever.
    const ClockTimer deadline = m_clock.singleShot(kVersionTimeout, [ended] { ended.complete(false); });
    process.start();
    const bool finished = co_await ended;
    // Output counts only after a normal exit with code 0; a program that prints something and then
    // exits with 1 gives an empty version.
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // Still running means that the time limit struck. The process is a local variable, so it
        // is killed and given up to a second to end before it is destroyed.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(1000);
        }
        co_return QString();
    }
    co_return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// No value means that the folder has had no start in this manager; stopped and failed servers
// still report their state.
std::optional<OpenCodeRuntimeState> OpenCodeRuntimeManager::stateOf(const QString &projectFolder) const
{
    const std::shared_ptr<Runtime> runtime = m_runtimes.value(openCodeFolderKey(projectFolder));
    return runtime ? std::optional(runtime->state) : std::nullopt;
}

// Also without a value while a start has not yet launched its process, and after the server was
// ended or exited by itself.
std::optional<qint64> OpenCodeRuntimeManager::processIdOf(const QString &projectFolder) const
{
    const std::shared_ptr<Runtime> runtime = m_runtimes.value(openCodeFolderKey(projectFolder));
    if (!runtime || !runtime->process || runtime->process->state() == QProcess::NotRunning)
        return std::nullopt;
    return runtime->process->processId();
}
