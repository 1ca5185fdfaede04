/*
 * Starts a fake ACP agent that spawns a child of its own and ignores the end of its input, then
 * closes the transport and checks that both processes end. The case runs once through attach and
 * once with no job given to the transport. Whether a process has ended is read from /proc, with a
 * signal probe as the fallback.
 */
#include "agent_kernel/acp/process_devin_acp_transport.h"

#include "agent_kernel/devin/windows_process_job.h"

#include "support/event_loop.h"
#include "support/fake_acp_agent.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <ostream>
#include <string>

namespace {

// Ended, whether or not its parent has reaped it yet: a zombie runs nothing.
bool acpTreeProcessEnded(qint64 pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // Signal 0 delivers nothing and only tests for existence: ESRCH means no such process, while
    // EPERM would mean that it is there.
    if (!std::getline(file, text))
        return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
    // The name in parentheses may itself contain a closing one, so the last is taken; the state
    // letter stands two places after it.
    const std::size_t nameEnd = text.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < text.size()
           && (text[nameEnd + 2] == 'Z' || text[nameEnd + 2] == 'X');
}

struct AcpTreeCase {
    const char *name;
    bool withJob;
};

void PrintTo(const AcpTreeCase &row, std::ostream *out)
{
    *out << row.name;
}

class ProcessDevinAcpTransportTree : public ::testing::TestWithParam<AcpTreeCase> {};

} // namespace

// Without a job the close's own kill of the tree is all that ends the
// grandchild: killing the agent alone would leave it running.
TEST_P(ProcessDevinAcpTransportTree, CloseLeavesNoProcessOfAnAgentThatIgnoresTheEndOfItsInput)
{
    FakeAcpAgent agent(QStringLiteral(R"({"spawnSleeper":true}
{"ignoreEndOfInput":true}
)"));
    auto process = agent.start();
    // Taken now, because the process object is moved into the transport next.
    const qint64 agentPid = process->processId();
    std::shared_ptr<ProcessDevinAcpTransport> transport =
        GetParam().withJob ? waitForTask(ProcessDevinAcpTransport::attach(std::move(process)))
                           : std::make_shared<ProcessDevinAcpTransport>(std::move(process), nullptr);
    QStringList errors;
    const BroadcastSubscription subscription =
        transport->errorLines().listen([&](const QString &line) { errors.append(line); });
    ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }));
    const QRegularExpressionMatch sleeper = QRegularExpression(QStringLiteral("^sleeper (\\d+)$")).match(errors[0]);
    ASSERT_TRUE(sleeper.hasMatch()) << errors[0].toStdString();
    const qint64 sleeperPid = sleeper.captured(1).toLongLong();
    // Without this, a sleeper that had died early would let the checks after the close pass.
    ASSERT_FALSE(acpTreeProcessEnded(sleeperPid));

    auto first = transport->close();
    auto second = transport->close();
    waitForTask(std::move(first));
    waitForTask(std::move(second));
    EXPECT_TRUE(acpTreeProcessEnded(agentPid));
    EXPECT_TRUE(waitUntil([&] { return acpTreeProcessEnded(sleeperPid); }));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessDevinAcpTransportTree,
                         ::testing::Values(AcpTreeCase{"InAJob", true}, AcpTreeCase{"WithoutAJob", false}),
                         [](const auto &info) { return std::string(info.param.name); });
