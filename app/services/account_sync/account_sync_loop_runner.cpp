/*
 * Repeats one pass in a detached coroutine until the run ends, the sign-in is gone or a failure is
 * not to be retried. What the pass returns decides whether the loop sleeps, backs off or goes
 * again at once. m_active keeps a second loop from starting beside the first.
 */
#include "services/account_sync/account_sync_loop_runner.h"

#include "services/account_sync/account_sync_frame.h"
#include "services/diagnostics/detached_task.h"

#include <utility>

AccountSyncLoopRunner::AccountSyncLoopRunner(AccountSyncFrame &frame, QString name, Pass pass,
                                             std::function<void()> stopped, FailureRule failureRule)
    : m_frame(frame)
    , m_name(std::move(name))
    , m_pass(std::move(pass))
    , m_stopped(std::move(stopped))
    , m_failureRule(std::move(failureRule))
    , m_wake(frame.clock())
{
}

void AccountSyncLoopRunner::start(LifetimeToken owner)
{
    const AccountSyncRunState &run = m_frame.runState();
    if (m_active || !run.running || run.disposed)
        return;
    m_active = true;
    startDetached(m_frame.diagnostics(), owner, QStringLiteral("account-sync"), m_name + QStringLiteral(" loop"),
                  runLoop(owner));
}

QCoro::Task<void> AccountSyncLoopRunner::runLoop(LifetimeToken alive)
{
    const AccountSyncRunState &run = m_frame.runState();
    qint64 failures = 0;
    while (run.running && !run.disposed) {
        if (!m_frame.signedIn())
            break;
        // Read before the pass, so that a wake during it makes the counts differ and the sleep is
        // skipped.
        const quint64 generation = m_wake.generation();
        std::exception_ptr failure;
        Next next;
        try {
            next = co_await m_pass();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive)
            co_return;
        if (!failure) {
            if (!run.running || run.disposed)
                break;
            // Counts like a failure although nothing was thrown: two such passes in a row pause
            // for about 1 s, then 2 s.
            if (next.backOff) {
                ++failures;
                co_await m_wake.sleep(AccountSyncFrame::backoffDelay(failures));
                if (!alive)
                    co_return;
                continue;
            }
            if (next.sleep && generation == m_wake.generation()) {
                co_await m_wake.sleep(next.timeout);
                if (!alive)
                    co_return;
            }
            failures = 0;
            continue;
        }
        // A rule given by the owner replaces retryUnlessStopped() entirely, including its logging.
        const bool retry = m_failureRule ? m_failureRule(failure) : retryUnlessStopped(failure);
        if (!retry)
            break;
        ++failures;
        // The generation is not compared here, so only a wake during the pause itself shortens it.
        co_await m_wake.sleep(AccountSyncFrame::backoffDelay(failures));
        if (!alive)
            co_return;
    }
    // Cleared first, or start() would return at its guard.
    m_active = false;
    // Without a token the loop would end again at once, over and over.
    if (run.running && !run.disposed && m_frame.signedIn())
        start(alive);
    m_stopped();
}

bool AccountSyncLoopRunner::retryUnlessStopped(const std::exception_ptr &failure) const
{
    const AccountSyncRunState &run = m_frame.runState();
    if (!run.running || run.disposed)
        return false;
    m_frame.recordLoopRetry(m_name, failure);
    return true;
}
