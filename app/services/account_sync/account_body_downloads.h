#pragma once

#include "core/date_time.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "core/single_flight.h"
#include "services/account_sync/account_sync_frame.h"
#include "services/account_sync/account_sync_loop_runner.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

class AccountLocalDatabase;

// The body loop of the account sync: downloads the message bodies that the
// pull side stored by reference, a few at a time, until none is pending;
// then sleeps until woken.
class AccountBodyDownloads {
public:
    static constexpr int kGroupSize = 4;
    static constexpr int kBodiesPerPass = 10'000;
    static constexpr qint64 kCeilingBytes = qint64(64) << 20;

    // The frame must outlive the loop.
    AccountBodyDownloads(AccountSyncFrame &frame, AccountSyncOwnerHooks hooks);
    ~AccountBodyDownloads();
    AccountBodyDownloads(const AccountBodyDownloads &) = delete;
    AccountBodyDownloads &operator=(const AccountBodyDownloads &) = delete;

    bool loopActive() const { return m_loop.active(); }
    void startBodyLoop();
    // New bodies may be pending: a sleeping loop runs another pass.
    void wakeDownloads();
    // True when nothing is left pending, false when the pass stopped at its
    // limit; a caller that arrives while a pass runs joins it.
    QCoro::Task<bool> processPendingBodies(std::optional<DateTime> deadline = std::nullopt);
    // Waits for a running pass; its failure was the loop's to report.
    QCoro::Task<void> joinBodyPass();

private:
    QCoro::Task<AccountSyncLoopRunner::Next> runLoopPass();
    QCoro::Task<bool> runBodyPass(std::optional<DateTime> deadline);
    QCoro::Task<bool> downloadPendingBodies(AccountLocalDatabase *database, std::optional<DateTime> deadline);
    QCoro::Task<void> downloadMessageBody(AccountLocalDatabase *database, Json row, std::optional<DateTime> deadline);
    QUrl bodyDownloadUrl(const QString &downloadUrl) const;

    AccountSyncFrame &m_frame;
    AccountSyncOwnerHooks m_hooks;
    SingleFlight<bool> m_operation;
    AccountSyncLoopRunner m_loop;
    // Ended first thing in the destructor, so that the loop that the
    // runner's wake resumes finds this object gone.
    std::optional<Lifetime> m_lifetime{std::in_place};
};
