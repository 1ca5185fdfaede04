#pragma once

#include "core/broadcast.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <utility>

class AccountLocalDatabase;

// The sessions that one sync step changed. An empty set means any session
// may have changed (after a snapshot).
class AccountSyncNotice {
public:
    AccountSyncNotice() = default;
    explicit AccountSyncNotice(QSet<QString> sessionIds)
        : m_sessionIds(std::move(sessionIds))
    {
    }

    const QSet<QString> &sessionIds() const { return m_sessionIds; }
    bool affectsAllSessions() const { return m_sessionIds.isEmpty(); }
    bool affects(const QString &sessionId) const
    {
        return m_sessionIds.isEmpty() || m_sessionIds.contains(sessionId);
    }

private:
    QSet<QString> m_sessionIds;
};

// What the session list and the legacy import need of the account-sync
// coordinator of an API client.
class AccountSessionSyncSource {
public:
    virtual ~AccountSessionSyncSource() = default;
    // The open database of the client's current account; raises when no
    // account is signed in. Owned by the coordinator.
    virtual QCoro::Task<AccountLocalDatabase *> database() = 0;
    // One notice each time a sync step (or a queued turn or input) changed
    // sessions; delivered synchronously.
    virtual Broadcast<AccountSyncNotice> &notices() = 0;
    virtual QCoro::Task<void> start() = 0;
    // Ends the pull loop's wait (or long poll) so it syncs now.
    virtual void wake() = 0;
    // True when caught up within the budget.
    virtual QCoro::Task<bool> pullUntilCaughtUp(std::chrono::milliseconds budget) = 0;
};
