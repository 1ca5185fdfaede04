/*
 * Runs the transport against a fake agent process that plays a scripted scenario, and checks what
 * its two line streams deliver. start launches the agent, attaches the transport and records both
 * streams; the tests then wait for a recorded event or the exit code and compare whole lists, so
 * the order of events and the closing "end" count as well. The cases cover line ends, invalid
 * UTF-8, a line past the limit, and closing.
 */
#include "agent_kernel/acp/process_devin_acp_transport.h"

#include "core/utf8_line_decoder.h"

#include "support/event_loop.h"
#include "support/fake_acp_agent.h"

#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A transport over the fake ACP agent, with everything its two streams
// deliver recorded as "line <text>", "error <text>" and "end".
class ProcessDevinAcpTransportTest : public ::testing::Test {
protected:
    ~ProcessDevinAcpTransportTest() override
    {
        // End the child even when the test failed halfway.
        try {
            // Empty when start was not called or threw before the transport was attached.
            if (transport)
                waitForTask(transport->close());
        } catch (const std::exception &error) {
            // An exception leaving a destructor would terminate the whole test program, so it is
            // turned into a failure of this one test.
            ADD_FAILURE() << "closing the agent failed: " << error.what();
        }
    }

    void start(const QString &scenario)
    {
        agent = std::make_unique<FakeAcpAgent>(scenario);
        transport = waitForTask(ProcessDevinAcpTransport::attach(agent->start()));
        subscriptions.push_back(record(transport->outputLines(), output));
        subscriptions.push_back(record(transport->errorLines(), errors));
    }

    static BroadcastSubscription record(DevinAcpLineStream &stream, QStringList &events)
    {
        return stream.listen([&events](const QString &line) { events.append(QStringLiteral("line ") + line); },
                             [&events](const JsonRpcRefusedLine &line) {
                                 events.append(QStringLiteral("error ") + line.reason);
                             },
                             [&events] { events.append(QStringLiteral("end")); });
    }

    std::unique_ptr<FakeAcpAgent> agent;
    std::shared_ptr<ProcessDevinAcpTransport> transport;
    std::vector<BroadcastSubscription> subscriptions;
    QStringList output;
    QStringList errors;
};

QString malformedLineEvent()
{
    return QStringLiteral("error ") + Utf8LineDecoder::malformedUtf8Text();
}

} // namespace

TEST_F(ProcessDevinAcpTransportTest, LinesEndAtEachLineEndAndACharacterSplitAcrossReadsJoinsUp)
{
    // "ready" and the first byte of the character leave in one write; the
    // rest waits until the test has seen "ready", so it comes in a read of
    // its own.
    start(QStringLiteral(R"({"write":"lf\ncrlf\r\nlone\rempty next\n\n"}
{"writeHex":"72656164790ac3"}
{"read":true}
{"writeHex":"a92e0a"}
{"write":"unterminated"}
{"exit":0}
)"));
    ASSERT_TRUE(waitUntil([&] { return output.contains(QStringLiteral("line ready")); }));
    // Answers the scenario's read step, which holds back the second half of the split character.
    waitForTask(transport->writeLine(QStringLiteral("go")));
    // The agent exits with its last text unterminated; that text still has to arrive as a line,
    // ahead of "end".
    EXPECT_EQ(waitForTask(transport->exitCode()), 0);
    EXPECT_EQ(output, QStringList({QStringLiteral("line lf"), QStringLiteral("line crlf"), QStringLiteral("line lone"),
                                   QStringLiteral("line empty next"), QStringLiteral("line "),
                                   QStringLiteral("line ready"), QStringLiteral("line \u00e9."),
                                   QStringLiteral("line unterminated"), QStringLiteral("end")}));
}

// Each stream carries one bad line between two good ones. The bad line becomes a single error
// event in its place, and neither its neighbours nor the exit code are affected.
TEST_F(ProcessDevinAcpTransportTest, InvalidUtf8IsAnErrorOnItsStreamAndReadingGoesOn)
{
    start(QStringLiteral(R"({"writeHex":"6f6b0ac3280a6e6578740a"}
{"stderrHex":"7761726e0d0aff0d0a6166746572"}
{"exit":5}
)"));
    EXPECT_EQ(waitForTask(transport->exitCode()), 5);
    EXPECT_EQ(output, QStringList({QStringLiteral("line ok"), malformedLineEvent(), QStringLiteral("line next"),
                                   QStringLiteral("end")}));
    EXPECT_EQ(errors, QStringList({QStringLiteral("line warn"), malformedLineEvent(), QStringLiteral("line after"),
                                   QStringLiteral("end")}));
}

TEST_F(ProcessDevinAcpTransportTest, ALineThatNeverEndsPastTheLimitIsRefusedAndTheAgentLivesOn)
{
    start(QStringLiteral(R"({"write":"{\"jsonrpc\":\"2.0\",\"method\":\"first\"}\n"}
{"streamForever":"xxxxxxxxxxxxxxxx"}
)"));
    // Built from the limit constant, so the expectation follows when the limit changes.
    const QString refused =
        QStringLiteral("error ") + Utf8LineDecoder::lineTooLongText(ProcessJsonRpcTransportOptions::kLineLimit);
    // Text amounting to the whole line limit has to pass through the pipe first, hence the long
    // wait.
    ASSERT_TRUE(waitUntil([&] { return output.contains(refused); }, 60s));
    EXPECT_EQ(output, QStringList({QStringLiteral(R"(line {"jsonrpc":"2.0","method":"first"})"), refused}));
    // Nobody ended the agent for it: it still takes lines.
    waitForTask(transport->writeLine(QStringLiteral("still open")));
    EXPECT_FALSE(transport->exitCode().isReady());
}

TEST_F(ProcessDevinAcpTransportTest, CloseIsOneSequenceWhoseOutcomeEveryCallShares)
{
    start(QStringLiteral(R"({"ignoreEndOfInput":true})"));
    waitForTask(transport->writeLine(QStringLiteral("before")));
    // Makes sure that the agent has taken a line while the transport was open, before the close
    // begins.
    ASSERT_TRUE(waitUntil([&] { return agent->received() == QStringList({QStringLiteral("before")}); }));
    auto first = transport->close();
    auto second = transport->close();
    // Writing is refused from the moment close is called; neither of the two tasks has been
    // awaited yet.
    EXPECT_EQ(waitForError(transport->writeLine(QStringLiteral("after"))), "Devin ACP transport is closed");
    waitForTask(std::move(first));
    waitForTask(std::move(second));
    // A close after the end has nothing left to wait for, so its task is ready at once.
    EXPECT_TRUE(transport->close().isReady());
    EXPECT_TRUE(transport->exitCode().isReady());
}
