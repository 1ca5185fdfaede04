#include "agent_kernel/devin/devin_process_launcher.h"

#include "agent_kernel/acp/process_devin_acp_transport.h"
#include "agent_kernel/agent_child_environment.h"
#include "agent_kernel/devin/devin_cli_login_process.h"
#include "agent_kernel/devin/windows_process_job.h"
#include "core/child_process_start.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/with_timeout.h"
#include "core/worker_thread.h"
#include "platform/installed_programs.h"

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

// Where the Windsurf editor's extension keeps its own copy of the CLI,
// below an install folder.
QString windsurfDevinTail()
{
    return QStringLiteral("resources/app/extensions/windsurf/devin/bin/")
           + QString::fromStdString(installed_programs::executableFileName(kDevinCommand.toStdString()));
}

QString devinExecutableName()
{
    return QString::fromStdString(installed_programs::executableFileName(kDevinCommand.toStdString()));
}

QString devinAbsolutePath(const QString &path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

QString devinJoin(const QString &folder, const QString &tail)
{
    return folder + QLatin1Char('/') + tail;
}

QProcessEnvironment devinProcessEnvironment(const EnvironmentMap &variables)
{
    QProcessEnvironment environment;
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        environment.insert(it.key(), it.value());
    return environment;
}

struct DevinProgramRun {
    int exitCode = 0;
    QByteArray output;
};

// Kills a program that ran too long and lets its object go once the
// program has been reaped, without blocking the loop on it.
void releaseKilled(std::unique_ptr<QProcess> process)
{
    QProcess *released = process.release();
    released->disconnect();
    QObject::connect(released, &QProcess::finished, released, &QObject::deleteLater);
    released->kill();
}

// Runs a short program to its end on the clock's time: its exit code and,
// when asked, its standard output. Raises a StateError when it cannot start
// and a TimeoutError (after killing it) when it outlasts the limit.
QCoro::Task<DevinProgramRun> runDevinProgram(DevinProgramInvocation invocation, EnvironmentMap environment,
                                             std::chrono::microseconds limit, Clock &clock, bool collectOutput)
{
    auto process = std::make_unique<QProcess>();
    invocation.applyTo(*process);
    process->setProcessEnvironment(devinProcessEnvironment(environment));
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    if (!collectOutput)
        process->setStandardOutputFile(QProcess::nullDevice());

    const Completer<void> ended;
    QProcess *child = process.get();
    QObject::connect(child, &QProcess::finished, child, [ended] { ended.complete(); });
    QObject::connect(child, &QProcess::errorOccurred, child, [ended, child](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            ended.completeError(StateError(child->errorString()));
    });
    child->start();
    const bool finished = co_await finishesWithin(clock, limit, ended.task());
    if (!finished) {
        releaseKilled(std::move(process));
        // The killed process no longer tells its end: end the wait on it, so
        // that it does not stay suspended for good.
        ended.complete();
        throw TimeoutError(invocation.program + QStringLiteral(" did not finish in time"), limit);
    }
    DevinProgramRun run;
    run.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    if (collectOutput)
        run.output = process->readAllStandardOutput();
    co_return run;
}

QStringList devinSearchPathEntries(const EnvironmentMap &environment)
{
    QString value = environment.contains(QStringLiteral("PATH")) ? environment.value(QStringLiteral("PATH"))
                                                                  : environment.value(QStringLiteral("Path"));
    value = value.trimmed();
    QStringList entries;
    if (value.isEmpty())
        return entries;
    for (const QString &entry : value.split(QDir::listSeparator())) {
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty())
            entries.append(trimmed);
    }
    return entries;
}

std::optional<QString> firstExistingFile(const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        if (QFileInfo(candidate).isFile())
            return devinAbsolutePath(candidate);
    }
    return std::nullopt;
}

// The system's own lookup of the command on the search path: a lookup
// program where the system has one, else the search path's folders here.
QCoro::Task<std::optional<QString>> lookUpDevinCommand(EnvironmentMap merged, EnvironmentMap childEnvironment,
                                                       Clock &clock)
{
    const QString lookup = QString::fromStdString(installed_programs::commandLookupProgram());
    for (const std::string &name : installed_programs::commandFileNames(kDevinCommand.toStdString())) {
        const QString fileName = QString::fromStdString(name);
        if (lookup.isEmpty()) {
            QStringList candidates;
            for (const QString &folder : devinSearchPathEntries(merged))
                candidates.append(devinJoin(folder, fileName));
            if (const std::optional<QString> found = firstExistingFile(candidates))
                co_return found;
            continue;
        }
        DevinProgramInvocation invocation;
        invocation.program = lookup;
        invocation.arguments = QStringList{fileName};
        DevinProgramRun run;
        try {
            run = co_await runDevinProgram(invocation, childEnvironment, DevinProcessLauncher::kLookupTimeout, clock,
                                           true);
        } catch (const AppError &) {
            // A lookup that cannot start or hangs only skips this name.
            continue;
        }
        if (run.exitCode != 0)
            continue;
        QStringList lines;
        for (const QString &line : QString::fromLocal8Bit(run.output).split(QLatin1Char('\n'))) {
            const QString trimmed = line.trimmed();
            if (!trimmed.isEmpty())
                lines.append(trimmed);
        }
        if (const std::optional<QString> found = firstExistingFile(lines))
            co_return found;
    }
    co_return std::nullopt;
}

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

QStringList devinWellKnownCandidates(const EnvironmentMap &merged)
{
    const QStringList subFolders{QStringLiteral("Programs/devin"), QStringLiteral("Programs/devin/_"),
                                 QStringLiteral("Programs/Devin"), QStringLiteral("Devin")};
    QStringList candidates;
    for (const std::string &variable : installed_programs::programRootVariables()) {
        const QString root = merged.value(QString::fromStdString(variable)).trimmed();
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
    for (const QString &entry : devinSearchPathEntries(merged)) {
        if (!entry.toLower().contains(kDevinCommand))
            continue;
        const QString parent = QFileInfo(QDir::cleanPath(entry)).path();
        candidates.append(devinJoin(entry, devinExecutableName()));
        candidates.append(devinJoin(entry, windsurfDevinTail()));
        candidates.append(devinJoin(parent, windsurfDevinTail()));
    }
    return candidates;
}

// Raises a StateError naming the program when it cannot be started.
QCoro::Task<std::unique_ptr<QProcess>> startDevinProcess(DevinProgramInvocation invocation,
                                                        EnvironmentMap environment, bool agent)
{
    auto process = std::make_unique<QProcess>();
    invocation.applyTo(*process);
    process->setProcessEnvironment(devinProcessEnvironment(environment));
    process->setProcessChannelMode(QProcess::SeparateChannels);
    if (agent)
        WindowsProcessJob::prepareChild(*process);
    else
        startApartFromApplication(*process);
    auto wrapped = qCoro(*process);
    if (!co_await wrapped.start())
        throw StateError(QStringLiteral("Failed to start the Devin CLI: ") + process->errorString());
    co_return process;
}

} // namespace

DevinProgramInvocation DevinProgramInvocation::of(const QString &executable, const QStringList &arguments,
                                                  PathStyle style)
{
    DevinProgramInvocation invocation;
    const QString lower = executable.toLower();
    const bool script = lower.endsWith(QStringLiteral(".cmd")) || lower.endsWith(QStringLiteral(".bat"));
    if (style != PathStyle::windows || !script) {
        invocation.program = executable;
        invocation.arguments = arguments;
        return invocation;
    }
    const auto unsafe = [](const QString &text) {
        return text.contains(QLatin1Char('"')) || text.contains(QLatin1Char('%'));
    };
    if (unsafe(executable))
        throw StateError(QStringLiteral("Cannot run the script through the shell: ") + executable);
    QString commandLine = QLatin1Char('"') + executable + QLatin1Char('"');
    for (const QString &argument : arguments) {
        if (unsafe(argument))
            throw StateError(QStringLiteral("Cannot pass the argument through the shell: ") + argument);
        const bool spaced = argument.isEmpty() || argument.contains(QLatin1Char(' ')) || argument.contains(QLatin1Char('\t'));
        commandLine += QLatin1Char(' ') + (spaced ? QLatin1Char('"') + argument + QLatin1Char('"') : argument);
    }
    invocation.program = QStringLiteral("cmd.exe");
    // With /s the shell takes the text between the outer quotes as it
    // stands, so the script's own quotes survive.
    invocation.nativeArguments = QStringLiteral("/d /s /c \"") + commandLine + QLatin1Char('"');
    return invocation;
}

void DevinProgramInvocation::applyTo(QProcess &process) const
{
    process.setProgram(program);
    process.setArguments(arguments);
    if (!nativeArguments.isEmpty())
        setNativeCommandLine(process, nativeArguments);
}

EnvironmentMap DevinProcessLauncher::mergedEnvironment() const
{
    EnvironmentMap merged = currentEnvironment();
    for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it)
        merged.insert(it.key(), it.value());
    return merged;
}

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
    const QString override = merged.value(kDevinPathVariable).trimmed();
    if (!override.isEmpty() && QFileInfo(override).isFile())
        co_return devinAbsolutePath(override);

    const std::optional<QString> onSearchPath = co_await lookUpDevinCommand(merged, childEnvironment(false), clock);
    if (onSearchPath)
        co_return *onSearchPath;

    QStringList candidates = devinSearchPathCandidates(merged);
    // The registry is read on a thread of its own: the loop must not wait
    // for it.
    const std::function<std::vector<std::string>()> readRecords = [] {
        return installed_programs::uninstallInstallLocations();
    };
    const std::vector<std::string> locations = co_await runOnWorkerThread(readRecords);
    candidates.append(devinInstallLocationCandidates(locations));
    candidates.append(devinWellKnownCandidates(merged));
    if (const std::optional<QString> found = firstExistingFile(candidates))
        co_return *found;
    throw StateError(QStringLiteral(
        "Devin CLI was not found. Install the official Devin CLI first (or set KELVRA_DEVIN_PATH)."));
}

QCoro::Task<std::shared_ptr<DevinAcpTransport>> DevinProcessLauncher::launch() const
{
    const QString executable = co_await resolveExecutable();
    const QStringList arguments{QStringLiteral("acp")};
    const DevinProgramInvocation invocation = DevinProgramInvocation::of(executable, arguments, hostPathStyle());
    std::unique_ptr<QProcess> process = co_await startDevinProcess(invocation, childEnvironment(true), true);
    std::shared_ptr<ProcessDevinAcpTransport> transport = co_await ProcessDevinAcpTransport::attach(std::move(process));
    co_return transport;
}

QCoro::Task<std::unique_ptr<DevinCliLoginProcess>> DevinProcessLauncher::launchAuthLogin() const
{
    const QString executable = co_await resolveExecutable();
    const QStringList arguments{QStringLiteral("auth"), QStringLiteral("login")};
    const DevinProgramInvocation invocation = DevinProgramInvocation::of(executable, arguments, hostPathStyle());
    std::unique_ptr<QProcess> process = co_await startDevinProcess(invocation, childEnvironment(false), false);
    co_return std::make_unique<ProcessDevinCliLoginProcess>(std::move(process));
}

QCoro::Task<int> DevinProcessLauncher::runCli(QStringList arguments, std::chrono::microseconds limit,
                                              Clock &clock) const
{
    const QString executable = co_await resolveExecutable(clock);
    const DevinProgramInvocation invocation = DevinProgramInvocation::of(executable, arguments, hostPathStyle());
    const DevinProgramRun run = co_await runDevinProgram(invocation, childEnvironment(false), limit, clock, false);
    co_return run.exitCode;
}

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
