/*
 * Tests the coordinator that stores agent events as rows of a scope and delivers them in order,
 * with a scripted function in place of the cloud. A test scripts failures or closes the gate,
 * enqueues items, then drains the event loop or advances the virtual clock until the tickets
 * complete. The outcome is read from the ticket, the stored row and the list of delivery calls. A
 * success removes the row, a retryable error puts it back to pending with a later attempt time,
 * and a permanent one parks it and fails the ticket. Later tests cover failing storage, lease
 * rebinding, disposal and accounts.
 */
#include "services/execution_host/agent_events/durable_agent_event_coordinator.h"

#include "core/errors.h"
#include "core/task_value.h"
#include "services/cloud/api_request_exception.h"
#include "services/execution_host/agent_events/durable_agent_event_delivery_exception.h"

#include "support/agent_event_fixture.h"
#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <random>

namespace {

const QString kQueueScope = QStringLiteral("worker-finalize-v1:https://cloud|account:a|id:w1");

// The cloud as a delivery function: every call is recorded; calls wait while
// the gate is closed, then each takes the next scripted failure, or succeeds.
struct DeliveryScript {
    // Filled when a call begins, so a payload is listed even if its delivery later fails, and a
    // retried item is listed twice.
    QList<Json> delivered;
    // One entry is used up per call, oldest first; a null entry lets its call succeed, and so does
    // an empty list.
    QList<std::exception_ptr> failures;
    std::optional<Completer<void>> gate;

    QStringList deliveredIds() const
    {
        QStringList ids;
        for (const Json &payload : delivered)
            ids << QString::number(json::integerOr(payload, "n", -1));
        return ids;
    }
    void close() { gate.emplace(); }
    void open()
    {
        // The gate is emptied before it completes, so anything that runs on completion already
        // finds the script open. Opening an open script does nothing.
        if (gate)
            std::exchange(gate, std::nullopt)->complete();
    }
};

// The script is held by value through a shared pointer, so it stays alive for a suspended call
// even when the queue that started the call is destroyed first.
QCoro::Task<void> scriptedDelivery(std::shared_ptr<DeliveryScript> script, Json payload)
{
    script->delivered.append(payload);
    if (script->gate) {
        // open() empties the optional while this call is suspended, so the call waits on its own
        // copy.
        const Completer<void> gate = *script->gate;
        co_await gate;
    }
    if (!script->failures.isEmpty()) {
        if (const std::exception_ptr failure = script->failures.takeFirst())
            std::rethrow_exception(failure);
    }
}

template<typename E>
std::exception_ptr errorPtr(E error)
{
    return std::make_exception_ptr(std::move(error));
}

class DurableAgentEventCoordinatorTest : public ::testing::Test, public AgentEventFixture {
protected:
    // The delivery function shares ownership of the script, so one script can serve several
    // coordinators in turn and record their calls in one list.
    std::unique_ptr<DurableAgentEventCoordinator> makeCoordinator(std::shared_ptr<DeliveryScript> deliveries,
                                                                  const QString &scope = kQueueScope)
    {
        DurableAgentEventCoordinator::Delivery deliver = [deliveries](Json payload) {
            return scriptedDelivery(deliveries, std::move(payload));
        };
        DurableAgentEventCoordinatorOptions options;
        // This is virtual time: polls come when a test advances the clock.
        options.pollInterval = 100ms;
        // The delay spreads from 0.8 to 1.2 times its base, and a draw of 0.5 gives a factor of 1,
        // so retries come after exactly the base delay.
        options.random = [] { return 0.5; };
        return std::make_unique<DurableAgentEventCoordinator>(std::move(deliver), scope, makeStore(), clock, log,
                                                              std::move(options));
    }

    // The same n gives the same id and payload, so calling this twice enqueues one item again
    // instead of making another.
    DurableAgentEventTicket enqueue(DurableAgentEventCoordinator &queue, int n)
    {
        return waitForTask(queue.enqueue(QStringLiteral("e%1").arg(n), sampleEvent(n), QStringLiteral("s1")));
    }

    // Items 1 and 2 queued, the delivery of 1 held under way, and a dispose
    // that waits for it.
    struct DisposeUnderWay {
        DurableAgentEventTicket inFlight;
        DurableAgentEventTicket waiting;
        std::shared_ptr<detail::TaskOutcome<void>> disposed;
    };
    DisposeUnderWay disposeWithADeliveryUnderWay()
    {
        deliveries->close();
        // Braced initialisers run from left to right, so item 1 is queued before item 2 and
        // becomes the delivery under way.
        DisposeUnderWay state{enqueue(*queue, 1), enqueue(*queue, 2), nullptr};
        EXPECT_TRUE(waitUntil([&] { return deliveries->delivered.size() == 1; }));
        state.disposed = startTask(queue->dispose());
        // Gives the dispose a chance to end too early, which the next check would catch.
        drainEvents();
        EXPECT_FALSE(state.disposed->done);
        return state;
    }

    // Must stay above the queue: members are initialised in order of declaration, and the queue's
    // initialiser uses this one.
    std::shared_ptr<DeliveryScript> deliveries = std::make_shared<DeliveryScript>();
    std::unique_ptr<DurableAgentEventCoordinator> queue = makeCoordinator(deliveries);
};

// True for a failed ticket too; a test that needs success also checks ticketError().
bool delivered(const DurableAgentEventTicket &ticket)
{
    return ticket.delivered.isCompleted();
}

// Gives no value both for an open ticket and for a successful one, so delivered() has to tell them
// apart. The text begins with the kind of error, as in "FormatException: bad".
std::optional<QString> ticketError(const DurableAgentEventTicket &ticket)
{
    if (!ticket.delivered.isCompleted())
        return std::nullopt;
    try {
        ticket.delivered.result();
    } catch (...) {
        return errorTextForm(std::current_exception());
    }
    return std::nullopt;
}

struct ClassificationCase {
    const char *name;
    std::exception_ptr error;
    bool permanent;
};

class DurableAgentEventClassification : public ::testing::TestWithParam<ClassificationCase> {};

} // namespace

TEST_P(DurableAgentEventClassification, EndsRefusalsAndBadPayloadsAndRetriesTheRest)
{
    EXPECT_EQ(DurableAgentEventCoordinator::isPermanent(GetParam().error), GetParam().permanent);
}

// The two exception types part on two statuses. A 409 with an unrelated message ends a delivery
// exception, but an API exception ends only on the event id conflict text, matched without regard
// to case. A 302 is retried for the first type and final for the second. For both, 401, 408, 425,
// 429, 500 and 503 are retried and 404 is final.
INSTANTIATE_TEST_SUITE_P(
    Cases, DurableAgentEventClassification,
    ::testing::Values(
        ClassificationCase{"delivery_400", errorPtr(DurableAgentEventDeliveryException(400, "bad")), true},
        ClassificationCase{"delivery_401", errorPtr(DurableAgentEventDeliveryException(401, "auth")), false},
        ClassificationCase{"delivery_404", errorPtr(DurableAgentEventDeliveryException(404, "gone")), true},
        ClassificationCase{"delivery_408", errorPtr(DurableAgentEventDeliveryException(408, "slow")), false},
        ClassificationCase{"delivery_409", errorPtr(DurableAgentEventDeliveryException(409, "x")), true},
        ClassificationCase{"delivery_425", errorPtr(DurableAgentEventDeliveryException(425, "early")), false},
        ClassificationCase{"delivery_429", errorPtr(DurableAgentEventDeliveryException(429, "busy")), false},
        ClassificationCase{"delivery_500", errorPtr(DurableAgentEventDeliveryException(500, "x")), false},
        ClassificationCase{"delivery_503", errorPtr(DurableAgentEventDeliveryException(503, "x")), false},
        ClassificationCase{"delivery_302", errorPtr(DurableAgentEventDeliveryException(302, "x")), false},
        ClassificationCase{"api_401", errorPtr(ApiRequestException(401, "expired")), false},
        ClassificationCase{"api_404", errorPtr(ApiRequestException(404, "")), true},
        ClassificationCase{"api_408", errorPtr(ApiRequestException(408, "")), false},
        ClassificationCase{"api_409_conflict", errorPtr(ApiRequestException(409, "Event_ID Payload Conflict")), true},
        ClassificationCase{"api_409_other", errorPtr(ApiRequestException(409, "session busy")), false},
        ClassificationCase{"api_425", errorPtr(ApiRequestException(425, "")), false},
        ClassificationCase{"api_429", errorPtr(ApiRequestException(429, "")), false},
        ClassificationCase{"api_500", errorPtr(ApiRequestException(500, "")), false},
        ClassificationCase{"api_503", errorPtr(ApiRequestException(503, "")), false},
        ClassificationCase{"api_302", errorPtr(ApiRequestException(302, "")), true},
        ClassificationCase{"format_error", errorPtr(FormatError("server did not commit the agent event")), true},
        ClassificationCase{"argument_error", errorPtr(ArgumentError("eventId and sessionId are required")), true},
        ClassificationCase{"range_error", errorPtr(std::out_of_range("index")), true},
        // A 2xx answer whose "ok" is false is the client's plain error.
        ClassificationCase{"ok_false", errorPtr(AppError("operation_failed")), false},
        ClassificationCase{"state_error", errorPtr(StateError("x")), false},
        ClassificationCase{"timeout", errorPtr(TimeoutError("timed out", 1s)), false},
        ClassificationCase{"connection", errorPtr(ConnectionError("refused")), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DurableAgentEventRetryDelayTest, StaysWithinTwentyPercentOfTheTableWithAnySeededDraw)
{
    TempDir dir;
    VirtualClock clock;
    MemoryCredentialStore credentials;
    LocalCacheCipher cipher(credentials);
    AgentDiagnosticLogService log(clock, EnvironmentMap{}, dir.path());
    // The fixed seed makes a failure repeatable over the 2600 draws below: 13 attempt counts with
    // 200 draws each.
    std::mt19937_64 engine(20240611);
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    DurableAgentEventCoordinatorOptions options;
    // The engine and the distribution are captured by reference, so they are declared before the
    // queue and outlive it.
    options.random = [&] { return draw(engine); };
    DurableAgentEventCoordinator queue(
        [](Json) { return finishedTask(); }, kQueueScope,
        std::make_unique<DurableAgentEventStore>(dir.filePath(QStringLiteral("q.db")),
                                                 AgentEventFixture::cipherOf(cipher), clock, log),
        clock, log, std::move(options));

    // Indexed by the attempts already made, in milliseconds; from 9 attempts on the delay stays at
    // 300000.
    const qint64 bases[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 60000, 120000, 300000, 300000, 300000, 300000};
    for (qint64 attempts = 0; attempts < qint64(std::size(bases)); ++attempts) {
        SCOPED_TRACE(attempts);
        for (int i = 0; i < 200; ++i) {
            const qint64 ms = queue.retryDelay(attempts).count();
            // For the first entry the bounds are 400 and 600 ms, for the last 240000 and 360000
            // ms.
            EXPECT_GE(ms, bases[attempts] * 8 / 10);
            EXPECT_LE(ms, bases[attempts] * 12 / 10);
        }
    }
    // The extremes of the random source.
    DurableAgentEventCoordinatorOptions low;
    low.random = [] { return 0.0; };
    DurableAgentEventCoordinator lowest([](Json) { return finishedTask(); }, kQueueScope,
                                        std::make_unique<DurableAgentEventStore>(
                                            dir.filePath(QStringLiteral("q.db")), AgentEventFixture::cipherOf(cipher),
                                            clock, log),
                                        clock, log, std::move(low));
    // A draw of 0.0 gives 80 percent of the base: 500 ms becomes 400 ms and 300 s becomes 240 s. A
    // negative count is treated as 0.
    EXPECT_EQ(lowest.retryDelay(0), 400ms);
    EXPECT_EQ(lowest.retryDelay(-3), 400ms);
    EXPECT_EQ(lowest.retryDelay(12), 240s);
}

TEST_F(DurableAgentEventCoordinatorTest, DeliversTheItemsOfAScopeInOrderOneAtATime)
{
    deliveries->close();
    const auto first = enqueue(*queue, 1);
    const auto second = enqueue(*queue, 2);
    ASSERT_TRUE(waitUntil([&] { return deliveries->delivered.size() == 1; }));
    // Item 1 is still held at the gate; a second of polling must not start item 2 beside it.
    clock.advance(1s);
    drainEvents();
    EXPECT_EQ(deliveries->deliveredIds(), QStringList{QStringLiteral("1")});
    EXPECT_EQ(row(QStringLiteral("e1"))->state, QStringLiteral("sending"));

    deliveries->open();
    ASSERT_TRUE(waitUntil([&] { return delivered(first) && delivered(second); }));
    EXPECT_EQ(deliveries->deliveredIds(), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    // Success deletes the row, so an empty table is what a fully delivered scope looks like.
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_TRUE(waitForTask(queue->waitUntilIdle()));

    // Enqueuing an id that is still waited for shares its ticket.
    deliveries->close();
    // The closed gate keeps item 3 open long enough for the second call to find it.
    const auto third = enqueue(*queue, 3);
    const auto again = enqueue(*queue, 3);
    EXPECT_EQ(third.delivered, again.delivered);
    deliveries->open();
    EXPECT_TRUE(waitUntil([&] { return delivered(third); }));
}

TEST_F(DurableAgentEventCoordinatorTest, ARetriedHeadHoldsBackTheItemsBehindIt)
{
    // The first call gets the 503; the list is then empty, so later calls succeed.
    deliveries->failures = {errorPtr(DurableAgentEventDeliveryException(503, "unavailable"))};
    const auto first = enqueue(*queue, 1);
    const auto second = enqueue(*queue, 2);
    ASSERT_TRUE(waitUntil([&] { return row(QStringLiteral("e1"))->attemptCount == 1; }));
    const auto retried = row(QStringLiteral("e1"));
    EXPECT_EQ(retried->state, QStringLiteral("pending"));
    EXPECT_EQ(retried->lastError, QStringLiteral("Agent event delivery failed: HTTP 503: unavailable"));
    // The random source gives 0.5: exactly the base delay of the first retry.
    EXPECT_EQ(retried->nextAttemptAt, clock.now().millisecondsSinceEpoch() + 500);
    EXPECT_FALSE(delivered(first));

    // 400 ms is short of the 500 ms delay, so neither the retry nor item 2 behind it may go yet.
    clock.advance(400ms);
    drainEvents();
    EXPECT_EQ(deliveries->deliveredIds(), QStringList{QStringLiteral("1")});
    ASSERT_TRUE(advanceUntil([&] { return delivered(first) && delivered(second); }));
    // The retry of item 1 comes before item 2 is tried at all.
    EXPECT_EQ(deliveries->deliveredIds(), (QStringList{QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("2")}));
}

TEST_F(DurableAgentEventCoordinatorTest, APermanentRefusalFailsTheTicketAndLetsTheNextItemGo)
{
    // The first call takes the 404, so item 1 is refused and item 2 gets through without the clock
    // moving.
    deliveries->failures = {errorPtr(DurableAgentEventDeliveryException(404, "gone"))};
    const auto first = enqueue(*queue, 1);
    const auto second = enqueue(*queue, 2);
    ASSERT_TRUE(waitUntil([&] { return delivered(first) && delivered(second); }));
    EXPECT_EQ(ticketError(first), QStringLiteral("Agent event delivery failed: HTTP 404: gone"));
    EXPECT_EQ(ticketError(second), std::nullopt);
    const auto failed = row(QStringLiteral("e1"));
    EXPECT_EQ(failed->state, QStringLiteral("permanent_failure"));
    EXPECT_EQ(failed->lastError, QStringLiteral("Agent event delivery failed: HTTP 404: gone"));
    EXPECT_EQ(failed->attemptCount, 1);
    // A permanent failure is not pending.
    EXPECT_TRUE(waitForTask(queue->waitUntilIdle()));

    // Enqueued again with the same payload, it is tried again.
    deliveries->failures = {errorPtr(FormatError("bad"))};
    const auto retried = enqueue(*queue, 1);
    ASSERT_TRUE(waitUntil([&] { return delivered(retried); }));
    EXPECT_EQ(ticketError(retried), QStringLiteral("FormatException: bad"));
    // The attempt count goes on from the earlier refusal: one attempt then, one now, 2 in all.
    EXPECT_EQ(row(QStringLiteral("e1"))->attemptCount, 2);
}

TEST_F(DurableAgentEventCoordinatorTest, TwoScopesDeliverIndependentlyOverOneFile)
{
    auto otherDeliveries = std::make_shared<DeliveryScript>();
    auto other = makeCoordinator(otherDeliveries, QStringLiteral("worker-finalize-v1:https://cloud|account:a|id:w2"));
    deliveries->close();
    // Both queues use the id e1, so rows are told apart by scope as well as by id. The closed gate
    // belongs to the first queue's script and does not hold the other one.
    const auto blocked = enqueue(*queue, 1);
    const auto free = enqueue(*other, 1);
    const auto next = enqueue(*other, 2);
    ASSERT_TRUE(waitUntil([&] { return delivered(free) && delivered(next); }));
    EXPECT_FALSE(delivered(blocked));
    EXPECT_EQ(otherDeliveries->deliveredIds(), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    deliveries->open();
    EXPECT_TRUE(waitUntil([&] { return delivered(blocked); }));
}

TEST_F(DurableAgentEventCoordinatorTest, AnUndecryptableRowFailsItsTicketAndDoesNotBlockTheScope)
{
    // The row was sealed under a key this installation no longer has; the
    // same item enqueued again re-arms that row.
    MemoryCredentialStore lostKey;
    LocalCacheCipher foreign(lostKey);
    // Writing through a separate store leaves a row sealed under the foreign key before the queue
    // has a ticket for it.
    waitForTask(makeStore(&foreign)->enqueue(QStringLiteral("e1"), sampleEvent(1), kQueueScope, QStringLiteral("s1")));
    const auto unreadable = enqueue(*queue, 1);
    const auto behind = enqueue(*queue, 2);
    ASSERT_TRUE(waitUntil([&] { return delivered(unreadable) && delivered(behind); }));
    EXPECT_EQ(ticketError(unreadable), QStringLiteral("FormatException: local agent event payload cannot be decrypted"));
    EXPECT_EQ(ticketError(behind), std::nullopt);
    // Item 1 never reaches the delivery function, since its payload cannot be opened.
    EXPECT_EQ(deliveries->deliveredIds(), QStringList{QStringLiteral("2")});
    EXPECT_EQ(row(QStringLiteral("e1"))->state, QStringLiteral("permanent_failure"));
}

TEST_F(DurableAgentEventCoordinatorTest, AFailedBookkeepingIsRecordedAndTheItemIsRetriedOnALaterTick)
{
    // The gate gives time to install the triggers between the start of the delivery and the
    // booking of its result.
    deliveries->close();
    const auto ticket = enqueue(*queue, 1);
    ASSERT_TRUE(waitUntil([&] { return deliveries->delivered.size() == 1; }));
    // The store refuses to forget the committed row and to schedule a retry.
    execute(QStringLiteral("CREATE TRIGGER no_delete BEFORE DELETE ON durable_agent_events"
                           " BEGIN SELECT RAISE(ABORT, 'disk is failing'); END;"
                           "CREATE TRIGGER no_retry BEFORE UPDATE ON durable_agent_events WHEN NEW.state = 'pending'"
                           " BEGIN SELECT RAISE(ABORT, 'disk is failing'); END;"));
    deliveries->open();
    ASSERT_TRUE(waitUntil([&] { return !diagnostics(QStringLiteral("agent_event_delivery_failed")).isEmpty(); }));
    const Json record = diagnostics(QStringLiteral("agent_event_delivery_failed"))[0];
    EXPECT_EQ(record["level"], "error");
    EXPECT_TRUE(json::text(record["fields"], "error").contains(QStringLiteral("disk is failing")));
    // Neither the delete nor the step back to pending went through, so the row keeps the state it
    // had during delivery.
    EXPECT_EQ(row(QStringLiteral("e1"))->state, QStringLiteral("sending"));
    EXPECT_FALSE(delivered(ticket));

    execute(QStringLiteral("DROP TRIGGER no_delete; DROP TRIGGER no_retry;"));
    ASSERT_TRUE(advanceUntil([&] { return delivered(ticket); }));
    EXPECT_EQ(ticketError(ticket), std::nullopt);
    // The event is delivered a second time although the first call succeeded, because its success
    // could not be stored. The receiving side must therefore expect repeats of an event.
    EXPECT_EQ(deliveries->delivered.size(), 2);
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(DurableAgentEventCoordinatorTest, AFailedFillIsRecordedAndTriedAgainOnTheNextTick)
{
    waitForTask(queue->start());
    // The trigger refuses just the step to sending, so the enqueue itself still stores its row.
    execute(QStringLiteral("CREATE TRIGGER no_sending BEFORE UPDATE ON durable_agent_events"
                           " WHEN NEW.state = 'sending' BEGIN SELECT RAISE(ABORT, 'locked out'); END;"));
    const auto ticket = enqueue(*queue, 1);
    ASSERT_TRUE(waitUntil([&] { return !diagnostics(QStringLiteral("agent_event_fill_failed")).isEmpty(); }));
    // The row is marked as sending before the delivery is called, so when that update fails
    // nothing goes out.
    EXPECT_TRUE(deliveries->delivered.isEmpty());

    execute(QStringLiteral("DROP TRIGGER no_sending"));
    ASSERT_TRUE(advanceUntil([&] { return delivered(ticket); }));
    EXPECT_EQ(deliveries->deliveredIds(), QStringList{QStringLiteral("1")});
}

TEST_F(DurableAgentEventCoordinatorTest, RebindingWaitsOutADeliveryAndRefusesASecondRebindingAtOnce)
{
    deliveries->close();
    waitForTask(queue->enqueue(QStringLiteral("finalize_c1"), storedFinalization(QStringLiteral("c1"), 2),
                               QStringLiteral("s1")));
    // An item behind the receipt, to show that the rebinding does not leave the scope stuck.
    const auto second = enqueue(*queue, 7);
    ASSERT_TRUE(waitUntil([&] { return deliveries->delivered.size() == 1; }));

    // The delivery under way commits the receipt: the rebinding finds no row.
    auto rebind = startTask(queue->rebindFinalizationLease(2, QStringLiteral("c1"), QStringLiteral("finalize_c1"),
                                                           QStringLiteral("lease-2"), QStringLiteral("s1"),
                                                           QStringLiteral("w1")));
    // The first rebinding is still waiting, and the second fails straight away instead of queueing
    // behind it.
    EXPECT_EQ(waitForError(queue->rebindFinalizationLease(2, QStringLiteral("c1"), QStringLiteral("finalize_c1"),
                                                          QStringLiteral("lease-3"), QStringLiteral("s1"),
                                                          QStringLiteral("w1"))),
              QStringLiteral("terminal receipt is already being rebound"));
    drainEvents();
    EXPECT_FALSE(rebind->done);
    deliveries->open();
    ASSERT_TRUE(waitUntil([&] { return rebind->done; }));
    // The value is read next, so a failed task has to stop the test here.
    ASSERT_FALSE(rebind->error);
    // The rebinding hands back a ticket that is already complete, as the receipt went out while it
    // waited.
    EXPECT_TRUE(delivered(*rebind->value));
    EXPECT_FALSE(row(QStringLiteral("finalize_c1")));
    EXPECT_TRUE(waitUntil([&] { return delivered(second); }));
}

TEST_F(DurableAgentEventCoordinatorTest, RebindingAParkedReceiptReArmsItUnderTheNewLease)
{
    // 410 is a permanent refusal, so the receipt stays behind as a parked row for the rebinding to
    // find.
    deliveries->failures = {errorPtr(DurableAgentEventDeliveryException(410, "lease expired"))};
    const auto first = waitForTask(queue->enqueue(QStringLiteral("finalize_c1"),
                                                  storedFinalization(QStringLiteral("c1"), 2), QStringLiteral("s1")));
    ASSERT_TRUE(waitUntil([&] { return delivered(first); }));
    EXPECT_TRUE(ticketError(first));

    const auto rebound = waitForTask(queue->rebindFinalizationLease(
        2, QStringLiteral("c1"), QStringLiteral("finalize_c1"), QStringLiteral("lease-2"), QStringLiteral("s1"),
        QStringLiteral("w1")));
    ASSERT_TRUE(waitUntil([&] { return delivered(rebound); }));
    EXPECT_EQ(ticketError(rebound), std::nullopt);
    ASSERT_EQ(deliveries->delivered.size(), 2);
    // Rebinding changes the stored payload: the second delivery carries the new lease token.
    EXPECT_EQ(deliveries->delivered[1]["request"]["lease_token"], "lease-2");
}

TEST_F(DurableAgentEventCoordinatorTest, DisposeWaitsForTheDeliveryUnderWayAndThenRefusesWork)
{
    const auto [inFlight, waiting, disposed] = disposeWithADeliveryUnderWay();
    deliveries->open();
    ASSERT_TRUE(waitUntil([&] { return disposed->done; }));
    EXPECT_EQ(ticketError(inFlight), std::nullopt);
    // Nothing completes the other ticket any more: it fails instead of
    // waiting for ever, and its row waits for the next start.
    EXPECT_EQ(ticketError(waiting), QStringLiteral("Bad state: agent event queue is disposed"));
    EXPECT_EQ(row(QStringLiteral("e2"))->state, QStringLiteral("pending"));
    EXPECT_EQ(waitForError(queue->enqueue(QStringLiteral("e3"), sampleEvent(3), QStringLiteral("s1"))),
              QStringLiteral("agent event queue is disposed"));
    // The answer is false because the queue was disposed with item 2 still pending.
    EXPECT_FALSE(waitForTask(queue->waitUntilIdle()));
    EXPECT_EQ(deliveries->delivered.size(), 1);

    // The next coordinator of the scope delivers it.
    auto next = makeCoordinator(deliveries);
    // The new queue has no ticket for item 2; start() alone makes it pick up the stored row.
    waitForTask(next->start());
    EXPECT_TRUE(waitForTask(next->waitUntilIdle()));
    EXPECT_EQ(deliveries->deliveredIds(), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
}

TEST_F(DurableAgentEventCoordinatorTest, DestroyedDuringADisposeItFailsEveryOpenTicketAndTheDisposeEnds)
{
    const auto [inFlight, waiting, disposed] = disposeWithADeliveryUnderWay();
    // The delivery is still suspended at the gate here, so the destructor has to end the dispose
    // and fail the tickets. No turn of the event loop comes before the checks, so this must happen
    // inside reset().
    queue.reset();
    EXPECT_TRUE(disposed->done);
    for (const DurableAgentEventTicket *ticket : {&inFlight, &waiting})
        EXPECT_EQ(ticketError(*ticket), QStringLiteral("Bad state: agent event queue is disposed"));
    // The delivery under way ends for nobody; both rows wait for the next
    // start.
    deliveries->open();
    // The resumed delivery outlives its queue, so nothing that runs after it may use the queue's
    // members.
    drainEvents();
    EXPECT_EQ(row(QStringLiteral("e2"))->state, QStringLiteral("pending"));
}

TEST_F(DurableAgentEventCoordinatorTest, AQueueWithAnAccountStampsItsItemsAndDeliversOnlyWhileItIsSignedIn)
{
    // The account callback reads this through a reference, so an assignment below switches the
    // signed-in account for the running queue. It is declared first so that it outlives the queue.
    QString signedIn = QStringLiteral("a@example.com");
    DurableAgentEventCoordinatorOptions options;
    options.random = [] { return 0.5; };
    options.account = DurableAgentEventAccount{QStringLiteral("a@example.com"), [&] { return signedIn; }};
    DurableAgentEventCoordinator accountQueue(
        [d = deliveries](Json payload) { return scriptedDelivery(d, std::move(payload)); },
        QStringLiteral("account:a@example.com|server:https://cloud"), makeStore(), clock, log, std::move(options));

    signedIn = QStringLiteral("b@example.com");
    const auto parked = enqueue(accountQueue, 1);
    clock.advance(10s);
    drainEvents();
    EXPECT_TRUE(deliveries->delivered.isEmpty());
    // Waiting for the account is not an attempt, so the count stays at 0.
    EXPECT_EQ(row(QStringLiteral("e1"))->attemptCount, 0);

    Json foreign = sampleEvent(2);
    foreign["account_cache_id"] = "b@example.com";
    // A payload naming another account is refused by enqueue itself, so there is no ticket to wait
    // on.
    EXPECT_EQ(waitForError(accountQueue.enqueue(QStringLiteral("e2"), foreign, QStringLiteral("s1"))),
              QStringLiteral("agent event payload belongs to another account"));

    signedIn = QStringLiteral("a@example.com");
    ASSERT_TRUE(advanceUntil([&] { return delivered(parked); }));
    ASSERT_EQ(deliveries->delivered.size(), 1);
    // The test did not set this field on item 1; the queue stamped it.
    EXPECT_EQ(deliveries->delivered[0]["account_cache_id"], "a@example.com");
}
