/*
 * Coroutines that finish without suspending, answering from fields the test sets; a missing
 * database surfaces as an exception when the returned task is awaited, not at the call.
 */
#include "support/fake_account_session_sync_source.h"

#include "core/errors.h"

QCoro::Task<AccountLocalDatabase *> FakeAccountSessionSyncSource::database()
{
    if (!signedInDatabase)
        throw StateError(QString::fromLatin1(kSignedOutMessage));
    co_return signedInDatabase;
}

QCoro::Task<void> FakeAccountSessionSyncSource::start()
{
    ++starts;
    co_return;
}

QCoro::Task<bool> FakeAccountSessionSyncSource::pullUntilCaughtUp(std::chrono::milliseconds budget)
{
    catchUpBudgets.append(budget);
    wakesBeforeCatchUp.append(wakes);
    co_return catchesUp;
}
