#include "services/self_test/desktop_codex_smoke.h"

#include "agent_kernel/codex/isolated_codex_launcher.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/virtual_clock.h"

#include "agent_kernel/codex/codex_scenario.h"
#include "services/self_test/desktop_codex_smoke_scenario.h"
#include "support/event_loop.h"
#include "support/fake_codex_app_server.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

class DesktopCodexSmokeTest : public ::testing::Test {
protected:
    DesktopCodexSmokeResult run(const QString &scenario)
    {
        server = std::make_unique<FakeCodexAppServer>(codex_smoke_scenario::kHandshake + scenario);
        CodexProcessLauncher launcher = isolatedLauncher(folder);
        launcher.environment.insert(server->variables());
        launcher.executable = FakeCodexAppServer::program();
        return waitForTask(runDesktopCodexSmokeTurn(launcher, Clock::system()), 30s);
    }

    TempDir folder;
    std::unique_ptr<FakeCodexAppServer> server;
};

TEST_F(DesktopCodexSmokeTest, AWholeTurnPassesWithEveryFlagAndTheScratchFolderGoes)
{
    const DesktopCodexSmokeResult result = run(codex_smoke_scenario::signedInTurn());

    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.stage, "completed");
    EXPECT_EQ(result.executable, FakeCodexAppServer::program());
    EXPECT_EQ(result.accountType, "chatgpt");
    EXPECT_EQ(result.planType, "plus");
    EXPECT_EQ(result.modelCount, 3);
    EXPECT_EQ(result.selectedModel, "gpt-x");
    EXPECT_EQ(result.selectedEffort, "high");
    EXPECT_EQ(result.supportedEfforts, (QStringList{"high", "minimal", "xhigh"}));
    const Json document = result.toJson();
    for (const char *flag : {"health_check_passed", "signed_in", "turn_completed", "command_activity_received",
                             "command_artifact_verified", "adapter_stream_received",
                             "adapter_paragraph_boundary_received", "adapter_final_received",
                             "remote_paragraph_segment_received", "ui_stream_received", "ui_final_received"})
        EXPECT_EQ(document[flag], true) << flag;
    EXPECT_EQ(document["approval_request_received"], false);
    EXPECT_FALSE(document.contains("error"));
    EXPECT_TRUE(QDir::temp().entryList({QStringLiteral("kelvra-desktop-codex-*")}, QDir::Dirs).isEmpty());
}

TEST_F(DesktopCodexSmokeTest, FailuresNameTheirStageAndKeepWhatWasGathered)
{
    DesktopCodexSmokeResult result = run(codex_smoke_scenario::signedInTurn({.writeArtifact = false}));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.stage, "run_codex_turn");
    EXPECT_EQ(result.error, "Bad state: codex_command_not_executed");
    EXPECT_TRUE(result.commandActivityReceived);
    EXPECT_FALSE(result.commandArtifactVerified);

    result = run(QStringLiteral(R"({"expect":"account/read"}
{"reply":{"result":{"account":{"type":"chatgpt"}}}}
{"expect":"account/read"}
{"reply":{"result":{"account":null}}}
)"));
    EXPECT_EQ(result.stage, "read_codex_account");
    EXPECT_EQ(result.error, "Bad state: codex_account_not_signed_in");
    EXPECT_FALSE(result.signedIn);
    EXPECT_EQ(result.toJson()["supported_efforts"], Json::array());

    result = run(codex_smoke_scenario::kSignedInTwice + QStringLiteral(R"({"expect":"model/list"}
{"reply":{"result":{"data":[{"id":"a","hidden":true},{"id":"b","hidden":true}],"nextCursor":null}}}
)"));
    EXPECT_EQ(result.stage, "list_codex_models");
    EXPECT_EQ(result.error, "Bad state: codex_model_list_empty");
    EXPECT_EQ(result.modelCount, 2);

    // Full-auto must not ask: a turn that does fails even though it completed.
    result = run(codex_smoke_scenario::signedInTurn({.askApproval = true}));
    EXPECT_EQ(result.stage, "run_codex_turn");
    EXPECT_EQ(result.error, "Bad state: codex_full_auto_requested_approval");
    EXPECT_TRUE(result.approvalRequestReceived);
    EXPECT_TRUE(result.turnCompleted);
}

// The turn starts and never ends: only the run's own deadline stops it, in
// the stage it reached, and the clean-up still stops the app server and
// removes the scratch folder.
TEST_F(DesktopCodexSmokeTest, TheOuterDeadlineFailsInTheStageItReached)
{
    // The command approval that full-auto answers at once shows, once its
    // answer is back, that the turn's start has been taken in.
    server = std::make_unique<FakeCodexAppServer>(
        codex_smoke_scenario::kHandshake + codex_smoke_scenario::kSignedInTwice + codex_smoke_scenario::kModels
        + codex_scenario::firstTurn()
        + codex_scenario::send(R"({"id":"probe-1","method":"item/commandExecution/requestApproval","params":{"threadId":"thread-1","turnId":"turn-1","itemId":"c1"}})"));
    CodexProcessLauncher launcher = isolatedLauncher(folder);
    launcher.environment.insert(server->variables());
    launcher.executable = FakeCodexAppServer::program();
    VirtualClock clock(Clock::system().nowUtc());
    const auto outcome = startTask(runDesktopCodexSmokeTurn(launcher, clock, 900s));

    ASSERT_TRUE(waitUntil(
        [&] { return server->received().join(QLatin1Char('\n')).contains(QStringLiteral("\"probe-1\"")); }, 30s));
    clock.advance(899s);
    EXPECT_FALSE(outcome->done);
    clock.advance(1s);
    // The clean-up's own waits for the app server to end run on the same clock.
    ASSERT_TRUE(waitUntil(
        [&] {
            clock.advance(1s);
            return outcome->done;
        },
        30s));
    ASSERT_TRUE(outcome->value);
    const DesktopCodexSmokeResult &result = *outcome->value;
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.stage, "run_codex_turn");
    EXPECT_TRUE(result.error.contains(QStringLiteral("codex self-test ran out of time"))) << result.error.toStdString();
    EXPECT_TRUE(result.signedIn);
    EXPECT_FALSE(result.turnCompleted);
    EXPECT_TRUE(QDir::temp().entryList({QStringLiteral("kelvra-desktop-codex-*")}, QDir::Dirs).isEmpty());
}

TEST(DesktopCodexSmokeChoiceTest, ModelAndEffortFollowTheirOrder)
{
    EXPECT_THROW(selectDesktopCodexSmokeModel({KernelModelOption{.id = "h", .hidden = true}}), StateError);
    EXPECT_EQ(selectDesktopCodexSmokeModel({KernelModelOption{.id = "a"}, KernelModelOption{.id = "b", .isDefault = true},
                                            KernelModelOption{.id = "c", .isDefault = true, .hidden = true}})
                  .id,
              "b");
    EXPECT_EQ(selectDesktopCodexSmokeModel({KernelModelOption{.id = "a"}, KernelModelOption{.id = "b"}}).id, "a");

    const auto effort = [](QStringList supported, QString fallback = {}) {
        return selectDesktopCodexSmokeEffort(
            KernelModelOption{.defaultReasoningEffort = fallback, .supportedReasoningEfforts = supported});
    };
    EXPECT_EQ(effort({"minimal", "high"}), "high");
    EXPECT_EQ(effort({" XHigh "}, "xhigh"), "xhigh");
    EXPECT_EQ(effort({"max"}, "xhigh"), "");
    EXPECT_EQ(effort({}, "medium"), "");
}

} // namespace
