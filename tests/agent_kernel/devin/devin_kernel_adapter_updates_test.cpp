// What the agent sends on its own: session updates become events of the
// session's turn, permission requests are answered in the bypass work mode,
// and file requests are served inside the session's folders.

#include "agent_kernel/devin/devin_kernel_adapter.h"

#include "devin_kernel_adapter_fixture.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives one line of the agent's script. Both values go in through a single two-argument arg call,
// so a percent sign inside the body is not taken for a placeholder. The body is pasted in as raw
// JSON and must itself be valid. The newline at the end lets calls be chained with +, one script
// step to a line.
QString update(const char *sessionId, const char *body)
{
    return QStringLiteral(R"({"notify":{"method":"session/update","params":{"sessionId":"%1","update":%2}}})")
               .arg(QString::fromUtf8(sessionId), QString::fromUtf8(body))
           + QLatin1Char('\n');
}

// One row of the event list the test compares against, field by field. The rows are filled by
// position, so a new field changes the meaning of every row below unless it is added at the end.
struct ExpectedEvent {
    KernelEventKind kind;
    const char *sessionId;
    const char *turnId;
    const char *itemId;
    const char *text;
    const char *status;
    // True where the event's data must hold the update it was made from, recognised by a
    // sessionUpdate that is not empty. Plain text and turn events leave it out.
    bool carriesUpdate;
};

// One way an agent can offer its modes when a session is made, with the log record that must
// follow. The name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
struct WorkModeCase {
    const char *name;
    // The result of session/new.
    const char *session;
    // What the agent expects and answers before the prompt.
    const char *exchange;
    // The name of the log record that must appear exactly once.
    const char *record;
    // The record's fields as JSON text. "{}" also matches a record that has no fields at all,
    // because the test reads a missing entry as an empty object.
    const char *fields;
};

// The fixture is already a test class, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second test base.
class DevinKernelAdapterWorkMode : public DevinKernelAdapterTest, public ::testing::WithParamInterface<WorkModeCase> {};

} // namespace

TEST_F(DevinKernelAdapterTest, UpdatesBecomeEventsOfTheSessionsRunningTurn)
{
    // The agent holds everything back until the prompt arrives and replies to it last, so the
    // updates fall inside the running turn. Four updates must give no event: the command list, the
    // usage, the empty kind and the unknown one. The notice with another method gives none either.
    // The stray update differs twice: its session is unknown, and its fields stand directly in
    // params instead of under "update".
    create(kDevinNewSession + QStringLiteral(R"({"expect":"session/prompt"}
)") + update("acp-1", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}})")
           + update("acp-1", R"({"sessionUpdate":"agent_message_chunk","content":[{"text":"a"},"x",{"text":"b"}]})")
           + update("acp-1", R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"think"}})")
           + update("acp-1", R"({"sessionUpdate":"plan","entries":[{"status":"done","content":"one"},{"content":"two"},"skip"]})")
           + update("acp-1", R"({"sessionUpdate":"tool_call","kind":"execute","toolCallId":"t1","title":"ls","status":"pending"})")
           + update("acp-1", R"({"sessionUpdate":"tool_call","kind":"read","toolCallId":"t2","title":"Read"})")
           + update("acp-1", R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"out"}},{"type":"diff"}]})")
           + update("acp-1", R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":{"exitCode":0}})")
           + update("acp-1", R"({"sessionUpdate":"available_commands_update","availableCommands":[]})")
           + update("acp-1", R"({"sessionUpdate":"usage_update"})") + update("acp-1", R"({"sessionUpdate":""})")
           + update("acp-1", R"({"sessionUpdate":"mystery"})")
           + QStringLiteral(R"({"notify":{"method":"session/update","params":{"sessionId":"acp-x","sessionUpdate":"agent_message_chunk","content":{"text":"stray"}}}}
{"notify":{"method":"other/notice","params":{"sessionId":"acp-1"}}}
{"reply":{"result":{"stopReason":"end_turn"}}}
)"));
    // There are two waits because startTurn yields a handle first and the turn's end comes through
    // its completion. The comparison below needs the events up to turnCompleted.
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    waitForTask(handle.completion.task());

    // Text is joined from the parts that have one: the array with "a", "x" and "b" gives "ab".
    // Plan entries become lines with the status in brackets when there is one, and the bare string
    // is dropped. The kind "execute" starts a command, while "read" starts a tool. The later
    // updates for t1 name no kind: the one in progress becomes command output, and the completed
    // one gives its raw output as text.
    const ExpectedEvent expected[] = {
        {KernelEventKind::turnStarted, "session-1", "cmd-1", "", "", "", false},
        {KernelEventKind::agentDelta, "session-1", "cmd-1", "", "Hi", "", false},
        {KernelEventKind::agentDelta, "session-1", "cmd-1", "", "ab", "", false},
        {KernelEventKind::reasoningDelta, "session-1", "cmd-1", "", "think", "", false},
        {KernelEventKind::planDelta, "session-1", "cmd-1", "", "[done] one\ntwo", "", true},
        {KernelEventKind::commandStarted, "session-1", "cmd-1", "t1", "ls", "pending", true},
        {KernelEventKind::toolStarted, "session-1", "cmd-1", "t2", "Read", "", true},
        {KernelEventKind::commandOutput, "session-1", "cmd-1", "t1", "out", "in_progress", true},
        {KernelEventKind::toolCompleted, "session-1", "cmd-1", "t1", R"({"exitCode":0})", "completed", true},
        {KernelEventKind::agentDelta, "acp-x", "", "", "stray", "", false},
        {KernelEventKind::turnCompleted, "session-1", "cmd-1", "", "", "completed", false},
    };
    // This must stop the test on a mismatch, since the loop uses the number of events to index the
    // expected rows.
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t at = 0; at < events.size(); ++at) {
        SCOPED_TRACE(at);
        const KernelEvent &event = events[at];
        EXPECT_EQ(event.kind, expected[at].kind);
        EXPECT_EQ(event.kernel, AiKernel::devin);
        EXPECT_EQ(event.sessionId, QString::fromUtf8(expected[at].sessionId));
        // The thread is the agent's own session id, the session is the application's. For a
        // session the adapter does not know, the agent's id stands in both places and the turn
        // stays empty.
        EXPECT_EQ(event.threadId, event.sessionId == QLatin1String("acp-x") ? QStringLiteral("acp-x") : QStringLiteral("acp-1"));
        EXPECT_EQ(event.turnId, QString::fromUtf8(expected[at].turnId));
        EXPECT_EQ(event.itemId, QString::fromUtf8(expected[at].itemId));
        EXPECT_EQ(event.text, QString::fromUtf8(expected[at].text));
        EXPECT_EQ(event.status, QString::fromUtf8(expected[at].status));
        // Both sides are negated: an empty sessionUpdate must go with carriesUpdate being false.
        EXPECT_EQ(event.data.json().value("sessionUpdate", "").empty(), !expected[at].carriesUpdate);
    }
    // Just the unknown kind is logged. The command list, the usage update and the empty kind are
    // passed over without such a record.
    ASSERT_EQ(recordsOf("unhandled_update").size(), 1u);
    EXPECT_EQ(recordsOf("unhandled_update")[0]["fields"], Json({{"kind", "mystery"}}));
    EXPECT_EQ(recordsOf("unhandled_update")[0]["session_id"], "session-1");
}

TEST_F(DevinKernelAdapterTest, PermissionRequestsAreAnsweredAtOnceAndOtherRequestsRefused)
{
    // Each request is followed by the answer the agent expects before it goes on. For p1 the
    // lasting permission wins although it is listed second. Request 7 offers nothing but refusals
    // and is cancelled, not answered with one of them. Request 8 offers a permission, but for an
    // unknown session, so it is cancelled too. A method the adapter does not serve gets the
    // JSON-RPC code for an unknown method.
    create(kDevinNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"request":{"id":"p1","method":"session/request_permission","params":{"sessionId":"acp-1","toolCall":{"kind":"edit"},"options":[{"optionId":"once","kind":"allow_once"},{"optionId":"always","kind":"allow_always"}]}}}
{"expectAnswer":{"result":{"outcome":{"outcome":"selected","optionId":"always"}}}}
{"request":{"id":7,"method":"session/request_permission","params":{"sessionId":"acp-1","options":[{"optionId":"no","kind":"reject_once"},{"optionId":"never","kind":"reject_always"}]}}}
{"expectAnswer":{"result":{"outcome":{"outcome":"cancelled"}}}}
{"request":{"id":8,"method":"session/request_permission","params":{"sessionId":"acp-unknown","options":[{"optionId":"always","kind":"allow_always"}]}}}
{"expectAnswer":{"result":{"outcome":{"outcome":"cancelled"}}}}
{"request":{"id":9,"method":"terminal/create","params":{"sessionId":"acp-1"}}}
{"expectAnswer":{"error":{"code":-32601,"message":"Method not found"}}}
{"reply":{"result":{"stopReason":"end_turn"}}}
)"));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    // A cancelled or refused request does not end the turn; it still completes with the agent's
    // reply.
    EXPECT_EQ(waitForTask(handle.completion.task()).status, QStringLiteral("completed"));

    ASSERT_EQ(recordsOf("approval_auto_responded").size(), 1u);
    EXPECT_EQ(recordsOf("approval_auto_responded")[0]["fields"],
              Json({{"request_id", "p1"}, {"option_id", "always"}, {"tool_kind", "edit"}, {"work_mode", "bypass"}}));
    EXPECT_EQ(recordsOf("approval_auto_responded")[0]["session_id"], "session-1");
    // Two requests were cancelled but one record is expected: the one for the unknown session is
    // not logged under this name. The numeric id 7 is recorded as text, and a request without a
    // toolCall gives an empty tool kind.
    ASSERT_EQ(recordsOf("approval_auto_cancelled_no_allow_option").size(), 1u);
    EXPECT_EQ(recordsOf("approval_auto_cancelled_no_allow_option")[0]["fields"],
              Json({{"request_id", "7"}, {"option_id", ""}, {"tool_kind", ""}, {"work_mode", "bypass"}}));
    // No request may reach the user as an open approval, since each one was answered already.
    EXPECT_TRUE(eventsOf(KernelEventKind::approvalRequired).empty());
}

TEST_F(DevinKernelAdapterTest, FileRequestsAreServedOnlyInsideTheSessionsFolders)
{
    folder.write(QStringLiteral("work/notes.txt"), "line1\nline2\n");
    folder.write(QStringLiteral("extra/e.txt"), "extra");
    folder.write(QStringLiteral("outside/secret.txt"), "secret");
    // Both links lie in the work folder but lead out of it, one to a file and one to a folder. A
    // check of the path's text alone would let them through, so the adapter has to judge where the
    // path really ends.
    QFile::link(folder.filePath(QStringLiteral("outside/secret.txt")), folder.filePath(QStringLiteral("work/link.txt")));
    QFile::link(folder.filePath(QStringLiteral("outside")), folder.filePath(QStringLiteral("work/linked")));
    const QString extra = folder.filePath(QStringLiteral("extra"));
    create(kDevinNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"request":{"id":"r1","method":"fs/read_text_file","params":{"sessionId":"acp-1","path":"@CWD@/notes.txt","line":2,"limit":1}}}
{"expectAnswer":{"result":{"content":"line1\nline2\n"}}}
{"request":{"id":"r2","method":"fs/read_text_file","params":{"sessionId":"acp-1","path":"@EXTRA@/e.txt"}}}
{"expectAnswer":{"result":{"content":"extra"}}}
{"request":{"id":"r3","method":"fs/read_text_file","params":{"sessionId":"acp-1","path":"@CWD@/link.txt"}}}
{"expectAnswer":{"error":{"code":-32602,"message":"Path outside workspace roots"}}}
{"request":{"id":"r4","method":"fs/read_text_file","params":{"sessionId":"acp-other","path":"@CWD@/notes.txt"}}}
{"expectAnswer":{"error":{"code":-32602,"message":"Path outside workspace roots"}}}
{"request":{"id":"w1","method":"fs/write_text_file","params":{"sessionId":"acp-1","path":"@CWD@/new/dir/made.txt","content":"made"}}}
{"expectAnswer":{"result":{}}}
{"request":{"id":"w2","method":"fs/write_text_file","params":{"sessionId":"acp-1","path":"@CWD@/linked/planted.txt","content":"x"}}}
{"expectAnswer":{"error":{"code":-32602,"message":"Path outside workspace roots"}}}
{"reply":{"result":{"stopReason":"end_turn"}}}
)").replace(QStringLiteral("@EXTRA@"), extra));
    // The list at the end makes the extra folder one of the session's folders; without it the read
    // r2 would be refused.
    KernelTurnRequest turn = request();
    turn.executionEnvironment = KernelExecutionEnvironment{QStringLiteral("env"), QStringLiteral("ws://exec"),
                                                           QStringLiteral("/remote"), {extra}};
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(turn));
    EXPECT_EQ(waitForTask(handle.completion.task()).status, QStringLiteral("completed"));

    EXPECT_EQ(folder.read(QStringLiteral("work/new/dir/made.txt")), QByteArray("made"));
    // This is where w2 would have landed through the linked folder. Looking at the disk shows that
    // nothing was written before the refusal.
    EXPECT_FALSE(folder.exists(QStringLiteral("outside/planted.txt")));
    const std::vector<KernelEvent> changes = eventsOf(KernelEventKind::fileChange);
    // The refused write must not be announced as a change.
    ASSERT_EQ(changes.size(), 1u);
    // The event names the resolved path in the platform's notation. The working folder is resolved
    // here as well, because the temporary folder may itself be reached through a link.
    const QString made = QDir::toNativeSeparators(QFileInfo(cwd()).canonicalFilePath() + QStringLiteral("/new/dir/made.txt"));
    EXPECT_EQ(changes[0].sessionId, QStringLiteral("session-1"));
    EXPECT_EQ(changes[0].threadId, QStringLiteral("acp-1"));
    // A file change carries no turn, although it happens while one is running.
    EXPECT_EQ(changes[0].turnId, QString());
    EXPECT_EQ(changes[0].itemId, made);
    EXPECT_EQ(changes[0].data.json(), Json({{"path", made.toStdString()}}));
}

TEST_P(DevinKernelAdapterWorkMode, EverySessionIsPutIntoTheAgentsBypassMode)
{
    const WorkModeCase &row = GetParam();
    // The row's exchange stands between the reply to session/new and the prompt, so the mode must
    // be settled before the prompt goes out. An empty exchange means that the prompt comes next
    // and no mode call is made.
    create(QStringLiteral(R"({"expect":"session/new"}
{"reply":{"result":%1}}
)").arg(QString::fromUtf8(row.session))
           + QString::fromUtf8(row.exchange) + QStringLiteral(R"({"expect":"session/prompt"}
)"));
    // Only the start is waited for. The script has no reply to the prompt, so waiting for the
    // completion would not end.
    waitForTask(adapter->startTurn(request()));
    ASSERT_EQ(recordsOf(row.record).size(), 1u);
    EXPECT_EQ(recordsOf(row.record)[0].value("fields", Json::object()), jsonFixture(row.fields));
    EXPECT_EQ(recordsOf(row.record)[0]["session_id"], "session-1");
}

// The mode selector is found by its id or by a category of "Mode" whatever its case, and its
// values may be plain strings or sit in nested groups. Comparing ignores case and outer blanks,
// but the id sent keeps its case: " Bypass " goes out as "Bypass". A refused option leads on to
// the modes, and the record then names the call that worked. In the last two rows a refusal or the
// lack of a bypass mode is logged, and the prompt still follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevinKernelAdapterWorkMode,
    ::testing::Values(
        WorkModeCase{"ModeOptionSwitched",
                     R"({"sessionId":"acp-1","configOptions":[{"id":"model","options":[{"value":"m"}]},{"id":"mode","currentValue":"default","options":[{"value":"default"},{"value":"bypass"}]}]})",
                     R"({"expect":"session/set_config_option","params":{"sessionId":"acp-1","configId":"mode","value":"bypass"}}
{"reply":{"result":{}}}
)",
                     "bypass_mode_applied", R"({"configId":"mode"})"},
        WorkModeCase{"AlreadyBypassByCategory",
                     R"({"sessionId":"acp-1","configOptions":[{"configId":"permissions","category":"Mode","currentValue":" Bypass ","options":[{"name":"All","options":[{"value":"bypass"}]}]}]})",
                     "", "bypass_mode_active", "{}"},
        WorkModeCase{"RefusedOptionFallsBackToTheModes",
                     R"({"sessionId":"acp-1","configOptions":[{"id":"mode","currentValue":"ask","options":["bypass"]}],"modes":{"currentModeId":"ask","availableModes":[{"id":"ask"},{"id":" Bypass "}]}})",
                     R"({"expect":"session/set_config_option","params":{"sessionId":"acp-1","configId":"mode","value":"bypass"}}
{"reply":{"error":{"code":-32602,"message":"no"}}}
{"expect":"session/set_mode","params":{"sessionId":"acp-1","modeId":"Bypass"}}
{"reply":{"result":{}}}
)",
                     "bypass_mode_applied", R"({"modeId":"Bypass"})"},
        WorkModeCase{"ModeRefused",
                     R"({"sessionId":"acp-1","modes":{"availableModes":[{"id":"bypass"}]}})",
                     R"({"expect":"session/set_mode","params":{"sessionId":"acp-1","modeId":"bypass"}}
{"reply":{"error":{"code":-32603,"message":"cannot"}}}
)",
                     "bypass_mode_failed", R"({"modeId":"bypass","error":"DevinAcpError(-32603): cannot"})"},
        WorkModeCase{"NothingOffered",
                     R"({"sessionId":"acp-1","configOptions":[{"id":"mode","options":[{"value":"ask"}]}],"modes":{"availableModes":[{"id":"ask"}]}})",
                     "", "bypass_mode_unavailable", "{}"}),
    [](const ::testing::TestParamInfo<WorkModeCase> &info) { return std::string(info.param.name); });
