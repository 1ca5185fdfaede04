#pragma once

#include "core/broadcast.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "models/push_session.h"
#include "models/session_agent_profile_state.h"
#include "services/account_sync/account_session_sync_source.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

// The read side of the session list: the account database's sessions as
// summaries, the agent profile stored there, the sync coordinator's change
// notices, and a way to start or hurry account sync. It keeps nothing but
// the coordinator; every call reads the database afresh.
class AccountSessionRepository {
public:
    // The catch-up budget of synchronizeNow(), far below the coordinator's own.
    static constexpr std::chrono::milliseconds kSynchronizeBudget{10'000};

    // The coordinator must outlive the repository.
    explicit AccountSessionRepository(AccountSessionSyncSource &sync);

    // The summaries, newest activity first. The coordinator's and the
    // database's errors pass through (no signed-in account among them).
    QCoro::Task<QList<PushSession>> load();
    // Listeners reload with load().
    Broadcast<AccountSyncNotice> &changes();
    QCoro::Task<void> start();
    // Wakes the pull loop and waits for it to catch up within the budget; one
    // more wake when it did not.
    QCoro::Task<void> synchronizeNow();
    QCoro::Task<std::optional<SessionAgentProfileState>> loadAgentProfile(QString sessionId);

    // One row of AccountLocalDatabase::sessionSummaries as a summary. Bad
    // stored values never fail: they read as empty text, 0, false or an
    // empty map.
    static PushSession sessionFromRow(const Json &row);

private:
    AccountSessionSyncSource &m_sync;
    Lifetime m_lifetime;
};
