/*
 * Builds the way an agent program or script is started, starts it, and finds a command on the
 * search path. A launcher gets an invocation from of(), and run() or start() applies it to a
 * QProcess along with the complete environment. run() waits for the end under a limit and keeps
 * the process to itself, while start() hands the running process to its caller. lookUpCommand()
 * uses run() where the system has a lookup program and plain file checks elsewhere. Runs under way
 * share one set, which run() fills and empties and endShortRuns() goes through.
 */
#include "agent_kernel/agent_program.h"

#include "agent_kernel/devin/windows_process_job.h"
#include "core/child_process_start.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/with_timeout.h"
#include "platform/installed_programs.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QProcessEnvironment>

#include <qcoro/qcoroprocess.h>

#include <string>

namespace {

QString programJoinFolder(const QString &folder, const QString &tail)
{
    return folder + QLatin1Char('/') + tail;
}

// Starts from an empty environment instead of this process's own, so a variable missing from the
// map is missing in the child too.
QProcessEnvironment programEnvironmentOf(const EnvironmentMap &variables)
{
    QProcessEnvironment environment;
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        environment.insert(it.key(), it.value());
    return environment;
}

// The short programs `run` has under way, on the event loop's thread.
QSet<QProcess *> &shortRunsUnderWay()
{
    static QSet<QProcess *> runs;
    return runs;
}

// Kills a program that ran too long and lets its object go once the
// program has been reaped, without blocking the loop on it.
void releaseKilledProgram(std::unique_ptr<QProcess> process)
{
    // Ownership leaves the smart pointer because destroying a QProcess that still runs waits for
    // its end. From here the object deletes itself through deleteLater.
    QProcess *released = process.release();
    // This has to come before the connection below, which it would otherwise cut as well. It also
    // cuts the handlers that run() attached.
    released->disconnect();
    QObject::connect(released, &QProcess::finished, released, &QObject::deleteLater);
    released->kill();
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
    // The checks come before any quoting, so a refused path or argument leaves no half-built
    // command line behind.
    if (unsafe(executable))
        throw StateError(QStringLiteral("Cannot run the script through the shell: ") + executable);
    // For C:\x\a.cmd with the arguments -p, two words and an empty one, this grows to "C:\x\a.cmd"
    // -p "two words" "". The shell then gets /d /s /c ""C:\x\a.cmd" -p "two words" """, where the
    // outermost pair of quotes is the one that /s strips.
    QString commandLine = QLatin1Char('"') + executable + QLatin1Char('"');
    for (const QString &argument : arguments) {
        if (unsafe(argument))
            throw StateError(QStringLiteral("Cannot pass the argument through the shell: ") + argument);
        // An empty argument is quoted as "" because it would otherwise vanish from the line and
        // shift the ones after it.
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

namespace agent_program {

QString absolutePath(const QString &path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

// Waits on a completer that two signals can settle: finished completes it, and a failure to start
// fails it with the process's own error text. Whatever ends the wait, the process object is either
// destroyed with this frame or passed to releaseKilledProgram().
QCoro::Task<Run> run(DevinProgramInvocation invocation, EnvironmentMap environment,
                                             std::chrono::microseconds limit, Clock &clock, bool collectOutput)
{
    auto process = std::make_unique<QProcess>();
    invocation.applyTo(*process);
    process->setProcessEnvironment(programEnvironmentOf(environment));
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // With the null device as input, a program that asks for something reads the end of the input
    // instead of waiting until the limit. Error output is dropped, since a Run has no place for
    // it.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    if (!collectOutput)
        process->setStandardOutputFile(QProcess::nullDevice());

    const Completer<void> ended;
    QProcess *child = process.get();
    // Both connections are made before start(), which may report a failure while it is still being
    // called.
    QObject::connect(child, &QProcess::finished, child, [ended] { ended.complete(); });
    QObject::connect(child, &QProcess::errorOccurred, child, [ended, child](QProcess::ProcessError error) {
        // After FailedToStart no finished signal follows, so the wait has to end here. Other
        // errors, such as a crash, are still followed by finished and are left to it.
        if (error == QProcess::FailedToStart)
            ended.completeError(StateError(child->errorString()));
    });
    child->start();
    // The guard below is declared after the process, so it is destroyed first and takes the
    // pointer out of the set before the object itself goes.
    shortRunsUnderWay().insert(child);
    // Leaves the set however the wait ends, also when the frame goes.
    const std::unique_ptr<QProcess, void (*)(QProcess *)> listed(child, [](QProcess *listedRun) {
        shortRunsUnderWay().remove(listedRun);
    });
    const bool finished = co_await finishesWithin(clock, limit, ended.task());
    if (!finished) {
        releaseKilledProgram(std::move(process));
        // The killed process no longer tells its end: end the wait on it, so
        // that it does not stay suspended for good.
        ended.complete();
        throw TimeoutError(invocation.program + QStringLiteral(" did not finish in time"), limit);
    }
    Run run;
    // exitCode() means nothing after a crash or a kill, hence the -1. Callers that test for 0 then
    // see such a run as failed.
    run.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    if (collectOutput)
        run.output = process->readAllStandardOutput();
    co_return run;
}

// kill() does not wait for the end. The finished signals arrive later through the event loop, so
// the set does not change while this loop walks it.
void endShortRuns()
{
    // Each killed program's run resumes on its own end and leaves the set.
    for (QProcess *process : shortRunsUnderWay())
        process->kill();
}

// "PATH" wins as soon as it is present, even when it is blank; "Path" is read only when "PATH" is
// missing. With ";" as separator, " C:\a ;; C:\b" gives the two entries C:\a and C:\b.
QStringList searchPathEntries(const EnvironmentMap &environment)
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

// The order of the candidates is their priority. A folder of the same name does not count, and a
// relative candidate is resolved against the current directory.
std::optional<QString> firstExistingFile(const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        if (QFileInfo(candidate).isFile())
            return absolutePath(candidate);
    }
    return std::nullopt;
}

// Tries the command's possible file names one after another, each over the whole search path. An
// earlier name in a late folder therefore wins over a later name in an early folder.
QCoro::Task<std::optional<QString>> lookUpCommand(QString command, EnvironmentMap merged, EnvironmentMap runEnvironment,
                                                  std::chrono::microseconds limit, Clock &clock)
{
    const QString lookup = QString::fromStdString(installed_programs::commandLookupProgram());
    for (const std::string &name : installed_programs::commandFileNames(command.toStdString())) {
        const QString fileName = QString::fromStdString(name);
        if (lookup.isEmpty()) {
            QStringList candidates;
            for (const QString &folder : searchPathEntries(merged))
                candidates.append(programJoinFolder(folder, fileName));
            if (const std::optional<QString> found = firstExistingFile(candidates))
                co_return found;
            continue;
        }
        DevinProgramInvocation invocation;
        invocation.program = lookup;
        invocation.arguments = QStringList{fileName};
        Run lookedUp;
        try {
            lookedUp = co_await run(invocation, runEnvironment, limit, clock, true);
        } catch (const AppError &) {
            // A lookup that cannot start or hangs only skips this name.
            continue;
        }
        // A non-zero code, including the -1 of a killed run, counts as not found and moves on to
        // the next name.
        if (lookedUp.exitCode != 0)
            continue;
        QStringList lines;
        // The lookup may print several matches, one to a line. Trimming removes the carriage
        // return that a Windows line end leaves after the split, and the first line that names an
        // existing file is taken.
        for (const QString &line : QString::fromLocal8Bit(lookedUp.output).split(QLatin1Char('\n'))) {
            const QString trimmed = line.trimmed();
            if (!trimmed.isEmpty())
                lines.append(trimmed);
        }
        if (const std::optional<QString> found = firstExistingFile(lines))
            co_return found;
    }
    co_return std::nullopt;
}


// Unlike run(), this sets no limit and leaves the process out of the set of short runs, so
// endShortRuns() does not reach it. The caller owns the process and has to end it.
QCoro::Task<std::unique_ptr<QProcess>> start(DevinProgramInvocation invocation, EnvironmentMap environment,
                                             bool agent, QString failurePrefix)
{
    auto process = std::make_unique<QProcess>();
    invocation.applyTo(*process);
    process->setProcessEnvironment(programEnvironmentOf(environment));
    process->setProcessChannelMode(QProcess::SeparateChannels);
    if (agent)
        WindowsProcessJob::prepareChild(*process);
    else
        startApartFromApplication(*process);
    auto wrapped = qCoro(*process);
    // The error text is read while the process still exists; the throw then destroys it along with
    // the frame.
    if (!co_await wrapped.start())
        throw StateError(failurePrefix + process->errorString());
    co_return process;
}

} // namespace agent_program
