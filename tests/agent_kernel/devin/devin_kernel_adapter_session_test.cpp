// Binding chat sessions to agent sessions: loading the stored one, and what
// each refusal of the agent does to the binding and the sign-in.

#include "agent_kernel/devin/devin_kernel_adapter.h"

#include "devin_kernel_adapter_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The agent is signed in with the stored key before it is asked to load
// "acp-old".
const QString kSignedInLoad = QStringLiteral(
    R"({"expect":"authenticate","params":{"methodId":"devin-browser","_meta":{"api_key":"key-1"}}}
{"reply":{"result":{}}}
{"expect":"session/load","params":{"sessionId":"acp-old","cwd":"@CWD@","mcpServers":[]}}
)");

// One answer of the agent to session/load and all that must follow from it. Exactly one of
// `threadId` and `error` is set in each row, and the test branches on `error` alone. `boundTo`
// must not be null, because its first character is read.
struct LoadCase {
    // Becomes part of the GoogleTest name, so it has to be unique and made of letters, digits or
    // underscores.
    const char *name;
    // The agent's answer to session/load and what follows it.
    const char *scenario;
    // The thread of the started turn, or the start's error.
    const char *threadId;
    // Null when the turn is expected to start.
    const char *error;
    // The binding's agent session afterwards; "" when none is stored.
    const char *boundTo;
    KernelAccountState accountState;
    // The diagnostic event that must have been written exactly once.
    const char *record;
};

class DevinKernelAdapterLoad : public DevinKernelAdapterTest, public ::testing::WithParamInterface<LoadCase> {};

} // namespace

TEST_P(DevinKernelAdapterLoad, TheStoredSessionIsLoadedElseTheAgentsErrorDecides)
{
    const LoadCase &row = GetParam();
    // Key and binding are in place before the turn starts the agent, because the scenario expects
    // the sign-in first and session/load right after it.
    credentials.setValues({{QStringLiteral("devin.api_key"), QStringLiteral("key-1")}});
    storeBinding(QStringLiteral("acp-old"));
    // The shared part ends with the expected session/load, so each row's scenario has to begin
    // with the reply to it.
    create(kSignedInLoad + QString::fromUtf8(row.scenario));

    const std::optional<QString> error = waitForError(adapter->startTurn(request()));
    if (row.error) {
        EXPECT_EQ(error, QString::fromUtf8(row.error));
    } else {
        EXPECT_EQ(error, std::nullopt);
        ASSERT_EQ(eventsOf(KernelEventKind::turnStarted).size(), 1u);
        EXPECT_EQ(eventsOf(KernelEventKind::turnStarted)[0].threadId, QString::fromUtf8(row.threadId));
    }
    // Read from the store itself, so this checks what a later adapter would find and not what this
    // one remembers.
    const std::optional<DevinSessionBinding> binding = waitForTask(store->read(QStringLiteral("session-1")));
    if (*row.boundTo) {
        ASSERT_TRUE(binding);
        EXPECT_EQ(binding->acpSessionId, QString::fromUtf8(row.boundTo));
        EXPECT_EQ(binding->cwd, cwd());
    } else {
        EXPECT_FALSE(binding);
    }
    EXPECT_EQ(waitForTask(adapter->accountStatus()).state, row.accountState);
    EXPECT_EQ(recordsOf(row.record).size(), 1u);
}

// The locked session and the missing sign-in both come with code -32000, so the code cannot tell
// them apart: the first is known by its errorKind, the second by its message. Both keep the
// binding to "acp-old", and only the second signs the account out. A session the agent does not
// know is replaced: a new one is opened, and "acp-new" takes over the binding.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevinKernelAdapterLoad,
    ::testing::Values(
        LoadCase{"Loaded",
                 R"({"reply":{"result":{}}}
{"expect":"session/prompt"}
)",
                 "acp-old", nullptr, "acp-old", KernelAccountState::signedIn, "session_loaded"},
        LoadCase{"LockedInAnotherProcess",
                 R"({"reply":{"error":{"code":-32000,"message":"busy","data":{"devin.ai/errorKind":"session_locked"}}}}
)",
                 nullptr, "Devin 会话已在其他进程中打开，无法在本机继续（session locked）", "acp-old",
                 KernelAccountState::signedIn, "login_completed"},
        LoadCase{"SignInNeeded",
                 R"({"reply":{"error":{"code":-32000,"message":"Please log in to continue"}}}
)",
                 nullptr, "DevinAcpError(-32000): Please log in to continue", "acp-old", KernelAccountState::signedOut,
                 "login_completed"},
        LoadCase{"UnknownToTheAgent",
                 R"({"reply":{"error":{"code":-32002,"message":"session not found"}}}
{"expect":"session/new","params":{"cwd":"@CWD@","mcpServers":[]}}
{"reply":{"result":{"sessionId":"acp-new"}}}
{"expect":"session/prompt"}
)",
                 "acp-new", nullptr, "acp-new", KernelAccountState::signedIn, "session_load_failed"}),
    [](const ::testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

// The first turn's prompt is never answered, so the second chat session is opened while that turn
// still runs. Its empty sessionId counts as a missing one: the start fails and no binding is
// written.
TEST_F(DevinKernelAdapterTest, ANewSessionIsBoundInTheWorkingFolderOrTheCurrentOneAndWrittenDown)
{
    create(QStringLiteral(R"({"expect":"session/new"}
{"reply":{"result":{"sessionId":"acp-1"}}}
{"expect":"session/prompt"}
{"expect":"session/new"}
{"reply":{"result":{"sessionId":""}}}
)"));
    KernelTurnRequest turn = request();
    // Without a working folder the process's current one is used, in native separators, both for
    // the agent and in the stored binding.
    turn.workingDirectory = QString();
    waitForTask(adapter->startTurn(turn));
    ASSERT_TRUE(waitForReceived("session/new"));
    EXPECT_EQ(received("session/new")[0]["params"],
              Json({{"cwd", QDir::toNativeSeparators(QDir::currentPath()).toStdString()}, {"mcpServers", Json::array()}}));
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("session-1"))),
              DevinSessionBinding({QStringLiteral("session-1"), QStringLiteral("acp-1"),
                                   QDir::toNativeSeparators(QDir::currentPath())}));
    ASSERT_EQ(recordsOf("session_created").size(), 1u);
    EXPECT_EQ(recordsOf("session_created")[0]["session_id"], "session-1");

    EXPECT_EQ(waitForError(adapter->startTurn(request(QStringLiteral("session-2")))),
              QStringLiteral("devin acp did not return a sessionId"));
    EXPECT_FALSE(waitForTask(store->read(QStringLiteral("session-2"))));
}

// Once forgotten, the same chat session must be opened with session/new and not session/load; the
// scenario has no answer for a load, and the new thread is "acp-2".
TEST_F(DevinKernelAdapterTest, AForgottenSessionLosesItsBindingAndApprovalsAreNeverHeld)
{
    create(kDevinNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"reply":{"result":{"stopReason":"end_turn"}}}
{"expect":"session/new"}
{"reply":{"result":{"sessionId":"acp-2"}}}
)"));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    EXPECT_EQ(waitForTask(handle.completion.task()).status, QStringLiteral("completed"));
    waitForTask(adapter->forgetSession(QStringLiteral("session-1")));
    EXPECT_FALSE(waitForTask(store->read(QStringLiteral("session-1"))));

    KernelTurnRequest again = request();
    again.commandId = QStringLiteral("cmd-2");
    EXPECT_EQ(waitForTask(adapter->startTurn(again)).threadId, QStringLiteral("acp-2"));
    // The agent has asked for no approval, so the id is unknown, and answering it is an error
    // instead of being silently ignored.
    EXPECT_EQ(waitForError(adapter->respondToApproval(QStringLiteral("k-1"), JsonObject())),
              QStringLiteral("Unknown Devin approval request: k-1"));
}
