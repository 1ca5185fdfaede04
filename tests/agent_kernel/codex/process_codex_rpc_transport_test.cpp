#include "agent_kernel/codex/process_codex_rpc_transport.h"

#include "agent_kernel/devin/native_windows_job_handle.h"
#include "agent_kernel/devin/windows_process_job.h"
#include "core/errors.h"
#include "core/virtual_clock.h"

#include "support/event_loop.h"
#include "support/fake_codex_app_server.h"

#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

class ProcessCodexRpcTransportTest : public ::testing::Test {
protected:
    ~ProcessCodexRpcTransportTest() override
    {
        // End the child even when the test failed halfway.
        try {
            if (transport)
                waitForTask(transport->close());
        } catch (const std::exception &error) {
            ADD_FAILURE() << "closing the child failed: " << error.what();
        }
    }

    void start(const QString &scenario)
    {
        server = std::make_unique<FakeCodexAppServer>(scenario);
        // The job polls the real process tree it ends on real time; the
        // transport's own time-outs run on the virtual clock.
        ProcessJsonRpcTransport::Attached attached =
            waitForTask(ProcessJsonRpcTransport::attachJob(server->start(), nullptr));
        transport = std::make_shared<ProcessCodexRpcTransport>(std::move(attached.process), std::move(attached.job),
                                                               clock);
    }

    void listen()
    {
        subscriptions.push_back(transport->outputLines().listen([this](const QString &line) { output.append(line); },
                                                                [this](const JsonRpcRefusedLine &line) {
                                                                    outputErrors.append(line.reason);
                                                                }));
        subscriptions.push_back(
            transport->errorLines().listen([this](const QString &line) { errorOutput.append(line); }));
    }

    // No test waits out a time-out of the transport.
    VirtualClock clock;
    std::unique_ptr<FakeCodexAppServer> server;
    std::shared_ptr<ProcessCodexRpcTransport> transport;
    std::vector<BroadcastSubscription> subscriptions;
    QStringList output;
    QStringList outputErrors;
    QStringList errorOutput;
};

} // namespace

TEST_F(ProcessCodexRpcTransportTest, WritesReachTheChildWholeAndInCallOrder)
{
    start(QString());
    // Issued together; the long one takes many turns of the pipe, and the
    // short ones behind it must wait for it.
    QStringList lines;
    for (int number = 0; number < 30; ++number) {
        lines.append(number == 5 ? QString(1024 * 1024, QLatin1Char('x'))
                                 : QStringLiteral("line %1 \u00e9").arg(number));
    }
    std::vector<QCoro::Task<void>> writes;
    for (const QString &line : lines)
        writes.push_back(transport->writeLine(line));
    for (QCoro::Task<void> &write : writes)
        waitForTask(std::move(write));

    ASSERT_TRUE(waitUntil([&] { return server->received().size() == lines.size(); }));
    EXPECT_EQ(server->received(), lines);
}

TEST_F(ProcessCodexRpcTransportTest, OutputWrittenBeforeAnyoneListensIsKept)
{
    start(QStringLiteral(R"({"write":"early\r\nlast"}
{"stderr":"warning"}
{"exit":4}
)"));
    // The child has ended before anyone listens.
    EXPECT_EQ(waitForTask(transport->exitCode()), 4);

    listen();
    // The unterminated last line comes with the end of the stream.
    ASSERT_TRUE(waitUntil([&] { return output.size() == 2 && errorOutput.size() == 1; }));
    EXPECT_EQ(output, QStringList({QStringLiteral("early"), QStringLiteral("last")}));
    EXPECT_EQ(errorOutput, QStringList({QStringLiteral("warning")}));
    EXPECT_TRUE(outputErrors.isEmpty());
}

TEST_F(ProcessCodexRpcTransportTest, CloseLetsTheStartedWriteFinishAndRefusesTheRest)
{
    start(QString());
    listen();
    auto started = transport->writeLine(QStringLiteral("first"));
    auto queued = transport->writeLine(QStringLiteral("second"));
    auto closing = transport->close();
    auto again = transport->close();
    EXPECT_EQ(waitForError(transport->writeLine(QStringLiteral("late"))), "Codex App Server transport is closed");
    EXPECT_TRUE(transport->isClosed());

    EXPECT_NO_THROW(waitForTask(std::move(closing)));
    EXPECT_NO_THROW(waitForTask(std::move(again)));
    EXPECT_NO_THROW(waitForTask(std::move(started)));
    EXPECT_EQ(waitForError(std::move(queued)), "Codex App Server transport is closed");
    // The job ended the child; a later close shares the finished one.
    waitForTask(transport->exitCode());
    EXPECT_TRUE(transport->close().isReady());
}

TEST_F(ProcessCodexRpcTransportTest, CloseEndsAChildThatNeverReadsItsInput)
{
    start(QStringLiteral(R"({"hang":true})"));
    // Larger than the pipe: this write can never finish.
    auto stuck = transport->writeLine(QString(1024 * 1024, QLatin1Char('x')));
    drainEvents();
    EXPECT_FALSE(stuck.isReady());

    // The write gets 250 ms to drain before the job ends the child.
    auto closing = transport->close();
    clock.advance(249ms);
    EXPECT_FALSE(closing.isReady());
    clock.advance(1ms);
    waitForTask(std::move(closing));
    EXPECT_TRUE(waitForError(std::move(stuck)).has_value());
    waitForTask(transport->exitCode());
}
