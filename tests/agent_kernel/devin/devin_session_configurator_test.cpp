/*
 * Drives one bypass-mode configuration over a connection that was never started and checks what is
 * left behind. The log service broadcasts its records to a listener that gathers them, so the test
 * judges the configurator by its log as well as by how its task ends.
 */
#include "agent_kernel/devin/devin_session_configurator.h"

#include "agent_kernel/acp/acp_agent_connection.h"
#include "agent_kernel/devin/devin_session_table.h"
#include "core/environment.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

// The work mode is best effort: when the agent's client is gone, neither the
// config option nor the mode raises; each failure is recorded and the
// session goes on.
TEST(DevinSessionConfiguratorTest, AMissingClientIsRecordedForTheOptionAndTheModeAlike)
{
    VirtualClock clock;
    TempDir folder;
    AgentDiagnosticLogService log(clock, EnvironmentMap{}, folder.filePath(QStringLiteral("logs")));
    // Declared before the subscription, so it is destroyed after it; the listener holds a
    // reference to this vector.
    std::vector<Json> records;
    const BroadcastSubscription listening =
        log.records().listen([&records](const JsonObject &record) { records.push_back(record.json()); });
    AcpAgentConnection connection(log, clock, QStringLiteral("devin"), QStringLiteral("Devin"),
                                  QStringLiteral("close_failed"));
    DevinSessionTable sessions;
    DevinSessionConfigurator configurator(connection, sessions, log, QStringLiteral("devin"));
    const auto state = std::make_shared<DevinSessionState>();
    state->acpSessionId = QStringLiteral("acp-1");

    // The reply offers bypass both as a config option and as a mode, with "ask" as the current
    // value, so both steps have a reason to run.
    const auto configured = startTask(configurator.configureBypassMode(
        state, jsonFixture(R"({"configOptions":[{"id":"mode","currentValue":"ask","options":["bypass"]}],
                               "modes":{"availableModes":[{"id":"bypass"}]}})")));
    ASSERT_TRUE(waitUntil([&] { return configured->done; }));
    EXPECT_FALSE(configured->error);

    std::vector<std::string> events;
    for (const Json &record : records)
        events.push_back(record.value("event", ""));
    // Comparing the whole list fixes the order, option before mode, and rules out further records.
    EXPECT_EQ(events, (std::vector<std::string>{"set_config_failed", "bypass_mode_failed"}));
    const Json &failed = records.back()["fields"];
    EXPECT_EQ(failed["modeId"], "bypass");
    EXPECT_NE(failed.value("error", "").find("Devin ACP client is not started"), std::string::npos) << failed.dump();
}
