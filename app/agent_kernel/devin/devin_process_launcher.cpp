/*
 * Turns the bare command name into a running process. Each start resolves the executable first,
 * then builds an invocation from the path, the arguments and the host's path style, and starts it
 * with a filtered environment. The search itself reads the merged, unfiltered environment. When
 * neither the override nor the system's lookup gives a program, the helpers at the top only
 * compose candidate paths; the disk is consulted once, at the end, so the order in which they are
 * appended decides between several installs.
 */
#include "agent_kernel/devin/devin_process_launcher.h"

#include "agent_kernel/acp/process_devin_acp_transport.h"
#include "agent_kernel/agent_child_environment.h"
#include "agent_kernel/acp/devin_cli_login_process.h"
#include "agent_kernel/devin/windows_process_job.h"
#include "core/child_process_start.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/with_timeout.h"
#include "core/worker_thread.h"
#include "platform/installed_programs.h"
#include "models/turn_failure_reason.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <qcoro/qcoroprocess.h>

#include <string>
#include <vector>

namespace {

const QString kDevinPathVariable = QStringLiteral("KELVRA_DEVIN_PATH");
const QString kDevinCommand = QStringLiteral("devin");
const QString kDevinStartFailure = QStringLiteral("Failed to start the Devin CLI: ");

// Where the Windsurf editor's extension keeps its own copy of the CLI,
// below an install folder.
QString windsurfDevinTail()
{
    return QStringLiteral("resources/app/extensions/windsurf/devin/bin/")
           + QString::fromStdString(installed_programs::executableFileName(kDevinCommand.toStdString()));
}

QString devinJoin(const QString &folder, const QString &tail)
{
    return folder + QLatin1Char('/') + tail;
}

QString devinExecutableName()
{
    return QString::fromStdString(installed_programs::executableFileName(kDevinCommand.toStdString()));
}

// Keeps the locations that mention the command, whatever their case, and gives two candidates for
// each: the editor's bundled copy first, then an executable directly in the folder.
QStringList devinInstallLocationCandidates(const std::vector<std::string> &locations)
{
    QStringList candidates;
    for (const std::string &location : locations) {
        const QString text = QString::fromStdString(location);
        if (!text.toLower().contains(kDevinCommand))
            continue;
        const QString folder = text.trimmed();
        if (folder.isEmpty())
            continue;
        candidates.append(devinJoin(folder, windsurfDevinTail()));
        candidates.append(devinJoin(folder, devinExecutableName()));
    }
    return candidates;
}

// Each root that is set gives eight candidates: four subfolders, and in each the plain executable
// before the editor's bundled copy. Both spellings of the folder name are listed because a file
// system may tell them apart.
QStringList devinWellKnownCandidates(const EnvironmentMap &merged)
{
    const QStringList subFolders{QStringLiteral("Programs/devin"), QStringLiteral("Programs/devin/_"),
                                 QStringLiteral("Programs/Devin"), QStringLiteral("Devin")};
    QStringList candidates;
    for (const std::string &variable : installed_programs::programRootVariables()) {
        const QString root = merged.value(QString::fromStdString(variable)).trimmed();
        // Without this check an unset variable would give paths such as "/Programs/devin/...",
        // which start at the root of the file system.
        if (root.isEmpty())
            continue;
        for (const QString &sub : subFolders) {
            candidates.append(devinJoin(devinJoin(root, sub), devinExecutableName()));
            candidates.append(devinJoin(devinJoin(root, sub), windsurfDevinTail()));
        }
    }
    return candidates;
}

QStringList devinSearchPathCandidates(const EnvironmentMap &merged)
{
    QStringList candidates;
    for (const QString &entry : agent_program::searchPathEntries(merged)) {
        if (!entry.toLower().contains(kDevinCommand))
            continue;
        // The parent is tried because a search path entry is often a folder inside the install:
        // "C:/Devin/bin" leads to "C:/Devin/resources/app/...". cleanPath drops a trailing slash
        // first; with it, path() would return the entry itself and not its parent.
        const QString parent = QFileInfo(QDir::cleanPath(entry)).path();
        candidates.append(devinJoin(entry, devinExecutableName()));
        candidates.append(devinJoin(entry, windsurfDevinTail()));
        candidates.append(devinJoin(parent, windsurfDevinTail()));
    }
    return candidates;
}

} // namespace

EnvironmentMap DevinProcessLauncher::mergedEnvironment() const
{
    EnvironmentMap merged = currentEnvironment();
    for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it)
        merged.insert(it.key(), it.value());
    return merged;
}

// The order matters. Filtering after the merge also removes secret-bearing names that came from
// the extra environment, and inserting last lets the launcher's own values replace inherited ones.
// With a blank mode, or for a child that is not the agent, the launcher adds no permission mode of
// its own.
EnvironmentMap DevinProcessLauncher::childEnvironment(bool agent) const
{
    EnvironmentMap environment = withoutSecretVariables(mergedEnvironment());
    environment.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
    const QString mode = permissionMode.trimmed();
    if (agent && !mode.isEmpty())
        environment.insert(QStringLiteral("DEVIN_PERMISSION_MODE"), mode);
    return environment;
}

QCoro::Task<QString> DevinProcessLauncher::resolveExecutable(Clock &clock) const
{
    const EnvironmentMap merged = mergedEnvironment();
    // Read from the merged environment, so extraEnvironment can supply the override too. A value
    // that names a folder or a missing file raises no error; the search just goes on.
    const QString override = merged.value(kDevinPathVariable).trimmed();
    if (!override.isEmpty() && QFileInfo(override).isFile())
        co_return agent_program::absolutePath(override);

    const std::optional<QString> onSearchPath = co_await agent_program::lookUpCommand(kDevinCommand, merged, childEnvironment(false), kLookupTimeout, clock);
    if (onSearchPath)
        co_return *onSearchPath;

    // From here on candidates are only collected. The uninstall records are therefore read even
    // when a search path folder holds the program, but that folder still wins because it stands
    // earlier in the list.
    QStringList candidates = devinSearchPathCandidates(merged);
    // The registry is read on a thread of its own: the loop must not wait
    // for it.
    const std::function<std::vector<std::string>()> readRecords = [] {
        return installed_programs::uninstallInstallLocations();
    };
    const std::vector<std::string> locations = co_await runOnWorkerThread(readRecords);
    candidates.append(devinInstallLocationCandidates(locations));
    candidates.append(devinWellKnownCandidates(merged));
    if (const std::optional<QString> found = agent_program::firstExistingFile(candidates))
        co_return *found;
    throw agentUnavailableError(
        QStringLiteral("Devin CLI was not found. Install the official Devin CLI first (or set KELVRA_DEVIN_PATH)."),
        QStringLiteral("Devin"));
}

// The child environment is computed after the executable has been resolved, that is, after a
// suspension, so the launcher must stay alive until this coroutine ends. The same holds for
// launchAuthLogin and runCli.
QCoro::Task<std::shared_ptr<DevinAcpTransport>> DevinProcessLauncher::launch() const
{
    const QString executable = co_await resolveExecutable();
    const QStringList arguments{QStringLiteral("acp")};
    const DevinProgramInvocation invocation = DevinProgramInvocation::of(executable, arguments, hostPathStyle());
    std::unique_ptr<QProcess> process = co_await agent_program::start(invocation, childEnvironment(true), true, kDevinStartFailure);
    // Ownership of the process passes to the transport here; nothing in this method may use it
    // afterwards.
    std::shared_ptr<ProcessDevinAcpTransport> transport = co_await ProcessDevinAcpTransport::attach(std::move(process));
    co_return transport;
}

QCoro::Task<std::unique_ptr<DevinCliLoginProcess>> DevinProcessLauncher::launchAuthLogin() const
{
    const QString executable = co_await resolveExecutable();
    const QStringList arguments{QStringLiteral("auth"), QStringLiteral("login")};
    const DevinProgramInvocation invocation = DevinProgramInvocation::of(executable, arguments, hostPathStyle());
    std::unique_ptr<QProcess> process = co_await agent_program::start(invocation, childEnvironment(false), false, kDevinStartFailure);
    co_return std::make_unique<ProcessDevinCliLoginProcess>(std::move(process));
}

// The limit covers the run alone. Finding the executable comes before it and has its own lookup
// limit, so a call with a limit of 5 s can take longer than that. A non-zero exit code is returned
// to the caller and not raised.
QCoro::Task<int> DevinProcessLauncher::runCli(QStringList arguments, std::chrono::microseconds limit,
                                              Clock &clock) const
{
    const QString executable = co_await resolveExecutable(clock);
    const DevinProgramInvocation invocation = DevinProgramInvocation::of(executable, arguments, hostPathStyle());
    const agent_program::Run run = co_await agent_program::run(invocation, childEnvironment(false), limit, clock, false);
    co_return run.exitCode;
}

// A blank APPDATA counts as unset. With HOME as "/home/u" the result is
// "/home/u/.config/devin/credentials.toml"; with neither variable it is the relative path
// ".config/devin/credentials.toml", which depends on the current directory.
QString devinCliCredentialsPath()
{
    const EnvironmentMap environment = currentEnvironment();
    const QString appData = environment.value(QStringLiteral("APPDATA")).trimmed();
    const QString tail = QStringLiteral("devin/credentials.toml");
    if (!appData.isEmpty())
        return QDir::toNativeSeparators(devinJoin(appData, tail));
    const QString home = environment.value(QStringLiteral("HOME")).trimmed();
    const QString relative = QStringLiteral(".config/") + tail;
    return QDir::toNativeSeparators(home.isEmpty() ? relative : devinJoin(home, relative));
}
