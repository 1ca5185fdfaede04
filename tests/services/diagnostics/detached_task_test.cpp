/*
 * Checks that work nobody awaits reports its failure to the diagnostic log while its owner's token
 * is live, and leaves no record once the owner is gone or when the work succeeds.
 */
#include "services/diagnostics/detached_task.h"

#include "core/completer.h"
#include "core/errors.h"
#include "core/virtual_clock.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace {

QCoro::Task<void> waitThen(Completer<void> gate, bool fail)
{
    // Holding the work here lets the test destroy the owner after the start but before the
    // failure.
    co_await gate;
    if (fail)
        throw StateError(QStringLiteral("Bad state: the work broke"));
}

struct DetachedCase {
    const char *name;
    bool fail;
    bool ownerGone;
    bool recorded;
};

class StartDetached : public ::testing::TestWithParam<DetachedCase> {};

TEST_P(StartDetached, RecordsAFailureOnlyWhileTheOwnerLives)
{
    const DetachedCase &row = GetParam();
    VirtualClock clock;
    TempDir folder;
    AgentDiagnosticLogService log(clock, {}, folder.path());
    auto owner = std::make_unique<Lifetime>();
    const Completer<void> gate;

    startDetached(log, owner->token(), QStringLiteral("test.owner"), QStringLiteral("work_failed"),
                  waitThen(gate, row.fail));
    // The order matters: the token comes from a living owner, and the owner goes before the gate
    // opens, so the failure meets an expired token.
    if (row.ownerGone)
        owner.reset();
    gate.complete();
    drainEvents();

    if (!row.recorded) {
        EXPECT_TRUE(log.recentRecords().isEmpty());
    } else {
        // The size is asserted because constFirst() needs a list that is not empty.
        ASSERT_EQ(log.recentRecords().size(), 1);
        const Json record = log.recentRecords().constFirst().json();
        EXPECT_EQ(record["level"], "error");
        EXPECT_EQ(record["component"], "test.owner");
        EXPECT_EQ(record["event"], "work_failed");
        EXPECT_EQ(record["fields"]["error"], "Bad state: the work broke");
    }
    // Lets the log finish writing before the temporary folder goes away.
    waitForTask(log.whenWritten());
}

INSTANTIATE_TEST_SUITE_P(Cases, StartDetached,
                         ::testing::Values(DetachedCase{"FailureWhileOwned", true, false, true},
                                           DetachedCase{"FailureAfterOwnerGone", true, true, false},
                                           DetachedCase{"Success", false, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
