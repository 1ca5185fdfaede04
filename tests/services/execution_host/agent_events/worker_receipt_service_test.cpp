/*
 * Drives the service that delivers a worker's receipts, turn finalizations and command results,
 * against a fake cloud and a clock the tests move by hand. A receipt is queued as a stored row,
 * posted, and removed once the cloud commits it; the tests watch all three through the fixture's
 * rows, posted requests and diagnostics. The service must be started for a worker before it queues
 * anything, and its rows belong to one scope of base URL, account and worker. Restarts are played
 * by disposing of one service and building another over the same store, which is how reloading,
 * replaying under a new lease and parking for another account are checked.
 */
#include "services/execution_host/agent_events/worker_receipt_service.h"

#include "core/errors.h"
#include "services/execution_host/agent_events/turn_finalization_protocol.h"

#include "support/agent_event_fixture.h"
#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The two outcomes give different command results: this one is posted as "executed" with its text,
// the failed one as "failed" with its error detail.
const ExecutionHostCommandOutcome kCompletedOutcome{ExecutionHostCommandState::completed, QStringLiteral("answer"), {},
                                             KernelFailureKind::none};
const ExecutionHostCommandOutcome kFailedOutcome{ExecutionHostCommandState::failed, {}, QStringLiteral("Bad state: x"),
                                          KernelFailureKind::other};

// Adds the service under test and short forms of its calls to the shared receipt fixture. The base
// part is built first, so the service can be made from it, and it is destroyed last, after the
// service.
class WorkerReceiptServiceTest : public ::testing::Test, public WorkerReceiptFixture {
protected:
    // Waits until the start is complete, so rows from an earlier run are already loaded and the
    // pending maps can be checked right after it.
    void startReceipts(WorkerReceiptService &service, const QString &workerId = QStringLiteral("w1"))
    {
        waitForTask(service.start(workerId));
    }
    // Starts the delivery without waiting for it, so a test can look at the row and the posts
    // while the task is still open. The generation is always 2, and a replay of such a receipt has
    // to name the same one.
    std::shared_ptr<detail::TaskOutcome<void>> finalize(WorkerReceiptService &service, const QString &commandId,
                                                        const QString &lease = QStringLiteral("lease-1"))
    {
        return startTask(service.queueTurnFinalization(2, commandId, lease, kCompletedOutcome,
                                                       QStringLiteral("kelvra"), QStringLiteral("s1")));
    }
    // Gives the error in its full text form, with a prefix such as "Bad state: ", whereas the
    // waitForError checks below compare the bare message.
    static std::optional<QString> failureOf(const detail::TaskOutcome<void> &task)
    {
        return task.error ? std::optional<QString>(errorTextForm(task.error)) : std::nullopt;
    }
    // Reads the fixture's account at the time of the call, so a test that changes accounts has to
    // take the scope of the first one beforehand.
    QString receiptScope(const QString &workerId = QStringLiteral("w1")) const
    {
        return WorkerReceiptService::scopeKey(api->baseUrl(), account, workerId);
    }

    std::unique_ptr<WorkerReceiptService> receipts = makeReceipts();
};

struct ReceiptRouteCase {
    const char *name;
    bool cloudMachine;
    const char *finalizePath;
    const char *resultPath;
    // A desktop carries the user's token, a cloud machine its worker token.
    const char *authorization;
};

class WorkerReceiptRoutes : public WorkerReceiptServiceTest, public ::testing::WithParamInterface<ReceiptRouteCase> {};

} // namespace

// Runs once for each kind of host: the payloads are the same for both, and only the routes and the
// authorization differ.
TEST_P(WorkerReceiptRoutes, PostsBothReceiptsOnTheWorkersRoutesAndRecordsTheCommit)
{
    // Replaces the service built with the fixture, which has not been started yet, by one of the
    // kind under test.
    receipts = makeReceipts(GetParam().cloudMachine);
    startReceipts(*receipts);
    // An id from outside stays one path segment.
    const QString commandId = QStringLiteral("c/1 x");
    auto finalization = finalize(*receipts, commandId);
    // The finalization is finished before the result is queued, which fixes the order of the two
    // posts that the indexes below rely on.
    ASSERT_TRUE(waitUntil([&] { return finalization->done; }));
    ASSERT_FALSE(finalization->error);
    // Generation 0 is accepted for a command result, while a finalization with it is refused.
    auto result = startTask(receipts->queueCommandResult(0, QStringLiteral("r?1"), QStringLiteral("lease-r"), kFailedOutcome,
                                                         QStringLiteral("s2")));
    ASSERT_TRUE(waitUntil([&] { return result->done; }));
    ASSERT_FALSE(result->error);

    const auto receiptsPosted = posted();
    ASSERT_EQ(receiptsPosted.size(), 2);
    const PostedReceipt &posted1 = receiptsPosted[0];
    EXPECT_EQ(posted1.path, QByteArray(GetParam().finalizePath));
    EXPECT_EQ(posted1.commandId, commandId);
    for (const PostedReceipt &receipt : receiptsPosted)
        EXPECT_EQ(receipt.authorization, QByteArray(GetParam().authorization));
    EXPECT_EQ(posted1.workerId, QStringLiteral("w1"));
    // The host's own pair of headers, not the client's set.
    EXPECT_EQ(posted1.request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
    EXPECT_FALSE(receiptsPosted[1].request.header("X-Kelvra-Worker-ID"));
    for (const PostedReceipt &receipt : receiptsPosted)
        EXPECT_FALSE(receipt.request.header("X-Kelvra-Distribution"));
    // The queue keeps its payloads in a form of its own; the members are what count.
    EXPECT_EQ(DurableAgentEventStore::canonicalJson(posted1.body),
              DurableAgentEventStore::canonicalJson(
                  kCompletedOutcome.finalizationRequest(2, commandId, QStringLiteral("lease-1"), QStringLiteral("kelvra"))));
    const PostedReceipt &posted2 = receiptsPosted[1];
    EXPECT_EQ(posted2.path, QByteArray(GetParam().resultPath));
    EXPECT_EQ(posted2.workerId, QStringLiteral("w1"));
    // Only these three members are sent: the stored payload's delivery kind, worker and command id
    // stay behind. The keys are in sorted order because the canonical form sorts them.
    EXPECT_EQ(DurableAgentEventStore::canonicalJson(posted2.body),
              QStringLiteral(R"({"lease_token":"lease-r","result":"Bad state: x","status":"failed"})"));

    // The delivered set holds the command ids as given, not in the escaped form used in the paths.
    // Once a receipt is in it, neither a pending entry nor a row may remain, or the next start
    // would post it again.
    EXPECT_EQ(receipts->deliveredReceipts(), (QSet<QString>{commandId, QStringLiteral("r?1")}));
    EXPECT_TRUE(receipts->pendingFinalizations().isEmpty());
    EXPECT_TRUE(receipts->pendingCommandResults().isEmpty());
    EXPECT_TRUE(rows().isEmpty());
    const auto lines = diagnostics(QStringLiteral("runtime_log"));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.back()["fields"]["message"], "worker command result posted command_id=r?1 status=failed");
}

// The slash, the space and the question mark of the ids must arrive as %2F, %20 and %3F;
// unescaped, the slash would add a path segment and the question mark would begin a query. The
// names use only letters and underscores, as GoogleTest requires of parameterized test names.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WorkerReceiptRoutes,
    ::testing::Values(ReceiptRouteCase{"desktop", false, "/api/v1/local-worker/commands/c%2F1%20x/finalize",
                                "/api/workers/commands/r%3F1/result", "Bearer token-a"},
                      ReceiptRouteCase{"cloud_machine", true, "/api/v1/worker/commands/c%2F1%20x/finalize",
                                "/api/workers/admin/commands/r%3F1/result", "Worker worker-token"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WorkerReceiptServiceTest, NothingIsQueuedBeforeTheFirstStartOrWithoutAGeneration)
{
    // Each queue has its own message, so a caller can tell which kind of receipt was lost. The
    // commands are refused outright, not held until a start.
    EXPECT_EQ(waitForError(receipts->queueTurnFinalization(2, QStringLiteral("c1"), QStringLiteral("l"), kCompletedOutcome,
                                                           QStringLiteral("kelvra"), QStringLiteral("s1"))),
              QStringLiteral("turn finalization queue is not initialized"));
    EXPECT_EQ(waitForError(receipts->queueCommandResult(1, QStringLiteral("c1"), QStringLiteral("l"), kCompletedOutcome,
                                                        QStringLiteral("s1"))),
              QStringLiteral("command result queue is not initialized"));
    startReceipts(*receipts);
    // A missing generation is caught while the request is built, before a row is written; a row
    // without one could never be delivered.
    EXPECT_EQ(waitForError(receipts->queueTurnFinalization(0, QStringLiteral("c1"), QStringLiteral("l"), kCompletedOutcome,
                                                           QStringLiteral("kelvra"), QStringLiteral("s1"))),
              QStringLiteral("worker turn finalization is missing assignment generation"));
    EXPECT_TRUE(rows().isEmpty());
}

// Payloads are handed straight to the delivery step, as the queue would do with a stored row,
// because the service's own queueing calls would not produce them.
TEST_F(WorkerReceiptServiceTest, IncompleteStoredPayloadsAreRefusedBeforeAnythingIsPosted)
{
    startReceipts(*receipts);
    struct Case {
        const char *name;
        const char *payload;
        const char *error;
    };
    const char *incompleteResult = "command result identity is incomplete";
    const char *incompleteFinalization = "turn finalization identity is incomplete";
    // Each payload breaks one rule and keeps the rest intact. The service was started as w1, so a
    // result for w2 is refused although it is complete, and "completed" is refused because a
    // command result says "executed" instead.
    const Case cases[] = {
        {"result_of_another_worker",
         R"({"delivery_kind":"worker_command_result_v1","worker_id":"w2","command_id":"c1",)"
         R"("request":{"status":"executed","result":"ok","lease_token":"l"}})",
         incompleteResult},
        {"result_not_text",
         R"({"delivery_kind":"worker_command_result_v1","worker_id":"w1","command_id":"c1",)"
         R"("request":{"status":"executed","result":{"a":1},"lease_token":"l"}})",
         incompleteResult},
        {"blank_lease",
         R"({"delivery_kind":"worker_command_result_v1","worker_id":"w1","command_id":"c1",)"
         R"("request":{"status":"executed","result":"ok","lease_token":"  "}})",
         incompleteResult},
        {"unknown_status",
         R"({"delivery_kind":"worker_command_result_v1","worker_id":"w1","command_id":"c1",)"
         R"("request":{"status":"completed","result":"ok","lease_token":"l"}})",
         incompleteResult},
        {"blank_command",
         R"({"delivery_kind":"worker_command_result_v1","worker_id":"w1","command_id":" ",)"
         R"("request":{"status":"executed","result":"ok","lease_token":"l"}})",
         incompleteResult},
        {"unknown_kind", R"({"delivery_kind":"turn_finalize_v2","worker_id":"w1","command_id":"c1","request":{}})",
         "unknown turn finalization payload"},
        {"finalization_without_worker", R"({"delivery_kind":"turn_finalize_v1","command_id":"c1","request":{}})",
         incompleteFinalization},
        {"finalization_without_request",
         R"({"delivery_kind":"turn_finalize_v1","worker_id":"w1","command_id":"c1","request":"x"})",
         incompleteFinalization},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            waitForTask(receipts->deliverTurnFinalizationPayload(*json::parse(QByteArray(c.payload))));
            ADD_FAILURE() << "delivered";
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), QString::fromUtf8(c.error));
        }
    }
    EXPECT_TRUE(posted().isEmpty());

    // Stored in the queue, such a receipt fails for good at once.
    const Json stored = *json::parse(QByteArray(cases[1].payload));
    // Enqueued directly, past the service's own checks, to show what becomes of a bad row that is
    // already stored.
    const auto ticket = waitForTask(receipts->receiptQueue()->enqueue(QStringLiteral("result_c1"), stored,
                                                                      QStringLiteral("s1")));
    // The ticket completes on a final failure too, so completion alone does not mean delivery; the
    // row's state tells. The clock is never advanced here, which shows that no retry was waited
    // for.
    ASSERT_TRUE(waitUntil([&] { return ticket.delivered.isCompleted(); }));
    EXPECT_EQ(row(QStringLiteral("result_c1"))->state, QStringLiteral("permanent_failure"));
    EXPECT_TRUE(posted().isEmpty());
}

// Two layers of retry are told apart. A transport failure is tried again within the same delivery,
// after 250 ms and then 750 ms; an HTTP status ends the delivery, and the queue records the
// attempt and decides when to try next.
TEST_F(WorkerReceiptServiceTest, TransportFailuresAreTriedAgainButAnHttpStatusGoesBackToTheQueue)
{
    startReceipts(*receipts);
    // Two answers that never come: each attempt times out after 20 s.
    scriptFinalize({FakeResponse::stalled(), FakeResponse::stalled(), FakeResponse::json(200, R"({"ok":true})")});
    // Waits until a timer of exactly this length is the next one due. That checks the length of
    // the pause and makes sure the timer is set before the clock is moved past it.
    const auto waitsFor = [&](std::chrono::milliseconds wait) {
        return waitUntil([&] { return clock.nextTimerIn() == std::chrono::microseconds(wait); });
    };
    auto first = finalize(*receipts, QStringLiteral("c1"));
    ASSERT_TRUE(waitForPosted(1));
    // The first attempt runs from 0 to 20 s, the second from 20.25 s to 40.25 s, and the third
    // starts at 41 s and is answered. The counts between the steps show that nothing is posted
    // before its pause is over.
    clock.advance(20s);
    ASSERT_TRUE(waitsFor(250ms));
    EXPECT_EQ(posted().size(), 1);
    clock.advance(250ms);
    ASSERT_TRUE(waitForPosted(2));
    clock.advance(20s);
    ASSERT_TRUE(waitsFor(750ms));
    EXPECT_EQ(posted().size(), 2);
    clock.advance(750ms);
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_FALSE(first->error);
    EXPECT_EQ(posted().size(), 3);
    EXPECT_FALSE(row(QStringLiteral("finalize_c1")));

    scriptFinalize({FakeResponse::json(500, R"({"error":"down"})")});
    auto second = finalize(*receipts, QStringLiteral("c2"));
    // The attempt is counted in the row after a single post, so there were no quick retries this
    // time: three posts for c1 and one for c2 make four.
    ASSERT_TRUE(waitUntil([&] { return row(QStringLiteral("finalize_c2"))->attemptCount == 1; }));
    EXPECT_EQ(posted().size(), 4);
    EXPECT_EQ(row(QStringLiteral("finalize_c2"))->lastError,
              QStringLiteral(R"(Agent event delivery failed: HTTP 500: {"error":"down"})"));
    // Moving the clock lets the queue's own retry come due. The scripted answer is used up by
    // then, and the fifth post succeeds.
    ASSERT_TRUE(advanceUntil([&] { return second->done; }));
    EXPECT_FALSE(second->error);
    EXPECT_EQ(posted().size(), 5);
}

TEST_F(WorkerReceiptServiceTest, AReceiptSurvivesARestartAndARedispatchRebindsItToTheNewLease)
{
    startReceipts(*receipts);
    // The second 503 is still unused when the service is disposed of, so the restarted one meets
    // it first and has to get past it as well.
    scriptFinalize({FakeResponse::json(503, "busy"), FakeResponse::json(503, "busy")});
    auto waiting = finalize(*receipts, QStringLiteral("c1"));
    ASSERT_TRUE(waitUntil([&] { return row(QStringLiteral("finalize_c1"))->attemptCount == 1; }));
    // Kept from the first post to prove later that rebinding the receipt leaves its hash alone.
    const QString hash = json::text(posted()[0].body, "payload_sha256");
    // Disposing fails the task that was waiting but leaves the row in the store; without that the
    // restart would have nothing to load.
    waitForTask(receipts->dispose());
    ASSERT_TRUE(waitUntil([&] { return waiting->done; }));
    EXPECT_EQ(failureOf(*waiting), QStringLiteral("Bad state: agent event queue is disposed"));
    receipts.reset();

    auto restarted = makeReceipts();
    startReceipts(*restarted);
    ASSERT_TRUE(restarted->pendingFinalizations().contains(QStringLiteral("c1")));
    // The attempt count and the last error come back with the row, so a restart does not make the
    // receipt look new.
    const DurableAgentEventJob reloaded = restarted->pendingFinalizations().value(QStringLiteral("c1"));
    EXPECT_EQ(reloaded.eventId, QStringLiteral("finalize_c1"));
    EXPECT_EQ(reloaded.attemptCount, 1);
    EXPECT_EQ(reloaded.lastError, QStringLiteral("Agent event delivery failed: HTTP 503: busy"));

    // The cloud dispatches the reply again with a new lease.
    auto replay = startTask(restarted->replayTurnFinalization(2, QStringLiteral("c1"), QStringLiteral("lease-2"),
                                                              QStringLiteral("s1")));
    ASSERT_TRUE(advanceUntil([&] { return replay->done; }));
    ASSERT_FALSE(replay->error) << failureOf(*replay)->toStdString();
    // Only the lease has changed. The hash is the one from before the restart, and computing it
    // again from the posted body gives the same value.
    const Json last = posted().back().body;
    EXPECT_EQ(last["lease_token"], "lease-2");
    EXPECT_EQ(json::text(last, "payload_sha256"), hash);
    EXPECT_EQ(v1FinalizePayloadSha256(QStringLiteral("c1"), last), hash);
    EXPECT_TRUE(restarted->pendingFinalizations().isEmpty());
    EXPECT_TRUE(restarted->deliveredReceipts().contains(QStringLiteral("c1")));
    EXPECT_FALSE(diagnostics(QStringLiteral("worker_terminal_receipt_replayed")).isEmpty());
    EXPECT_TRUE(rows().isEmpty());

    // Nothing is left to rebind: the failure is logged and raised.
    EXPECT_EQ(waitForError(restarted->replayTurnFinalization(2, QStringLiteral("c1"), QStringLiteral("lease-3"),
                                                             QStringLiteral("s1"))),
              QStringLiteral("terminal receipt is missing"));
    EXPECT_EQ(diagnostics(QStringLiteral("runtime_log")).back()["fields"]["message"],
              "terminal receipt replay failed command_id=c1: Bad state: terminal receipt is missing");
}

// The end of a turn is on disk before its finalization is queued: queueing
// it drops the record; a run that dies in between leaves the record, and
// the next start queues the finalization it holds, in its place, so that a
// redispatch replays it.
TEST_F(WorkerReceiptServiceTest, ATurnsEndRecordedBeforeItsFinalizationIsQueuedByTheNextStart)
{
    startReceipts(*receipts);
    // The calls only write rows: nothing is posted until a finalization is queued. Two turns are
    // recorded so that one can go the normal way and the other can be left behind.
    waitForTask(receipts->recordTurnEnd(2, QStringLiteral("c1"), QStringLiteral("lease-1"), kCompletedOutcome,
                                        QStringLiteral("kelvra"), QStringLiteral("s1")));
    waitForTask(receipts->recordTurnEnd(2, QStringLiteral("c2"), QStringLiteral("lease-1"), kFailedOutcome,
                                        QStringLiteral("kelvra"), QStringLiteral("s1")));
    ASSERT_TRUE(row(QStringLiteral("turn_end_c1")));
    EXPECT_TRUE(posted().isEmpty());
    // c1's finalization is queued in the same run: its record goes.
    auto first = finalize(*receipts, QStringLiteral("c1"));
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    // If the record stayed, the next start would queue a finalization for c1 a second time.
    EXPECT_FALSE(row(QStringLiteral("turn_end_c1")));
    waitForTask(receipts->dispose());
    receipts.reset();

    // c2's run died before its finalization was queued.
    auto restarted = makeReceipts();
    startReceipts(*restarted);
    // The start has turned the record into a pending finalization. Nothing comes back for c1,
    // whose record was dropped and whose receipt was committed in the first run.
    EXPECT_FALSE(row(QStringLiteral("turn_end_c2")));
    ASSERT_TRUE(restarted->pendingFinalizations().contains(QStringLiteral("c2")));
    EXPECT_FALSE(restarted->pendingFinalizations().contains(QStringLiteral("c1")));
    // It goes out at once; a redispatch meanwhile replays it.
    auto replay = startTask(restarted->replayTurnFinalization(2, QStringLiteral("c2"), QStringLiteral("lease-2"),
                                                              QStringLiteral("s1")));
    ASSERT_TRUE(advanceUntil([&] { return replay->done; }));
    ASSERT_FALSE(replay->error) << failureOf(*replay)->toStdString();
    // The state and the error detail come from the outcome stored in the record: the restarted
    // service was never given it.
    const PostedReceipt last = posted().back();
    EXPECT_EQ(last.commandId, QStringLiteral("c2"));
    EXPECT_EQ(last.body["state"], "failed");
    EXPECT_EQ(last.body["error_detail"], "Bad state: x");
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(WorkerReceiptServiceTest, AStoredCommandResultIsReplayedUnderTheNewLease)
{
    startReceipts(*receipts);
    // A 410 ends the task at once, with no clock movement, unlike the 500 and 503 above that leave
    // it waiting for a retry. The receipt stays pending all the same, because a new lease can
    // still save it.
    scriptResult({FakeResponse::json(410, R"({"error":"lease expired"})")});
    auto refused = startTask(receipts->queueCommandResult(3, QStringLiteral("c1"), QStringLiteral("lease-1"),
                                                          kCompletedOutcome, QStringLiteral("s1")));
    ASSERT_TRUE(waitUntil([&] { return refused->done; }));
    EXPECT_EQ(failureOf(*refused), QStringLiteral(R"(Agent event delivery failed: HTTP 410: {"error":"lease expired"})"));
    ASSERT_TRUE(receipts->pendingCommandResults().contains(QStringLiteral("c1")));

    // No outcome is passed, so the text "answer" in the second post can only come from the stored
    // result; just the lease is replaced.
    waitForTask(receipts->replayCommandResult(3, QStringLiteral("c1"), QStringLiteral("lease-2"), std::nullopt,
                                              QStringLiteral("s1")));
    ASSERT_EQ(posted().size(), 2);
    EXPECT_EQ(posted()[1].body["lease_token"], "lease-2");
    EXPECT_EQ(posted()[1].body["result"], "answer");
    EXPECT_TRUE(receipts->pendingCommandResults().isEmpty());
    EXPECT_TRUE(receipts->deliveredReceipts().contains(QStringLiteral("c1")));

    // Known only by its outcome, a result is queued afresh; with neither, the
    // replay logs why and raises nothing.
    waitForTask(receipts->replayCommandResult(0, QStringLiteral("c2"), QStringLiteral("lease-5"), kFailedOutcome,
                                              QStringLiteral("s1")));
    EXPECT_EQ(posted().back().body["lease_token"], "lease-5");
    waitForTask(receipts->replayCommandResult(0, QStringLiteral("c9"), QStringLiteral("lease-5"), std::nullopt,
                                              QStringLiteral("s1")));
    EXPECT_EQ(diagnostics(QStringLiteral("runtime_log")).back()["fields"]["message"],
              "command result replay failed command_id=c9: Bad state: command result is missing");
    // The three posts are the refused one, its replay and c2's; c9 had nothing to send.
    EXPECT_EQ(posted().size(), 3);
}

// The row of one account has to outlast the session of another on the same machine without being
// sent under the wrong token.
TEST_F(WorkerReceiptServiceTest, AnotherAccountNeverPostsAParkedReceipt)
{
    startReceipts(*receipts);
    scriptFinalize({FakeResponse::json(503, "busy")});
    auto waiting = finalize(*receipts, QStringLiteral("a1"));
    ASSERT_TRUE(waitUntil([&] { return row(QStringLiteral("finalize_a1"))->attemptCount == 1; }));
    // Taken before the second sign-in, since the helper reads whichever account is current.
    const QString scopeOfA = receiptScope();

    // Account B signs in on the same desktop; the host starts again.
    signIn(QStringLiteral("b@example.com"), QStringLiteral("token-b"));
    // Starting the same service again under another account moves it to a new scope: the task
    // waiting for a1 ends and the pending map no longer shows it, while its row stays stored.
    startReceipts(*receipts);
    ASSERT_TRUE(waitUntil([&] { return waiting->done; }));
    EXPECT_TRUE(receipts->pendingFinalizations().isEmpty());
    auto ofB = finalize(*receipts, QStringLiteral("b1"));
    ASSERT_TRUE(advanceUntil([&] { return ofB->done; }));
    // Ten minutes pass and the event loop is drained, so a retry of a1 still running under B would
    // have shown up as a third post.
    clock.advance(std::chrono::minutes(10));
    drainEvents();
    ASSERT_EQ(posted().size(), 2);
    EXPECT_EQ(posted()[1].commandId, QStringLiteral("b1"));
    EXPECT_EQ(posted()[1].authorization, QByteArray("Bearer token-b"));
    const auto parked = row(QStringLiteral("finalize_a1"));
    ASSERT_TRUE(parked);
    // The row still belongs to A's scope and its count is still 1, so it was neither adopted by B
    // nor tried in the meantime.
    EXPECT_EQ(parked->scopeHash, DurableAgentEventStore::scopeHash(scopeOfA));
    EXPECT_EQ(parked->attemptCount, 1);

    // A signs in again: its receipt is reloaded and goes out with its token.
    signIn(QStringLiteral("a@example.com"), QStringLiteral("token-a"));
    startReceipts(*receipts);
    EXPECT_TRUE(receipts->pendingFinalizations().contains(QStringLiteral("a1")));
    // Both conditions are needed: the post is seen before its commit has removed the row.
    ASSERT_TRUE(advanceUntil([&] { return posted().size() == 3 && rows().isEmpty(); }));
    EXPECT_EQ(posted()[2].commandId, QStringLiteral("a1"));
    EXPECT_EQ(posted()[2].authorization, QByteArray("Bearer token-a"));
}

TEST_F(WorkerReceiptServiceTest, StartSkipsAnUnreadableReceiptAndRevivesOneRefusedUnderTheOldLimit)
{
    // A cipher over a separate credential store encrypts with a key the service does not have, so
    // the row it writes can't be read at the start.
    MemoryCredentialStore lostKey;
    LocalCacheCipher foreign(lostKey);
    waitForTask(makeStore(&foreign)->enqueue(QStringLiteral("finalize_lost"),
                                             storedFinalization(QStringLiteral("lost"), 1), receiptScope(),
                                             QStringLiteral("s1")));
    // A finalization refused by an older cloud for its 5,000-byte detail.
    Json legacy = storedFinalization(QStringLiteral("old"), 4, QStringLiteral("x"));
    legacy["request"]["error_detail"] = std::string(5000, 'e');
    // The longer detail changes what is hashed, so the hash is computed again to keep the stored
    // request consistent with itself.
    legacy["request"]["payload_sha256"] = v1FinalizePayloadSha256(QStringLiteral("old"), legacy["request"]).toStdString();
    auto store = makeStore();
    waitForTask(store->enqueue(QStringLiteral("finalize_old"), legacy, receiptScope(), QStringLiteral("s1")));
    // A permanent failure is normally final. This row carries the 422 answer that start recognizes
    // and puts back in the queue.
    waitForTask(store->markPermanentFailure(
        QStringLiteral(R"(Agent event delivery failed: HTTP 422: {"error":"invalid_turn_request"})"),
        QStringLiteral("finalize_old"), receiptScope()));
    waitForTask(store->enqueue(QStringLiteral("result_r1"),
                               turn_finalization::commandResultPayload(QStringLiteral("w1"), QStringLiteral("r1"), 0,
                                                                       QStringLiteral("executed"),
                                                                       QStringLiteral("ok"), QStringLiteral("l"),
                                                                       QStringLiteral("a")),
                               receiptScope(), QStringLiteral("s1")));

    startReceipts(*receipts);
    // Both healthy receipts are pending, so the unreadable row did not stop the start from loading
    // the ones after it.
    EXPECT_EQ(receipts->pendingFinalizations().keys(), QStringList{QStringLiteral("old")});
    EXPECT_EQ(receipts->pendingCommandResults().keys(), QStringList{QStringLiteral("r1")});
    // The unreadable row is marked as failed and reported, not deleted, which is why one row is
    // left at the end.
    EXPECT_EQ(row(QStringLiteral("finalize_lost"))->state, QStringLiteral("permanent_failure"));
    EXPECT_FALSE(diagnostics(QStringLiteral("agent_event_unreadable")).isEmpty());

    // Only the unreadable row is left once both are committed.
    ASSERT_TRUE(advanceUntil([&] { return rows().size() == 1; }));
    ASSERT_EQ(posted().size(), 2);
    // The posts follow the order in which the rows were stored: the revived finalization goes
    // before the result.
    EXPECT_EQ(posted()[0].commandId, QStringLiteral("old"));
    EXPECT_EQ(posted()[1].commandId, QStringLiteral("r1"));
}
