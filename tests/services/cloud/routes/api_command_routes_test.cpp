/*
 * Checks the cloud routes for commands, approvals, computer control, projects and binding
 * proposals against a fake cloud. The RouteCase rows state the request a call must produce:
 * method, path, query, body, time limit and connection. The CommandWaitEnd rows and the
 * CommandWaitTest tests cover the calls that start a command by POST and then poll its status
 * until it ends; they move a virtual clock one poll pause at a time, once the event loop has armed
 * that pause. CommandRoutesTest covers how answers are read and which arguments are refused.
 * Answers are registered with the fake cloud before the call that needs them.
 */
#include "services/cloud/routes/api_command_routes.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "models/agent_approval_item.h"
#include "models/computer_control_run_state.h"
#include "models/project_binding_proposal_item.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/route_case.h"

#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <memory>

#include <gtest/gtest.h>

using namespace api_routes;

namespace {

const QString kS1 = QStringLiteral("s1");

// Each row pairs a call with the request it must send. Arguments carry stray blanks or reserved
// characters on purpose: ids are percent-encoded as one path segment, so "c/1" becomes c%2F1 and
// cannot add a path level. The two start rows also name the error their call ends with, since one
// POST is all that these rows describe and no command gets started.
INSTANTIATE_TEST_SUITE_P(CommandRoutes, RouteRequest, ::testing::Values(
    RouteCase{"sendCommandWithEveryKey",
              [](ApiService &api) {
                  // The params argument is JSON text and stays a string in the body. That is why
                  // the inner quotes are escaped in the expected request; sending it as a nested
                  // object would change the format.
                  return discard(sendCommand(api, kS1, QStringLiteral("reply"), QStringLiteral(R"({"text":"hi"})"),
                                             {.clientMessageId = QStringLiteral("e1"), .attempt = 2}));
              },
              {"POST", "/api/commands", "",
               R"({"session_id":"s1","command":"reply","params":"{\"text\":\"hi\"}","client_message_id":"e1","attempt":2})"},
              10s},
    RouteCase{"sendCommandWithoutOptionalKeys",
              [](ApiService &api) {
                  // A null message id and an unset attempt leave their keys out of the body
                  // altogether, rather than sending null or an empty string.
                  return discard(sendCommand(api, kS1, QStringLiteral("reply"), QStringLiteral("{}"),
                                             {.clientMessageId = QString()}));
              },
              {"POST", "/api/commands", "", R"({"session_id":"s1","command":"reply","params":"{}"})"}, 10s},
    RouteCase{"getCommandStatus",
              [](ApiService &api) { return discard(getCommandStatus(api, QStringLiteral("c/1"))); },
              {"GET", "/api/commands/c%2F1", "", nullptr}, 10s},
    RouteCase{"interruptSession",
              [](ApiService &api) { return discard(interruptSession(api, QStringLiteral(" s/1 "))); },
              {"POST", "/api/sessions/s%2F1/interrupt", "", nullptr}, 10s},
    RouteCase{"executeWorkspaceCommandStart",
              [](ApiService &api) {
                  // The arguments come in as a JSON object but go out as text under params, the
                  // same form that sendCommand uses. The expected message is the one for a start
                  // answer whose success is not true.
                  return discard(executeWorkspaceCommand(api, QStringLiteral("workspace_list"),
                                                         jsonFixture(R"({"path":"a"})"), kS1));
              },
              {"POST", "/api/commands", "",
               R"({"session_id":"s1","command":"workspace_list","params":"{\"path\":\"a\"}"})"},
              10s, ApiConnection::shared, "工作区指令发送失败"},
    RouteCase{"runCloudRecoveryStart",
              [](ApiService &api) { return discard(runCloudRecovery(api, QStringLiteral(" clear_cache "))); },
              {"POST", "/api/cloud/recovery", "", R"({"action":"clear_cache","request_id":"<uuid>"})"}, 15s,
              ApiConnection::own, "云开发恢复请求缺少 command_id"},
    RouteCase{"listAgentApprovals",
              [](ApiService &api) { return discard(listAgentApprovals(api, QStringLiteral("s 1&x"))); },
              {"GET", "/api/agent-approvals", "session_id=s%201%26x", nullptr}, 15s, ApiConnection::own},
    RouteCase{"decideAgentApprovalApproved",
              [](ApiService &api) {
                  // The boolean is turned into the word "approved" and result goes out as an empty
                  // object. The device id is expected beside the body, not as one of its keys.
                  return discard(decideAgentApproval(api, QStringLiteral("a/1"), true, QStringLiteral("dev-1")));
              },
              {"POST", "/api/agent-approvals/a%2F1/decision", "", R"({"decision":"approved","result":{}})", "dev-1"}, 15s,
              ApiConnection::own},
    RouteCase{"decideAgentApprovalRejected",
              [](ApiService &api) {
                  // The same request with false, which must give "rejected". Binding proposals use
                  // another word for a refusal, so the two routes cannot share it.
                  return discard(decideAgentApproval(api, QStringLiteral("a1"), false, QStringLiteral("dev-1")));
              },
              {"POST", "/api/agent-approvals/a1/decision", "", R"({"decision":"rejected","result":{}})", "dev-1"}, 15s,
              ApiConnection::own},
    RouteCase{"getComputerControlState",
              [](ApiService &api) { return discard(getComputerControlState(api, QStringLiteral(" s1 "))); },
              {"GET", "/api/computer-control", "session_id=s1", nullptr}, 15s, ApiConnection::own},
    RouteCase{"sendComputerControlAction",
              [](ApiService &api) {
                  // Blanks are removed before the run id is encoded. Done the other way round, "
                  // r/1 " would put %20 at both ends of the path segment.
                  return discard(sendComputerControlAction(api, QStringLiteral(" stop "), QStringLiteral(" r/1 ")));
              },
              {"POST", "/api/computer-control/r%2F1/action", "", R"({"action":"stop"})"}, 15s, ApiConnection::own},
    RouteCase{"getConversationProjects",
              [](ApiService &api) { return discard(getConversationProjects(api)); },
              {"GET", "/api/projects", "", nullptr}, 10s},
    RouteCase{"getConversationProjectsWithArchived",
              [](ApiService &api) { return discard(getConversationProjects(api, true)); },
              {"GET", "/api/projects", "include_archived=true", nullptr}, 10s},
    RouteCase{"createConversationProjectWithBindings",
              [](ApiService &api) {
                  // The blanks around the name, execution type, device id and path must be gone
                  // from the body. The remaining binding values have none, so this row only shows
                  // that they are passed on under their keys.
                  return discard(createConversationProject(
                      api, {.name = QStringLiteral(" Notes "),
                            .executionType = QStringLiteral(" local_project "),
                            .bindingDeviceId = QStringLiteral(" d1 "),
                            .bindingDeviceName = QStringLiteral("PC"),
                            .bindingProjectId = QStringLiteral("bp1"),
                            .bindingProjectName = QStringLiteral("Repo"),
                            .bindingProjectPath = QStringLiteral(" C:/src/repo ")}));
              },
              {"POST", "/api/projects", "",
               R"({"name":"Notes","execution_type":"local_project","binding_device_id":"d1","binding_device_name":"PC",)"
               R"("binding_project_id":"bp1","binding_project_name":"Repo","binding_project_path":"C:/src/repo"})"},
              15s},
    RouteCase{"createConversationProjectWithoutExecutionType",
              [](ApiService &api) {
                  // Two kinds of blank value differ here: a blank execution type is replaced by
                  // "none" and still sent, while a blank binding name drops its key like the
                  // bindings that were never set.
                  return discard(createConversationProject(
                      api, {.name = QStringLiteral("N"), .executionType = QStringLiteral("  "),
                            .bindingDeviceName = QStringLiteral("  ")}));
              },
              {"POST", "/api/projects", "", R"({"name":"N","execution_type":"none"})"}, 15s},
    RouteCase{"updateConversationProjectEveryKey",
              [](ApiService &api) {
                  // archived is false and must still be sent. What decides is whether a field was
                  // set, not whether it is true; otherwise a project could not be taken out of the
                  // archive.
                  return discard(updateConversationProject(
                      api, QStringLiteral(" p/1 "),
                      {.name = QStringLiteral(" New "), .pinned = true, .archived = false}));
              },
              {"PATCH", "/api/projects/p%2F1", "", R"({"name":"New","pinned":true,"archived":false})"}, 15s},
    RouteCase{"updateConversationProjectOnlyPinned",
              [](ApiService &api) {
                  // Fields that were not set stay out of the PATCH body, so pinning a project does
                  // not also send a name or an archived state.
                  return discard(updateConversationProject(api, QStringLiteral("p1"), {.pinned = true}));
              },
              {"PATCH", "/api/projects/p1", "", R"({"pinned":true})"}, 15s},
    RouteCase{"markConversationProjectRead",
              [](ApiService &api) { return discard(markConversationProjectRead(api, QStringLiteral(" p1 "))); },
              {"POST", "/api/projects/p1/mark-read", "", "{}"}, 15s},
    RouteCase{"createSessionInConversationProject",
              [](ApiService &api) {
                  // The question mark has to be encoded as %3F, or the rest of the id would be
                  // read as a query string. The session name in the body comes from the route, as
                  // the caller passes none.
                  return discard(createSessionInConversationProject(api, QStringLiteral(" p?1 ")));
              },
              {"POST", "/api/projects/p%3F1/sessions", "", R"({"name":"新会话"})"}, 15s},
    RouteCase{"listProjectBindingProposals",
              [](ApiService &api) { return discard(listProjectBindingProposals(api, QStringLiteral("s/1"))); },
              {"GET", "/api/sessions/s%2F1/binding-proposals", "", nullptr}, 15s, ApiConnection::own},
    RouteCase{"decideProjectBindingProposal",
              [](ApiService &api) {
                  // False is sent as "declined" here, where agent approvals send "rejected".
                  return discard(decideProjectBindingProposal(api, QStringLiteral("s/1"), QStringLiteral("p1"), false));
              },
              {"POST", "/api/sessions/s%2F1/binding-proposals/p1/decision", "", R"({"decision":"declined"})"}, 15s,
              ApiConnection::own}),
    routeCaseName);

// ---------------------------------------------------------------------------
// Send a command and wait: its end states.

enum class Ends { result, argument, state, format, api, timeout };

// One complete run of a start-and-poll call: what the cloud answers to the start and to each poll,
// and how the wait must end.
struct WaitCase {
    const char *name;
    // Chooses runCloudRecovery instead of executeWorkspaceCommand, and with it the start path and
    // the poll pause. Recovery rows leave command empty because it is not read for them.
    bool recovery;
    const char *command;     // the workspace command name
    const char *startAnswer; // the POST's answer
    // One answer for each poll, in order. It is empty in rows where the start already ends the
    // call.
    QList<const char *> statusAnswers;
    // The kind of ending. It is checked apart from the message, because callers can tell errors
    // apart by their type.
    Ends ends;
    const char *expected; // the result's JSON or the error's message
    // The exact number of status requests; 0 means that the call failed before its first poll.
    int polls;
    // The default suits rows about the content of the status. For an api ending, this is also the
    // code that the exception must carry.
    int statusCode = 200; // of the status answers
};

// GoogleTest finds this overload through the argument's type and prints the row's name. Without
// it, a failure would show the struct as raw bytes.
void PrintTo(const WaitCase &c, std::ostream *os)
{
    *os << c.name;
}

// RouteClient brings the fake cloud, the virtual clock and the api. GoogleTest builds a new
// fixture for each row, so request counts and clock time do not carry over from one row to the
// next.
class CommandWaitEnd : public RouteClient, public ::testing::TestWithParam<WaitCase> {};

// Runs one row: registers the answers, starts the call, steps the clock from pause to pause until
// the task is done, then compares the number of polls and the ending.
TEST_P(CommandWaitEnd, EndsAsTheStatusSays)
{
    const WaitCase &c = GetParam();
    cloud.on("POST", c.recovery ? QStringLiteral("/api/cloud/recovery") : QStringLiteral("/api/commands"),
             FakeResponse::json(200, c.startAnswer));
    // The loop gives each status the row's HTTP code, so a row has either successful or failing
    // polls, not a mixture.
    QList<FakeResponse> statuses;
    for (const char *answer : c.statusAnswers)
        statuses.append(FakeResponse::json(c.statusCode, answer));
    // The status path is the same for both kinds of call, since a recovery is followed as a
    // command too. The id in it must be the trimmed one from the start answer.
    cloud.onSequence("GET", QStringLiteral("/api/commands/c1"), statuses);

    // The two waits poll at different rates. The loop below recognises a pause by its exact
    // length, so these values have to match the routes.
    const std::chrono::microseconds pause = c.recovery ? 500ms : 350ms;
    // The two calls produce different types, a JSON value and nothing, so each needs its own
    // holder. One of the two stays null for the whole test.
    std::shared_ptr<detail::TaskOutcome<Json>> workspace;
    std::shared_ptr<detail::TaskOutcome<void>> recovery;
    if (c.recovery)
        recovery = startTask(runCloudRecovery(api, QStringLiteral("stop_active")));
    else
        workspace = startTask(
            executeWorkspaceCommand(api, QString::fromUtf8(c.command), jsonFixture(R"({"path":"."})"), kS1));
    // Picks the holder that was filled; reading done through the other one would dereference a
    // null pointer.
    const auto done = [&] { return c.recovery ? recovery->done : workspace->done; };
    // Each pause is a timer of exactly the poll pause; a request in flight
    // only has its longer deadline timer.
    while (!done()) {
        // Lets the event loop carry the exchange with the fake cloud while virtual time stands
        // still. Accepting done as well matters, because the last poll arms no further pause and
        // the condition would otherwise never be met.
        ASSERT_TRUE(waitUntil([&] { return done() || clock.nextTimerIn() == pause; }));
        // The wait above also returns when the task has ended, and then there is no pause left to
        // step over.
        if (!done())
            clock.advance(pause);
    }
    // Catches a wait that polls once more after a final status, or one that polls although its
    // start was refused.
    EXPECT_EQ(cloud.requests("GET", QStringLiteral("/api/commands/c1")).size(), c.polls);

    const std::exception_ptr error = c.recovery ? recovery->error : workspace->error;
    // No stored exception means that the call completed, which is right only for rows ending in
    // result. ASSERT stops here, so an unexpected success does not go on to the error checks.
    if (!error) {
        ASSERT_EQ(c.ends, Ends::result);
        if (!c.recovery) {
            // A recovery gives no value, so its rows leave expected empty and are left out of this
            // comparison.
            EXPECT_EQ(*workspace->value, jsonFixture(c.expected));
        }
        return;
    }
    // Compared before the type is examined, so a wrong message is reported even when the kind of
    // error is right.
    EXPECT_EQ(errorMessage(error), QString::fromUtf8(c.expected));
    // Rethrowing is the way to get at the type of a stored exception. Each handler then checks
    // that the row asked for that type.
    try {
        std::rethrow_exception(error);
    } catch (const ApiRequestException &e) {
        EXPECT_EQ(c.ends, Ends::api);
        // The code is that of the failed status request: the recovery row whose poll answers 503
        // must end at once with 503, not poll again.
        EXPECT_EQ(e.statusCode(), c.statusCode);
    } catch (const ArgumentError &) {
        EXPECT_EQ(c.ends, Ends::argument);
    } catch (const StateError &) {
        EXPECT_EQ(c.ends, Ends::state);
    } catch (const FormatError &) {
        EXPECT_EQ(c.ends, Ends::format);
    } catch (const TimeoutError &) {
        EXPECT_EQ(c.ends, Ends::timeout);
    } catch (...) {
        // Makes an exception of another type fail the test instead of passing unnoticed after the
        // message check.
        ADD_FAILURE() << "unexpected error kind";
    }
}

// The blanks around the id are deliberate. The status answers are registered under c1, so the
// polls only find them if the wait trims the id first.
constexpr const char *kStarted = R"({"success":true,"command_id":" c1 "})";

// The status is compared without blanks or case. For running, pending, "  EXECUTED " the wait
// makes three polls with two pauses between them and gives {} because there is no result. Failed,
// cancelled and expired end in a StateError with the trimmed result, less a leading "Bad state: ",
// or with a fixed message if there is none. A workspace result must be an object, or text holding
// one, whereas a recovery ignores its result: "not json" still succeeds.
INSTANTIATE_TEST_SUITE_P(Ends, CommandWaitEnd, ::testing::Values(
    WaitCase{"executedInCapitalsWithBlanks", false, "workspace_list", kStarted,
             {R"({"status":"running"})", R"({"status":"pending"})", R"({"status":"  EXECUTED "})"}, Ends::result,
             "{}", 3},
    WaitCase{"resultTextHoldingAnObject", false, "workspace_list", kStarted,
             {R"({"status":"executed","result":"{\"entries\":[1]}"})"}, Ends::result, R"({"entries":[1]})", 1},
    WaitCase{"resultAsAnObject", false, "workspace_list", kStarted,
             {R"({"status":"executed","result":{"entries":[]}})"}, Ends::result, R"({"entries":[]})", 1},
    WaitCase{"blankResultGivesTheEmptyObject", false, "workspace_list", kStarted,
             {R"({"status":"executed","result":"  "})"}, Ends::result, "{}", 1},
    WaitCase{"resultHoldingAList", false, "workspace_list", kStarted,
             {R"({"status":"executed","result":"[1,2]"})"}, Ends::format, "工作区指令返回格式无效", 1},
    WaitCase{"resultThatIsNotJson", false, "workspace_list", kStarted,
             {R"({"status":"executed","result":"ok"})"}, Ends::format, "工作区指令返回格式无效", 1},
    WaitCase{"failedWithItsResult", false, "workspace_list", kStarted,
             {R"({"status":"running"})", R"({"status":"failed","result":" disk full "})"}, Ends::state, "disk full",
             2},
    WaitCase{"failedWithAWorkersStateError", false, "workspace_create_folder", kStarted,
             {R"({"status":"failed","result":"Bad state: 当前会话没有绑定文件工作区"})"}, Ends::state,
             "当前会话没有绑定文件工作区", 1},
    WaitCase{"cancelledWithoutResult", false, "workspace_list", kStarted, {R"({"status":"Cancelled"})"},
             Ends::state, "工作区操作失败", 1},
    WaitCase{"refusedWithTheCloudsError", false, "workspace_list", R"({"success":false,"error":"busy"})", {},
             Ends::state, "busy", 0},
    WaitCase{"successThatIsNotTheBooleanTrue", false, "workspace_list", R"({"success":"true","command_id":"c1"})",
             {}, Ends::state, "工作区指令发送失败", 0},
    WaitCase{"workspaceStartWithoutCommandId", false, "workspace_list", R"({"success":true,"command_id":"  "})", {},
             Ends::format, "工作区指令缺少 command_id", 0},
    WaitCase{"commandWithoutThePrefix", false, "list", kStarted, {}, Ends::argument, "workspace command required",
             0},
    WaitCase{"recoveryExecuted", true, "", R"({"command_id":"c1"})",
             {R"({"status":"queued"})", R"({"status":"executed","result":"not json"})"}, Ends::result, "", 2},
    WaitCase{"recoveryExpiredWithoutResult", true, "", R"({"command_id":"c1"})", {R"({"status":"expired"})"},
             Ends::state, "云开发恢复操作失败", 1},
    WaitCase{"recoveryStartWithoutCommandId", true, "", R"({"ok":true})", {}, Ends::format,
             "云开发恢复请求缺少 command_id", 0},
    WaitCase{"recoveryStatusRequestFails", true, "", R"({"command_id":"c1"})", {R"({"error":"unavailable"})"},
             Ends::api, "unavailable", 1, 503}));

// Keeps a command running for good, so that the time limit is what ends the wait, and checks when
// that happens for both kinds of call.
TEST(CommandWaitTest, TimesOutAfterThePauseThatPassesTheDeadline)
{
    struct Case {
        bool recovery;
        // Passed to the recovery as an argument. The workspace call receives no limit, so its row
        // states the 20 s that the route applies by itself.
        std::chrono::milliseconds limit;
        std::chrono::milliseconds pause;
        int polls;
        const char *message;
    };
    // 20 s at 350 ms: the last poll starts at 19.95 s and the check at 20.3 s
    // fails. 1 s at 500 ms: polls at 0 and 0.5 s, the check at 1 s fails.
    const Case cases[] = {{false, 20s, 350ms, 58, "工作区操作超时"}, {true, 1s, 500ms, 2, "云开发恢复操作超时"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // A new client for each row gives it its own request log, so the poll count of the first
        // row is not added to that of the second.
        RouteClient client;
        client.cloud.on("POST", QStringLiteral("/api/commands"), FakeResponse::json(200, kStarted));
        client.cloud.on("POST", QStringLiteral("/api/cloud/recovery"), FakeResponse::json(200, R"({"command_id":"c1"})"));
        // Registered with on, not as a sequence, because the same answer has to serve all 58 polls
        // of the first row.
        client.cloud.on("GET", QStringLiteral("/api/commands/c1"), FakeResponse::json(200, R"({"status":"running"})"));

        // Read before the task starts, so the difference at the end covers the whole wait,
        // beginning with the POST.
        const std::chrono::microseconds start = client.clock.monotonic();
        // The two calls return different task types. Discarding their values gives both branches
        // one type, which the conditional expression needs.
        const auto outcome = c.recovery
            ? startTask(discard(runCloudRecovery(client.api, QStringLiteral("restart_runtime"), c.limit)))
            : startTask(discard(executeWorkspaceCommand(client.api, QStringLiteral("workspace_list"), Json::object(), kS1)));
        const std::chrono::microseconds pause = c.pause;
        while (!outcome->done) {
            ASSERT_TRUE(waitUntil([&] { return outcome->done || client.clock.nextTimerIn() == pause; }));
            if (!outcome->done)
                client.clock.advance(pause);
        }
        EXPECT_EQ(client.cloud.requests("GET", QStringLiteral("/api/commands/c1")).size(), c.polls);
        // Each poll is followed by one full pause, and the limit is checked after it: 58 times 350
        // ms is 20.3 s, and 2 times 500 ms is 1 s. The equality also shows that nothing but the
        // pauses moved the clock.
        EXPECT_EQ(client.clock.monotonic() - start, c.polls * pause);
        try {
            std::rethrow_exception(outcome->error);
        } catch (const TimeoutError &error) {
            EXPECT_EQ(error.message(), QString::fromUtf8(c.message));
            // The error reports the limit that was set, not the time that passed: 20 s in the
            // first row, although the wait ended at 20.3 s.
            EXPECT_EQ(error.duration(), std::chrono::microseconds(c.limit));
        } catch (...) {
            ADD_FAILURE() << errorMessage(std::current_exception()).toStdString();
        }
    }
}

// A wait that outlives its cloud client (the program closing it between two
// polls) ends with a failure at its next poll and touches nothing freed.
TEST(CommandWaitTest, AClientClosedBetweenTwoPollsEndsTheWait)
{
    // Supplies the cloud, the clock and the shared connection. They stay alive to the end of the
    // test, so the ApiService below is the one thing that disappears during the wait.
    RouteClient client;
    client.cloud.on("POST", QStringLiteral("/api/commands"), FakeResponse::json(200, kStarted));
    client.cloud.on("GET", QStringLiteral("/api/commands/c1"), FakeResponse::json(200, R"({"status":"running"})"));
    // Held by a pointer so that the test can destroy it while the task is still waiting. It uses
    // the same virtual clock, which lets the test stop exactly between two polls.
    auto api = std::make_unique<ApiService>(client.cloud.url(), QStringLiteral("fallback-token"),
                                            ApiServiceOptions{.client = &client.shared, .clock = &client.clock});
    const auto outcome =
        startTask(discard(executeWorkspaceCommand(*api, QStringLiteral("workspace_list"), Json::object(), kS1)));
    // A timer of exactly 350 ms shows that the first poll was answered and the wait is now in its
    // pause.
    ASSERT_TRUE(waitUntil([&] { return outcome->done || client.clock.nextTimerIn() == 350ms; }));
    // The condition above is also met by a task that has ended early, and closing the client then
    // would test nothing.
    ASSERT_FALSE(outcome->done);
    // The order matters: the client goes first and the timer fires afterwards, so the wait wakes
    // up with its client already gone.
    api.reset();
    client.clock.advance(350ms);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    // The closed client has to surface as a StateError, so the caller gets an ending rather than a
    // task that hangs.
    EXPECT_THROW(std::rethrow_exception(outcome->error), StateError);
    // Still the single request from before the client was closed; waking up must not send a second
    // one.
    EXPECT_EQ(client.cloud.requests("GET", QStringLiteral("/api/commands/c1")).size(), 1u);
}

// ---------------------------------------------------------------------------
// Answers and argument checks.

class CommandRoutesTest : public RouteClient, public ::testing::Test {};

TEST_F(CommandRoutesTest, InterruptWithABlankSessionIdSendsNothing)
{
    // A blank id would leave the path without its session segment, so it is refused before a
    // request is built.
    EXPECT_THROW(waitForTask(interruptSession(api, QStringLiteral("  "))), ArgumentError);
    // A null string is treated like one made of blanks, and the message names the missing
    // argument.
    EXPECT_EQ(waitForError(interruptSession(api, QString())), QStringLiteral("sessionId is required"));
    // The exception alone would not prove that nothing was sent, so the cloud's own record is
    // checked as well.
    EXPECT_TRUE(requestsBeforeMarker(api, cloud).isEmpty());
}

TEST_F(CommandRoutesTest, ApprovalsAreReadInOrderAndAMissingListGivesNone)
{
    // The number 7 between the two objects must be skipped without losing a2 behind it. The second
    // answer has null in place of the list, which counts as no approvals and not as an error.
    cloud.onSequence("GET", QStringLiteral("/api/agent-approvals"),
                     {FakeResponse::json(200, R"({"approvals":[{"id":"a1","status":" Open "},7,{"id":"a2"}]})"),
                      FakeResponse::json(200, R"({"approvals":null})")});
    const QList<AgentApprovalItem> approvals = waitForTask(listAgentApprovals(api, kS1));
    ASSERT_EQ(approvals.size(), 2);
    // Compared with the model's own parser, so this test follows whatever the model does with "
    // Open " and checks only that the route hands over the whole object.
    EXPECT_EQ(approvals[0], AgentApprovalItem::fromJson(jsonFixture(R"({"id":"a1","status":" Open "})")));
    EXPECT_EQ(approvals[1].id, QStringLiteral("a2"));
    EXPECT_TRUE(waitForTask(listAgentApprovals(api, kS1)).isEmpty());
}

// A missing run is a normal answer when reading the state, but an error after an action, where the
// caller needs the resulting run.
TEST_F(CommandRoutesTest, ComputerControlRunMustBeAnObject)
{
    cloud.onSequence("GET", QStringLiteral("/api/computer-control"),
                     {FakeResponse::json(200, R"({"run":null})"),
                      FakeResponse::json(200, R"({"run":{"id":"r1","status":" Controlling ","state_seq":4}})")});
    EXPECT_EQ(waitForTask(getComputerControlState(api, kS1)), std::nullopt);
    const std::optional<ComputerControlRunState> run = waitForTask(getComputerControlState(api, kS1));
    ASSERT_TRUE(run);
    // The status reaches the caller trimmed and in lower case, so " Controlling " can be compared
    // with plain words.
    EXPECT_EQ(run->status, QStringLiteral("controlling"));
    EXPECT_EQ(run->stateSeq, 4);

    cloud.on("POST", QStringLiteral("/api/computer-control/r1/action"), FakeResponse::json(200, R"({"run":"r1"})"));
    // The answer names the run by its id instead of giving the object. That must not pass as an
    // empty result.
    EXPECT_EQ(waitForError(sendComputerControlAction(api, QStringLiteral("stop"), QStringLiteral("r1"))),
              QStringLiteral("computer control response is incomplete"));
}

TEST_F(CommandRoutesTest, ProjectsWithoutAnIdAreDroppedAndAnswersNeedAProject)
{
    cloud.on("GET", QStringLiteral("/api/projects"),
             FakeResponse::json(200, R"({"projects":[{"id":"p1","name":"A"},{"id":"  "},{"name":"B"},{"id":2}]})"));
    const QList<JsonObject> projects = waitForTask(getConversationProjects(api));
    // Of the four entries, the one with a blank id and the one without an id go; p1 and the
    // numeric id 2 remain, in their original order.
    ASSERT_EQ(projects.size(), 2);
    EXPECT_EQ(projects[0].json(), jsonFixture(R"({"id":"p1","name":"A"})"));
    // An id need not be text. The object is passed on as it came, with 2 still a number.
    EXPECT_EQ(projects[1].json(), jsonFixture(R"({"id":2})"));

    // Two forms of a missing project: here a list stands where the object belongs, and in the
    // PATCH answer the key is absent. Both must give the same message.
    cloud.on("POST", QStringLiteral("/api/projects"), FakeResponse::json(200, R"({"project":[]})"));
    cloud.on("PATCH", QStringLiteral("/api/projects/p1"), FakeResponse::json(200, R"({"ok":true})"));
    EXPECT_EQ(waitForError(createConversationProject(api, {.name = QStringLiteral("A")})),
              QStringLiteral("project missing"));
    EXPECT_EQ(waitForError(updateConversationProject(api, QStringLiteral("p1"), {.archived = true})),
              QStringLiteral("project missing"));
}

TEST_F(CommandRoutesTest, OnlyPendingProposalsWithAnIdRemain)
{
    cloud.on("GET", QStringLiteral("/api/sessions/s1/binding-proposals"),
             FakeResponse::json(200, R"({"proposals":[
                 {"id":"b1","status":" PENDING "},
                 {"id":"b2","status":"accepted"},
                 {"id":" ","status":"pending"},
                 {"status":"pending"},
                 {"id":"b3","status":"pending","session_id":"s1"}]})"));
    const QList<ProjectBindingProposalItem> proposals = waitForTask(listProjectBindingProposals(api, kS1));
    // b1 stays because its status is compared without blanks or case, and b3 with its extra key
    // stays too. b2 is already decided, and the two pending entries with a blank or absent id
    // could not be addressed by a decision.
    ASSERT_EQ(proposals.size(), 2);
    EXPECT_EQ(proposals[0].id, QStringLiteral("b1"));
    EXPECT_EQ(proposals[1].id, QStringLiteral("b3"));
}

TEST_F(CommandRoutesTest, CommandAnswerIsGivenAsItCame)
{
    cloud.on("POST", QStringLiteral("/api/commands"),
             FakeResponse::json(200, R"({"success":true,"command_id":"c1","extra":[1]})"));
    // The whole answer comes back, including keys the route does not know, such as extra. Judging
    // success is left to the caller, unlike in executeWorkspaceCommand.
    EXPECT_EQ(waitForTask(sendCommand(api, kS1, QStringLiteral("reply"), QStringLiteral("{}"))),
              jsonFixture(R"({"success":true,"command_id":"c1","extra":[1]})"));
    // Registering the same route again replaces the earlier answer. An HTTP error is thrown and
    // not returned as JSON, so callers need not search the body for it.
    cloud.on("POST", QStringLiteral("/api/commands"), FakeResponse::json(400, R"({"error":"bad session"})"));
    EXPECT_THROW(waitForTask(sendCommand(api, kS1, QStringLiteral("reply"), QStringLiteral("{}"))),
                 ApiRequestException);
}

} // namespace
