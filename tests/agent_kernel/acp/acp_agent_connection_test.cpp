#include "agent_kernel/acp/acp_agent_connection.h"

#include "agent_kernel/jsonrpc/fake_json_rpc_transport.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

// An agent whose close ends only when the test lets it.
class HeldCloseTransport final : public DevinAcpTransport {
public:
    DevinAcpLineStream &outputLines() override { return m_inner.outputLines(); }
    DevinAcpLineStream &errorLines() override { return m_inner.errorLines(); }
    QCoro::Task<int> exitCode() override { return m_inner.exitCode(); }
    QCoro::Task<void> writeLine(QString line) override { return m_inner.writeLine(std::move(line)); }
    QCoro::Task<void> close() override
    {
        ++closes;
        const Completer<void> gate = closeGate;
        co_await gate;
    }

    Completer<void> closeGate;
    int closes = 0;

private:
    FakeJsonRpcTransport m_inner;
};

} // namespace

// A dispose must not leave an agent still ending behind it: the close waits
// for the clients given up before it as well as its own.
TEST(AcpAgentConnectionTest, ACloseEndsOnlyOnceTheClientsGivenUpBeforeItHaveEnded)
{
    VirtualClock clock;
    TempDir folder;
    AgentDiagnosticLogService log(clock, EnvironmentMap{}, folder.filePath(QStringLiteral("logs")));
    AcpAgentConnection connection(log, clock, QStringLiteral("test"), QStringLiteral("Test"),
                                  QStringLiteral("close_failed"));
    const auto replaced = std::make_shared<HeldCloseTransport>();
    const auto current = std::make_shared<HeldCloseTransport>();
    current->closeGate.complete();
    connection.replace(replaced, {});
    connection.replace(current, {});
    ASSERT_TRUE(waitUntil([&] { return replaced->closes == 1; }));

    const auto closed = startTask(connection.close({}));
    ASSERT_TRUE(waitUntil([&] { return current->closes == 1; }));
    drainEvents();
    EXPECT_FALSE(closed->done);

    replaced->closeGate.complete();
    EXPECT_TRUE(waitUntil([&] { return closed->done; }));
    EXPECT_FALSE(closed->error);
}
