// The adapter is destroyed while its work waits for the app server; the
// work then resumes with the answer. Under the asan preset this shows that
// nothing of the destroyed adapter is touched.

#include "agent_kernel/codex/codex_kernel_adapter.h"

#include "codex_kernel_adapter_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

QCoro::Task<QString> turnStartOutcome(QCoro::Task<KernelTurnHandle> start)
{
    std::exception_ptr failure;
    try {
        const KernelTurnHandle handle = co_await start;
        co_return QStringLiteral("started ") + handle.turnId;
    } catch (...) {
        failure = std::current_exception();
    }
    co_return errorMessage(failure);
}

QCoro::Task<QString> accountReadOutcome(QCoro::Task<KernelAccountStatus> read)
{
    const KernelAccountStatus status = co_await read;
    co_return enumName(status.state) + QLatin1Char(' ') + status.error;
}

// The work each case starts; the adapter is used only here, before the first
// wait.
QCoro::Task<QString> suspendedTurnStart(CodexKernelAdapter &adapter, KernelTurnRequest request)
{
    return turnStartOutcome(adapter.startTurn(std::move(request)));
}

QCoro::Task<QString> suspendedAccountRead(CodexKernelAdapter &adapter, KernelTurnRequest)
{
    return accountReadOutcome(adapter.accountStatus());
}

struct SuspendedWork {
    const char *name;
    // Each answer waits at the gate "answer", released once the adapter is
    // gone.
    const char *scenario;
    // A binding of "session-1" to "thread-old" is stored first.
    bool storedThread;
    const char *suspendedAt;
    std::function<QCoro::Task<QString>(CodexKernelAdapter &, KernelTurnRequest)> start;
    const char *outcome;
};

class CodexKernelAdapterLifetime : public CodexKernelAdapterTest, public ::testing::WithParamInterface<SuspendedWork> {};

TEST_P(CodexKernelAdapterLifetime, WorkResumedAfterTheAdapterIsDestroyedLeavesItAlone)
{
    const SuspendedWork &work = GetParam();
    if (work.storedThread) {
        CodexThreadBinding binding;
        binding.sessionId = QStringLiteral("session-1");
        binding.threadId = QStringLiteral("thread-old");
        binding.protocolVersion = CodexKernelAdapter::kThreadProtocolVersion;
        waitForTask(store->write(binding));
    }
    create(QString::fromUtf8(work.scenario));
    auto outcome = startTask(work.start(*adapter, request()));
    ASSERT_TRUE(waitForReceived(work.suspendedAt, 1));
    ASSERT_FALSE(outcome->done);

    subscriptions.clear();
    adapter.reset();
    server->release(QStringLiteral("answer"));

    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    ASSERT_FALSE(outcome->error);
    EXPECT_EQ(*outcome->value, QString::fromUtf8(work.outcome));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodexKernelAdapterLifetime,
    ::testing::Values(
        SuspendedWork{"TurnStart",
                      R"({"expect":"thread/start"}
{"reply":{"result":{"thread":{"id":"thread-1"}}}}
{"expect":"turn/start"}
{"waitFor":"answer"}
{"reply":{"result":{"turn":{"id":"turn-1"}}}}
)",
                      false, "turn/start",
                      suspendedTurnStart,
                      "Codex kernel has been disposed"},
        SuspendedWork{"TurnStartRefusedAtCapacity",
                      R"({"expect":"thread/start"}
{"reply":{"result":{"thread":{"id":"thread-1"}}}}
{"expect":"turn/start"}
{"waitFor":"answer"}
{"reply":{"error":{"code":-32603,"message":"Selected model is at capacity. Please try a different model."}}}
)",
                      false, "turn/start",
                      suspendedTurnStart,
                      // No retry is scheduled for an adapter that is gone.
                      "Selected model is at capacity. Please try a different model."},
        SuspendedWork{"AccountRead",
                      R"({"expect":"account/read"}
{"waitFor":"answer"}
{"reply":{"result":{"account":{"type":"chatgpt","email":"ann@example.com"}}}}
)",
                      false, "account/read",
                      suspendedAccountRead,
                      // The read holds nothing of the adapter: its answer
                      // still arrives.
                      "signedIn "},
        SuspendedWork{"ThreadResume",
                      R"({"expect":"thread/resume"}
{"waitFor":"answer"}
{"reply":{"result":{"thread":{"id":"thread-old"}}}}
)",
                      true, "thread/resume",
                      suspendedTurnStart,
                      "Codex kernel has been disposed"}),
    [](const ::testing::TestParamInfo<SuspendedWork> &info) { return std::string(info.param.name); });

// A turn start waiting for its prompt text while the adapter is disposed
// ends before the disposal does: afterwards nothing runs for the adapter.
TEST_F(CodexKernelAdapterTest, DisposeWaitsForTheTurnStartsItAdmitted)
{
    create(QStringLiteral(R"({"expect":"thread/start"}
{"reply":{"result":{"thread":{"id":"thread-1"}}}}
)"));
    const Completer<QString> text;
    bool asked = false;
    KernelTurnRequest turn = request();
    turn.contextTextBuilder = [text, &asked](QString, QString) {
        asked = true;
        return text.task();
    };
    auto start = startTask(adapter->startTurn(turn));
    ASSERT_TRUE(waitUntil([&] { return asked; }));

    auto disposal = startTask(adapter->dispose());
    ASSERT_TRUE(waitUntil([&] { return !recordsOf("kernel_stopped").empty(); }));
    // Once the log is written the disposal has nothing left to wait for but
    // the turn start.
    waitForTask(log->whenWritten());
    drainEvents();
    EXPECT_FALSE(disposal->done);
    EXPECT_FALSE(start->done);

    text.complete(QStringLiteral("Hello"));
    ASSERT_TRUE(waitUntil([&] { return disposal->done; }));
    ASSERT_TRUE(start->done);
    ASSERT_TRUE(start->error);
    EXPECT_EQ(errorMessage(start->error), QStringLiteral("Codex App Server is not running"));
    EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));
}

} // namespace
