/*
 * Runs the adapter against a scripted app server through what a session meets around its turns:
 * steering, runtime maintenance, remote environments, forgetting, failed starts and disposal. Each
 * test hands create() a script of expected requests and replies, calls the adapter, then checks
 * results, diagnostic records and the requests the server received. Where timing matters, a
 * "waitFor" step holds the script until the test calls release() with the same name, which pins
 * the adapter in a half-finished state.
 */
#include "agent_kernel/codex/codex_kernel_adapter.h"

#include "codex_kernel_adapter_fixture.h"
#include "codex_scenario.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using codex_scenario::firstTurn;
using codex_scenario::steps;

// Five steers are tried but the script expects two. The blank session id, the blank content and
// the session without a turn must be settled inside the adapter, or they would use up the scripted
// replies.
TEST_F(CodexKernelAdapterTest, SteerGoesToTheActiveTurnAndRefusesAnAnswerForAnotherTurn)
{
    create(firstTurn()
           + steps({R"({"expect": "turn/steer", "params": {"threadId": "thread-1", "expectedTurnId": "turn-1",
                        "input": [{"type": "text", "text": "more"}, {"type": "localImage", "path": "/tmp/c.png"}],
                        "clientUserMessageId": "steer-1"}})",
                    R"({"reply": {"result": {"turnId": "turn-1"}}})",
                    R"({"expect": "turn/steer"})", R"({"reply": {"result": {"turnId": "turn-7"}}})"}));

    // The turn's completion is not awaited, so turn-1 is still the active turn for the steers
    // below.
    waitForTask(adapter->startTurn(request()));
    EXPECT_EQ(waitForError(adapter->steerSession(QStringLiteral(" "), QString(), {}, QStringLiteral("x"))),
              "sessionId is required");
    // A path and a text of spaces only amount to nothing to send: the answer is false, not an
    // error.
    EXPECT_FALSE(waitForTask(adapter->steerSession(QStringLiteral("session-1"), QString(), {QStringLiteral(" ")},
                                                   QStringLiteral("  "))));
    EXPECT_FALSE(waitForTask(adapter->steerSession(QStringLiteral("session-2"), QString(), {}, QStringLiteral("x"))));

    // Id, path and text are padded here while the script expects "steer-1", "/tmp/c.png" and
    // "more", so each is trimmed before it is sent.
    EXPECT_TRUE(waitForTask(adapter->steerSession(QStringLiteral("session-1"), QStringLiteral(" steer-1 "),
                                                  {QStringLiteral(" /tmp/c.png ")}, QStringLiteral(" more "))));
    // The scripted reply names turn-7 while turn-1 is active; the adapter compares the two and
    // fails the steer.
    EXPECT_EQ(waitForError(adapter->steerSession(QStringLiteral("session-1"), QString(), {}, QStringLiteral("again"))),
              "Codex steered a different active turn");
    // The mismatched steer leaves no acceptance record, so the count stays at one.
    EXPECT_EQ(recordsOf("turn_steer_accepted").size(), 1u);
}

TEST_F(CodexKernelAdapterTest, RuntimeMaintenanceStopsAnIdleAdapterAndHoldsStartsUntilReleased)
{
    create(QString());
    // Launches count from zero, so this script belongs to the process started after maintenance.
    // create() prepends the handshake and fills in "@CWD@" for the first launch only, hence both
    // are done by hand here.
    server->setScenarioOfLaunch(1, fill(kHandshake + firstTurn()));
    waitForTask(adapter->start());

    EXPECT_TRUE(waitForTask(adapter->beginRuntimeMaintenanceIfIdle()));
    // Maintenance is already held, so a second request for it is refused even though nothing runs.
    EXPECT_FALSE(waitForTask(adapter->beginRuntimeMaintenanceIfIdle()));
    auto held = startTask(adapter->startTurn(request()));
    // Gives the held start a chance to go wrong: without it, "not done" would prove little.
    drainEvents();
    EXPECT_FALSE(held->done);
    // The single record is from the explicit start() above; the held turn has not asked for a
    // process yet.
    EXPECT_EQ(recordsOf("kernel_start_requested").size(), 1u);

    adapter->endRuntimeMaintenance();
    ASSERT_TRUE(waitUntil([&] { return held->done; }));
    ASSERT_FALSE(held->error);
    EXPECT_EQ(server->launches(), 2);
    // A running turn keeps maintenance out.
    EXPECT_FALSE(waitForTask(adapter->beginRuntimeMaintenanceIfIdle()));
}

TEST_F(CodexKernelAdapterTest, RemoteEnvironmentIsCheckedAddedOnceAndSentWithEveryTurn)
{
    // The script has one environment/add but two turn/start steps, so adding the environment again
    // for the second turn would not fit it.
    create(steps({R"({"expect": "environment/add", "params": {"environmentId": "env-1", "execServerUrl": "wss://exec.example/run", "connectTimeoutMs": 15000}})",
                  R"({"reply": {"result": {}}})",
                  R"({"expect": "environment/info", "params": {"environmentId": "env-1"}})",
                  R"({"reply": {"result": {}}})", R"({"expect": "thread/start"})",
                  R"({"reply": {"result": {"thread": {"id": "thread-1"}}}})", R"({"expect": "turn/start"})",
                  R"({"reply": {"result": {"turn": {"id": "turn-1"}}}})",
                  R"({"send": {"method": "turn/completed", "params": {"threadId": "thread-1", "turn": {"id": "turn-1"}}}})",
                  R"({"expect": "turn/start"})", R"({"reply": {"result": {"turn": {"id": "turn-2"}}}})"}));

    const auto remote = [this](const QString &id, const QString &url, const QString &cwd) {
        KernelTurnRequest turn = request();
        turn.executionEnvironment = KernelExecutionEnvironment{id, url, cwd, {}};
        return turn;
    };
    struct Refused {
        const char *id;
        const char *url;
        const char *cwd;
        const char *error;
    };
    // One row for each check: an id that is blank once trimmed, a scheme other than WebSocket, and
    // a WebSocket URL without a host.
    const Refused refused[] = {
        {" ", "wss://exec.example/run", "/srv", "Remote Codex environment id and Exec Server URL are required"},
        {"env-1", "https://exec.example/run", "/srv", "Remote Codex Exec Server URL is invalid"},
        {"env-1", "ws:///no-host", "/srv", "Remote Codex Exec Server URL is invalid"},
    };
    // All rows use session-1. That each one gets its own error, and not the one for a busy
    // session, shows that a refused start frees the session again.
    for (const Refused &entry : refused) {
        SCOPED_TRACE(entry.url);
        EXPECT_EQ(waitForError(adapter->startTurn(remote(QString::fromUtf8(entry.id), QString::fromUtf8(entry.url),
                                                         QString::fromUtf8(entry.cwd)))),
                  QString::fromUtf8(entry.error));
    }

    const KernelTurnHandle first = waitForTask(
        adapter->startTurn(remote(QStringLiteral("env-1"), QStringLiteral("wss://exec.example/run"), QStringLiteral(" /srv/work "))));
    // The first turn has to end before the next start, since a working session refuses another
    // turn. The scripted notification has no status, and the result still reads "completed".
    EXPECT_EQ(waitForTask(first.completion.task()).status, "completed");
    // The id env-1 is already tied to the first URL, so the same id with another URL is refused
    // instead of being added anew.
    EXPECT_EQ(waitForError(adapter->startTurn(
                  remote(QStringLiteral("env-1"), QStringLiteral("wss://other.example/run"), QStringLiteral("/srv/work")))),
              "Remote Codex environment endpoint changed during this app session");
    waitForTask(adapter->startTurn(
        remote(QStringLiteral("env-1"), QStringLiteral("wss://exec.example/run"), QStringLiteral("/srv/work"))));

    EXPECT_EQ(received("environment/add").size(), 1u);
    const auto threadStart = received("thread/start");
    ASSERT_EQ(threadStart.size(), 1u);
    // The remote folder, trimmed, takes the place of the local working folder that request() fills
    // in.
    EXPECT_EQ(threadStart[0]["params"]["cwd"], "/srv/work");
    EXPECT_EQ(threadStart[0]["params"]["environments"][0]["environmentId"], "env-1");
    const auto turnStarts = received("turn/start");
    ASSERT_EQ(turnStarts.size(), 2u);
    // Adding the environment once is not enough: both turns must name it themselves.
    for (const Json &line : turnStarts)
        EXPECT_EQ(line["params"]["environments"][0]["environmentId"], "env-1");
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("session-1")))->executionEnvironmentId, "env-1");
}

TEST_F(CodexKernelAdapterTest, ForgottenSessionStartsANewThreadAndAWorkingOneCannotBeForgotten)
{
    // The gate "turn-1-ends" keeps the first turn running until the refusal to forget has been
    // checked.
    create(firstTurn()
           + steps({R"({"waitFor": "turn-1-ends"})",
                    R"({"send": {"method": "turn/completed", "params": {"threadId": "thread-1", "turn": {"id": "turn-1"}}}})",
                    R"({"expect": "thread/start"})", R"({"reply": {"result": {"thread": {"id": "thread-2"}}}})",
                    R"({"expect": "turn/start"})", R"({"reply": {"result": {"turn": {"id": "turn-2"}}}})"}));
    const auto handler = [](CodexDynamicToolCall) -> QCoro::Task<JsonObject> { co_return JsonObject(); };

    const KernelTurnHandle first = waitForTask(adapter->startTurn(request()));
    EXPECT_EQ(waitForError(adapter->forgetSession(QStringLiteral("session-1"))),
              "Cannot forget a Codex session while it is working");
    server->release(QStringLiteral("turn-1-ends"));
    waitForTask(first.completion.task());
    adapter->registerDynamicToolHandler(QStringLiteral("session-1"), handler);
    // The padded id must reach the same session, since the binding of "session-1" is checked next.
    waitForTask(adapter->forgetSession(QStringLiteral(" session-1 ")));
    EXPECT_FALSE(waitForTask(store->read(QStringLiteral("session-1"))));

    // Getting thread-2 shows that the old thread was neither reused nor resumed.
    EXPECT_EQ(waitForTask(adapter->startTurn(request())).threadId, "thread-2");
    EXPECT_EQ(waitForError(adapter->forgetSession(QStringLiteral("session-1"))),
              "Cannot forget a Codex session while it is working");
}

TEST_F(CodexKernelAdapterTest, FailedStartLeavesNoClientAndADisposedAdapterRefusesToStart)
{
    // The script replaces the usual handshake, hence false: the process exits in answer to
    // initialize.
    create(steps({R"({"expect": "initialize"})", R"({"exit": 5})"}), false);
    // The second launch gets a working handshake, so the retry below can succeed.
    server->setScenarioOfLaunch(1, kHandshake);

    EXPECT_TRUE(waitForError(adapter->start()));
    const auto failed = recordsOf("kernel_start_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["level"], "error");
    EXPECT_EQ(failed[0]["fields"]["phase"], "initialize");
    // The process went away instead of answering with an error, which the record marks as a
    // transport failure.
    EXPECT_EQ(failed[0]["fields"]["transport_failure"], true);

    // The failed start must not be remembered: this one launches a second process and succeeds.
    waitForTask(adapter->start());
    EXPECT_EQ(server->launches(), 2);

    // TearDown disposes the adapter once more and expects no error, so disposing twice has to
    // work.
    waitForTask(adapter->dispose());
    EXPECT_TRUE(adapter->isDisposed());
    EXPECT_EQ(waitForError(adapter->start()), "Codex kernel has been disposed");
    EXPECT_EQ(waitForError(adapter->startTurn(request())), "Codex kernel has been disposed");
}

// An app server still shaking hands is not idle: maintenance that began then
// would have it running from the old runtime while the runtime is switched.
TEST_F(CodexKernelAdapterTest, RuntimeMaintenanceWaitsForAStartThatIsStillShakingHands)
{
    create(steps({R"({"expect": "initialize"})", R"({"waitFor": "handshake"})", R"({"reply": {"result": {}}})",
                  R"({"expect": "initialized"})"}),
           false);
    auto starting = startTask(adapter->start());
    // Waiting for initialize to arrive makes sure the maintenance request falls in the middle of
    // the handshake.
    ASSERT_TRUE(waitForReceived("initialize", 1));

    EXPECT_FALSE(waitForTask(adapter->beginRuntimeMaintenanceIfIdle()));
    server->release(QStringLiteral("handshake"));
    ASSERT_TRUE(waitUntil([&] { return starting->done; }));
    EXPECT_FALSE(starting->error);

    // Started and idle: now the app server is stopped for the switch.
    EXPECT_TRUE(waitForTask(adapter->beginRuntimeMaintenanceIfIdle()));
    adapter->endRuntimeMaintenance();
}

TEST_F(CodexKernelAdapterTest, AnAdapterDestroyedWhileTheAppServerStartsFailsTheStartWithoutTouchingIt)
{
    create(steps({R"({"expect": "initialize"})", R"({"waitFor": "handshake"})", R"({"reply": {"result": {}}})",
                  R"({"expect": "initialized"})"}),
           false);
    auto starting = startTask(adapter->start());
    ASSERT_TRUE(waitForReceived("initialize", 1));

    // The disposal finishes although the handshake gate is still closed, so it does not depend on
    // the server's answer.
    waitForTask(adapter->dispose());
    subscriptions.clear();
    // The adapter goes before the gate opens, so a late answer finds it gone. The empty pointer
    // also makes TearDown skip its own disposal.
    adapter.reset();
    server->release(QStringLiteral("handshake"));

    ASSERT_TRUE(waitUntil([&] { return starting->done; }));
    ASSERT_TRUE(starting->error);
    EXPECT_EQ(errorMessage(starting->error), QStringLiteral("Codex kernel has been disposed"));
}
