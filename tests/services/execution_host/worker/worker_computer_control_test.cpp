/*
 * Drives the computer control part of a real execution host service whose neighbours are fakes,
 * and checks which calls it makes and in what order. The fixture registers command c1 of session
 * s1. The first two tests give the broker a run, send an action from the desktop or from the link,
 * then read back the run's status and the shared journal. The last test looks at the HTTP request
 * that carries voice output to the cloud.
 */
#include "services/execution_host/worker/worker_computer_control.h"

#include "services/execution_host/opencode_execution_host_service.h"

#include "support/event_loop.h"
#include "support/execution_host_test_options.h"
#include "support/fake_execution_host_neighbours.h"
#include "support/text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

class WorkerComputerControlTest : public ::testing::Test, public WorkerReceiptFixture {
public:
    // Registers c1 as an execution of s1 but does not make it the session's active command; the
    // voice test relies on that gap for its first half. The binding for s1 is what lets a stop go
    // on to cancelTurn.
    WorkerComputerControlTest()
    {
        host = std::make_unique<OpenCodeExecutionHostService>(*api, ExecutionHostConfig{}, log, fakes.neighbours(),
                                                              executionHostTestOptions(*this, &clock));
        host->state().consoleWriter = [](const QString &) {};
        host->state().workerId = q("w1");
        auto execution = std::make_shared<WorkerCommandExecution>();
        execution->commandId = q("c1");
        execution->leaseToken = q("lease-1");
        execution->sessionId = q("s1");
        host->state().executions.insert(q("c1"), execution);
        fakes.openCode->bindings.insert(q("s1"));
    }

    // Replaces the broker's run with a fresh one owned by s1, c1 and w1, so a status changed by
    // one case does not carry over into the next.
    void showRun(const char *status)
    {
        fakes.broker->run = ComputerControlRunState{q("run-1"), q("s1"), q("c1"), q("w1"), q(status), {}, 1};
    }

    WorkerComputerControl &control() { return host->computerControl(); }
    // The journal entries of the broker and the OpenCode runtime.
    QStringList calls() const
    {
        QStringList found;
        for (const QString &entry : *fakes.journal) {
            if (entry.startsWith(u"broker.action") || entry.startsWith(u"openCode."))
                found.append(entry);
        }
        return found;
    }

    // Declared before the host, so it is destroyed after it: the host is built on the neighbours
    // these fakes hand out.
    FakeExecutionHostNeighbours fakes;
    std::unique_ptr<OpenCodeExecutionHostService> host;
};

} // namespace

TEST_F(WorkerComputerControlTest, DesktopActionsApplyOnlyToTheActiveRunShown)
{
    // The action is trimmed and lower-cased before it reaches the broker, so "  STOP " is
    // journalled as "stop". A missing or empty run id means the run shown, while " run-1 " must
    // match it once trimmed. The last three cases are refused before the broker is called: an
    // action that is not offered, another run's id, and a run that has already completed.
    const struct {
        const char *runStatus;
        const char *action;
        std::optional<const char *> runId;
        bool applied;
        const char *statusAfter;
        QStringList calls;
    } cases[] = {
        {"controlling", "  STOP ", std::nullopt, true, "stopping",
         {q("broker.action stop"), q("openCode.abortSession s1"), q("openCode.cancelTurn s1")}},
        {"controlling", "takeover", " run-1 ", true, "user_takeover", {q("broker.action takeover")}},
        {"user_takeover", "Resume", "", true, "controlling", {q("broker.action resume")}},
        {"controlling", "pause", std::nullopt, false, "controlling", {}},
        {"controlling", "stop", "run-2", false, "controlling", {}},
        {"completed", "stop", std::nullopt, false, "completed", {}},
    };
    for (const auto &c : cases) {
        showRun(c.runStatus);
        fakes.journal->clear();
        // Keeps a missing run id apart from an empty one, as the cases cover both.
        const std::optional<QString> runId = c.runId ? std::optional(q(*c.runId)) : std::nullopt;
        EXPECT_EQ(waitForTask(control().handleLocalComputerControlAction(q(c.action), runId)), c.applied) << c.action;
        EXPECT_EQ(fakes.broker->run->status, q(c.statusAfter)) << c.action;
        EXPECT_EQ(calls(), c.calls) << c.action;
    }

    // With no run at all there is nothing to stop, and the action reports false.
    fakes.broker->run.reset();
    EXPECT_FALSE(waitForTask(control().handleLocalComputerControlAction(q("stop"), std::nullopt)));
}

TEST_F(WorkerComputerControlTest, AStopFromTheLinkEndsThePlatformTurnEvenWithoutAMatchingRun)
{
    // The run id does not match, so the run stays "controlling", yet c1 is found once its id is
    // trimmed and its session is aborted. Unlike the desktop path, the broker gets the action text
    // as sent, blanks and capital included.
    showRun("controlling");
    waitForTask(control().handleComputerControlAction(
        Json{{"run_id", "other-run"}, {"command_id", " c1 "}, {"action", " Stop "}}));
    EXPECT_EQ(fakes.broker->run->status, q("controlling"));
    EXPECT_EQ(calls(), (QStringList{q("broker.action  Stop "), q("openCode.abortSession s1"),
                                    q("openCode.cancelTurn s1")}));

    // A session without an OpenCode binding runs another kernel: the stop
    // changes the broker only.
    fakes.journal->clear();
    fakes.openCode->bindings.clear();
    waitForTask(control().handleComputerControlAction(Json{{"run_id", "run-1"}, {"command_id", "c1"}, {"action", "stop"}}));
    // This time the run id matches, so the same run, still "controlling" from the step above,
    // moves on.
    EXPECT_EQ(fakes.broker->run->status, q("stopping"));
    EXPECT_EQ(calls(), (QStringList{q("broker.action stop"), q("openCode.abortSession s1")}));

    fakes.journal->clear();
    // An unknown command leads to no session, so not even abortSession is tried.
    waitForTask(control().handleComputerControlAction(Json{{"command_id", "unknown"}, {"action", "stop"}}));
    EXPECT_EQ(calls(), QStringList{q("broker.action stop")});
}

TEST_F(WorkerComputerControlTest, VoiceOutputGoesOutOnlyForASessionWithAnActiveCommand)
{
    // The route would answer, so a count of 0 below means that no request was sent, not that one
    // failed.
    cloud.on("POST", q("/api/voice/tool-output"), FakeResponse::json(200, R"({"ok":true})"));
    for (const char *purpose : {"question", "result", "error"})
        waitForTask(control().pushVoiceToolOutput({q("s1"), q("call-1"), q("Hello"), q(purpose)}));
    EXPECT_EQ(cloud.requestCount(), 0);

    // Making c1 the active command of s1 is the only change between the silent pushes above and
    // the one that is posted.
    host->state().activateSessionCommand(q("s1"), ActiveCommandContext{q("c1"), q("lease-1")});
    waitForTask(control().pushVoiceToolOutput({q("s1"), q("call-1"), q("Which file?"), q("question")}));
    ASSERT_EQ(cloud.requestCount(), 1);
    const FakeRequest &posted = cloud.lastRequest();
    EXPECT_EQ(posted.path, QByteArray("/api/voice/tool-output"));
    EXPECT_EQ(posted.body, QByteArray(R"({"worker_id":"w1","command_id":"c1","lease_token":"lease-1","session_id":"s1",)"
                                      R"("tool_call_id":"call-1","purpose":"question","text":"Which file?"})"));
    // A desktop names its worker only in the body.
    EXPECT_FALSE(posted.header("X-Kelvra-Worker-ID"));

    // A status of 500 surfaces as the task's error, which carries the status but not the response
    // body.
    cloud.on("POST", q("/api/voice/tool-output"), FakeResponse::json(500, R"({"error":"x"})"));
    EXPECT_EQ(waitForError(control().pushVoiceToolOutput({q("s1"), q("call-2"), q("Done"), q("result")})),
              q("Voice tool delivery failed: HTTP 500"));
}
