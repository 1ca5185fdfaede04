#pragma once

#include "core/lifetime.h"
#include "services/account_sync/account_sync_loop.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

class AccountSyncFrame;

// Runs one loop of the account sync: started once while the coordinator
// runs, it runs its owner's pass over and over while the coordinator runs and
// the client is signed in, sleeps between passes as the pass asks, and after
// a failure (or a pass that got nothing done) sleeps the frame's backoff; a
// wake ends any sleep early. When it
// ends while the coordinator still runs signed in, it starts again.
class AccountSyncLoopRunner {
public:
    // What a pass that ended well asks for next.
    struct Next {
        // False: the next pass runs at once.
        bool sleep = false;
        // The longest sleep when no wake ends it first; none: no limit.
        std::optional<std::chrono::milliseconds> timeout;
        // The pass got nothing done although it should have: it counts
        // with the failures before it and sleeps the same backoff, so that a
        // peer that answers at once with nothing is not asked again without
        // pause.
        bool backOff = false;

        static Next runAgain() { return {}; }
        static Next sleepUntilWoken(std::optional<std::chrono::milliseconds> timeout = std::nullopt)
        {
            return {true, timeout};
        }
        static Next backOffAsAfterAFailure() { return {false, std::nullopt, true}; }
    };
    using Pass = std::function<QCoro::Task<Next>()>;
    // Handles a failed pass: true retries after the backoff, false ends the
    // loop.
    using FailureRule = std::function<bool(const std::exception_ptr &failure)>;

    // The frame must outlive the runner. The loop is named `name` in the
    // log ("<name> loop"); without a failure rule a failure ends the loop
    // when the coordinator no longer runs and is otherwise recorded as a
    // retry of `name`. `stopped` is told each time the loop ends.
    AccountSyncLoopRunner(AccountSyncFrame &frame, QString name, Pass pass, std::function<void()> stopped,
                          FailureRule failureRule = {});
    AccountSyncLoopRunner(const AccountSyncLoopRunner &) = delete;
    AccountSyncLoopRunner &operator=(const AccountSyncLoopRunner &) = delete;

    bool active() const { return m_active; }
    // Starts the loop unless it runs or the coordinator does not. The owner
    // holds the runner, and its lifetime ends before the runner's: the loop
    // runs tied to it and ends when it is gone.
    void start(LifetimeToken owner);
    // A sleeping loop runs another pass at once; a running pass is followed
    // by another instead of a sleep.
    void wake() { m_wake.fire(); }

private:
    QCoro::Task<void> runLoop(LifetimeToken alive);
    bool retryUnlessStopped(const std::exception_ptr &failure) const;

    AccountSyncFrame &m_frame;
    QString m_name;
    Pass m_pass;
    std::function<void()> m_stopped;
    FailureRule m_failureRule;
    bool m_active = false;
    AccountSyncLoopWake m_wake;
};
