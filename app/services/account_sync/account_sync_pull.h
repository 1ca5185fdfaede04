#pragma once

#include "core/date_time.h"
#include "core/lifetime.h"
#include "core/one_shot_signal.h"
#include "core/single_flight.h"
#include "services/account_sync/account_sync_batch.h"
#include "services/account_sync/account_sync_frame.h"
#include "services/account_sync/account_sync_loop_runner.h"
#include "services/account_sync/sync_apply_result.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

class AccountLocalDatabase;

// What the pull side asks of the coordinator's other loops.
struct AccountSyncPullHooks {
    AccountSyncOwnerHooks owner;
    // New bodies may be pending.
    std::function<void()> wakeBodies;
    // The body pass of a catch-up: true when no body is left pending.
    std::function<QCoro::Task<bool>(std::optional<DateTime> deadline)> downloadBodies;
    // Recovers the outbox leases of an earlier run and delivers what the
    // outbox holds, before a full synchronization pulls.
    std::function<QCoro::Task<void>(AccountLocalDatabase *database)> flushOutbox;
};

// The pull side of the account sync: the loop that long-polls the cloud's
// event stream, applies each batch and acknowledges it, and downloads a
// snapshot when the cursor must start over; and the bounded catch-up that
// callers await.
class AccountSyncPull {
public:
    static constexpr std::chrono::seconds kLongPollWait{25};
    static constexpr std::chrono::milliseconds kDefaultCatchUpBudget{120000};
    static constexpr int kCatchUpIterations = 50;

    // The frame must outlive the pull side.
    AccountSyncPull(AccountSyncFrame &frame, AccountSyncPullHooks hooks);
    ~AccountSyncPull();
    AccountSyncPull(const AccountSyncPull &) = delete;
    AccountSyncPull &operator=(const AccountSyncPull &) = delete;

    // AccountSyncBatch::fromPullAnswer on a worker thread: an answer may be
    // as large as the size cap, and reading it would hold up the loop.
    static QCoro::Task<AccountSyncBatch> readAnswer(QByteArray body);

    bool loopActive() const { return m_loop.active(); }
    void startPullLoop();
    // The next poll asks without waiting, and a sleeping loop runs at once.
    void wakePoll();
    // Ends a long poll in flight; the loop polls again at once.
    void abortLongPoll();
    // True when caught up (or nothing to do), false when the budget or the
    // iteration limit ran out first; withOutbox flushes the outbox first.
    QCoro::Task<bool> catchUp(bool withOutbox, std::chrono::milliseconds budget);
    // Waits for a running pull; its failure was the loop's to report.
    QCoro::Task<void> joinPullPass();

private:
    class SyncPollWoken;

    // What one pass found.
    struct PassOutcome {
        // More may be waiting on the server.
        bool more = false;
        // A long poll came back before its wait ran out and moved the
        // cursor nowhere: nothing happened that should have ended it early.
        bool idle = false;
    };

    QCoro::Task<AccountSyncLoopRunner::Next> runLoopPass();
    // A refusal of the account stops the coordinator; a failure while
    // stopped ends the loop.
    bool retryAfterFailure(const std::exception_ptr &failure);
    QCoro::Task<PassOutcome> runSerializedSync(std::optional<DateTime> deadline, std::chrono::seconds waitSeconds);
    QCoro::Task<PassOutcome> syncWithWake(std::optional<DateTime> deadline, std::chrono::seconds waitSeconds);
    QCoro::Task<PassOutcome> syncOnce(std::optional<DateTime> deadline, std::chrono::seconds waitSeconds);
    QCoro::Task<void> afterSnapshot(AccountLocalDatabase *database, qint64 throughSeq);
    QCoro::Task<void> ackBatch(AccountSyncBatch batch, std::optional<DateTime> deadline);
    QCoro::Task<SyncApplyResult> downloadAndApplySnapshot(AccountLocalDatabase *database,
                                                          std::optional<DateTime> deadline, QString snapshotKey,
                                                          std::optional<qint64> expectedThroughSeq = std::nullopt,
                                                          QString expectedNextToken = {});

    AccountSyncFrame &m_frame;
    AccountSyncPullHooks m_hooks;
    bool m_pollNow = true;
    SingleFlight<PassOutcome> m_operation;
    std::optional<OneShotSignal> m_longPollAbort;
    AccountSyncLoopRunner m_loop;
    // Ended first thing in the destructor, so that the loop that the
    // runner's wake resumes finds this object gone.
    std::optional<Lifetime> m_lifetime{std::in_place};
};
