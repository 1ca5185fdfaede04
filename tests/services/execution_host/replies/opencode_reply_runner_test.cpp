#include "services/execution_host/replies/opencode_reply_runner.h"

#include "reply_host_fixture.h"

#include "services/execution_host/worker/worker_computer_control.h"
#include "support/fake_opencode_server.h"
#include "support/text_fixture.h"

#include <nlohmann/json.hpp>

namespace {

// A platform-kernel reply held on the fake OpenCode server, so that the
// cloud can stop it while it runs.
class OpenCodeReplyRunnerTest : public ReplyHostFixture {
protected:
    void SetUp() override
    {
        openCode->server.holdAnswers = true;
        ReplyDispatchServices services;
        services.codex = std::make_shared<FakeReplyCodexKernel>();
        services.openCode = openCode;
        startHost(std::move(services));
    }
    void TearDown() override { stopHost(); }

    // Sends reply c1 on the platform kernel and waits until its prompt is on
    // the server.
    bool runningReply()
    {
        sendReply("c1", "kelvra", "Work on it");
        return waitUntil([&] { return openCode->server.prompts().size() == 1; });
    }

    // Interrupts c1 as the cloud does and gives the result frame's data.
    Json interruptResult()
    {
        sendFrame("worker_interrupt", Json{{"request_id", "r1"},
                                           {"session_id", "s1"},
                                           {"kernel_type", "kelvra"},
                                           {"command_id", "c1"},
                                           {"turn_id", "t1"},
                                           {"assignment_generation", 1}});
        if (!waitUntil([&] { return !sent("worker_interrupt_result").isEmpty(); }))
            return Json::object();
        return sent("worker_interrupt_result")[0];
    }

    std::shared_ptr<FakeOpenCodeRuntimeServices> openCode = std::make_shared<FakeOpenCodeRuntimeServices>();
};

} // namespace

TEST_F(OpenCodeReplyRunnerTest, AnInterruptAbortsTheSessionsOpenCodeSessionAndTheServerEndsTheTurn)
{
    ASSERT_TRUE(runningReply());
    const Json result = interruptResult();
    EXPECT_EQ(result.value("accepted", Json()), true) << result.dump();
    EXPECT_FALSE(result.contains("error"));
    EXPECT_EQ(openCode->server.abortedSessions(), QStringList{q("ses_1")});

    // Nothing answers the prompt any more: the turn ends on the server's
    // idle event after the abort, and the command is finalized.
    ASSERT_TRUE(waitUntil([&] { return !posted(q("finalize")).isEmpty(); }));
    EXPECT_EQ(posted(q("finalize"))[0].commandId, q("c1"));
    // Stopped, not completed and not failed.
    EXPECT_EQ(posted(q("finalize"))[0].body.value("state", Json()), "interrupted");
}

TEST_F(OpenCodeReplyRunnerTest, ARefusedAbortIsReportedInTheInterruptResult)
{
    openCode->server.refuseAborts = true;
    ASSERT_TRUE(runningReply());
    const Json result = interruptResult();
    EXPECT_EQ(result.value("accepted", Json()), false);
    EXPECT_EQ(result.value("error", Json()), "Bad state: OpenCode session abort failed: OpenCode abort HTTP 500");
    EXPECT_TRUE(openCode->server.abortedSessions().isEmpty());

    openCode->server.release();
    ASSERT_TRUE(waitUntil([&] { return !posted(q("finalize")).isEmpty(); }));
}

TEST_F(OpenCodeReplyRunnerTest, AComputerControlStopAbortsTheTurnAndCompletesItAtOnce)
{
    // Only the stop's own completion of the relay's turn can end it.
    openCode->server.idleOnAbort = false;
    ASSERT_TRUE(runningReply());
    sendFrame("worker_computer_control_action",
              Json{{"action_id", "a1"}, {"run_id", "run-1"}, {"command_id", "c1"}, {"action", " STOP "}});

    ASSERT_TRUE(waitUntil([&] { return !posted(q("finalize")).isEmpty(); }));
    EXPECT_EQ(openCode->server.abortedSessions(), QStringList{q("ses_1")});
    ASSERT_EQ(openCode->relays.size(), 1);
    EXPECT_EQ(openCode->relays[0]->cancelled, 1);
}

TEST_F(OpenCodeReplyRunnerTest, TheHostsDisposeEndsTheServersThroughTheRunner)
{
    host->dispose();
    ASSERT_TRUE(waitUntil([&] { return openCode->journal.contains(q("dispose")); }));
    ASSERT_TRUE(openCode->journal.contains(q("stopAll")));
    EXPECT_LT(openCode->journal.indexOf(q("stopAll")), openCode->journal.indexOf(q("dispose")));
}

TEST_F(OpenCodeReplyRunnerTest, TheRelaysSpokenOutputsGoToTheCloudForTheRunningCommand)
{
    cloud.on("POST", q("/api/voice/tool-output"), FakeResponse::json(200, R"({"ok":true})"));
    ASSERT_TRUE(runningReply());
    ASSERT_EQ(openCode->relays.size(), 1);
    const OpenCodeRuntimeServices::VoiceSink voice = openCode->relays[0]->voiceSink;
    ASSERT_TRUE(voice);
    waitForTask(voice(OpenCodeVoiceToolOutput{q("s1"), q("call-1"), q("All done"), q("result")}));
    const QList<FakeRequest> spoken = cloud.requests("POST", q("/api/voice/tool-output"));
    ASSERT_EQ(spoken.size(), 1);
    const Json body = spoken[0].json();
    EXPECT_EQ(body["command_id"], "c1");
    EXPECT_EQ(body["lease_token"], "l1");
    EXPECT_EQ(body["tool_call_id"], "call-1");
    EXPECT_EQ(body["text"], "All done");

    // Once the command has ended, nothing more is sent for the session.
    openCode->server.release();
    ASSERT_TRUE(waitUntil([&] { return !posted(q("finalize")).isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] { return !host->state().activeCommands.contains(q("s1")); }));
    waitForTask(voice(OpenCodeVoiceToolOutput{q("s1"), q("call-2"), q("Late"), q("result")}));
    EXPECT_EQ(cloud.requests("POST", q("/api/voice/tool-output")).size(), 1);
}

// The selected session's server is started before its first turn: on the
// folder the turn uses, with the OpenCode session made, so that the turn
// only sends its prompt. A binding made ahead that no turn used ends when
// the selection moves on, with its server.
TEST_F(OpenCodeReplyRunnerTest, TheServerStartedAheadIsTheTurnsAndOneNobodyUsedEndsWhenTheSessionChanges)
{
    openCode->server.holdAnswers = false;
    OpenCodeReplyRunner &runner = dispatch->openCodeRunner();
    const QString folder = workspace->projectPathForSession(q("s1"));
    waitForTask(runner.startAhead(q("s1"), JsonObject(), q("m1"), AiModelRoute::kelvraCloud));
    EXPECT_EQ(openCode->startedFolders, QStringList{folder});
    EXPECT_EQ(openCode->server.sessionsCreated, 1);
    EXPECT_EQ(runner.aheadSession(), q("s1"));
    // Asked again for the same, nothing more starts.
    waitForTask(runner.startAhead(q("s1"), JsonObject(), q("m1"), AiModelRoute::kelvraCloud));
    EXPECT_EQ(openCode->startedFolders.size(), 1);

    sendFrame("worker_command", Json{{"id", "c1"},
                                     {"session_id", "s1"},
                                     {"command", "reply"},
                                     {"lease_token", "l1"},
                                     {"kernel_type", "kelvra"},
                                     {"execution_assignment_generation", 1},
                                     {"model_id", "m1"},
                                     {"params", {{"turn_id", "t1"}, {"text", "Hi"}}}});
    ASSERT_TRUE(waitUntil([&] { return openCode->server.prompts().size() == 1; }));
    // The turn ran on what was made ahead, and made it its own.
    EXPECT_EQ(openCode->startedFolders.size(), 1);
    EXPECT_EQ(openCode->server.sessionsCreated, 1);
    EXPECT_TRUE(runner.aheadSession().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !posted(q("finalize")).isEmpty(); }));

    // Another session is selected: its own server starts; the first
    // session's binding stays, a turn has used it.
    const QString other = workspace->projectPathForSession(q("s2"));
    waitForTask(runner.startAhead(q("s2"), JsonObject(), q("m1"), AiModelRoute::kelvraCloud));
    EXPECT_EQ(openCode->startedFolders, (QStringList{folder, other}));
    EXPECT_TRUE(openCode->stoppedFolders.isEmpty());
    // Then a third: the second's binding, unused, ends with its server.
    const QString third = workspace->projectPathForSession(q("s3"));
    waitForTask(runner.startAhead(q("s3"), JsonObject(), q("m1"), AiModelRoute::kelvraCloud));
    ASSERT_TRUE(waitUntil([&] { return openCode->stoppedFolders == QStringList{other}; }));
    EXPECT_TRUE(runner.sessionBinding(q("s1")));
    EXPECT_FALSE(runner.sessionBinding(q("s2")));
    EXPECT_TRUE(runner.sessionBinding(q("s3")));
    // And a model that does not run here ends the third's.
    runner.cancelAhead();
    ASSERT_TRUE(waitUntil([&] { return openCode->stoppedFolders == (QStringList{other, third}); }));
    EXPECT_FALSE(runner.sessionBinding(q("s3")));
    EXPECT_EQ(runner.bindingCount(), 1);
}

// A selection that moves on while the server still starts leaves nothing
// running behind it.
TEST_F(OpenCodeReplyRunnerTest, AServerStartedAheadForASessionLeftMeanwhileEndsOnceStarted)
{
    openCode->server.holdAnswers = false;
    OpenCodeReplyRunner &runner = dispatch->openCodeRunner();
    const QString folder = workspace->projectPathForSession(q("s1"));
    auto starting = startTask(runner.startAhead(q("s1"), JsonObject(), q("m1"), AiModelRoute::kelvraCloud));
    runner.cancelAhead();
    ASSERT_TRUE(waitUntil([&] { return starting->done; }));
    ASSERT_TRUE(waitUntil([&] { return openCode->stoppedFolders == QStringList{folder}; }));
    EXPECT_EQ(runner.bindingCount(), 0);
    EXPECT_TRUE(runner.aheadSession().isEmpty());
}
