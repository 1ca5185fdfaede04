/*
 * Covers what the app server sends on its own: notifications, which become kernel events, and
 * requests, which the adapter answers itself, hands to a tool handler or publishes for the user.
 * The first test plays a table of notifications through a single turn and compares the whole
 * sequence of events. The second lets the app server ask one question after another and checks
 * each answer by its request id. Both start from kTurnStarted, which binds thread "th-1" to
 * "session-1"; traffic for "th-x" stands for a thread without a session. Records are checked too,
 * since some input leaves a record but no event.
 */
#include "codex_adapter_server_fixture.h"
#include "codex_scenario.h"

#include "agent_kernel/codex/codex_rpc_exception.h"
#include "core/errors.h"

#include "support/json_fixture.h"

#include <string>

namespace {

// kind, item id, status, [text], and the data's phase when it has one.
std::string describe(const KernelEvent &event)
{
    // The brackets make leading and trailing spaces of the text visible. An empty field still
    // leaves its separator, so a delta without a status reads "agentDelta m1  [ Hel]" with two
    // spaces, and the table's strings have to match that exactly.
    std::string text = enumName(event.kind).toStdString() + " " + event.itemId.toStdString() + " "
                       + event.status.toStdString() + " [" + event.text.toStdString() + "]";
    // The lookup yields a null pointer when the data has no phase, and then the suffix is left
    // out. A phase that is present must be a string, or the conversion throws.
    if (const Json *phase = event.data.value("phase"))
        text += " phase=" + phase->get<std::string>();
    return text;
}

} // namespace

// The rows are not independent cases: they run in order through one adapter and one turn, so a row
// may depend on what earlier ones left behind, such as a remembered phase, a completion already
// seen or the end of the turn. Insert new rows with that in mind, and before turn/completed if
// they should produce an item event.
TEST_F(CodexAdapterServerTest, NotificationsBecomeKernelEventsOfTheSessionsTurn)
{
    // Pairs one raw notification with the describe() text of the event it should cause.
    struct Row {
        const char *notification;
        // Empty: no event.
        const char *event;
    };
    // Deltas keep their spaces, since pieces are joined later, while completed texts are trimmed:
    // "lo " stays but " Hello " becomes "Hello". Phases are lowercased. Blank parts drop out of
    // joined texts, so the third plan step and the empty file change leave no line. Fallbacks are
    // covered as well: an empty output delta gives way to message, and a change without path uses
    // filePath. A willRetry of "true" is a string, not a boolean, so that error counts as failed.
    const Row rows[] = {
        {R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"m1","delta":" Hel","phase":"Commentary"}})",
         "agentDelta m1  [ Hel] phase=commentary"},
        // The phase of a started message goes with its deltas and its
        // completion, and is forgotten afterwards.
        {R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"agentMessage","id":"m2","phase":"commentary"}}})",
         ""},
        {R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"m2","delta":"lo "}})",
         "agentDelta m2  [lo ] phase=commentary"},
        {R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"agentMessage","id":"m2","text":" Hello "}}})",
         "agentMessage m2 completed [Hello] phase=commentary"},
        {R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"agentMessage","id":"m2","text":"Hello"}}})",
         ""},
        {R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"m2","delta":"x"}})",
         "agentDelta m2  [x]"},
        // Without an id every completion is reported.
        {R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"agentMessage","text":"A"}}})",
         "agentMessage  completed [A]"},
        {R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"agentMessage","text":"A"}}})",
         "agentMessage  completed [A]"},
        {R"({"method":"item/reasoning/summaryTextDelta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"r1","delta":"think"}})",
         "reasoningDelta r1  [think]"},
        {R"({"method":"item/reasoning/textDelta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"r1","delta":"raw"}})",
         ""},
        {R"({"method":"item/plan/delta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"p1","delta":"step"}})",
         "planDelta p1  [step]"},
        {R"({"method":"item/fileChange/outputDelta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"f1","delta":"","message":"patched"}})",
         "commandOutput f1  [patched]"},
        {R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"c1","delta":"out\n"}})",
         "commandOutput c1  [out\n]"},
        {R"({"method":"turn/plan/updated","params":{"threadId":"th-1","turnId":"tu-1","plan":[{"status":"completed","step":"Read"},{"step":"Write"},{"status":"","step":" "}]}})",
         "planDelta turn-plan snapshot [[completed] Read\nWrite]"},
        {R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"commandExecution","id":"c1","command":"ls","status":"inProgress"}}})",
         "commandStarted c1 inProgress [ls]"},
        {R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"commandExecution","id":"c1","command":"ls","aggregatedOutput":"a.txt\n","status":"failed"}}})",
         "commandCompleted c1 failed [ls\na.txt]"},
        {R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"reasoning","id":"r1","summary":["S1"," "],"content":["C1"]}}})",
         "reasoningDelta r1 completed [S1\nC1]"},
        {R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"fileChange","id":"f1","changes":[{"kind":"add","path":"a.txt"},{},{"kind":"delete","filePath":"b.txt"}]}}})",
         "fileChange f1 inProgress [add a.txt\ndelete b.txt]"},
        {R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"mcpToolCall","id":"t1","server":"fs","tool":"read"}}})",
         "toolStarted t1 inProgress [fs read]"},
        {R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"webSearch","id":"w1","action":{"query":"qt"}}}})",
         "toolCompleted w1 completed [qt]"},
        {R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"imageView","id":"v1","path":"a.png"}}})",
         ""},
        {R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"contextCompaction","id":"k1"}}})",
         "toolCompleted k1 completed [Context compacted]"},
        {R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"dynamicToolCall","id":"d1","tool":"kelvra_delete"}}})",
         ""},
        {R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","item":{"type":"userMessage","id":"u1"}}})",
         ""},
        {R"({"method":"error","params":{"threadId":"th-1","turnId":"tu-1","willRetry":true,"error":{"message":"Reconnecting"}}})",
         "error  retrying [Reconnecting]"},
        // A capacity error is kept for the turn's completion, not reported.
        {R"({"method":"error","params":{"threadId":"th-1","turnId":"tu-9","error":{"message":"SELECTED MODEL IS AT CAPACITY. please try a different model."}}})",
         ""},
        {R"({"method":"error","params":{"threadId":"th-1","turnId":"tu-1","willRetry":"true","error":{"message":"boom","codexErrorInfo":"other"}}})",
         "error  failed [boom]"},
        {R"({"method":"turn/diff/updated","params":{"threadId":"th-1","turnId":"tu-1","diff":"+a"}})", ""},
        {R"({"method":"item/mcpToolCall/progress","params":{"threadId":"th-1","turnId":"tu-1","message":"50%"}})", ""},
        {R"({"method":"some/new/thing","params":{"threadId":"th-1","turnId":"tu-1"}})", ""},
        // A thread that no session is bound to.
        {R"({"method":"item/completed","params":{"threadId":"th-x","turnId":"tu-x","item":{"type":"agentMessage","id":"m9","text":"stray"}}})",
         ""},
        {R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"tu-1","status":"completed"}}})",
         "turnCompleted  completed []"},
        // After the completion, items and errors of the turn are dropped;
        // a status change still counts.
        {R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"m1","delta":"late"}})",
         ""},
        {R"({"method":"error","params":{"threadId":"th-1","turnId":"tu-1","error":{"message":"late"}}})", ""},
        {R"({"method":"thread/status/changed","params":{"threadId":"th-1","status":{"type":"active"}}})", ""},
    };
    // The turn must be started first, because notifications count only for a thread that is bound
    // to a session.
    QString scenario = kTurnStarted;
    std::vector<std::string> expected;
    for (const Row &row : rows) {
        scenario += codex_scenario::send(row.notification);
        // Silent rows add nothing to the expected list. Comparing complete sequences still catches
        // them: an unwanted event would appear as an extra entry.
        if (*row.event)
            expected.push_back(row.event);
    }
    // Marks the end: a request is published after every notification before it.
    scenario += codex_scenario::send(R"({"id":99,"method":"item/tool/requestUserInput","params":{"threadId":"th-x"}})");
    create(scenario);

    const KernelTurnHandle handle = startTurn();
    // Once this last request has been published, the events of the rows before it are all in, so
    // the list can be compared without further waiting.
    ASSERT_TRUE(waitUntil([&] { return !approvals.empty(); }));
    // The request names "th-x", which has no session. It is published all the same, with an empty
    // session id, instead of being dropped.
    EXPECT_EQ(approvals.front().sessionId, QString());

    std::vector<std::string> seen;
    for (const KernelEvent &event : events) {
        // These two kinds come from starting the turn and from requests, not from a row of the
        // table.
        if (event.kind == KernelEventKind::turnStarted || event.kind == KernelEventKind::approvalRequired)
            continue;
        seen.push_back(describe(event));
        EXPECT_EQ(event.sessionId, QStringLiteral("session-1"));
        EXPECT_EQ(event.turnId, handle.turnId);
        EXPECT_EQ(event.threadId, QStringLiteral("th-1"));
    }
    EXPECT_EQ(seen, expected);

    // Three of the four error notifications leave a record: the one being retried, the capacity
    // error and "boom". The capacity error is recorded although it caused no event, and the one
    // after turn/completed leaves neither.
    const std::vector<Json> errors = recordsOf("turn_error_received");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0]["level"], "warning");
    EXPECT_EQ(errors[1]["level"], "warning");
    EXPECT_EQ(errors[1]["fields"]["kelvra_capacity_retry"], true);
    EXPECT_EQ(errors[2]["level"], "error");
    EXPECT_EQ(errors[2]["fields"]["codex_error_info"], "other");
    // The error carried no additional details, so the field is left out rather than written empty.
    EXPECT_FALSE(errors[2]["fields"].contains("additional_details"));
    // The status change came after the turn's completion and still has to be recorded, with the
    // status object passed on as it was received.
    const std::vector<Json> statuses = recordsOf("thread_status_changed");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["fields"]["status"], jsonFixture(R"({"type":"active"})"));
}

TEST_F(CodexAdapterServerTest, ServerRequestsAreAnsweredHandedToToolsOrPublished)
{
    // Each read step takes one line from the adapter, which holds back the next request until the
    // previous one has been answered. Request 17 therefore goes out only after the user's answer
    // to 13, and it is still open when the app server exits on the health check's account/read.
    // The ids mix numbers with the string "p-1", as an answer has to repeat the id in its original
    // type.
    create(kTurnStarted + QStringLiteral(R"(
{"send":{"id":11,"method":"item/commandExecution/requestApproval","params":{"threadId":"th-1","turnId":"tu-1","itemId":"c1"}}}
{"read":true}
{"send":{"id":"p-1","method":"item/permissions/requestApproval","params":{"threadId":"th-1","turnId":"tu-1"}}}
{"read":true}
{"send":{"id":12,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1","turnId":"tu-1","itemId":"f1"}}}
{"read":true}
{"send":{"id":14,"method":"item/tool/call","params":{"threadId":"th-1","turnId":"tu-1","callId":"call-1","tool":"molvek_send_file","arguments":"{\"path\":\"/tmp/a.txt\"}"}}}
{"read":true}
{"send":{"id":15,"method":"item/tool/call","params":{"threadId":"th-1","turnId":"tu-1","callId":"call-2","tool":"kelvra_delete","arguments":"not json"}}}
{"read":true}
{"send":{"id":16,"method":"item/tool/call","params":{"threadId":"th-x","callId":"call-3","tool":"kelvra_find_projects","arguments":{"query":"x"}}}}
{"read":true}
{"send":{"id":13,"method":"item/tool/requestUserInput","params":{"threadId":"th-1","turnId":"tu-1","callId":"call-9","questions":[{"question":"Proceed?"},{"question":""},{"question":"Which file?"}]}}}
{"read":true}
{"send":{"id":17,"method":"custom/ask","params":{"threadId":"th-1","a":{"b":[1,"x",null]}}}}
{"expect":"account/read"}
{"exit":3}
)"));
    std::vector<CodexDynamicToolCall> calls;
    // The padded session id must still match "session-1". The handler succeeds for one tool and
    // throws for any other, which gives both outcomes; the exception travels through the returned
    // task, and the adapter has to turn it into an answer, or the app server would wait for call
    // 15 without end.
    adapter->registerDynamicToolHandler(QStringLiteral(" session-1 "),
                                        [&calls](CodexDynamicToolCall call) -> QCoro::Task<JsonObject> {
                                            calls.push_back(call);
                                            if (call.tool != QLatin1String("kelvra_send_file"))
                                                throw StateError(QStringLiteral("disk full"));
                                            co_return CodexKernelAdapter::dynamicToolSuccess(QStringLiteral(" sent "));
                                        });
    startTurn();

    // The id is kept as Json because it may be a number or a string, and the comparison in
    // answerTo() tells 11 from "11".
    struct Answer {
        Json id;
        const char *result;
    };
    // Command and file change approvals are accepted outright, while the permissions request is
    // answered with an empty grant limited to the turn. A tool call always gets a result: a
    // failure is success false with the error as its text, not an RPC error. The padded " sent "
    // arrives trimmed.
    const Answer answers[] = {
        {11, R"({"decision":"accept"})"},
        {"p-1", R"({"permissions":{},"scope":"turn"})"},
        {12, R"({"decision":"accept"})"},
        {14, R"({"success":true,"contentItems":[{"type":"inputText","text":"sent"}]})"},
        {15, R"({"success":false,"contentItems":[{"type":"inputText","text":"disk full"}]})"},
        {16, R"({"success":false,"contentItems":[{"type":"inputText","text":"Tovira tool is unavailable"}]})"},
    };
    for (const Answer &answer : answers) {
        // Names the request id in the failure message, as the assertions are the same for each
        // entry.
        SCOPED_TRACE(answer.id.dump());
        ASSERT_TRUE(waitForAnswer(answer.id));
        EXPECT_EQ(answerTo(answer.id), jsonFixture(answer.result));
    }
    // Call 16 belongs to a thread without a session, so it was refused before any handler could
    // see it. The other two went to the handler registered for the session.
    ASSERT_EQ(calls.size(), 2u);
    // Sent as "molvek_send_file", the tool reaches the handler as "kelvra_send_file", so handlers
    // need to know only that name. The arguments came as a JSON string and are handed over parsed.
    EXPECT_EQ(calls[0], (CodexDynamicToolCall{.sessionId = QStringLiteral("session-1"),
                                              .callId = QStringLiteral("call-1"),
                                              .tool = QStringLiteral("kelvra_send_file"),
                                              .arguments = JsonObject(jsonFixture(R"({"path":"/tmp/a.txt"})"))}));
    // "not json" cannot be parsed, so the handler runs with empty arguments; the call is not
    // rejected for it.
    EXPECT_TRUE(calls[1].arguments.isEmpty());
    // Requests 11, "p-1" and 12 were answered without the user, and each one leaves a record.
    EXPECT_EQ(recordsOf("approval_auto_responded").size(), 3u);
    EXPECT_EQ(recordsOf("dynamic_tool_failed").size(), 1u);
    EXPECT_EQ(recordsOf("dynamic_tool_unavailable").size(), 1u);

    // The user's answer is written once; a second answer is refused.
    ASSERT_TRUE(waitUntil([&] { return approvals.size() == 1; }));
    // The numeric id 13 turns into the key "13". The request has no itemId, so callId takes its
    // place, and the empty question is skipped when the detail is joined.
    const KernelApprovalRequest &question = approvals[0];
    EXPECT_EQ(question.engineRequestKey, QStringLiteral("13"));
    EXPECT_EQ(question.kind, KernelApprovalKind::userInput);
    EXPECT_EQ(question.sessionId, QStringLiteral("session-1"));
    EXPECT_EQ(question.itemId, QStringLiteral("call-9"));
    EXPECT_EQ(question.title, QStringLiteral("需要确认"));
    EXPECT_EQ(question.detail, QStringLiteral("Proceed?\nWhich file?"));
    const JsonObject reply(jsonFixture(R"({"answers":{"q1":"yes"}})"));
    waitForTask(adapter->respondToApproval(QStringLiteral("13"), reply));
    // The user's reply goes out unchanged as the result. Waiting for it also makes sure that the
    // script has moved on to request 17.
    ASSERT_TRUE(waitForAnswer(13));
    EXPECT_EQ(answerTo(13), reply.json());
    EXPECT_EQ(waitForError(adapter->respondToApproval(QStringLiteral("13"), reply)),
              QStringLiteral("Unknown Codex approval request"));

    // A method the adapter does not know is neither answered nor refused by it; the user decides,
    // with the kind unknown. The detail shows the parameters in their received order, with strings
    // unquoted, so the user can see what is being asked.
    ASSERT_TRUE(waitUntil([&] { return approvals.size() == 2; }));
    EXPECT_EQ(approvals[1].kind, KernelApprovalKind::unknown);
    EXPECT_EQ(approvals[1].title, QStringLiteral("Codex 请求"));
    EXPECT_EQ(approvals[1].detail, QStringLiteral("{threadId: th-1, a: {b: [1, x, null]}}"));
    // Only the two published requests, 13 and 17, raise an approvalRequired event; those answered
    // automatically and the tool calls raise none.
    int required = 0;
    for (const KernelEvent &event : events)
        required += event.kind == KernelEventKind::approvalRequired ? 1 : 0;
    EXPECT_EQ(required, 2);

    // The app server that issued the pending request goes away: its id
    // means nothing to the next one, so answering it is refused.
    EXPECT_FALSE(waitForTask(adapter->healthCheck()));
    // The health check can return before the adapter has retired the app server, so the answer
    // below waits for the record. Without that wait, request 17 might still count as pending.
    ASSERT_TRUE(waitUntil([&] { return !recordsOf("transport_failed").empty(); }));
    EXPECT_EQ(waitForError(adapter->respondToApproval(QStringLiteral("17"), JsonObject())),
              QStringLiteral("Unknown Codex approval request"));
}
