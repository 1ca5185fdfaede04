#pragma once

#include "core/completer.h"
#include "core/lifetime.h"
#include "core/single_flight.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/account_outbox_records.h"
#include "services/account_sync/account_sync_frame.h"
#include "services/account_sync/account_sync_loop_runner.h"
#include "services/account_sync/account_turn_request.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class AccountAttachmentUploads;

// What the outbox asks of the coordinator.
struct AccountOutboxHooks {
    AccountSyncOwnerHooks owner;
    AccountLocalDatabase::ProtectText protectText;
    AccountLocalDatabase::RevealText revealText;
    // Starts the loops when they do not run yet.
    std::function<QCoro::Task<void>()> startSync;
    // Wakes every loop of the coordinator.
    std::function<void()> wakeLoops;
};

// The outbox loop of the account sync: turns, turn inputs and attachment
// uploads are written to the outbox with the optimistic message, then
// delivered exactly once across restarts (leased rows, retried with backoff,
// failed for good on a refusal), waking whoever waits for their acceptance.
class AccountOutboxDelivery {
public:
    static constexpr std::chrono::seconds kRequestTimeout{15};
    static constexpr std::chrono::seconds kAcceptanceWait{15};
    static constexpr qint64 kLeaseMillis = 900'000;

    // The frame and the attachment uploads must outlive the outbox; the
    // lease owner and boot id mark the rows this run claims.
    AccountOutboxDelivery(AccountSyncFrame &frame, AccountAttachmentUploads &attachments, QString leaseOwner,
                          QString bootId, AccountOutboxHooks hooks);
    ~AccountOutboxDelivery();
    AccountOutboxDelivery(const AccountOutboxDelivery &) = delete;
    AccountOutboxDelivery &operator=(const AccountOutboxDelivery &) = delete;

    QCoro::Task<void> queueTurn(AccountTurnRequest request);
    QCoro::Task<void> queueTurnInput(AccountTurnInputRequest request);
    // True when accepted, false when not within kAcceptanceWait (or
    // disposed); StateError with the rejection when the row failed for good.
    QCoro::Task<bool> waitForAcceptance(QString eventId);

    bool loopActive() const { return m_loop.active(); }
    void startOutboxLoop();
    // A row may be due: a sleeping loop runs another pass.
    void wakeDelivery();
    // One pass over the due rows; a caller that arrives while a pass runs
    // joins it. force runs it while the loops are stopped.
    QCoro::Task<void> processOutbox(bool force = false);
    // Recovers the leases of an earlier run, then one forced pass.
    QCoro::Task<void> deliverAfterRestart(AccountLocalDatabase *database);
    // Waits for a running pass; its failure was the loop's to report.
    QCoro::Task<void> joinOutboxPass();
    // Whoever waits for an acceptance gets false.
    void abandonWaiters();
    // Why an item of this run is still waiting after a failed delivery;
    // none once it was delivered, failed for good, or never failed.
    std::optional<AccountOutboxDelay> delay(const QString &eventId) const;
    // The cloud can be reached again: the items waiting out their back-off
    // are due now, and the loops are woken.
    QCoro::Task<void> deliverWaitingNow();

private:
    struct SealedUserMessage {
        QString bodyCipher;
        QString bodySha256;
        QString payloadCipher;
        QString payloadSha256;
    };
    // Writes the optimistic message and its outbox row in one transaction.
    using WriteUserMessage = std::function<QCoro::Task<void>(AccountLocalDatabase &, const SealedUserMessage &)>;
    // Seals the text and payload, writes them, tells listeners and starts
    // the delivery.
    QCoro::Task<void> queueUserMessage(QString sessionId, QString text, QByteArray payloadJson,
                                       WriteUserMessage write);
    QCoro::Task<AccountSyncLoopRunner::Next> runLoopPass();
    QCoro::Task<void> processOutboxOnce(bool force);
    QCoro::Task<void> deliverOutboxItem(ClaimedOutboxItem item);
    QCoro::Task<ApiAnswer> sendOutboxRequest(QByteArray body, QString idempotencyKey, QUrl url);
    void resolveOutboxAcceptance(const QString &eventId, bool accepted);

    AccountSyncFrame &m_frame;
    AccountAttachmentUploads &m_attachments;
    QString m_leaseOwner;
    QString m_bootId;
    AccountOutboxHooks m_hooks;
    SingleFlight<void> m_operation;
    std::map<QString, std::vector<Completer<bool>>> m_acceptanceWaiters;
    std::map<QString, AccountOutboxDelay> m_delays;
    AccountSyncLoopRunner m_loop;
    // Ended first thing in the destructor, so that the loop that the
    // runner's wake resumes finds this object gone.
    std::optional<Lifetime> m_lifetime{std::in_place};
};
