#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "services/execution_host/agent_events/durable_agent_event_job.h"
#include "services/execution_host/agent_events/durable_agent_event_store.h"
#include "services/execution_host/agent_events/durable_agent_event_ticket.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class AgentDiagnosticLogService;

// The account a queue delivers for. Its items carry the account in their
// payload, and they go out only while that account is the signed-in one;
// under another account they stay parked, untouched, until it returns.
struct DurableAgentEventAccount {
    QString accountCacheId;
    // The signed-in account now (ApiService::accountCacheId).
    std::function<QString()> current;
};

struct DurableAgentEventCoordinatorOptions {
    std::chrono::milliseconds pollInterval{2000};
    // The next double in [0, 1); the operating system's secure random source
    // when none is given.
    std::function<double()> random = {};
    std::optional<DurableAgentEventAccount> account = std::nullopt;
};

// Delivers the items of one scope of the durable agent-event store to the
// cloud through its delivery function: in queue order, one at a time, each
// outcome persisted. A committed item is removed; a failure is permanent (the
// item stops and its ticket fails) or is retried after a jittered back-off,
// without a limit on attempts. Items in the store outlive the coordinator and
// are delivered by the next one that starts on the same scope.
class DurableAgentEventCoordinator {
public:
    // Completes when the cloud has committed the payload; any error is a
    // failed attempt.
    using Delivery = std::function<QCoro::Task<void>(Json payload)>;

    // The clock gives "now", the poll timer and every wait; it and the log
    // must outlive the coordinator. Failures that no caller awaits (a fill, a
    // delivery's bookkeeping) are recorded in the log.
    DurableAgentEventCoordinator(Delivery deliver, QString scopeKey, std::unique_ptr<DurableAgentEventStore> store,
                                 Clock &clock, AgentDiagnosticLogService &diagnostics,
                                 DurableAgentEventCoordinatorOptions options = {});
    ~DurableAgentEventCoordinator();
    DurableAgentEventCoordinator(const DurableAgentEventCoordinator &) = delete;
    DurableAgentEventCoordinator &operator=(const DurableAgentEventCoordinator &) = delete;

    const QString &scopeKey() const { return m_scopeKey; }
    DurableAgentEventStore &store() { return *m_store; }
    const std::optional<DurableAgentEventAccount> &account() const { return m_options.account; }

    // Opens the store, returns rows left "sending" by a stopped process to
    // pending and starts the poll timer. Idempotent; a failed start leaves the
    // coordinator unstarted for a later try.
    QCoro::Task<void> start();
    // Asks for the due item now; returns at once.
    void wake();
    // Stores the item (its errors reach the caller and no ticket is made),
    // starts the coordinator and gives the item's ticket. With an account,
    // the payload gets its "account_cache_id"; a payload that names another
    // account is refused with ArgumentError. StateError "agent event queue is
    // disposed" after dispose.
    QCoro::Task<DurableAgentEventTicket> enqueue(QString eventId, Json payload, QString sessionId);
    // Puts a new lease into a stored terminal receipt (the store's rebinding)
    // once no delivery of it is under way, and gives its ticket; a receipt the
    // cloud committed meanwhile gives a completed ticket. StateError "terminal
    // receipt is already being rebound" for a second rebinding of the same id
    // at the same time.
    QCoro::Task<DurableAgentEventTicket> rebindFinalizationLease(qint64 assignmentGeneration, QString commandId,
                                                                 QString finalizationId, QString leaseToken,
                                                                 QString sessionId, QString workerId);
    // True once nothing of the scope is pending or in flight; false after 10
    // seconds, or when disposed.
    QCoro::Task<bool> waitUntilIdle();
    // Stops the poll timer, waits for the work under way and closes the store.
    // Tickets still open fail with "agent event queue is disposed"; their rows
    // stay for the next start. Refuses enqueue and rebinding from then on.
    QCoro::Task<void> dispose();
    // Destroyed without a dispose (or during one), it fails the open tickets
    // the same way; rows stay for the next start.

    // Whether a failed attempt ends the item for good.
    static bool isPermanent(const std::exception_ptr &error);
    // The wait before the next attempt after `attemptCount` failures: 500 ms
    // doubling up to 30 s, then 60 s, 120 s and 300 s from the tenth on, each
    // within ±20 % and never under 100 ms.
    std::chrono::milliseconds retryDelay(qint64 attemptCount) const;

private:
    QCoro::Task<void> fillAvailableSlots();
    QCoro::Task<void> process(DurableAgentEventJob job);
    bool accountIsCurrent() const;
    qint64 nowMs() const;
    Completer<void> waiterFor(const QString &eventId);
    void completeWaiter(const QString &eventId);
    void failWaiter(const QString &eventId, std::exception_ptr error);
    // Tells the coroutines that wait for the in-flight, filling or rebinding
    // state to look again.
    void notifyChanged();
    // Until notifyChanged() or the poll step, whichever comes first.
    QCoro::Task<void> waitForChange(std::chrono::milliseconds step);
    void runDetached(QString event, QCoro::Task<void> task);

    Delivery m_deliver;
    QString m_scopeKey;
    QString m_scopeHash;
    std::unique_ptr<DurableAgentEventStore> m_store;
    Clock &m_clock;
    AgentDiagnosticLogService &m_diagnostics;
    DurableAgentEventCoordinatorOptions m_options;
    QHash<QString, Completer<void>> m_waiters;
    QSet<QString> m_inFlight;
    QSet<QString> m_beingRebound;
    ClockTimer m_pollTimer;
    bool m_hasPollTimer = false;
    bool m_starting = false;
    bool m_started = false;
    bool m_filling = false;
    bool m_disposed = false;
    // A wake that came while a fill ran: the fill runs again when it ends.
    bool m_wakeAgain = false;
    // A delivery whose outcome could not be recorded left its row "sending";
    // the next fill returns it to pending.
    bool m_resetSending = false;
    QList<Completer<void>> m_changeWaiters;
    BroadcastSubscription m_unreadableRows;
    // Ended first in the destructor, so that the waits it wakes see the
    // coordinator gone.
    std::unique_ptr<Lifetime> m_lifetime = std::make_unique<Lifetime>();
};
