#include "agent_kernel/jsonrpc/process_json_rpc_transport.h"

#include "agent_kernel/devin/native_windows_job_handle.h"
#include "agent_kernel/devin/windows_process_job.h"

#include "support/event_loop.h"
#include "support/fake_codex_app_server.h"

#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include <vector>

namespace {

ProcessJsonRpcTransport::Texts agentTexts()
{
    return {QStringLiteral("Agent transport is closed"), QStringLiteral("Agent did not exit")};
}

QCoro::Task<void> recordExit(QCoro::Task<int> exitCode, QStringList *events)
{
    const int code = co_await exitCode;
    events->append(QStringLiteral("exit %1").arg(code));
}

QStringList startingWith(const QStringList &events, const QStringList &prefixes)
{
    QStringList kept;
    for (const QString &event : events) {
        for (const QString &prefix : prefixes) {
            if (event.startsWith(prefix)) {
                kept.append(event);
                break;
            }
        }
    }
    return kept;
}

} // namespace

TEST(ProcessJsonRpcTransportTest, EachStreamEndsAfterItsLastLineAndBeforeTheExitCode)
{
    // The child waits for a line before it exits, so that both streams are
    // listened to before it ends.
    FakeCodexAppServer server(QStringLiteral(R"({"write":"first\nlast"}
{"stderr":"warning"}
{"read":true}
{"exit":3}
)"));
    ProcessJsonRpcTransport::Attached attached = waitForTask(ProcessJsonRpcTransport::attachJob(server.start(), nullptr));
    ProcessJsonRpcTransport transport(std::move(attached.process), std::move(attached.job), agentTexts());
    QStringList events;
    const auto exit = startTask(recordExit(transport.exitCode(), &events));
    const BroadcastSubscription output = transport.outputLines().listen(
        [&](const QString &line) { events.append(QStringLiteral("out ") + line); }, {},
        [&] { events.append(QStringLiteral("out end")); });
    const BroadcastSubscription errors = transport.errorLines().listen(
        [&](const QString &line) { events.append(QStringLiteral("err ") + line); }, {},
        [&] { events.append(QStringLiteral("err end")); });
    ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("out first")); }));

    waitForTask(transport.writeLine(QStringLiteral("go")));
    ASSERT_TRUE(waitUntil([&] { return exit->done; }));
    EXPECT_EQ(startingWith(events, {QStringLiteral("out"), QStringLiteral("exit")}),
              QStringList({QStringLiteral("out first"), QStringLiteral("out last"), QStringLiteral("out end"),
                           QStringLiteral("exit 3")}));
    EXPECT_EQ(startingWith(events, {QStringLiteral("err"), QStringLiteral("exit")}),
              QStringList({QStringLiteral("err warning"), QStringLiteral("err end"), QStringLiteral("exit 3")}));
}

TEST(ProcessJsonRpcTransportTest, WithoutAJobACloseKillsTheChild)
{
    FakeCodexAppServer server(QStringLiteral(R"({"hang":true})"));
    ProcessJsonRpcTransport transport(server.start(), nullptr, agentTexts());
    auto closing = transport.close();
    EXPECT_EQ(waitForError(transport.writeLine(QStringLiteral("late"))), "Agent transport is closed");
    waitForTask(std::move(closing));
    EXPECT_TRUE(transport.exitCode().isReady());
}
