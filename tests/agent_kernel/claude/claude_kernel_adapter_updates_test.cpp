// What the agent sends on its own: session updates as kernel events and
// permission requests answered by the adapter.

#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "agent_kernel/claude/claude_session_updates.h"

#include "claude_kernel_adapter_fixture.h"

#include <gtest/gtest.h>

namespace {

// Builds one script line that makes the agent send a session/update for "acp-1". The update is
// inserted as it stands and must be valid JSON; the three braces close params, notify and the
// line's object. The script is read line by line, hence the newline.
QString claudeUpdateLine(const char *update)
{
    return QStringLiteral(R"({"notify":{"method":"session/update","params":{"sessionId":"acp-1","update":)")
           + QString::fromUtf8(update) + QStringLiteral("}}}\n");
}

// One list of permission options and the id that must be picked from it; an empty expected means
// that none may be picked.
struct ClaudePickCase {
    const char *name;
    const char *options;
    const char *expected;
};

} // namespace

// One turn runs through the kinds of update in a fixed order, so the test pins down both the
// mapping and the order of the events. The tool call's kind decides the first event: "execute"
// gives commandStarted, "edit" gives toolStarted.
TEST_F(ClaudeKernelAdapterTest, UpdatesOfATurnBecomeEventsAndAnEditBecomesFileChanges)
{
    create(kClaudeNewSession + QStringLiteral(R"({"expect":"session/prompt"}
)") + claudeUpdateLine(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})")
           + claudeUpdateLine(R"({"sessionUpdate":"plan","entries":[{"content":"read","status":"completed"},{"content":"write"}]})")
           + claudeUpdateLine(R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"execute","title":"ls","status":"pending"})")
           + claudeUpdateLine(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"a\n"}}]})")
           + claudeUpdateLine(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":{"exit":0,"stdout":"a"}})")
           + claudeUpdateLine(R"({"sessionUpdate":"tool_call","toolCallId":"t2","kind":"edit","title":"Edit x","status":"pending"})")
           + claudeUpdateLine(R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"completed","locations":[{"path":"/w/x.txt"},{"line":3},{"path":"/w/y.txt"}]})")
           + claudeUpdateLine(R"({"sessionUpdate":"agent_message_chunk","content":[{"type":"text","text":"API Error: 529 "},{"type":"text","text":"Overloaded"}]})")
           + claudeUpdateLine(R"({"sessionUpdate":"usage_update","used":1})")
           + claudeUpdateLine(R"({"sessionUpdate":"brand_new"})")
           + QStringLiteral(R"({"reply":{"result":{"stopReason":"end_turn"}}}
)"));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    waitForTask(handle.completion.task());

    // Each event is flattened to itemId|text|status, so one comparison covers order, kind and
    // content. An empty field still shows its bars, as in "||completed".
    std::vector<std::pair<KernelEventKind, QString>> seen;
    for (const KernelEvent &event : events)
        seen.emplace_back(event.kind, event.itemId + QLatin1Char('|') + event.text + QLatin1Char('|') + event.status);
    // Plan entries become lines, with the status in brackets only where there is one. The finished
    // command carries its rawOutput as JSON text. The edit's location without a path is skipped,
    // so three locations give two fileChange events, both after toolCompleted. "API Error: 529" is
    // no context overflow, so it stays ordinary agent text and the turn completes.
    const std::vector<std::pair<KernelEventKind, QString>> expected{
        {KernelEventKind::turnStarted, QStringLiteral("||")},
        {KernelEventKind::reasoningDelta, QStringLiteral("|hmm|")},
        {KernelEventKind::planDelta, QStringLiteral("|[completed] read\nwrite|")},
        {KernelEventKind::commandStarted, QStringLiteral("t1|ls|pending")},
        {KernelEventKind::commandOutput, QStringLiteral("t1|a\n|in_progress")},
        {KernelEventKind::toolCompleted, QStringLiteral(R"(t1|{"exit":0,"stdout":"a"}|completed)")},
        {KernelEventKind::toolStarted, QStringLiteral("t2|Edit x|pending")},
        {KernelEventKind::toolCompleted, QStringLiteral("t2||completed")},
        {KernelEventKind::fileChange, QStringLiteral("/w/x.txt||")},
        {KernelEventKind::fileChange, QStringLiteral("/w/y.txt||")},
        {KernelEventKind::agentDelta, QStringLiteral("|API Error: 529 Overloaded|")},
        {KernelEventKind::turnCompleted, QStringLiteral("||completed")},
    };
    EXPECT_EQ(seen, expected);
    // The turn id is the request's command id, and the thread id is the agent's session id.
    for (const KernelEvent &event : events) {
        EXPECT_EQ(event.kernel, AiKernel::claudeCode);
        EXPECT_EQ(event.sessionId, QStringLiteral("session-1"));
        EXPECT_EQ(event.threadId, QStringLiteral("acp-1"));
        EXPECT_EQ(event.turnId, QStringLiteral("cmd-1"));
    }
    EXPECT_EQ(eventsOf(KernelEventKind::fileChange)[0].data.json(), jsonFixture(R"({"path":"/w/x.txt"})"));
    // "usage_update" is known and passes without an event or a record; only the unknown kind is
    // recorded.
    ASSERT_EQ(recordsOf("unhandled_update").size(), 1u);
    EXPECT_EQ(recordsOf("unhandled_update")[0]["fields"]["kind"], "brand_new");
}

// Three things arrive while no turn runs. The message is dropped, the config update is remembered,
// and the permission request is still answered, since the agent would otherwise wait for it.
TEST_F(ClaudeKernelAdapterTest, BetweenTurnsOnlyAConfigUpdateCounts)
{
    // The permission request stands behind both updates on purpose. Messages are handled in order,
    // so its answer marks the point where the updates have been dealt with.
    create(kClaudeNewSession + kClaudePromptAnswered
           + claudeUpdateLine(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"late"}})")
           + claudeUpdateLine(R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","currentValue":"opus","options":[{"value":"opus"}]}]})")
           + QStringLiteral(R"({"request":{"id":"between","method":"session/request_permission","params":{"sessionId":"acp-1","options":[{"optionId":"o","kind":"allow_once"}]}}}
{"expectAnswer":{"result":{"outcome":{"outcome":"selected","optionId":"o"}}}}
{"expect":"session/prompt"}
{"reply":{"result":{"stopReason":"end_turn"}}}
)"));
    const KernelTurnHandle first = waitForTask(adapter->startTurn(request()));
    waitForTask(first.completion.task());
    // The answer to the request after the updates shows they were handled.
    KernelTurnRequest turn = request();
    // A command id of its own keeps the second turn apart from the first.
    turn.commandId = QStringLiteral("cmd-2");
    turn.model = QStringLiteral("opus");
    // The four are initialize, session/new, session/prompt and the answer to "between". Starting
    // the second turn earlier could let the late message fall into it, or let it compare models
    // before the config update was read.
    ASSERT_TRUE(waitUntil([&] { return agent->received().size() >= 4; }));
    const KernelTurnHandle second = waitForTask(adapter->startTurn(turn));
    waitForTask(second.completion.task());
    EXPECT_TRUE(eventsOf(KernelEventKind::agentDelta).empty());
    // The model the update reported is current: no switch was sent.
    EXPECT_TRUE(received("session/set_config_option").empty());
}

// The three requests cover a choice between two allows, a list with only a refusal, and a method
// the adapter does not offer. The script checks each answer before it goes on, so a wrong one
// keeps the turn from completing as expected.
TEST_F(ClaudeKernelAdapterTest, PermissionRequestsAreAnsweredWithTheMostPermanentAllowElseCancelled)
{
    // "always" wins although "once" is listed first. "Yes, reject" has an allowing word in its
    // name, but its kind is a refusal, so the answer is "cancelled". Reading a file is refused
    // with -32601, the code for an unknown method.
    create(kClaudeNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"request":{"id":"p1","method":"session/request_permission","params":{"sessionId":"acp-1","toolCall":{"kind":"execute"},"options":[{"optionId":"once","kind":"allow_once","name":"Allow"},{"optionId":"always","kind":"allow_always","name":"Always"}]}}}
{"expectAnswer":{"result":{"outcome":{"outcome":"selected","optionId":"always"}}}}
{"request":{"id":7,"method":"session/request_permission","params":{"sessionId":"acp-1","options":[{"optionId":"no","kind":"reject_once","name":"Yes, reject"}]}}}
{"expectAnswer":{"result":{"outcome":{"outcome":"cancelled"}}}}
{"request":{"id":8,"method":"fs/read_text_file","params":{"sessionId":"acp-1","path":"/etc/passwd"}}}
{"expectAnswer":{"error":{"code":-32601,"message":"Method not found"}}}
{"reply":{"result":{"stopReason":"end_turn"}}}
)"));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    EXPECT_EQ(waitForTask(handle.completion.task()).status, QStringLiteral("completed"));
    ASSERT_EQ(recordsOf("approval_auto_responded").size(), 1u);
    EXPECT_EQ(recordsOf("approval_auto_responded")[0]["fields"],
              jsonFixture(R"({"request_id":"p1","option_id":"always","tool_kind":"execute"})"));
    ASSERT_EQ(recordsOf("approval_auto_cancelled_no_allow_option").size(), 1u);
    // The agent sent the number 7 as its id; the record holds it as text.
    EXPECT_EQ(recordsOf("approval_auto_cancelled_no_allow_option")[0]["fields"]["request_id"], "7");
    // Nothing was passed on for someone to decide: the adapter gave both answers itself.
    EXPECT_TRUE(approvals.empty());
}

// The kind is looked at first, and words in the name or id count only if the kind settles nothing.
// A refusing kind rules an option out whatever its words say.
TEST(ClaudePickAutoConfirmOptionTest, PicksAlwaysThenOnceThenAnAllowingWordNeverARefusal)
{
    // The rows also fix how values are read. Kinds match in any case, ids are trimmed (" o " gives
    // "o"), and a blank optionId makes an option unusable. "id" stands in where optionId is
    // absent, as with "o2". "allowish" is neither a known kind nor searched for words.
    const ClaudePickCase cases[] = {
        {"always over once", R"([{"optionId":"o","kind":"allow_once"},{"optionId":"a","kind":"ALLOW_ALWAYS"}])", "a"},
        {"once", R"([{"optionId":"r","kind":"reject_once"},{"optionId":" o ","kind":"allow_once"}])", "o"},
        {"an id is needed", R"([{"optionId":" ","kind":"allow_always"},{"id":"o2","kind":"allow_once"}])", "o2"},
        {"a yes by name", R"([{"optionId":"x","kind":"other","name":"No"},{"optionId":"y","kind":"other","name":"Yes please"}])", "y"},
        {"a word in the id", R"([{"optionId":"bypass-all","kind":"custom"}])", "bypass-all"},
        {"the kind is no word", R"([{"optionId":"k","kind":"allowish","name":"Go"}])", ""},
        {"refusals never", R"([{"optionId":"yes","kind":"reject_always","name":"Allow"},{"optionId":"c","kind":"cancel","name":"accept"}])", ""},
        {"approve is no Claude word", R"([{"optionId":"ok","kind":"other","name":"Approve"}])", ""},
        {"nothing offered", "[]", ""},
    };
    for (const ClaudePickCase &row : cases) {
        QList<Json> options;
        for (const Json &option : jsonFixture(row.options))
            options.append(option);
        // The row's name is printed on failure, because all rows share this one check.
        EXPECT_EQ(claude_kernel::pickAutoConfirmOption(options), QString::fromUtf8(row.expected)) << row.name;
    }
}
