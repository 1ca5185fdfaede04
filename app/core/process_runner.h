#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>

class Clock;

// How a short-lived helper program ended.
struct ProcessRunResult {
    bool started = false;
    bool timedOut = false;
    // -1 unless the program exited normally.
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;

    bool succeeded() const { return started && !timedOut && exitCode == 0; }
};

// Runs a helper program to its end: directly, never through a shell, with
// the arguments as a list. Code that runs helpers takes a runner so that
// tests can record what would run.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // A program that does not end within the time-out is killed. Never
    // fails: a program that cannot start gives started == false.
    virtual QCoro::Task<ProcessRunResult> run(QString program, QStringList arguments,
                                              std::chrono::milliseconds timeout) = 0;
};

// Real child processes, with the time-out on the clock.
class SystemProcessRunner final : public ProcessRunner {
public:
    explicit SystemProcessRunner(Clock &clock);

    QCoro::Task<ProcessRunResult> run(QString program, QStringList arguments,
                                      std::chrono::milliseconds timeout) override;

private:
    Clock &m_clock;
};
