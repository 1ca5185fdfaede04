#pragma once

#include "services/account_sync/account_session_sync_source.h"

#include <QtCore/QList>

#include <chrono>

// A stand-in for the account-sync coordinator as the session list and the
// legacy import see it: it hands out the database it is given (or refuses
// as the coordinator does when nobody is signed in), and counts starts,
// wakes and catch-ups.
class FakeAccountSessionSyncSource final : public AccountSessionSyncSource {
public:
    static constexpr const char *kSignedOutMessage = "account sync requires a signed-in account";

    // None: database() raises StateError(kSignedOutMessage).
    AccountLocalDatabase *signedInDatabase = nullptr;
    // What pullUntilCaughtUp answers.
    bool catchesUp = true;

    int starts = 0;
    int wakes = 0;
    // The budget of each catch-up, and how many wakes had happened when it
    // began.
    QList<std::chrono::milliseconds> catchUpBudgets;
    QList<int> wakesBeforeCatchUp;

    QCoro::Task<AccountLocalDatabase *> database() override;
    Broadcast<AccountSyncNotice> &notices() override { return m_notices; }
    QCoro::Task<void> start() override;
    void wake() override { ++wakes; }
    QCoro::Task<bool> pullUntilCaughtUp(std::chrono::milliseconds budget) override;

private:
    Broadcast<AccountSyncNotice> m_notices{BroadcastDelivery::synchronous};
};
