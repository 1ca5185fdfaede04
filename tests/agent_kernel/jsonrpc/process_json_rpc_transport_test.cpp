/*
 * Runs the transport against real child processes whose behaviour is a script of JSON steps, one
 * per line. The first two tests use the transport directly: one records output, errors and exit
 * code in a single list to check their order, the other closes a child that hangs. The
 * parameterized test puts a CodexRpcClient on top and sends lines far over a small cap through
 * both streams, then checks that the connection survives and that the pending request is settled
 * by the right line.
 */
#include "agent_kernel/jsonrpc/process_json_rpc_transport.h"

#include "agent_kernel/codex/codex_rpc_client.h"
#include "agent_kernel/devin/native_windows_job_handle.h"
#include "agent_kernel/devin/windows_process_job.h"
#include "core/utf8_line_decoder.h"

#include "support/deferred_value.h"
#include "support/event_loop.h"
#include "support/fake_codex_app_server.h"

#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace {

// The first text is what a write fails with once the transport is closing; the close test compares
// against it word for word.
ProcessJsonRpcTransport::Texts agentTexts()
{
    return {QStringLiteral("Agent transport is closed"), QStringLiteral("Agent did not exit")};
}

// Writes to the same list as the stream listeners, which is what makes the exit code's place among
// the lines visible. The list must outlive this coroutine, since it is touched only after the
// child has ended.
QCoro::Task<void> recordExit(QCoro::Task<int> exitCode, QStringList *events)
{
    const int code = co_await exitCode;
    events->append(QStringLiteral("exit %1").arg(code));
}

// Keeps the order of the events. Output and errors travel through separate pipes and may
// interleave in any way, so the test compares each stream with the exit on its own. The break
// keeps an event that fits two prefixes from being added twice.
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
    // Only the first line is awaited: "last" has no line feed after it in the script, so it may
    // not be delivered until the stream ends.
    ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("out first")); }));

    // This line satisfies the child's read step and lets it go on to exit with code 3.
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
    // The close is started but not awaited yet, so the write below meets a transport that is still
    // closing. It must be refused already at that point.
    auto closing = transport.close();
    EXPECT_EQ(waitForError(transport.writeLine(QStringLiteral("late"))), "Agent transport is closed");
    waitForTask(std::move(closing));
    // Once the close has finished the exit code is there without further waiting.
    EXPECT_TRUE(transport.exitCode().isReady());
}

namespace {

struct LineCapCase {
    const char *name;
    // Written on standard output, with a line feed, before the child answers
    // the request; the same length of bytes goes to standard error first.
    Deferred<QByteArray> line;
    // None: the child's own answer settles the request.
    std::optional<QString> failure;
};

void PrintTo(const LineCapCase &row, std::ostream *out)
{
    *out << row.name;
}

class ProcessJsonRpcTransportLineCap : public ::testing::TestWithParam<LineCapCase> {};

// The value appears in the expected failure text, "line longer than 4096 bytes", so the two have
// to change together.
constexpr qsizetype kSmallCap = 4096;
// Far over the cap, and more than a pipe holds at once.
constexpr qsizetype kFarOver = qsizetype(4) * 1024 * 1024;

// Hex spares the payload any escaping inside the script's JSON: a line feed becomes 0a and a quote
// 22. The closing line feed ends the script step.
QString hexStep(const char *step, const QByteArray &bytes)
{
    return QStringLiteral("{\"%1\":\"%2\"}\n").arg(QString::fromLatin1(step), QString::fromLatin1(bytes.toHex()));
}

} // namespace

// A child that writes a line far longer than the cap, on either stream:
// the line is dropped alone, and what the child writes after it still comes.
TEST_P(ProcessJsonRpcTransportLineCap, ALineOverTheCapIsDroppedAloneOnBothStreams)
{
    const QByteArray line = GetParam().line();
    // The long run of e has no line feed; the next step supplies it, which ends the overlong line
    // and leaves "warning" as a line of its own. On standard output the long line comes before the
    // notification and the reply. When that line is itself the answer to id 1, the request has
    // already failed by the time the script's reply arrives; when it is a notification, the reply
    // settles the request.
    FakeCodexAppServer server(QStringLiteral("{\"expect\":\"probe\"}\n") + hexStep("stderrHex", QByteArray(kFarOver, 'e'))
                              + QStringLiteral("{\"stderr\":\"\\nwarning\"}\n") + hexStep("writeHex", line + '\n')
                              + QStringLiteral("{\"send\":{\"method\":\"after\"}}\n{\"reply\":{\"result\":\"answer\"}}\n"));
    ProcessJsonRpcTransport::Attached attached = waitForTask(ProcessJsonRpcTransport::attachJob(server.start(), nullptr));
    auto transport = std::make_shared<ProcessJsonRpcTransport>(std::move(attached.process), std::move(attached.job),
                                                               agentTexts(), Clock::system(),
                                                               ProcessJsonRpcTransportOptions{.lineLimit = kSmallCap});
    CodexRpcClient client(transport);
    std::vector<QString> diagnostics;
    std::vector<QString> notifications;
    const BroadcastSubscription heard =
        client.diagnostics().listen([&](const QString &text) { diagnostics.push_back(text); });
    const BroadcastSubscription notified = client.notifications().listen(
        [&](const CodexRpcNotification &notification) { notifications.push_back(notification.method); });

    auto probe = startTask(client.request(QStringLiteral("probe")));
    // The notification is written behind the long line, so its arrival shows that reading went on
    // past it. The longer limit leaves time for megabytes to pass through the pipes.
    ASSERT_TRUE(waitUntil([&] { return !notifications.empty(); }, 60s));
    ASSERT_TRUE(waitUntil([&] { return probe->done; }));
    if (GetParam().failure) {
        ASSERT_TRUE(probe->error);
        EXPECT_EQ(errorMessage(probe->error), *GetParam().failure);
    } else {
        ASSERT_FALSE(probe->error) << errorMessage(probe->error).toStdString();
        EXPECT_EQ(probe->value->json(), Json("answer"));
    }
    EXPECT_EQ(notifications, std::vector<QString>{QStringLiteral("after")});
    // Standard error is a pipe of its own, read on its own time.
    EXPECT_TRUE(waitUntil([&] { return client.stderrTail() == QStringLiteral("warning"); }))
        << client.stderrTail().toStdString();
    // Counted rather than compared as a whole, so other diagnostics do not matter. Exactly one is
    // expected although both streams carried an overlong line: the one on standard error must not
    // be reported as a protocol message.
    const QString refused = QStringLiteral("Invalid Codex protocol message: ") + Utf8LineDecoder::lineTooLongText(kSmallCap);
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), refused), 1) << diagnostics.size();
    EXPECT_FALSE(client.isClosed());
    waitForTask(client.close());
}

// The second case relies on the probe being the client's first request, so that its id is 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessJsonRpcTransportLineCap,
    ::testing::Values(
        LineCapCase{"ANotification",
                    []() -> QByteArray { return R"({"method":"huge","params":{"text":")" + QByteArray(kFarOver, 'x') + R"("}})"; },
                    std::nullopt},
        // The line's start still shows whose answer it is: that request fails
        // with a text that says why.
        LineCapCase{"TheAnswer", []() -> QByteArray { return R"({"id":1,"result":")" + QByteArray(kFarOver, 'x') + R"("})"; },
                    QStringLiteral("Invalid Codex protocol message: line longer than 4096 bytes")}),
    [](const auto &info) { return std::string(info.param.name); });
