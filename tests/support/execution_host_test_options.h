#pragma once

#include "services/execution_host/opencode_execution_host_service.h"

#include "support/agent_event_fixture.h"

// Options of a host under test: its receipts stored in the fixture's store
// file with a fixed jitter, and a fixed device.
inline ExecutionHostOptions executionHostTestOptions(AgentEventFixture &fixture, Clock *clock = nullptr)
{
    ExecutionHostOptions options;
    options.clock = clock;
    options.receipts.createStore = [&fixture] { return fixture.makeStore(); };
    options.receipts.random = [] { return 0.5; };
    options.registration.deviceId = []() -> QCoro::Task<QString> { co_return QStringLiteral("dev1"); };
    options.registration.deviceName = [] { return QStringLiteral("host-a"); };
    options.registration.appVersion = [] { return QStringLiteral("1.2.3"); };
    return options;
}
