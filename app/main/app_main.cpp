#include "main/app_main.h"

#include "core/errors.h"
#include "core/lifetime.h"
#include "core/with_timeout.h"
#include "main/app_context.h"
#include "main/program_roots.h"
#include "platform/termination_requests.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QTextStream>

#include <chrono>
#include <memory>
#include <optional>

namespace {

// How long a quit waits for the services to end their work before the
// remaining ones are torn down without waiting. Agent processes and servers
// end either way: their owners kill them when destroyed.
constexpr std::chrono::seconds kStopDeadline{5};

void printLine(const QString &line)
{
    QTextStream(stdout) << line << Qt::endl;
}

// One run of the program: the roots, their start, and the orderly quit.
class ProgramRun {
public:
    explicit ProgramRun(AppContextOptions options)
        : m_roots(std::make_unique<ProgramRoots>(std::move(options)))
    {
    }

    QCoro::Task<void> start()
    {
        const LifetimeToken alive = m_lifetime->token();
        co_await m_roots->start();
        if (!alive || m_quitting)
            co_return;
        printLine(QStringLiteral("[main] services started; waiting for the main window"));
    }

    // Stops the roots, waiting at most the deadline, then ends the event
    // loop. A second request while one runs changes nothing.
    QCoro::Task<void> quit()
    {
        if (m_quitting)
            co_return;
        m_quitting = true;
        const LifetimeToken alive = m_lifetime->token();
        Clock &clock = m_roots->context().clock();
        bool stopped = false;
        try {
            stopped = co_await finishesWithin(clock, kStopDeadline, m_roots->stop());
        } catch (...) {
            printFailure(QStringLiteral("[main] stopping the services failed: "), std::current_exception());
        }
        if (!alive)
            co_return;
        if (!stopped)
            printLine(QStringLiteral("[main] services did not stop within 5 s; ending them now"));
        m_contextAlive.reset();
        m_roots.reset();
        QCoreApplication::exit(0);
    }

    // Starts the work nobody awaits; a failure is recorded in the roots' log
    // while they live. Once they are gone, a failure is the teardown's.
    void startInBackground(const QString &event, QCoro::Task<void> task)
    {
        if (!m_roots)
            return;
        startDetached(m_roots->context().diagnosticLog(), m_contextAlive->token(), QStringLiteral("main"), event,
                      std::move(task));
    }

    void requestQuit()
    {
        if (!m_quitting)
            startInBackground(QStringLiteral("quit_failed"), quit());
    }

private:
    std::unique_ptr<ProgramRoots> m_roots;
    std::optional<Lifetime> m_contextAlive{std::in_place};
    bool m_quitting = false;
    std::optional<Lifetime> m_lifetime{std::in_place};
};

} // namespace

int appMain(const QStringList &arguments)
{
    (void)arguments;
    ProgramRun run(AppContextOptions::forCurrentUser());
    QObject *loop = QCoreApplication::instance();
    watchTerminationRequests([loop, &run] {
        QMetaObject::invokeMethod(
            loop,
            [&run] { run.requestQuit(); },
            Qt::QueuedConnection);
    });
    run.startInBackground(QStringLiteral("start_failed"), run.start());
    const int code = QCoreApplication::exec();
    stopWatchingTerminationRequests();
    return code;
}
