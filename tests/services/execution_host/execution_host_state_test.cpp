#include "services/execution_host/execution_host_state.h"

#include "core/errors.h"
#include "services/cloud/api_service.h"

#include "support/event_loop.h"
#include "support/execution_host_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

class ExecutionHostStateTest : public ::testing::Test, public ExecutionHostFixture {
protected:
    ExecutionHostStateTest()
    {
        messagesSubscription = state->localAgentMessages().listen([this](const PushMessage &m) { messages.append(m); });
        statesSubscription =
            state->localAgentWorkStates().listen([this](const LocalAgentWorkState &s) { workStates.append(s); });
    }

    static PushMessage liveMessage(const QString &sessionId)
    {
        PushMessage message;
        message.id = QStringLiteral("m1");
        message.sessionId = sessionId;
        message.content = QStringLiteral("partial");
        message.msgType = QStringLiteral("stream");
        message.isFinal = false;
        message.metadata = JsonObject(Json{{"kept", 1}});
        return message;
    }

    QList<PushMessage> messages;
    QList<LocalAgentWorkState> workStates;
    BroadcastSubscription messagesSubscription;
    BroadcastSubscription statesSubscription;
};

QCoro::Task<int> failingStage()
{
    throw StateError(QStringLiteral("stage broke"));
    co_return 0;
}

QCoro::Task<int> succeedingStage()
{
    co_return 7;
}

} // namespace

TEST_F(ExecutionHostStateTest, StampsLiveMessagesWithTheSessionsActiveCommandAndTurn)
{
    state->workerId = QStringLiteral("w1");
    state->activeCommands.insert(QStringLiteral("s2"), {QStringLiteral("c2"), QStringLiteral("l2")});
    state->activeCommands.insert(QStringLiteral("s3"), {QStringLiteral("c3"), QStringLiteral("l3")});
    state->activeReplyTurns.insert(QStringLiteral("s3"), QStringLiteral("t3"));

    state->publishLocalAgentMessage(liveMessage(QStringLiteral("s1")));
    state->publishLocalAgentMessage(liveMessage(QStringLiteral("s2")));
    state->publishLocalAgentMessage(liveMessage(QStringLiteral("s3")));

    // Listeners ran inside the publishing calls.
    ASSERT_EQ(messages.size(), 3);
    EXPECT_EQ(messages[0].toJson(), liveMessage(QStringLiteral("s1")).toJson());
    EXPECT_EQ(messages[1].conversationId, QStringLiteral("c2"));
    EXPECT_EQ(messages[1].metadata.json(), (Json{{"kept", 1}, {"command_id", "c2"}, {"origin_worker_id", "w1"}}));
    EXPECT_EQ(messages[2].conversationId, QStringLiteral("t3"));
    EXPECT_EQ(messages[2].metadata.json(),
              (Json{{"kept", 1}, {"command_id", "c3"}, {"turn_id", "t3"}, {"origin_worker_id", "w1"}}));
}

TEST_F(ExecutionHostStateTest, AMessageThatFailsToReReadIsRecordedAndDropped)
{
    PushMessage message = liveMessage(QStringLiteral("s1"));
    message.msgType = QStringLiteral("text");
    message.isFinal = true;
    message.metadata = JsonObject(Json{{"final_content_sha256", std::string(64, '0')}});

    EXPECT_NO_THROW(state->publishLocalAgentMessage(message));

    EXPECT_TRUE(messages.isEmpty());
    const QList<Json> dropped = records(QStringLiteral("local_message_dropped"));
    ASSERT_EQ(dropped.size(), 1);
    EXPECT_EQ(dropped[0]["level"], "error");
    EXPECT_EQ(dropped[0]["session_id"], "s1");
}

TEST_F(ExecutionHostStateTest, WorkStatesTrackTheWorkingSessions)
{
    state->publishLocalWorkState(QStringLiteral("s1"), true, QStringLiteral("t1"));
    EXPECT_TRUE(state->isSessionWorking(QStringLiteral("s1")));
    state->publishLocalWorkState(QStringLiteral("s1"), false, QStringLiteral("t1"), QStringLiteral("t0"));
    EXPECT_FALSE(state->isSessionWorking(QStringLiteral("s1")));
    EXPECT_EQ(workStates, (QList<LocalAgentWorkState>{{QStringLiteral("s1"), true, QStringLiteral("t1"), {}},
                                                      {QStringLiteral("s1"), false, QStringLiteral("t1"),
                                                       QStringLiteral("t0")}}));

    // Closed streams and a disposed host publish nothing and never raise.
    state->closeLocalStreams();
    state->publishLocalWorkState(QStringLiteral("s1"), true, QStringLiteral("t2"));
    state->publishLocalAgentMessage(liveMessage(QStringLiteral("s1")));
    EXPECT_EQ(workStates.size(), 2);
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(ExecutionHostStateTest, TheOneAgentCommandOfASessionIsKeptByItsId)
{
    state->activateSessionCommand(QStringLiteral("s1"), {QStringLiteral("c1"), QStringLiteral("l1")});
    EXPECT_NO_THROW(state->activateSessionCommand(QStringLiteral("s1"), {QStringLiteral("c1"), QStringLiteral("l2")}));
    EXPECT_THROW(state->activateSessionCommand(QStringLiteral("s1"), {QStringLiteral("c2"), QStringLiteral("l1")}),
                 StateError);
    state->clearSessionCommand(QStringLiteral("s1"), QStringLiteral("c2"));
    EXPECT_TRUE(state->activeCommands.contains(QStringLiteral("s1")));
    state->clearSessionCommand(QStringLiteral("s1"), QStringLiteral("c1"));
    EXPECT_FALSE(state->activeCommands.contains(QStringLiteral("s1")));
}

TEST_F(ExecutionHostStateTest, ACloudMachinePublishesNothingLocally)
{
    configure(cloudMachineConfig());
    QList<PushMessage> cloudMessages;
    QList<LocalAgentWorkState> cloudStates;
    const BroadcastSubscription a =
        state->localAgentMessages().listen([&](const PushMessage &m) { cloudMessages.append(m); });
    const BroadcastSubscription b =
        state->localAgentWorkStates().listen([&](const LocalAgentWorkState &s) { cloudStates.append(s); });

    state->publishLocalWorkState(QStringLiteral("s1"), true, QStringLiteral("t1"));
    state->publishLocalAgentMessage(liveMessage(QStringLiteral("s1")));

    EXPECT_TRUE(cloudMessages.isEmpty());
    EXPECT_TRUE(cloudStates.isEmpty());
    EXPECT_FALSE(state->isSessionWorking(QStringLiteral("s1")));
}

TEST_F(ExecutionHostStateTest, TracedStagesRecordTheirOutcomeAndPassTheFailureOn)
{
    EXPECT_EQ(waitForTask(state->traceStage(succeedingStage, QStringLiteral("c1"), QStringLiteral("probe"),
                                            QStringLiteral("s1"), {.fields = JsonObject(Json{{"kind", "a"}})})),
              7);
    EXPECT_EQ(waitForError(state->traceStage(failingStage, QStringLiteral("c1"), QStringLiteral("probe"),
                                             QStringLiteral("s1"), {.turnId = QStringLiteral("t1")})),
              QStringLiteral("stage broke"));

    ASSERT_EQ(records(QStringLiteral("probe_started")).size(), 2);
    const QList<Json> completed = records(QStringLiteral("probe_completed"));
    ASSERT_EQ(completed.size(), 1);
    EXPECT_EQ(completed[0]["fields"]["kind"], "a");
    EXPECT_TRUE(completed[0]["fields"]["elapsed_ms"].is_number_integer());
    EXPECT_EQ(completed[0]["command_id"], "c1");
    const QList<Json> failed = records(QStringLiteral("probe_failed"));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0]["level"], "error");
    EXPECT_EQ(failed[0]["turn_id"], "t1");
    EXPECT_EQ(failed[0]["fields"]["error"], "Bad state: stage broke");
}

TEST_F(ExecutionHostStateTest, LogLinesKeepTheMessageAndPrintItRedacted)
{
    state->log(QStringLiteral("sent Authorization: Bearer abc.DEF-1 to the cloud"));

    // The record is written first; the log cleans it itself.
    EXPECT_EQ(logLines().size(), 1);
    ASSERT_EQ(console.size(), 1);
    EXPECT_TRUE(console[0].startsWith(QStringLiteral("[kelvra-execution-host] ") + clock.nowUtc().toIso8601() + " "))
        << console[0].toStdString();
    EXPECT_FALSE(console[0].contains(QStringLiteral("abc.DEF-1")));
    EXPECT_TRUE(console[0].endsWith(QStringLiteral("to the cloud")));
}

TEST_F(ExecutionHostStateTest, HeadersCarryTheUsersTokenOrTheWorkerToken)
{
    EXPECT_EQ(state->headers(), (HttpHeaders{{"Authorization", "Bearer token-a"},
                                             {"Content-Type", "application/json; charset=utf-8"}}));
    configure(cloudMachineConfig());
    EXPECT_EQ(state->authorization(), QByteArray("Worker worker-token"));
}
