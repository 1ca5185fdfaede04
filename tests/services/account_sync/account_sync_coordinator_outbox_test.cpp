/*
 * Checks how queued turns and turn inputs leave the outbox: the payloads sent, the effect of
 * refusals and failed tries on the stored row, and the answer of waitForOutboxAcceptance(). That
 * answer is true once the item is accepted, false when the wait ends with the item still queued,
 * and an error when it was refused for good. Delivery runs apart from the enqueue, so handlers are
 * installed first and results are polled. Later tries need the virtual clock to move or a
 * reconnect.
 */
#include "services/account_sync/account_sync_coordinator.h"

#include "core/sqlite_database.h"
#include "core/sqlite_row.h"
#include "services/account_sync/account_sync_coordinator_fixture.h"
#include "support/event_loop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

AccountTurnRequest turn(const QString &clientTurnId, const QString &text = QStringLiteral(" hello "))
{
    AccountTurnRequest request;
    // The payload test expects this 0 to go out as 1.
    request.agentProfileRevision = 0;
    // A fixed instant lets whole payloads be compared as text: these milliseconds are
    // 2023-11-14T22:13:20.000Z.
    request.clientCreatedAt = DateTime::fromMillisecondsSinceEpoch(1'700'000'000'000, true);
    request.clientTurnId = clientTurnId;
    request.sessionId = QStringLiteral("s1");
    request.text = text;
    return request;
}

std::vector<Json> rows(AccountSyncCoordinatorFixture &fixture, const QString &sql)
{
    // Goes through the fixture's coordinator, so the first call creates one if the test has not
    // done so yet.
    const auto db = waitForTask(fixture.database().db());
    SqliteStatement select = db->prepare(sql);
    return sqlite_row::readAll(select);
}

std::vector<Json> outboxRows(AccountSyncCoordinatorFixture &fixture)
{
    return rows(fixture, QStringLiteral("SELECT * FROM reliable_outbox"));
}

// The turn route's requests, by Idempotency-Key.
int sends(AccountSyncCoordinatorFixture &fixture, const QString &key)
{
    // A key not seen yet counts as 0, so this can be polled before the first send.
    return fixture.server.turnRequestsByKey().value(key);
}

TEST(AccountSyncCoordinatorOutbox, TurnAndInputPayloadsKeepTheirKeysAndIdempotencyKeys)
{
    AccountSyncCoordinatorFixture fixture;
    AccountTurnRequest plain = turn(QStringLiteral("t1"));
    plain.attachmentIds = {QStringLiteral("a1")};
    // With a kernel and a model set, the expected payload gains the whole model group, including
    // model_source and reasoning_effort as empty strings. The plain turn leaves them unset and
    // carries none of those keys.
    AccountTurnRequest modelled = turn(QStringLiteral("t2"));
    modelled.agentProfileRevision = 4;
    modelled.kernelType = QStringLiteral(" codex ");
    modelled.modelId = QStringLiteral("m");
    modelled.editedFromMessageId = QStringLiteral(" m0 ");
    // A reply said in a voice call tells the cloud so, and the skills the
    // message names go with it to the agent.
    modelled.voiceMode = true;
    modelled.skillIds = {QStringLiteral("skill_a"), QStringLiteral("skill_b")};
    waitForTask(fixture.coordinator().enqueueTurn(plain));
    waitForTask(fixture.coordinator().enqueueTurn(modelled));

    AccountTurnInputRequest input;
    input.clientCreatedAt = plain.clientCreatedAt;
    input.sessionId = QStringLiteral("s1");
    input.turnId = QStringLiteral("turn-9");
    input.text = QStringLiteral("more");
    input.clientInputId = QStringLiteral("i1");
    waitForTask(fixture.coordinator().enqueueTurnInput(input));
    input.clientInputId = QStringLiteral("i2");
    input.startNewTurnOnSelectionChange = true;
    waitForTask(fixture.coordinator().enqueueTurnInput(input));
    // Four items are queued but three are accepted, because i1 and i2 share the key "turn-9".
    ASSERT_TRUE(waitUntil([&] { return outboxRows(fixture).empty() && fixture.server.acceptedTurns().size() == 3; }));

    const QHash<QString, Json> accepted = fixture.server.acceptedTurns();
    // Comparing the dumped text also pins the order of the keys, which a comparison of parsed
    // objects might miss.
    EXPECT_EQ(json::dumpText(accepted.value(QStringLiteral("t1"))),
              QStringLiteral(R"({"client_turn_id":"t1","text":"hello","attachment_ids":["a1"],)"
                             R"("agent_profile_revision":1,"client_created_at":"2023-11-14T22:13:20.000Z"})"));
    EXPECT_EQ(json::dumpText(accepted.value(QStringLiteral("t2"))),
              QStringLiteral(R"({"client_turn_id":"t2","text":"hello","attachment_ids":[],)"
                             R"("agent_profile_revision":4,"kernel_type":"codex","model_source":"","model_id":"m",)"
                             R"("reasoning_effort":"","client_created_at":"2023-11-14T22:13:20.000Z",)"
                             R"("edited_from_message_id":"m0","voice_mode":true,"skill_ids":["skill_a","skill_b"]})"));
    // Both inputs of one turn go under the turn's id; the first accepted is kept.
    EXPECT_EQ(sends(fixture, QStringLiteral("turn-9")), 2);
    EXPECT_EQ(json::dumpText(accepted.value(QStringLiteral("turn-9"))),
              QStringLiteral(R"({"client_input_id":"i1","text":"more","attachment_ids":[],)"
                             R"("client_created_at":"2023-11-14T22:13:20.000Z"})"));
    // The second input is not among the accepted turns, so it is read from the requests the cloud
    // recorded.
    const QList<FakeRequest> inputs =
        fixture.cloud.requests("POST", QStringLiteral("/api/v1/sessions/s1/turns/turn-9/inputs"));
    ASSERT_EQ(inputs.size(), 2);
    EXPECT_EQ(json::text(inputs[1].json(), "client_input_id"), QStringLiteral("i2"));
    // The key goes out when the flag is set; the payload expected for i1, which leaves it unset,
    // does not contain it.
    EXPECT_EQ(json::boolean(inputs[1].json(), "start_new_turn_on_selection_change"), true);
    EXPECT_EQ(inputs[1].header("Content-Type"), QByteArray("application/json; charset=utf-8"));
}

TEST(AccountSyncCoordinatorOutbox, BlankTextWithoutAttachmentsWritesNothing)
{
    AccountSyncCoordinatorFixture fixture;
    // Emptiness is judged without the surrounding blanks, while the message quotes the text as it
    // was given.
    EXPECT_EQ(waitForError(fixture.coordinator().enqueueTurn(turn(QStringLiteral("t1"), QStringLiteral("   ")))),
              QStringLiteral("text: must not be empty (\"   \")"));
    EXPECT_TRUE(outboxRows(fixture).empty());
}

TEST(AccountSyncCoordinatorOutbox, A401IsSentOnceMoreOnlyAfterASuccessfulRefresh)
{
    for (const bool refreshes : {true, false}) {
        AccountSyncCoordinatorFixture fixture;
        fixture.refreshSucceeds = refreshes;
        fixture.server.setTurnHandler([](const FakeRequest &request) {
            // The fixture supplies "token-1" until a refresh succeeds, so an accepted turn proves
            // that the second send used the new token.
            if (request.header("Authorization") == QByteArray("Bearer token-2"))
                return FakeResponse::json(202, R"({"turn_id":"turn-1"})");
            return FakeResponse::json(401, "{}");
        });
        waitForTask(fixture.coordinator().enqueueTurn(turn(QStringLiteral("t1"))));
        auto waiting = startTask(fixture.coordinator().waitForOutboxAcceptance(QStringLiteral("t1")));
        ASSERT_TRUE(waitUntil([&] { return fixture.refreshCount == 1 && sends(fixture, QStringLiteral("t1")) >= 1; }));
        // Without a new token the item is not accepted, so the clock is moved by the full length
        // of the acceptance wait to be sure the waiter ends.
        if (!refreshes)
            fixture.clock.advance(AccountSyncCoordinator::kAcceptanceWait);
        ASSERT_TRUE(waitUntil([&] { return waiting->done; }));
        EXPECT_EQ(waiting->value, refreshes);
        EXPECT_EQ(fixture.refreshCount, 1);
        // A successful refresh gives two sends, the 401 and its repeat. A failed one leaves it at
        // the first.
        EXPECT_EQ(sends(fixture, QStringLiteral("t1")), refreshes ? 2 : 1);
        if (!refreshes) {
            // Retried later, never failed for good.
            const std::vector<Json> left = outboxRows(fixture);
            ASSERT_EQ(left.size(), 1u);
            EXPECT_NE(json::text(left[0], "state"), QStringLiteral("permanent_failure"));
            EXPECT_EQ(json::text(left[0], "last_error"), QStringLiteral("HTTP 401"));
        }
    }
}

TEST(AccountSyncCoordinatorOutbox, ARefusalFailsTheRowForGoodAndTheWaiterLearnsWhy)
{
    struct Row {
        const char *name;
        FakeResponse response;
        QString error;
    };
    // The status alone does not decide. A 503 whose body holds an error object is final, although
    // the next test shows a plain 503 being retried, and a 200 without a turn id fails too. The
    // error is the server's trimmed message where there is one, and "HTTP 409" for the empty body.
    const Row cases[] = {
        {"409 without a body", FakeResponse::json(409, ""), QStringLiteral("HTTP 409")},
        {"an error object saying no", FakeResponse::json(503, R"({"error":{"code":"gone","message":" closed "}})"),
         QStringLiteral("closed")},
        {"an answer without a turn id", FakeResponse::json(200, R"({"ok":true})"),
         QStringLiteral("FormatException: create turn response is incomplete")},
    };
    for (const Row &row : cases) {
        AccountSyncCoordinatorFixture fixture;
        const FakeResponse response = row.response;
        fixture.server.setTurnHandler([response](const FakeRequest &) { return response; });
        waitForTask(fixture.coordinator().enqueueTurn(turn(QStringLiteral("t1"))));
        EXPECT_EQ(waitForError(fixture.coordinator().waitForOutboxAcceptance(QStringLiteral("t1"))), row.error)
            << row.name;
        const std::vector<Json> left = outboxRows(fixture);
        ASSERT_EQ(left.size(), 1u) << row.name;
        EXPECT_EQ(json::text(left[0], "state"), QStringLiteral("permanent_failure")) << row.name;
        EXPECT_EQ(sends(fixture, QStringLiteral("t1")), 1) << row.name;
    }
}

TEST(AccountSyncCoordinatorOutbox, AFailedTryEndsTheAcceptanceWaitAndTellsWhyTheItemWaitsUntilItLeaves)
{
    struct Row {
        const char *name;
        FakeResponse response;
        AccountOutboxDelay delay;
    };
    const Row cases[] = {
        {"no answer", FakeResponse::closed(), AccountOutboxDelay::unreachable},
        {"busy", FakeResponse::json(503, "busy"), AccountOutboxDelay::serverBusy},
        {"signed out", FakeResponse::json(401, ""), AccountOutboxDelay::signInNeeded},
    };
    for (const Row &row : cases) {
        AccountSyncCoordinatorFixture fixture;
        const FakeResponse response = row.response;
        // Captured by reference, so the one handler fails at first and accepts once this is set.
        bool answer = false;
        fixture.server.setTurnHandler([response, &answer](const FakeRequest &) {
            return answer ? FakeResponse::json(202, R"({"turn_id":"turn-1"})") : response;
        });
        waitForTask(fixture.coordinator().enqueueTurn(turn(QStringLiteral("t1"))));
        // Not the full 15 s: the wait learns at the failed try.
        auto waiting = startTask(fixture.coordinator().waitForOutboxAcceptance(QStringLiteral("t1")));
        ASSERT_TRUE(waitUntil([&] { return waiting->done; })) << row.name;
        // A try that will be repeated ends the wait with false and no error, unlike a final
        // refusal, where the wait itself fails.
        EXPECT_FALSE(waiting->error) << row.name;
        EXPECT_EQ(waiting->value, false) << row.name;
        EXPECT_EQ(fixture.coordinator().outboxDelay(QStringLiteral("t1")), row.delay) << row.name;
        // A wait that starts later knows it too.
        EXPECT_EQ(waitForTask(fixture.coordinator().waitForOutboxAcceptance(QStringLiteral("t1"))), false) << row.name;

        answer = true;
        // Two seconds are enough to get past the first retry pause.
        fixture.clock.advance(2s);
        ASSERT_TRUE(waitUntil([&] { return outboxRows(fixture).empty(); })) << row.name;
        // The reason is tied to the waiting item and is gone once the item has left the outbox.
        EXPECT_EQ(fixture.coordinator().outboxDelay(QStringLiteral("t1")), std::nullopt) << row.name;
    }
}

TEST(AccountSyncCoordinatorOutbox, AReconnectSendsWhatWaitsOutItsPauseAtOnce)
{
    AccountSyncCoordinatorFixture fixture;
    fixture.startAndSettle();
    bool down = true;
    fixture.server.setTurnHandler([&down](const FakeRequest &) {
        return down ? FakeResponse::json(503, "busy") : FakeResponse::json(202, R"({"turn_id":"turn-1"})");
    });
    waitForTask(fixture.coordinator().enqueueTurn(turn(QStringLiteral("t1"))));
    // Time moves in small steps until the loop has tried again.
    const auto triedAgain = [&](int tries) {
        // Allows up to 40 s of virtual time for a try. After each step the loop gets up to 10 ms
        // to show its send, which keeps the clock from running on through several tries.
        for (int step = 0; step < 400 && sends(fixture, QStringLiteral("t1")) < tries; ++step) {
            fixture.clock.advance(100ms);
            waitUntil([&] { return sends(fixture, QStringLiteral("t1")) >= tries; }, 10ms);
        }
        // Tests for the exact number, because more sends would mean the clock had passed a further
        // pause unnoticed.
        return sends(fixture, QStringLiteral("t1")) == tries;
    };
    // Five tries fail: the sixth is at least 12.8 s away.
    ASSERT_TRUE(waitUntil([&] { return sends(fixture, QStringLiteral("t1")) == 1; }));
    // The first send needed no clock; tries 2 to 5 each have a pause to wait out.
    for (int tries = 2; tries <= 5; ++tries)
        ASSERT_TRUE(triedAgain(tries)) << tries;
    // A send is counted before its failure is stored. Once attempt_count is 5, the row is in the
    // long pause that the reconnect has to cut short.
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<Json> left = outboxRows(fixture);
        return left.size() == 1 && json::integerOr(left[0], "attempt_count", 0) == 5;
    }));
    // Switched before the reconnect is announced, since the send may follow at once and must find
    // the server working.
    down = false;
    fixture.coordinator().connectionRestored();
    // The clock is not moved again, so the sixth send comes from the reconnect and not from the
    // end of the pause.
    ASSERT_TRUE(waitUntil([&] { return outboxRows(fixture).empty(); }));
    EXPECT_EQ(sends(fixture, QStringLiteral("t1")), 6);
}

TEST(AccountSyncCoordinatorOutbox, TheAcceptanceWaitEndsAfterFifteenSecondsOrWithDispose)
{
    AccountSyncCoordinatorFixture fixture;
    // Without any answer there is neither an acceptance nor a failed try, which leaves the time
    // limit and the dispose to end the wait.
    fixture.server.setTurnHandler([](const FakeRequest &) { return FakeResponse::stalled(); });
    // Accepted items leave the outbox, so an id without a row there is answered with true.
    EXPECT_TRUE(waitForTask(fixture.coordinator().waitForOutboxAcceptance(QStringLiteral("unknown"))));

    waitForTask(fixture.coordinator().enqueueTurn(turn(QStringLiteral("t1"))));
    auto waiting = startTask(fixture.coordinator().waitForOutboxAcceptance(QStringLiteral("t1")));
    ASSERT_TRUE(waitUntil([&] { return sends(fixture, QStringLiteral("t1")) == 1; }));
    fixture.clock.advance(14s);
    // Lets callbacks that are already due run, so a wait that ended before its 15 s would be
    // noticed here.
    drainEvents();
    EXPECT_FALSE(waiting->done);
    fixture.clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return waiting->done; }));
    EXPECT_FALSE(waiting->error);
    EXPECT_EQ(waiting->value, false);

    // A second wait on the same id, which is still queued. The clock no longer moves, so the
    // dispose has to end this one, and it yields false where a pending upload would get an error.
    auto pending = startTask(fixture.coordinator().waitForOutboxAcceptance(QStringLiteral("t1")));
    drainEvents();
    fixture.disposeCoordinator();
    ASSERT_TRUE(waitUntil([&] { return pending->done; }));
    EXPECT_EQ(pending->value, false);
}

TEST(AccountSyncCoordinatorOutbox, TheServersCopyOfAnAcceptedTurnReplacesTheOptimisticRow)
{
    AccountSyncCoordinatorFixture fixture;
    // The server feeds an accepted turn back as a message, so the one turn reaches the messages
    // table both from the enqueue and from the server.
    fixture.server.echoAcceptedTurns(true);
    fixture.startAndSettle();

    waitForTask(fixture.coordinator().enqueueTurn(turn(QStringLiteral("t1"))));
    EXPECT_TRUE(waitForTask(fixture.coordinator().waitForOutboxAcceptance(QStringLiteral("t1"))));
    const QString query = QStringLiteral("SELECT message_id, status FROM messages");
    // Acceptance can be known before the pull has brought the server's copy, so the table is
    // polled until the status says "sent".
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<Json> found = rows(fixture, query);
        return !found.empty() && json::text(found[0], "status") == QLatin1String("sent");
    }));
    const std::vector<Json> messages = rows(fixture, query);
    // A single row under the server's id shows that the copy took the place of the local row and
    // was not added beside it.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(json::text(messages[0], "message_id"), QStringLiteral("msg-t1"));
    EXPECT_EQ(json::text(messages[0], "status"), QStringLiteral("sent"));
    EXPECT_EQ(sends(fixture, QStringLiteral("t1")), 1);
}

} // namespace
