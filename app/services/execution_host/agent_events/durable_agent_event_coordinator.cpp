/*
 * Delivers the stored events of one scope, one at a time, and retries those that fail for a
 * passing reason. enqueue() stores a row and calls start() and wake(); wake() runs
 * fillAvailableSlots(), which marks a due row as sending and launches process(), and that delivers
 * it, records the outcome and wakes the filler again. m_filling, m_inFlight and m_beingRebound
 * keep these coroutines off each other's rows, and a change to them is announced with
 * notifyChanged(). This object may be destroyed during any await, so members are touched
 * afterwards only if the lifetime token still holds.
 */
#include "services/execution_host/agent_events/durable_agent_event_coordinator.h"

#include "core/backoff.h"
#include "core/errors.h"
#include "core/secure_random.h"
#include "services/cloud/api_request_exception.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"
#include "services/execution_host/agent_events/durable_agent_event_delivery_exception.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRebindLookAgain = 10ms;
constexpr std::chrono::milliseconds kDisposeLookAgain = 10ms;
constexpr std::chrono::milliseconds kIdleLookAgain = 20ms;
constexpr std::chrono::seconds kIdleDeadline = 10s;
constexpr std::chrono::milliseconds kMinimumRetryDelay = 100ms;
// From half a second to five minutes; retryDelay() hands the table to the backoff helper together
// with the attempt count.
constexpr qint64 kRetryDelaysMs[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 60000, 120000, 300000};

const QString kQueueComponent = QStringLiteral("agent_event_queue");

StateError queueDisposedError()
{
    return StateError(QStringLiteral("agent event queue is disposed"));
}

// The client-error statuses that a later attempt may get past: not authorised, timed out, too
// early, too many requests.
bool isRetriedStatus(int status)
{
    return status == 401 || status == 408 || status == 425 || status == 429;
}

} // namespace

// The hash is made from the member, as the parameter has been moved from by then; m_scopeKey must
// therefore stay declared before m_scopeHash.
DurableAgentEventCoordinator::DurableAgentEventCoordinator(Delivery deliver, QString scopeKey,
                                                           std::unique_ptr<DurableAgentEventStore> store,
                                                           Clock &clock, AgentDiagnosticLogService &diagnostics,
                                                           DurableAgentEventCoordinatorOptions options)
    : m_deliver(std::move(deliver))
    , m_scopeKey(std::move(scopeKey))
    , m_scopeHash(DurableAgentEventStore::scopeHash(m_scopeKey))
    , m_store(std::move(store))
    , m_clock(clock)
    , m_diagnostics(diagnostics)
    , m_options(std::move(options))
{
    if (!m_options.random)
        m_options.random = secureRandomUnit;
    // A row the store could not read is a permanent failure wherever the store
    // met it; whoever waits for it must learn so, and the row behind it is
    // the new head.
    m_unreadableRows = m_store->unreadableRows().listen([this](const DurableAgentEventUnreadableRow &row) {
        if (row.scopeHash != m_scopeHash)
            return;
        failWaiter(row.eventId, std::make_exception_ptr(FormatError(row.error)));
        // The row behind is the head now. Before the start nothing is
        // delivered: the owner may still be re-arming rows.
        if (m_filling)
            m_wakeAgain = true;
        else if (m_started)
            wake();
    });
}

DurableAgentEventCoordinator::~DurableAgentEventCoordinator()
{
    // Comes first, so that a coroutine resumed by the completions below finds its token dead and
    // leaves the members alone.
    m_lifetime.reset();
    // Nothing will settle these any more: the callers' waits end with the
    // disposed error, and this object's own waits (a dispose, an idle wait,
    // a rebinding) resume to find it gone.
    const QHash<QString, Completer<void>> waiting = std::exchange(m_waiters, {});
    for (const Completer<void> &waiter : waiting)
        waiter.completeError(queueDisposedError());
    notifyChanged();
}

// Sorts a failure by its type: true means that trying again is pointless. The error must not be
// null, as it is rethrown to be examined.
bool DurableAgentEventCoordinator::isPermanent(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DurableAgentEventDeliveryException &delivery) {
        const int status = delivery.statusCode();
        // So 404 is permanent, while 429 and 503 are retried.
        return status >= 400 && status <= 499 && !isRetriedStatus(status);
    } catch (const ApiRequestException &refusal) {
        const int status = refusal.statusCode();
        // A conflict is final only when the message says that the event id is already used with
        // another payload; any other 409 is retried.
        if (status == 409)
            return refusal.message().toLower().contains(QStringLiteral("event_id payload conflict"));
        return status < 500 && !isRetriedStatus(status);
    } catch (const ArgumentError &) {
        return true;
    } catch (const FormatError &) {
        return true;
    } catch (const std::invalid_argument &) {
        return true;
    } catch (const std::out_of_range &) {
        return true;
    } catch (const nlohmann::json::parse_error &) {
        return true;
    } catch (...) {
        // Whatever is not listed above is retried.
        return false;
    }
}

std::chrono::milliseconds DurableAgentEventCoordinator::retryDelay(qint64 attemptCount) const
{
    return jitteredBackoff(kRetryDelaysMs, attemptCount, m_options.random(), kMinimumRetryDelay);
}

// Wall-clock time, because retry times are stored with the rows and must still mean something
// after a restart.
qint64 DurableAgentEventCoordinator::nowMs() const
{
    return m_clock.now().millisecondsSinceEpoch();
}

// True as well when no account or no callback was given; such a queue delivers whoever is signed
// in.
bool DurableAgentEventCoordinator::accountIsCurrent() const
{
    const auto &account = m_options.account;
    return !account || !account->current || account->current() == account->accountCacheId;
}

// One completer per event id: a second enqueue of an id still waiting gets the same one, and both
// tickets settle together.
Completer<void> DurableAgentEventCoordinator::waiterFor(const QString &eventId)
{
    auto it = m_waiters.find(eventId);
    if (it == m_waiters.end())
        it = m_waiters.insert(eventId, Completer<void>());
    return it.value();
}

// An id without a waiter is normal, for instance for a row left by an earlier run. The entry is
// taken out before it completes, so code resumed by that no longer finds it.
void DurableAgentEventCoordinator::completeWaiter(const QString &eventId)
{
    if (m_waiters.contains(eventId))
        m_waiters.take(eventId).complete();
}

void DurableAgentEventCoordinator::failWaiter(const QString &eventId, std::exception_ptr error)
{
    if (m_waiters.contains(eventId))
        m_waiters.take(eventId).completeError(std::move(error));
}

void DurableAgentEventCoordinator::notifyChanged()
{
    // The list is emptied first; a coroutine that resumes and waits again joins the next round,
    // not this one.
    const QList<Completer<void>> waiting = std::exchange(m_changeWaiters, {});
    for (const Completer<void> &waiter : waiting)
        waiter.complete();
}

// Returns after the next change or after `step`, whichever comes first, without saying which, so
// callers test their condition again in a loop.
QCoro::Task<void> DurableAgentEventCoordinator::waitForChange(std::chrono::milliseconds step)
{
    // Waits that ended by their timer are still in the list; without this it would grow until the
    // next change.
    m_changeWaiters.removeIf([](const Completer<void> &waiter) { return waiter.isCompleted(); });
    const Completer<void> changed;
    m_changeWaiters.append(changed);
    ClockTimer timer = m_clock.singleShot(step, [changed] { changed.complete(); });
    co_await changed;
}

void DurableAgentEventCoordinator::runDetached(QString event, QCoro::Task<void> task)
{
    startDetached(m_diagnostics, m_lifetime->token(), kQueueComponent, std::move(event), std::move(task));
}

QCoro::Task<void> DurableAgentEventCoordinator::start()
{
    // A call made while another start is still opening the store returns at once and does not wait
    // for it.
    if (m_disposed || m_starting || m_started)
        co_return;
    m_starting = true;
    const LifetimeToken alive = m_lifetime->token();
    try {
        co_await m_store->open();
        if (!alive)
            co_return;
        // Rows an earlier run left marked as sending are reset before the timer or a wake here can
        // start a delivery.
        co_await m_store->resetInterruptedSending(m_scopeKey);
    } catch (...) {
        // Lets a later call try again after a failed start.
        if (alive)
            m_starting = false;
        throw;
    }
    if (!alive)
        co_return;
    // dispose() may have run during the awaits above; then neither the timer nor m_started may be
    // set.
    if (!m_hasPollTimer && !m_disposed) {
        m_pollTimer = m_clock.periodic(m_options.pollInterval, [this] { wake(); });
        m_hasPollTimer = true;
    }
    m_started = !m_disposed;
    m_starting = false;
    wake();
}

void DurableAgentEventCoordinator::wake()
{
    if (m_disposed)
        return;
    if (m_filling) {
        // A fill under way may already have read the due rows, so it is asked to look once more
        // when it ends.
        m_wakeAgain = true;
        return;
    }
    runDetached(QStringLiteral("agent_event_fill_failed"), fillAvailableSlots());
}

QCoro::Task<void> DurableAgentEventCoordinator::fillAvailableSlots()
{
    if (m_filling || m_disposed)
        co_return;
    m_filling = true;
    // Cleared before the rows are read, so that a wake arriving from here on leads to another
    // look.
    m_wakeAgain = false;
    const LifetimeToken alive = m_lifetime->token();
    std::exception_ptr failure;
    try {
        // One item of the scope at a time.
        if (m_inFlight.isEmpty() && accountIsCurrent()) {
            // Set when process() could not write down an outcome and its row may still be marked
            // as sending. No delivery is in flight here, so the reset cannot hit an active one,
            // and the flag stays set if the reset throws.
            if (m_resetSending) {
                co_await m_store->resetInterruptedSending(m_scopeKey);
                if (!alive)
                    co_return;
                m_resetSending = false;
            }
            const QList<DurableAgentEventJob> jobs = co_await m_store->dueJobs(nowMs(), m_scopeKey);
            if (!alive)
                co_return;
            for (const DurableAgentEventJob &job : jobs) {
                // Normally ends the loop after one launch, since process() keeps its id in
                // m_inFlight until it is done. A row being rebound also ends it, so the rows
                // behind are not sent ahead of it.
                if (m_disposed || !m_inFlight.isEmpty() || m_beingRebound.contains(job.eventId))
                    break;
                m_inFlight.insert(job.eventId);
                try {
                    co_await m_store->markSending(job.eventId, m_scopeKey);
                } catch (...) {
                    // Without this the slot would stay taken and the scope would stand still.
                    if (alive)
                        m_inFlight.remove(job.eventId);
                    throw;
                }
                if (!alive)
                    co_return;
                runDetached(QStringLiteral("agent_event_delivery_failed"), process(job));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // Cleared before the announcement, because a waiting rebind or dispose tests it as soon as it
    // resumes.
    m_filling = false;
    notifyChanged();
    if (!alive)
        co_return;
    // A failure is recorded by the caller; the next wake or tick tries again.
    if (m_wakeAgain)
        wake();
    if (failure)
        std::rethrow_exception(failure);
}

// Sends one row and then removes it, in that order: if the program stops in between, the event is
// sent again and not lost. An error from the removal is treated like a failed delivery.
QCoro::Task<void> DurableAgentEventCoordinator::process(DurableAgentEventJob job)
{
    const LifetimeToken alive = m_lifetime->token();
    const QString eventId = job.eventId;
    // A copy in the coroutine's own frame, so the function outlives this object if that is
    // destroyed during the await.
    const Delivery deliver = m_deliver;
    std::exception_ptr failure;
    try {
        // The account may have changed since the fill looked.
        if (!accountIsCurrent())
            throw StateError(QStringLiteral("agent event belongs to another account"));
        QCoro::Task<void> delivery = deliver(job.payload.json());
        co_await std::move(delivery);
        if (!alive)
            co_return;
        co_await m_store->removeCommitted(eventId, m_scopeKey);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;

    std::exception_ptr bookkeeping;
    bool permanent = false;
    if (failure) {
        const QString text = errorTextForm(failure);
        permanent = isPermanent(failure);
        try {
            if (permanent) {
                co_await m_store->markPermanentFailure(text, eventId, m_scopeKey);
            } else {
                // With a delay of 500 ms the row is due again half a second from now, in
                // wall-clock milliseconds.
                const qint64 next = nowMs() + retryDelay(job.attemptCount).count();
                co_await m_store->scheduleRetry(text, eventId, next, m_scopeKey);
            }
        } catch (...) {
            bookkeeping = std::current_exception();
        }
        if (!alive)
            co_return;
    }

    // The outcome is not in the store, so the next fill resets the row. The ticket then stays open
    // even after a permanent failure, as it also does after a temporary one.
    if (bookkeeping)
        m_resetSending = true;
    m_inFlight.remove(eventId);
    // The ticket settles before anyone waiting for the slot looks again: a
    // dispose resumed by the change must not take it for an open one.
    if (!failure)
        completeWaiter(eventId);
    else if (permanent && !bookkeeping)
        failWaiter(eventId, failure);
    if (!alive)
        co_return;
    notifyChanged();
    if (!alive)
        co_return;
    // Fetches the next row now and not at the next tick.
    wake();
    if (bookkeeping)
        std::rethrow_exception(bookkeeping);
}

QCoro::Task<DurableAgentEventTicket> DurableAgentEventCoordinator::enqueue(QString eventId, Json payload,
                                                                           QString sessionId)
{
    if (m_disposed)
        throw queueDisposedError();
    if (m_options.account && payload.is_object()) {
        const QString &account = m_options.account->accountCacheId;
        // A payload may already name its account, but only this one; otherwise the name is added,
        // so the stored row says whose it is.
        const Json *named = json::member(payload, kAgentEventAccountMember);
        if (named && json::asString(*named) != account)
            throw ArgumentError(QStringLiteral("agent event payload belongs to another account"));
        payload[kAgentEventAccountMember] = json::fromString(account);
    }
    const LifetimeToken alive = m_lifetime->token();
    co_await m_store->enqueue(eventId, std::move(payload), m_scopeKey, sessionId);
    if (!alive)
        throw queueDisposedError();
    const QString id = eventId.trimmed();
    // Registered before start(), which wakes the filler: the delivery could otherwise finish with
    // no waiter to settle.
    const Completer<void> waiter = waiterFor(id);
    co_await start();
    if (!alive)
        throw queueDisposedError();
    wake();
    co_return DurableAgentEventTicket{id, waiter};
}

QCoro::Task<DurableAgentEventTicket> DurableAgentEventCoordinator::rebindFinalizationLease(
    qint64 assignmentGeneration, QString commandId, QString finalizationId, QString leaseToken, QString sessionId,
    QString workerId)
{
    if (m_disposed)
        throw queueDisposedError();
    const QString id = finalizationId.trimmed();
    if (m_beingRebound.contains(id))
        throw StateError(QStringLiteral("terminal receipt is already being rebound"));
    // Reserved before the first await; dispose() also waits until this entry is gone.
    m_beingRebound.insert(id);
    const LifetimeToken alive = m_lifetime->token();

    std::exception_ptr failure;
    DurableAgentEventTicket ticket{id, Completer<void>()};
    try {
        // The filler skips the item from now on; a fill or delivery already
        // under way is waited out before the row is rewritten.
        const bool wasInFlight = m_inFlight.contains(id);
        while (m_filling || m_inFlight.contains(id)) {
            // Lands in the handler below like any other failure, so the reservation is released
            // before the caller sees it.
            if (m_disposed)
                throw queueDisposedError();
            co_await waitForChange(kRebindLookAgain);
            if (!alive)
                throw queueDisposedError();
        }
        bool committed = false;
        // A delivery that was under way may have succeeded and removed the row, leaving nothing to
        // rewrite; the ticket is then returned as delivered. A row missing without such a delivery
        // is left to the store to judge.
        if (wasInFlight) {
            const QList<DurableAgentEventJob> jobs = co_await m_store->persistedJobs(m_scopeKey);
            if (!alive)
                throw queueDisposedError();
            committed = std::none_of(jobs.begin(), jobs.end(),
                                     [&](const DurableAgentEventJob &job) { return job.eventId == id; });
        }
        if (committed) {
            ticket.delivered.complete();
        } else {
            co_await m_store->rebindFinalizationLease(assignmentGeneration, commandId, id, leaseToken, m_scopeKey,
                                                      sessionId, workerId);
            if (!alive)
                throw queueDisposedError();
            ticket.delivered = waiterFor(id);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive) {
        m_beingRebound.remove(id);
        notifyChanged();
    }
    // Asked again because the announcement can resume code that destroys this object.
    if (alive)
        wake();
    if (failure)
        std::rethrow_exception(failure);
    co_return ticket;
}

QCoro::Task<bool> DurableAgentEventCoordinator::waitUntilIdle()
{
    const LifetimeToken alive = m_lifetime->token();
    // Measured on the monotonic clock, so setting the system time does not move the deadline.
    const std::chrono::microseconds deadline = m_clock.monotonic() + kIdleDeadline;
    while (alive && !m_disposed) {
        const qint64 pending = co_await m_store->pendingCount(m_scopeKey);
        if (!alive)
            co_return false;
        // Both must hold: no pending rows in the store and no delivery still finishing. The
        // deadline is tested afterwards, so the count is read at least once.
        if (pending == 0 && m_inFlight.isEmpty())
            co_return true;
        if (m_clock.monotonic() >= deadline)
            co_return false;
        co_await waitForChange(kIdleLookAgain);
    }
    co_return false;
}

QCoro::Task<void> DurableAgentEventCoordinator::dispose()
{
    // Set first: it stops new fills, enqueues and rebinds, and ends the waits of a rebind or an
    // idle wait.
    m_disposed = true;
    m_started = false;
    m_pollTimer.cancel();
    m_pollTimer = ClockTimer();
    m_hasPollTimer = false;
    const LifetimeToken alive = m_lifetime->token();
    // A delivery under way is waited for, not cut off, since it still has to write its outcome to
    // the store that is closed next.
    while (m_filling || !m_inFlight.isEmpty() || !m_beingRebound.isEmpty()) {
        co_await waitForChange(kDisposeLookAgain);
        if (!alive)
            co_return;
    }
    co_await m_store->close();
    if (!alive)
        co_return;
    // Nothing will complete these any more; their rows wait in the store for
    // the next coordinator of the scope.
    const QHash<QString, Completer<void>> waiting = std::exchange(m_waiters, {});
    for (const Completer<void> &waiter : waiting)
        waiter.completeError(queueDisposedError());
}
