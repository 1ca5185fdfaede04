#pragma once

#include "journey_fixture.h"

#include "real_agents/real_agent_install.h"

// A journey whose program runs the platform's own kernel on the real
// OpenCode server; it skips itself where the server is not installed.
class RealOpenCodeJourneyTest : public JourneyTest {
protected:
    void SetUp() override
    {
        const RealAgentProgram server = realOpenCodeProgram();
        if (!server.isAvailable())
            GTEST_SKIP() << server.unavailableReason.toStdString();
        m_server = server.path;
        JourneyTest::SetUp();
    }

    EnvironmentMap machineEnvironment() const override
    {
        EnvironmentMap environment = JourneyTest::machineEnvironment();
        environment.insert(QStringLiteral("KELVRA_OPENCODE_PATH"), m_server);
        return environment;
    }

    QString m_server;
};
