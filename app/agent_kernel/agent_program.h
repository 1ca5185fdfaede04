#pragma once

#include "core/clock.h"
#include "core/environment.h"
#include "core/path_style.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class QProcess;

// What the launchers of the agent programs (Devin, Claude Code) share: how a
// program or script is started, short runs with a limit, and the system's
// lookup of a command on the search path.

// How a program is started: directly with its arguments as a list, or, for a
// Windows batch script, through the shell with a command line of its own in
// which the script's path is quoted.
struct DevinProgramInvocation {
    QString program{};
    QStringList arguments{};
    // The command line after the program name, for the shell only; when it
    // is set the argument list is empty.
    QString nativeArguments{};

    // A ".cmd" or ".bat" file (any case) goes to the Windows shell as
    // cmd /d /s /c ""<path>" <arguments>"; the shell expands "%" and ends
    // its quoting at '"' even inside quotes, so a path or argument holding
    // either is refused with a StateError. Anything else starts directly.
    static DevinProgramInvocation of(const QString &executable, const QStringList &arguments, PathStyle style);

    // Sets the program and its arguments.
    void applyTo(QProcess &process) const;

    friend bool operator==(const DevinProgramInvocation &, const DevinProgramInvocation &) = default;
};

namespace agent_program {

struct Run {
    // -1 unless the program exited normally.
    int exitCode = 0;
    QByteArray output;
};

// Runs a short program to its end on the clock's time with exactly this
// environment: its exit code and, when asked, its standard output. Raises a
// StateError when it cannot start and a TimeoutError (after killing it) when
// it outlasts the limit.
QCoro::Task<Run> run(DevinProgramInvocation invocation, EnvironmentMap environment, std::chrono::microseconds limit,
                     Clock &clock, bool collectOutput);

// Kills every short program `run` has under way (each such run then ends
// with exit code -1): the application's stop, so that no account query or
// lookup outlives the program that asked for it.
void endShortRuns();

// Starts a program with its standard streams piped and exactly this
// environment: an agent ready for its process job, anything else apart from
// the application. Raises a StateError "<failure prefix><reason>" when it
// cannot start.
QCoro::Task<std::unique_ptr<QProcess>> start(DevinProgramInvocation invocation, EnvironmentMap environment,
                                             bool agent, QString failurePrefix);

// The non-blank entries of the search path ("PATH", else "Path"), trimmed.
QStringList searchPathEntries(const EnvironmentMap &environment);

// The first candidate that names a file, as an absolute native path.
std::optional<QString> firstExistingFile(const QStringList &candidates);

// The absolute native form of a path.
QString absolutePath(const QString &path);

// The system's own lookup of the command on the search path: the lookup
// program where the system has one (each run limited to the limit, with the
// run environment; a failing run only skips that name), else the search
// path's folders of the merged environment.
QCoro::Task<std::optional<QString>> lookUpCommand(QString command, EnvironmentMap merged, EnvironmentMap runEnvironment,
                                                  std::chrono::microseconds limit, Clock &clock);

} // namespace agent_program
