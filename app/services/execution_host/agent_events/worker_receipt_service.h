#pragma once

#include "core/json.h"
#include "core/lifetime.h"
#include "core/ordered_map.h"
#include "services/cloud/api_request.h"
#include "services/cloud/routes/api_worker_receipt_routes.h"
#include "services/execution_host/agent_events/durable_agent_event_coordinator.h"
#include "services/execution_host/agent_events/durable_agent_event_job.h"
#include "services/execution_host/agent_events/durable_agent_event_store.h"
#include "services/execution_host/execution_host_command_outcome.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AgentDiagnosticLogService;
class ApiService;
class Clock;

struct WorkerReceiptServiceOptions {
    // A cloud machine posts to the worker and admin routes.
    bool cloudMachine = false;
    // A cloud machine's worker token, read for every post; its calls carry
    // it as "Worker <token>". A desktop's calls carry the client's own token.
    std::function<QString()> workerToken = {};
    // The host's free-text log; a "runtime_log" diagnostic record when none.
    std::function<void(const QString &)> log = {};
    // Makes the store of a new receipt queue (the application's store file).
    std::function<std::unique_ptr<DurableAgentEventStore>()> createStore = {};
    std::chrono::milliseconds pollInterval{2000};
    // For the queue's jitter; the secure random source when none.
    std::function<double()> random = {};
};

// The receipts of the execution host: every accepted worker command ends in
// one turn finalization or command result, written into the worker receipt
// queue (a durable agent-event coordinator) and posted from there until the
// cloud commits it or refuses it for good. The service keeps the receipts
// not yet committed, and those the cloud committed during its life, and
// rebinds a stored receipt to the lease of a new dispatch.
//
// The queue belongs to one API base URL, account and worker: when a start
// finds another account signed in (or another worker id), the old queue is
// disposed and its receipts stay parked in the store until their account
// signs in again.
class WorkerReceiptService {
public:
    // The client, clock and log must outlive the service.
    WorkerReceiptService(ApiService &api, Clock &clock, AgentDiagnosticLogService &diagnostics,
                         WorkerReceiptServiceOptions options);
    ~WorkerReceiptService();
    WorkerReceiptService(const WorkerReceiptService &) = delete;
    WorkerReceiptService &operator=(const WorkerReceiptService &) = delete;

    // "worker-finalize-v1:<base URL>|account:<account cache id>|id:<worker id>".
    static QString scopeKey(const QString &baseUrl, const QString &accountCacheId, const QString &workerId);
    // "worker-turn-end-v1:<base URL>|account:<account cache id>|id:<worker id>":
    // the turns that ended and whose finalization is not queued yet, in the
    // receipt store but delivered by nobody.
    static QString turnEndScopeKey(const QString &baseUrl, const QString &accountCacheId, const QString &workerId);

    // Makes the queue for the worker and the account signed in now (keeping
    // the queue when both are unchanged), reloads the pending receipts of this
    // worker from the store in queue order (re-arming finalizations refused
    // under the cloud's old error-detail limit) and starts delivering. A row
    // that cannot be read is left out; it never stops the start.
    QCoro::Task<void> start(QString workerId);

    const QString &workerId() const { return m_workerId; }
    // Null before the first start.
    DurableAgentEventCoordinator *receiptQueue() const { return m_queue.get(); }
    // Receipts queued and not yet committed, by command id; the heartbeat
    // reports them with their current lease.
    const OrderedMap<DurableAgentEventJob> &pendingFinalizations() const { return m_pendingFinalizations; }
    const OrderedMap<DurableAgentEventJob> &pendingCommandResults() const { return m_pendingCommandResults; }
    // Commands whose receipt the cloud committed during the service's life.
    const QSet<QString> &deliveredReceipts() const { return m_deliveredReceipts; }

    // Queues the finalization of a turn reply and waits until the cloud has
    // committed it; the model source is the command's. FormatError "worker turn
    // finalization is missing assignment generation" below generation 1;
    // StateError "turn finalization queue is not initialized" before the
    // first start; a permanent refusal is raised and the receipt stays
    // pending.
    QCoro::Task<void> queueTurnFinalization(qint64 assignmentGeneration, QString commandId, QString leaseToken,
                                            ExecutionHostCommandOutcome outcome, QString modelSource,
                                            QString sessionId);
    // Stores, durably and before anything else happens at a turn's end, the
    // finalization that the turn's outcome makes, apart from the receipt
    // queue: the end of the turn's work (its last messages, its files) comes
    // first, and the finalization is queued afterwards. Should the process
    // die meanwhile, the next start queues the stored finalization (so that
    // a redelivery of the command replays it instead of running the turn
    // again); queueing the turn's finalization removes the record. Fails as
    // queueTurnFinalization does.
    QCoro::Task<void> recordTurnEnd(qint64 assignmentGeneration, QString commandId, QString leaseToken,
                                    ExecutionHostCommandOutcome outcome, QString modelSource, QString sessionId);
    // The same for the command result of any other command ("command result
    // queue is not initialized" before the first start).
    QCoro::Task<void> queueCommandResult(qint64 assignmentGeneration, QString commandId, QString leaseToken,
                                         ExecutionHostCommandOutcome outcome, QString sessionId);
    // Answers a re-dispatch of a command whose result is stored or known:
    // rebinds the stored result to the new lease, or queues it afresh from the
    // outcome, and waits for the commit. Every failure is logged ("command
    // result replay failed command_id=<id>: <error>") and not raised.
    QCoro::Task<void> replayCommandResult(qint64 assignmentGeneration, QString commandId, QString leaseToken,
                                          std::optional<ExecutionHostCommandOutcome> outcome, QString sessionId);
    // Rebinds the stored finalization of a re-dispatched reply to the new
    // lease and waits for the commit. A failure is logged ("terminal receipt
    // replay failed command_id=<id>: <error>") and raised, for the host to
    // tell the user; the receipt stays pending.
    QCoro::Task<void> replayTurnFinalization(qint64 assignmentGeneration, QString commandId, QString leaseToken,
                                             QString sessionId);

    // The queue's delivery of both receipt kinds; completes when the cloud
    // has accepted the receipt. Stored payloads that are not complete raise
    // FormatError ("command result identity is incomplete", "unknown turn
    // finalization payload", "turn finalization identity is incomplete"); an
    // answer outside 2xx raises DurableAgentEventDeliveryException.
    QCoro::Task<void> deliverTurnFinalizationPayload(Json payload);
    QCoro::Task<void> postCommandResult(QString commandId, QString leaseToken, QString status, QString result);

    // Disposes the queue; its open receipts stay in the store.
    QCoro::Task<void> dispose();

private:
    QCoro::Task<void> reload();
    // Queues the finalizations of turns that ended under an earlier run
    // before they were queued.
    QCoro::Task<void> reloadEndedTurns();
    // Drops the record of a turn's end once its finalization is queued.
    QCoro::Task<void> forgetTurnEnd(QString commandId);
    QCoro::Task<void> enqueueAndWait(bool finalization, QString commandId, QString eventId, Json payload,
                                     QString sessionId);
    QCoro::Task<void> awaitReceipt(bool finalization, QString commandId, DurableAgentEventTicket ticket);
    // Swaps the lease of the registry's copy of a rebound receipt.
    void rebindPendingCopy(OrderedMap<DurableAgentEventJob> &pending, const QString &commandId,
                           const QString &leaseToken);
    api_routes::WorkerRouteIdentity routeIdentity() const;
    QCoro::Task<ApiAnswer> post(ApiRequest request);
    void log(const QString &line) const;

    ApiService &m_api;
    Clock &m_clock;
    AgentDiagnosticLogService &m_diagnostics;
    WorkerReceiptServiceOptions m_options;
    QString m_workerId;
    QString m_accountCacheId;
    QString m_turnEndScope;
    std::unique_ptr<DurableAgentEventCoordinator> m_queue;
    OrderedMap<DurableAgentEventJob> m_pendingFinalizations;
    OrderedMap<DurableAgentEventJob> m_pendingCommandResults;
    QSet<QString> m_deliveredReceipts;
    Lifetime m_lifetime;
};
