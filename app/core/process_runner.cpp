/*
 * Runs a program under a deadline and collects its output and exit state. The coroutine suspends
 * on a completer that the process's signals complete; when time runs out, the timer only kills the
 * process, and the same signals then end the wait.
 */
#include "core/process_runner.h"

#include "core/clock.h"
#include "core/completer.h"

#include <QtCore/QProcess>

#include <memory>


SystemProcessRunner::SystemProcessRunner(Clock &clock)
    : m_clock(clock)
{
}

QCoro::Task<ProcessRunResult> SystemProcessRunner::run(QString program, QStringList arguments,
                                                       std::chrono::milliseconds timeout)
{
    // Freed later: this coroutine resumes inside the process's own signal.
    const std::shared_ptr<QProcess> process(new QProcess, [](QProcess *object) { object->deleteLater(); });
    process->setProgram(program);
    process->setArguments(arguments);
    // A program that reads its input meets end-of-file at once instead of waiting for the
    // deadline.
    process->setStandardInputFile(QProcess::nullDevice());

    // Ends when the program has finished or could not start.
    const Completer<void> ended;
    QObject::connect(process.get(), &QProcess::finished, process.get(), [ended] { ended.complete(); });
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(), [ended](QProcess::ProcessError error) {
        // Other errors do not end the wait: after a crash, for example, QProcess still emits
        // finished.
        if (error == QProcess::FailedToStart)
            ended.complete();
    });
    bool timedOut = false;
    QProcess *raw = process.get();
    // The kill ends the program; its "finished" then ends the wait.
    ClockTimer deadline = m_clock.singleShot(timeout, [&timedOut, raw] {
        // The captured reference stays valid because the flag lives in the coroutine's frame,
        // which persists while it is suspended.
        timedOut = true;
        raw->kill();
    });
    process->start();
    co_await ended;
    deadline.cancel();

    ProcessRunResult result;
    result.started = process->error() != QProcess::FailedToStart;
    result.timedOut = timedOut;
    // A killed or crashed program has no meaningful exit code, so the field keeps its initial
    // value.
    if (!timedOut && process->state() == QProcess::NotRunning && process->exitStatus() == QProcess::NormalExit
        && result.started)
        result.exitCode = process->exitCode();
    result.standardOutput = process->readAllStandardOutput();
    result.standardError = process->readAllStandardError();
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(1000);
    }
    co_return result;
}
