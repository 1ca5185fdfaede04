// Connection, sessions and turns of the Antigravity adapter against the fake
// ACP agent playing the server.

#include "agent_kernel/acp/acp_prompt.h"
#include "agent_kernel/antigravity/antigravity_kernel_adapter.h"

#include "antigravity_kernel_adapter_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// One failing start-up. A row has one answer more than it has retries, since each retry starts the
// server anew and needs its own scenario.
struct SessionNewCase {
    const char *name;
    // The server's answer to each start's session/new; one start each.
    QStringList answers;
    // The whole message in UTF-8, compared in full and not by its beginning.
    const char *error;
    std::size_t retries;
};

// Takes the parameter through WithParamInterface because the fixture already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class AntigravitySessionNew : public AntigravityKernelAdapterTest,
                              public ::testing::WithParamInterface<SessionNewCase> {};

} // namespace

// Turns each answer into the scenario of one server start, lets the turn fail, and then compares
// the message, the retry records and the number of starts with the row.
TEST_P(AntigravitySessionNew, ARecoverableFailureIsTriedOnceMoreThenReadAsAConnectionError)
{
    const SessionNewCase &row = GetParam();
    QStringList starts;
    for (const QString &answer : row.answers)
        starts.append(QStringLiteral(R"({"expect":"session/new"})") + QLatin1Char('\n') + answer + QLatin1Char('\n'));
    create(starts);

    // Started without being awaited: in the retry rows the turn cannot end until the test itself
    // moves the clock.
    const auto turn = startTask(adapter->startTurn(request()));
    if (row.retries > 0) {
        // The record shows that the first failure has been handled. Moving the clock earlier could
        // spend the time before the pause began, and the turn would then wait on a clock that
        // nobody moves.
        ASSERT_TRUE(waitUntil([&] { return !recordsOf("session_new_retry").empty(); }));
        // The second try waits a quarter of a second.
        EXPECT_EQ(agent->launches().size(), 1u);
        clock.advance(250ms);
    }
    ASSERT_TRUE(waitUntil([&] { return turn->done; }));
    ASSERT_TRUE(turn->error);
    // After a retry the message comes from the last failure: "ResetThenTls" expects the text about
    // SSL, not the one about the connection reset.
    EXPECT_EQ(errorMessage(turn->error), QString::fromUtf8(row.error));
    EXPECT_EQ(recordsOf("session_new_retry").size(), row.retries);
    // A retry does not reuse the process: the row with two answers must show two launches.
    EXPECT_EQ(agent->launches().size(), row.answers.size());
    // The failure comes before there is an ACP session, so the turn must not have been announced
    // as started.
    EXPECT_TRUE(eventsOf(KernelEventKind::turnStarted).empty());
}

// The code alone does not decide on a retry: -32099 is tried again for a connection reset but not
// for the unsupported location. The error's data is joined to its message ("Internal error" and
// "quota" give "Internal error quota"), while the sign-in message replaces the server's text
// altogether. The row names become part of the test names, so they must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AntigravitySessionNew,
    ::testing::Values(
        SessionNewCase{"ResetThenTls",
                       {R"({"reply":{"error":{"code":-32099,"message":"read ECONNRESET: connection reset"}}})",
                        R"({"reply":{"error":{"code":-32099,"message":"SSL routines: wrong version number"}}})"},
                       "连接 Google 失败，请检查网络或系统代理后重试（DevinAcpError(-32099): SSL routines: wrong version "
                       "number）",
                       1},
        SessionNewCase{"InternalTwice",
                       {R"({"reply":{"error":{"code":-32603,"message":"Internal error","data":"quota"}}})",
                        R"({"reply":{"error":{"code":-32603,"message":"Internal error","data":"quota"}}})"},
                       "Antigravity ACP 返回内部错误，请稍后重试（DevinAcpError(-32603): Internal error quota）", 1},
        SessionNewCase{"RegionIsNotRetried",
                       {R"({"reply":{"error":{"code":-32099,"message":"Gemini is not currently available in your location"}}})"},
                       "当前网络所在地区不支持 Antigravity，请切换到支持地区的代理节点后重试（DevinAcpError(-32099): Gemini is not "
                       "currently available in your location）",
                       0},
        SessionNewCase{"SignInNeeded",
                       {R"({"reply":{"error":{"code":-32000,"message":"Authentication required"}}})"},
                       "Antigravity 未登录。请在设置 → Antigravity 中用你自己的 Google 账号登录，或先登录 Antigravity "
                       "CLI（agy）。",
                       0}),
    [](const ::testing::TestParamInfo<SessionNewCase> &info) { return std::string(info.param.name); });

// Plays one full turn, in which the server sends updates and also asks questions of its own, then
// checks the published events, the diagnostic records and the stored session.
TEST_F(AntigravityKernelAdapterTest, ATurnReportsTheServersUpdatesAndAnswersItsRequestsItself)
{
    // Of the three options in p1 the adapter must pick "always", although "once" comes before it.
    // The options in p2 allow nothing, so the answer is a cancelled outcome. The file request is
    // refused, in line with the handshake, which offers no file access.
    create({kAgyNewSession + QStringLiteral(R"(
{"expect":"session/prompt","params":{"sessionId":"acp-1","prompt":[{"type":"text","text":"Hello"}]}}
{"notify":{"method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}}}}}
{"notify":{"method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"plan","entries":[{"status":"done","content":"read"},{"content":"write"}]}}}}
{"notify":{"method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"tool_call","toolCallId":"t1","kind":"edit","title":"Edit a.txt","status":"pending"}}}}
{"request":{"id":"p1","method":"session/request_permission","params":{"sessionId":"acp-1","options":[{"optionId":"no","kind":"reject_once"},{"optionId":"once","kind":"allow_once"},{"optionId":"always","kind":"allow_always"}]}}}
{"expectAnswer":{"result":{"outcome":{"outcome":"selected","optionId":"always"}}}}
{"request":{"id":"p2","method":"session/request_permission","params":{"sessionId":"acp-1","options":[{"optionId":"no","kind":"reject_once"},{"optionId":"stop","kind":"cancel"}]}}}
{"expectAnswer":{"result":{"outcome":{"outcome":"cancelled"}}}}
{"request":{"id":"r1","method":"fs/read_text_file","params":{"sessionId":"acp-1","path":"/etc/hosts"}}}
{"expectAnswer":{"error":{"code":-32601,"message":"Method not found"}}}
{"notify":{"method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","locations":[{"path":"/w/a.txt"},{"path":"  "}]}}}}
{"notify":{"method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"in_progress","rawOutput":{"lines":2}}}}}
{"reply":{"result":{"stopReason":"max_tokens"}}}
{"notify":{"method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"late"}}}}}
)")});

    // This wait ends with a handle while the turn may still be running; the turn's own end comes
    // through the handle's completion.
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    EXPECT_EQ(handle.threadId, QStringLiteral("acp-1"));
    EXPECT_EQ(handle.turnId, QStringLiteral("cmd-1"));
    const KernelTurnResult result = waitForTask(handle.completion.task());
    // A stop reason of max_tokens makes the turn fail, yet without a failure kind; the prompt that
    // times out further down gets the kind "other".
    EXPECT_EQ(result.status, QStringLiteral("failed"));
    EXPECT_EQ(result.error, QStringLiteral("stopReason: max_tokens"));
    EXPECT_EQ(result.failureKind, KernelFailureKind::none);

    // The chunk "late" follows the prompt's reply, when the turn is already over, so "Hi" must be
    // the sole delta.
    ASSERT_EQ(eventsOf(KernelEventKind::agentDelta).size(), 1u);
    EXPECT_EQ(eventsOf(KernelEventKind::agentDelta)[0].text, QStringLiteral("Hi"));
    EXPECT_EQ(eventsOf(KernelEventKind::agentDelta)[0].sessionId, QStringLiteral("session-1"));
    ASSERT_EQ(eventsOf(KernelEventKind::planDelta).size(), 1u);
    // An entry without a status keeps its brackets, left empty, and entries are joined by a line
    // break.
    EXPECT_EQ(eventsOf(KernelEventKind::planDelta)[0].text, QStringLiteral("[done] read\n[] write"));
    ASSERT_EQ(eventsOf(KernelEventKind::toolCompleted).size(), 1u);
    // The completed update names two locations, but the second path is blank and must give no
    // event.
    ASSERT_EQ(eventsOf(KernelEventKind::fileChange).size(), 1u);
    EXPECT_EQ(eventsOf(KernelEventKind::fileChange)[0].itemId, QStringLiteral("/w/a.txt"));
    // No tool_call announced t2, yet its output is still published. Since that output is an object
    // and not text, it appears as compact JSON.
    ASSERT_EQ(eventsOf(KernelEventKind::commandOutput).size(), 1u);
    EXPECT_EQ(eventsOf(KernelEventKind::commandOutput)[0].text, QStringLiteral(R"({"lines":2})"));
    ASSERT_EQ(eventsOf(KernelEventKind::turnCompleted).size(), 1u);
    EXPECT_EQ(eventsOf(KernelEventKind::turnCompleted)[0].status, QStringLiteral("failed"));
    // Both permission requests were answered without reaching the user.
    EXPECT_TRUE(approvals.empty());
    ASSERT_EQ(recordsOf("approval_auto_responded").size(), 1u);
    EXPECT_EQ(recordsOf("approval_auto_responded")[0].value("fields", Json::object()), Json({{"option_id", "always"}}));
    EXPECT_EQ(recordsOf("approval_auto_cancelled").size(), 1u);

    // The binding ties the session to its ACP session and folder, which is what a later turn needs
    // to resume it.
    const std::optional<DevinSessionBinding> binding = waitForTask(store->read(QStringLiteral("session-1")));
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->acpSessionId, QStringLiteral("acp-1"));
    EXPECT_EQ(binding->cwd, cwd());
}

// Walks the whole fallback: resume fails, load fails, and a new session takes the place of the
// stored one.
TEST_F(AntigravityKernelAdapterTest, AStoredSessionIsResumedOrLoadedElseReplaced)
{
    // Has to be stored before the turn starts, and with the turn's own working folder, as the
    // scenario expects that folder in both attempts.
    waitForTask(store->write(DevinSessionBinding{QStringLiteral("session-1"), QStringLiteral("acp-old"), cwd()}));
    // The shared scenario is copied first because replace() changes the string in place. Both
    // places that hold "acp-1" change, so the mode is set on the new session as well.
    create({QStringLiteral(R"({"expect":"session/resume","params":{"cwd":"@CWD@","mcpServers":[],"sessionId":"acp-old"}}
{"reply":{"error":{"code":-32601,"message":"Method not found"}}}
{"expect":"session/load","params":{"cwd":"@CWD@","mcpServers":[],"sessionId":"acp-old"}}
{"reply":{"error":{"code":-32099,"message":"no such session"}}}
)") + QString(kAgyNewSession).replace(QStringLiteral("acp-1"), QStringLiteral("acp-new"))
                + QStringLiteral(R"({"expect":"session/prompt"}
{"reply":{"result":{}}}
)")});

    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    EXPECT_EQ(handle.threadId, QStringLiteral("acp-new"));
    // A result without a stop reason counts as completed.
    EXPECT_EQ(waitForTask(handle.completion.task()).status, QStringLiteral("completed"));
    // One record for the failed resume and one for the failed load.
    EXPECT_EQ(recordsOf("session_resume_failed").size(), 2u);
    EXPECT_EQ(recordsOf("session_created").size(), 1u);
    const std::optional<DevinSessionBinding> binding = waitForTask(store->read(QStringLiteral("session-1")));
    ASSERT_TRUE(binding);
    // The new id has overwritten "acp-old", so the next turn will not try the lost session again.
    EXPECT_EQ(binding->acpSessionId, QStringLiteral("acp-new"));
}

TEST_F(AntigravityKernelAdapterTest, APromptUnansweredFor300SecondsFailsTheTurnAndStopsTheServer)
{
    // The first start never answers the prompt. The empty second scenario still gets the
    // handshake, which is all the restart below needs.
    create({kAgyNewSession + QStringLiteral(R"({"expect":"session/prompt"}
)"),
            QString()});
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    // The prompt must be on its way before the clock moves, or the 299 seconds could pass before
    // the time limit starts to run.
    ASSERT_TRUE(waitForReceived("session/prompt"));

    // Tests both sides of the limit: still open at 299 seconds, failed at exactly 300.
    clock.advance(299s);
    EXPECT_FALSE(handle.completion.isCompleted());
    clock.advance(1s);
    const KernelTurnResult result = waitForTask(handle.completion.task());
    EXPECT_EQ(result.status, QStringLiteral("failed"));
    EXPECT_EQ(result.error, QStringLiteral("Antigravity 响应超时，请检查 Google 网络/TLS 后重试"));
    EXPECT_EQ(result.failureKind, KernelFailureKind::other);
    EXPECT_EQ(recordsOf("prompt_timeout").size(), 1u);
    ASSERT_EQ(eventsOf(KernelEventKind::turnCompleted).size(), 1u);

    // The server was stopped: the next use starts a new one.
    waitForTask(adapter->start());
    EXPECT_EQ(agent->launches().size(), 2u);
}

TEST_F(AntigravityKernelAdapterTest, APromptAnsweredOnALineThatCannotBeReadFailsTheTurnAtOnce)
{
    create({kAgyNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"replyRaw":"{\"jsonrpc\":\"2.0\",\"id\":@ID@,\"result\":{\"stopReason\":\"\\ud800\"}}"}
)")});
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    const KernelTurnResult result = waitForTask(handle.completion.task());
    EXPECT_EQ(result.status, QStringLiteral("failed"));
    // Only the beginning is compared, since the rest is the parser's own wording.
    EXPECT_TRUE(result.error.startsWith(QStringLiteral("DevinAcpError(-32700): ACP answer could not be read: ")))
        << result.error.toStdString();
    // The clock is never moved in this test, so the failure must come from the line itself and not
    // from the time limit.
    EXPECT_TRUE(recordsOf("prompt_timeout").empty());
    EXPECT_EQ(recordsOf("unreadable_line").size(), 1u);
}

// Stopping the adapter ends the turn through its completion alone: the caller sees "cancelled",
// and no completed or error event is published.
TEST_F(AntigravityKernelAdapterTest, StopCancelsTheActiveTurnWithoutEvents)
{
    create({kAgyNewSession + QStringLiteral(R"({"expect":"session/prompt"}
)")});
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    ASSERT_TRUE(waitForReceived("session/prompt"));
    // Interrupting a session without an active turn reports false and must leave the running turn
    // alone.
    EXPECT_FALSE(waitForTask(adapter->interruptSession(QStringLiteral("other"))));

    waitForTask(adapter->stop());
    const KernelTurnResult result = waitForTask(handle.completion.task());
    EXPECT_EQ(result.status, QStringLiteral("cancelled"));
    EXPECT_EQ(result.error, QString());
    // The prompt's late failure (the client went) changes nothing.
    waitForTask(afterPostedAcpEvents());
    // A second pass leaves room for work that the first one may have posted.
    waitForTask(afterPostedAcpEvents());
    EXPECT_TRUE(eventsOf(KernelEventKind::turnCompleted).empty());
    EXPECT_TRUE(eventsOf(KernelEventKind::error).empty());
}
