#include "services/self_test/desktop_codex_smoke.h"

#include "agent_kernel/codex/codex_scenario.h"
#include "agent_kernel/codex/isolated_codex_launcher.h"
#include "core/clock.h"
#include "core/errors.h"

#include "support/event_loop.h"
#include "support/fake_codex_app_server.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using codex_scenario::send;
using codex_scenario::step;

const QString kCodexSmokeHandshake = QStringLiteral(
    R"({"expect":"initialize"}
{"reply":{"result":{"userAgent":"fake"}}}
{"expect":"initialized"}
)");

const QString kSignedInTwice = QStringLiteral(
    R"({"expect":"account/read"}
{"reply":{"result":{"account":{"type":"chatgpt","email":"ann@example.com","planType":"plus"}}}}
{"expect":"account/read"}
{"reply":{"result":{"account":{"type":"chatgpt","email":"ann@example.com","planType":"plus"}}}}
)");

const QString kModels = QStringLiteral(
    R"({"expect":"model/list"}
{"reply":{"result":{"data":[{"id":"hidden","hidden":true,"isDefault":true},{"id":"gpt-x","supportedReasoningEfforts":[{"reasoningEffort":"High"},{"reasoningEffort":"minimal"}]},{"id":"gpt-y","supportedReasoningEfforts":[{"reasoningEffort":"xhigh"},{"reasoningEffort":" high "}]}],"nextCursor":null}}}
)");

// A turn that runs a command, streams the two paragraphs and completes;
// `writeArtifact` decides whether the command leaves its file behind.
QString codexSmokeTurn(bool writeArtifact, bool askApproval = false)
{
    QString scenario = codex_scenario::firstTurn();
    scenario += send(R"({"method":"item/started","params":{"threadId":"thread-1","turnId":"turn-1","item":{"type":"commandExecution","id":"c1","command":"echo","status":"inProgress"}}})");
    if (writeArtifact)
        scenario += step(R"({"writeFile":{"name":"kelvra-codex-command-smoke.txt","text":"KELVRA_CODEX_COMMAND_OK\n"}})");
    scenario += send(R"({"method":"item/completed","params":{"threadId":"thread-1","turnId":"turn-1","item":{"type":"commandExecution","id":"c1","command":"echo","aggregatedOutput":"","status":"completed"}}})");
    if (askApproval) {
        scenario += send(R"({"id":11,"method":"item/tool/requestUserInput","params":{"threadId":"thread-1","turnId":"turn-1","callId":"call-1","questions":[{"question":"Proceed?"}]}})");
    }
    scenario += send(R"({"method":"item/agentMessage/delta","params":{"threadId":"thread-1","turnId":"turn-1","itemId":"m1","delta":"KELVRA_CODEX_DESKTOP_OK_FIRST\n\n"}})");
    scenario += send(R"({"method":"item/agentMessage/delta","params":{"threadId":"thread-1","turnId":"turn-1","itemId":"m1","delta":"KELVRA_CODEX_DESKTOP_OK_SECOND"}})");
    scenario += send(R"({"method":"item/completed","params":{"threadId":"thread-1","turnId":"turn-1","item":{"type":"agentMessage","id":"m1","text":"KELVRA_CODEX_DESKTOP_OK_FIRST\n\nKELVRA_CODEX_DESKTOP_OK_SECOND"}}})");
    scenario += send(R"({"method":"turn/completed","params":{"threadId":"thread-1","turn":{"id":"turn-1","status":"completed"}}})");
    return scenario;
}

class DesktopCodexSmokeTest : public ::testing::Test {
protected:
    DesktopCodexSmokeResult run(const QString &scenario)
    {
        server = std::make_unique<FakeCodexAppServer>(kCodexSmokeHandshake + scenario);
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
    const DesktopCodexSmokeResult result = run(kSignedInTwice + kModels + codexSmokeTurn(true));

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
    DesktopCodexSmokeResult result = run(kSignedInTwice + kModels + codexSmokeTurn(false));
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

    result = run(kSignedInTwice + QStringLiteral(R"({"expect":"model/list"}
{"reply":{"result":{"data":[{"id":"a","hidden":true},{"id":"b","hidden":true}],"nextCursor":null}}}
)"));
    EXPECT_EQ(result.stage, "list_codex_models");
    EXPECT_EQ(result.error, "Bad state: codex_model_list_empty");
    EXPECT_EQ(result.modelCount, 2);

    // Full-auto must not ask: a turn that does fails even though it completed.
    result = run(kSignedInTwice + kModels + codexSmokeTurn(true, true));
    EXPECT_EQ(result.stage, "run_codex_turn");
    EXPECT_EQ(result.error, "Bad state: codex_full_auto_requested_approval");
    EXPECT_TRUE(result.approvalRequestReceived);
    EXPECT_TRUE(result.turnCompleted);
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
