/*
 * Runs the queue that sends agent events to the cloud against a fake cloud, from the enqueued
 * payload to the recorded push request. An enqueue stores a row and returns a ticket; the delivery
 * then posts to /api/push, and the answer completes the ticket, fails it, or leaves the row
 * pending for a retry. The tests read both sides: the ticket and the row for the outcome, the
 * recorded requests for the body and the token. Retries depend on the virtual clock, so they
 * happen when a test advances it.
 */
#include "services/execution_host/agent_events/api_agent_event_queue.h"

#include "core/errors.h"
#include "models/push_message.h"

#include "support/agent_event_fixture.h"
#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// Leaving streamId empty is a case of its own: the push then carries the opencodeMessageId,
// "oc-msg", as its stream_id.
Json pushPayload(const QString &id, const QString &msgType, bool isFinal, const QString &streamId = {})
{
    PushMessage message;
    message.id = id;
    message.sessionId = QStringLiteral("s1");
    message.conversationId = QStringLiteral("turn-1");
    message.content = QStringLiteral("hello");
    message.msgType = msgType;
    message.isFinal = isFinal;
    message.streamId = streamId;
    message.opencodeMessageId = QStringLiteral("oc-msg");
    message.chunkIndex = 3;
    return message.toJson();
}

class ApiAgentEventQueueTest : public ::testing::Test, public AgentEventCloudFixture {
protected:
    // The default answer commits a push; a test calls on() again for the same route to change what
    // later pushes get.
    ApiAgentEventQueueTest() { cloud.on("POST", QStringLiteral("/api/push"), FakeResponse::json(200, R"({"ok":true})")); }

    std::unique_ptr<DurableAgentEventCoordinator> makeQueue()
    {
        // A fixed draw of 0.5 keeps the retry delay free of random spread.
        return ApiAgentEventQueue::createForApi(*api, [] { return 0.5; }, makeStore(), clock, log);
    }
    QList<FakeRequest> pushes() const { return cloud.requests("POST", QStringLiteral("/api/push")); }
    ApiAgentEventQueueServices services() { return {clock, log, cipherOf(cipher), databasePath()}; }
};

} // namespace

TEST_F(ApiAgentEventQueueTest, EachKindOfMessageGoesOutThroughItsPushRoute)
{
    auto queue = makeQueue();
    EXPECT_EQ(queue->scopeKey(), QStringLiteral("account:a@example.com|server:") + api->baseUrl());
    const Json messages[] = {
        pushPayload(QStringLiteral("m1"), QStringLiteral("stream_error"), false),
        pushPayload(QStringLiteral("m2"), QStringLiteral("text"), true, QStringLiteral("stream-2")),
        pushPayload(QStringLiteral("m3"), QStringLiteral("stream"), false),
    };
    QList<DurableAgentEventTicket> tickets;
    for (const Json &message : messages)
        tickets.append(waitForTask(queue->enqueue(json::text(message, "id"), message, QStringLiteral("s1"))));
    // Waiting for the last ticket is enough, since a scope delivers in order, one item at a time.
    ASSERT_TRUE(waitUntil([&] { return tickets.back().delivered.isCompleted(); }));

    const auto sent = pushes();
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0].json()["msg_type"], "stream_error");
    // A stream without its own id is keyed by its OpenCode message.
    EXPECT_EQ(sent[0].json()["stream_id"], "oc-msg");
    EXPECT_EQ(sent[1].json()["msg_type"], "text");
    EXPECT_EQ(sent[1].json()["is_final"], true);
    EXPECT_EQ(sent[1].json()["stream_id"], "stream-2");
    EXPECT_EQ(sent[1].json()["chunk_index"], 3);
    EXPECT_EQ(sent[2].json()["msg_type"], "stream");
    EXPECT_EQ(sent[2].json()["delta"], "hello");
    EXPECT_EQ(sent[2].json()["stream_id"], "oc-msg");
    EXPECT_EQ(sent[2].header("Authorization"), QByteArray("Bearer token-a"));
    EXPECT_EQ(sent[2].json()["event_id"], "m3");
}

TEST_F(ApiAgentEventQueueTest, TheCloudsAnswerDecidesWhetherAnEventEndsOrIsTriedAgain)
{
    auto queue = makeQueue();
    struct Case {
        const char *name;
        FakeResponse answer;
        const char *ending; // the ticket's failure; null when the event is retried
    };
    const Case cases[] = {
        {"committed_without_ok", FakeResponse::json(200, R"({"stored":true})"),
         "server did not commit the agent event"},
        {"conflict", FakeResponse::json(409, R"({"error":"event_id payload conflict"})"), "event_id payload conflict"},
        {"not_found", FakeResponse::json(404, R"({"error":"no session"})"), "no session"},
        {"busy_session", FakeResponse::json(409, R"({"error":"session busy"})"), nullptr},
        {"rate_limited", FakeResponse::json(429, R"({"error":"slow down"})"), nullptr},
        {"signed_out", FakeResponse::json(401, R"({"error":"expired"})"), nullptr},
        {"ok_false", FakeResponse::json(200, R"({"ok":false,"reason":"later"})"), nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The answer is in place before the event is queued, because delivery may begin as soon as
        // the row is stored.
        cloud.on("POST", QStringLiteral("/api/push"), c.answer);
        const QString id = QStringLiteral("m%1").arg(++n);
        const Json message = pushPayload(id, QStringLiteral("stream"), false);
        const auto ticket = waitForTask(queue->enqueue(id, message, QStringLiteral("s1")));
        // Both endings count one attempt, so this waits for the answer to be booked whichever way
        // the case goes. The clock stands still in this test, so a retried event is not sent a
        // second time.
        ASSERT_TRUE(waitUntil([&] { return row(id) && row(id)->attemptCount == 1; }));
        if (c.ending) {
            ASSERT_TRUE(waitUntil([&] { return ticket.delivered.isCompleted(); }));
            EXPECT_EQ(waitForError(ticket.delivered.task()), QString::fromUtf8(c.ending));
            EXPECT_EQ(row(id)->state, QStringLiteral("permanent_failure"));
        } else {
            // A retried event keeps its ticket open, and as the head of its scope it would block
            // the cases after it.
            EXPECT_FALSE(ticket.delivered.isCompleted());
            EXPECT_EQ(row(id)->state, QStringLiteral("pending"));
            // Out of the way of the next case.
            waitForTask(makeStore()->markPermanentFailure(QStringLiteral("test"), id, queue->scopeKey()));
        }
    }
    // A blank session id fails the ticket rather than the enqueue call, and nothing is sent: the
    // count stays at 7, one push for each case above.
    Json nameless = pushPayload(QStringLiteral("m0"), QStringLiteral("stream"), false);
    nameless["session_id"] = " ";
    const auto refused = waitForTask(queue->enqueue(QStringLiteral("m0"), nameless, QStringLiteral("s1")));
    EXPECT_EQ(waitForError(refused.delivered.task()), QStringLiteral("invalid durable agent event identity"));
    EXPECT_EQ(pushes().size(), 7);
}

TEST_F(ApiAgentEventQueueTest, EachAccountHasItsOwnQueueAndItsEventsGoOutOnlyWithItsToken)
{
    cloud.on("POST", QStringLiteral("/api/push"), FakeResponse::json(503, R"({"error":"down"})"));
    ApiAgentEventQueues queues(*api, services());
    DurableAgentEventCoordinator &ofA = queues.forCurrentAccount();
    EXPECT_EQ(&queues.forCurrentAccount(), &ofA);
    // The 503 leaves this event of the first account waiting for a retry when the account changes.
    const auto parked = waitForTask(
        ofA.enqueue(QStringLiteral("a1"), pushPayload(QStringLiteral("a1"), QStringLiteral("stream"), false),
                    QStringLiteral("s1")));
    ASSERT_TRUE(waitUntil([&] { return pushes().size() == 1; }));

    signIn(QStringLiteral("b@example.com"), QStringLiteral("token-b"));
    cloud.on("POST", QStringLiteral("/api/push"), FakeResponse::json(200, R"({"ok":true})"));
    DurableAgentEventCoordinator &ofB = queues.forCurrentAccount();
    ASSERT_NE(&ofB, &ofA);
    EXPECT_EQ(ofB.scopeKey(), QStringLiteral("account:b@example.com|server:") + api->baseUrl());
    const auto sent = waitForTask(
        ofB.enqueue(QStringLiteral("b1"), pushPayload(QStringLiteral("b1"), QStringLiteral("stream"), false),
                    QStringLiteral("s1")));
    ASSERT_TRUE(waitUntil([&] { return sent.delivered.isCompleted(); }));
    // 40 steps of 15 s make 600 s, well past the longest retry delay of 300 s plus 20 percent, so
    // the parked event has been due and was held back by the account alone.
    for (int i = 0; i < 40; ++i) {
        clock.advance(15s);
        drainEvents();
    }
    ASSERT_EQ(pushes().size(), 2);
    EXPECT_EQ(pushes()[1].json()["event_id"], "b1");
    EXPECT_EQ(pushes()[1].header("Authorization"), QByteArray("Bearer token-b"));
    EXPECT_FALSE(parked.delivered.isCompleted());

    signIn(QStringLiteral("a@example.com"), QStringLiteral("token-a"));
    // Coming back to the account finds the same queue, with the parked event still in it.
    EXPECT_EQ(&queues.forCurrentAccount(), &ofA);
    clock.advance(2s);
    ASSERT_TRUE(waitUntil([&] { return parked.delivered.isCompleted(); }));
    EXPECT_EQ(pushes().back().json()["event_id"], "a1");
    EXPECT_EQ(pushes().back().header("Authorization"), QByteArray("Bearer token-a"));

    waitForTask(queues.dispose());
    // A disposed set of queues refuses even an account whose queue existed before.
    EXPECT_THROW(queues.forCurrentAccount(), StateError);
}
