/*
 * Checks with real child processes that none outlives its transport, whether attaching fails or a
 * working transport is dropped without close(). Each test notes the process id while it still owns
 * the QProcess, hands the process over, and then polls the system until that id is gone. The fake
 * server runs a hanging scenario, so the child's end can be put down to the transport.
 */
#include "agent_kernel/codex/process_codex_rpc_transport.h"

#include "agent_kernel/devin/fake_job_handle.h"
#include "agent_kernel/devin/windows_process_job.h"

#include "support/event_loop.h"
#include "support/fake_codex_app_server.h"

#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

namespace {

// The child has ended and been reaped.
bool processIsGone(qint64 pid)
{
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that was
    // not reaped still exists, and a refusal such as EPERM also returns non-zero, so only ESRCH
    // counts as gone.
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

struct AttachFailureCase {
    const char *name;
    bool jobFails;
    bool mergeChannels;
    const char *error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type.
void PrintTo(const AttachFailureCase &row, std::ostream *out)
{
    *out << row.name;
}

class ProcessCodexRpcTransportAttach : public ::testing::TestWithParam<AttachFailureCase> {};

} // namespace

TEST_P(ProcessCodexRpcTransportAttach, AFailedAttachKillsTheChild)
{
    const AttachFailureCase &row = GetParam();
    FakeCodexAppServer server(QStringLiteral(R"({"hang":true})"));
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(server.environment());
    // Merged channels leave no separate standard error, which is what the second case needs to
    // make attaching fail.
    if (row.mergeChannels)
        process->setProcessChannelMode(QProcess::MergedChannels);
    // Has to come before start(), as the settings of a QProcess apply when the child is launched.
    WindowsProcessJob::prepareChild(*process);
    process->start(FakeCodexAppServer::program(), FakeCodexAppServer::arguments());
    ASSERT_TRUE(process->waitForStarted(5000));
    // Read now because the process is moved away below, and QProcess gives 0 once its child has
    // ended.
    const qint64 pid = process->processId();

    // Shared with the handle, so it can be read after attach has taken the handle.
    auto log = std::make_shared<FakeJobHandle::Log>();
    auto handle = row.jobFails
                      ? std::make_unique<FakeJobHandle>(log, Clock::system())
                      : std::make_unique<FakeJobHandle>(log, Clock::system(), NativeWindowsJobHandle::create());
    if (row.jobFails) {
        handle->failingStep = "assignProcess";
        handle->failure = "OpenProcess failed for ACP: 5";
    }
    EXPECT_EQ(waitForError(ProcessCodexRpcTransport::attach(std::move(process), std::move(handle))), row.error);
    // Polled, because the child's end and its reaping may come a little after the error.
    EXPECT_TRUE(waitUntil([&] { return processIsGone(pid); }));
    EXPECT_TRUE(log->closed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessCodexRpcTransportAttach,
    ::testing::Values(AttachFailureCase{"JobCannotBeMade", true, false, "OpenProcess failed for ACP: 5"},
                      AttachFailureCase{"StandardErrorNotSeparate", false, true, "stdio is not connected"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProcessCodexRpcTransportPosixTest, DroppingTheTransportKillsTheChildAndFailsItsWrite)
{
    FakeCodexAppServer server(QStringLiteral(R"({"hang":true})"));
    auto process = server.start();
    const qint64 pid = process->processId();
    auto transport = waitForTask(ProcessCodexRpcTransport::attach(std::move(process)));
    // Asked for before the drop: a pending exit code must fail then, not wait for ever.
    auto exit = transport->exitCode();
    // Larger than the pipe, to a child that never reads.
    auto stuck = transport->writeLine(QString(1024 * 1024, QLatin1Char('x')));
    // Lets the write get under way, so the drop meets one that is stuck in the pipe.
    drainEvents();

    transport.reset();
    EXPECT_EQ(waitForError(std::move(stuck)), "Codex App Server transport is closed");
    EXPECT_EQ(waitForError(std::move(exit)), "Codex App Server transport is closed");
    EXPECT_TRUE(waitUntil([&] { return processIsGone(pid); }));
}
