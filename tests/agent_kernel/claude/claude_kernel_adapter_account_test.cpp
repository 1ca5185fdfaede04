// The model catalogue, the account status and the stored connection.

#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "agent_kernel/kernel_account_manager.h"

#include "claude_kernel_adapter_fixture.h"

#include <gtest/gtest.h>

namespace {

// Compared exactly in the hint case and as an ending in the subscription case, so a change to the
// adapter's wording must be repeated here.
const char kClaudeHintText[] = "请在设置 → Claude 中填写你自己的 Anthropic API key，或用 Anthropic Console 账号登录。";

// One status command output and the account status it must produce. An empty email or plan means
// the field must come back empty.
struct ClaudeCliStatusCase {
    const char *name;
    const char *printed;
    KernelAccountState state;
    const char *email;
    const char *plan;
    // Whether the error is the subscription text, the sign-in hint or none.
    enum { none, hint, subscription } error;
};

// The completer is taken by value, so the coroutine frame keeps its own copy while suspended. A
// coroutine lambda would reach its captures through the lambda object, which may be gone by the
// time it resumes. The copy shares its completion with the test's original, which is how the test
// releases it.
QCoro::Task<QStringList> claudeModelsOnceReleased(Completer<QStringList> release)
{
    co_return co_await release.task();
}

// The entry script comes first because the launcher runs it through Node.js; the rest are the
// script's own arguments. The fake agent's reply is registered for exactly this list.
QStringList claudeStatusArguments(const QString &entry)
{
    return {entry, QStringLiteral("--cli"), QStringLiteral("auth"), QStringLiteral("status"), QStringLiteral("--json")};
}

} // namespace

TEST(ClaudeAccountStatusFromCliTest, OnlyAnApiOrConsoleSignInCanDriveTheAgent)
{
    const ClaudeCliStatusCase cases[] = {
        {"not logged in", R"({"loggedIn":"true"})", KernelAccountState::signedOut, "", "", ClaudeCliStatusCase::none},
        {"a subscription", R"({"loggedIn":true,"apiProvider":"firstParty","email":" a@b.c ","subscriptionType":"max"})",
         KernelAccountState::signedOut, "a@b.c", "", ClaudeCliStatusCase::subscription},
        {"a first-party sign-in without a plan", R"({"loggedIn":true})", KernelAccountState::signedOut, "", "",
         ClaudeCliStatusCase::hint},
        {"a console organisation", R"({"loggedIn":true,"orgName":"Acme","apiKeySource":"/login managed key"})",
         KernelAccountState::signedIn, "", "Console · Acme", ClaudeCliStatusCase::none},
        {"the key variable", R"({"loggedIn":true,"apiKeySource":"ANTHROPIC_API_KEY"})", KernelAccountState::signedIn, "",
         "ANTHROPIC_API_KEY", ClaudeCliStatusCase::none},
        {"a key helper", R"({"loggedIn":true,"apiKeySource":"apiKeyHelper"})", KernelAccountState::signedIn, "",
         "Console", ClaudeCliStatusCase::none},
        {"a token", R"({"loggedIn":true,"tokenSource":"env"})", KernelAccountState::signedIn, "", "Console",
         ClaudeCliStatusCase::none},
        {"another provider", R"({"loggedIn":true,"apiProvider":"bedrock"})", KernelAccountState::signedIn, "", "bedrock",
         ClaudeCliStatusCase::none},
    };
    for (const ClaudeCliStatusCase &row : cases) {
        const KernelAccountStatus status = ClaudeKernelAdapter::accountStatusFromCli(jsonFixture(row.printed));
        EXPECT_EQ(status.state, row.state) << row.name;
        EXPECT_EQ(status.authType, QStringLiteral("claude")) << row.name;
        EXPECT_EQ(status.email, QString::fromUtf8(row.email)) << row.name;
        EXPECT_EQ(status.planType, QString::fromUtf8(row.plan)) << row.name;
        switch (row.error) {
        case ClaudeCliStatusCase::none:
            EXPECT_EQ(status.error, QString()) << row.name;
            break;
        case ClaudeCliStatusCase::hint:
            EXPECT_EQ(status.error, QString::fromUtf8(kClaudeHintText)) << row.name;
            break;
        case ClaudeCliStatusCase::subscription:
            // The message must end with the hint and also differ from it, so some explanation has
            // to come before the hint without its wording being fixed here.
            EXPECT_TRUE(status.error.endsWith(QString::fromUtf8(kClaudeHintText)) && status.error != QString::fromUtf8(kClaudeHintText))
                << row.name;
            break;
        }
    }
}

// An eight-digit tail is a date and is dropped, so "claude-sonnet-4-20250514" is version 4, not
// 4.20250514. A short second number is the minor version, so "4-1" gives 4.1. The three digits in
// "claude-opus-4-123" fit neither, and the whole id then yields an empty name rather than a
// partial one.
TEST(ClaudeGatewayModelDisplayNameTest, NamesClaudeIdsByFamilyAndVersion)
{
    const std::pair<const char *, const char *> cases[] = {
        {"claude-opus-4-1", "Claude Opus 4.1"},
        {"claude-opus-4-1-20250805", "Claude Opus 4.1"},
        {"claude-sonnet-4-20250514", "Claude Sonnet 4"},
        {"claude-sonnet-4-thinking", "Claude Sonnet 4 · Thinking"},
        {"claude-haiku-5-5", "Claude Haiku 5.5"},
        {"claude-opus-4-123", ""},
        {"claude-instant-1", ""},
        {"opus", ""},
    };
    for (const auto &[id, name] : cases)
        EXPECT_EQ(ClaudeKernelAdapter::gatewayModelDisplayName(QString::fromUtf8(id)), QString::fromUtf8(name)) << id;
}

// No handshake is scripted because the agent must not start at all. launches() also counts
// command-line runs while agentStarts() does not, hence one launch but zero starts.
TEST_F(ClaudeKernelAdapterTest, SignedOutTheCatalogueIsTheFallbackWithoutStartingTheAgent)
{
    create(QString(), false);
    agent->setCliScenario(claudeStatusArguments(entry()), QStringLiteral(R"([{"print":"{\"loggedIn\":false}"}])"));
    EXPECT_EQ(waitForTask(adapter->listModels()), ClaudeKernelAdapter::fallbackModels());
    EXPECT_EQ(agentStarts(), 0u);
    EXPECT_EQ(waitForTask(adapter->accountStatus()).state, KernelAccountState::signedOut);
    // Cached for 30 s: the command ran once.
    EXPECT_EQ(agent->launches().size(), 1u);
}

TEST_F(ClaudeKernelAdapterTest, AStoredKeyIsSignedInAndTheProbeSwitchesEveryOtherModel)
{
    waitForTask(credentials.write(QStringLiteral("claude.api_key"), QStringLiteral(" sk-1 ")));
    // One probe session serves the whole listing. "default" is already current and needs no
    // switch; "opus" and "sonnet" are switched to in turn, and the session is deleted even though
    // the last switch failed. The nested option group is flattened and its blank value dropped,
    // which leaves three models.
    create(QStringLiteral(R"({"expect":"session/new"}
{"reply":{"result":{"sessionId":"probe","configOptions":[{"id":"model","currentValue":"default","options":[{"value":"default","name":"Default","description":" Best "},{"options":[{"value":"opus","name":"Opus"},{"value":" "},{"value":"sonnet"}]}]},{"id":"effort","currentValue":"high","options":[{"value":"default"},{"value":"low"},{"value":"high"}]}]}}}
{"expect":"session/set_config_option","params":{"sessionId":"probe","configId":"model","value":"opus"}}
{"reply":{"result":{"configOptions":[{"id":"model","currentValue":"opus","options":[]},{"id":"effort","currentValue":"max","options":[{"value":"max"}]}]}}}
{"expect":"session/set_config_option","params":{"sessionId":"probe","configId":"model","value":"sonnet"}}
{"reply":{"error":{"code":-32603,"message":"no"}}}
{"expect":"session/delete","params":{"sessionId":"probe"}}
{"reply":{"result":null}}
)"));
    const KernelAccountStatus status = waitForTask(adapter->accountStatus());
    EXPECT_EQ(status.state, KernelAccountState::signedIn);
    EXPECT_EQ(status.planType, QStringLiteral("API key"));
    // No command ran for the status: the key decides.
    EXPECT_EQ(agent->launches().size(), 0u);

    const QList<KernelModelOption> models = waitForTask(adapter->listModels());
    ASSERT_EQ(models.size(), 3);
    EXPECT_EQ(models[0].id, QStringLiteral("default"));
    EXPECT_EQ(models[0].displayName, QStringLiteral("Default"));
    EXPECT_EQ(models[0].description, QStringLiteral("Best"));
    // The first model's efforts come from the session/new reply. The "default" entry is left out
    // of the list, and the current value, "high", becomes the default effort.
    EXPECT_EQ(models[0].supportedReasoningEfforts, (QStringList{QStringLiteral("low"), QStringLiteral("high")}));
    EXPECT_EQ(models[0].defaultReasoningEffort, QStringLiteral("high"));
    EXPECT_TRUE(models[0].isDefault);
    EXPECT_EQ(models[1].displayName, QStringLiteral("Opus"));
    // These come from the reply to the switch, not from the first session: effort options can
    // differ by model, so each one has to be selected before its efforts can be read.
    EXPECT_EQ(models[1].supportedReasoningEfforts, QStringList{QStringLiteral("max")});
    EXPECT_FALSE(models[1].isDefault);
    // A failed switch leaves no options to read efforts from.
    EXPECT_EQ(models[2].displayName, QStringLiteral("sonnet"));
    EXPECT_TRUE(models[2].supportedReasoningEfforts.isEmpty());
    // Cached: a second listing asks the agent nothing.
    EXPECT_EQ(waitForTask(adapter->listModels()), models);
    EXPECT_EQ(received("session/new").size(), 1u);
}

// The adapter is built by hand because create() would set TOVIRA_NODE_PATH to the fake agent, and
// the launcher would then find a Node.js.
TEST_F(ClaudeKernelAdapterTest, WithoutNodeTheStatusIsAnErrorWithTheLaunchersMessage)
{
    log = std::make_unique<AgentDiagnosticLogService>(clock, EnvironmentMap{}, folder.filePath(QStringLiteral("logs")));
    QDir().mkpath(folder.filePath(QStringLiteral("empty-path")));
    ClaudeProcessLauncher launcher;
    // These overrides keep a Node.js installed on the test machine from being found; otherwise the
    // result would depend on the machine.
    launcher.extraEnvironment.insert(QStringLiteral("TOVIRA_NODE_PATH"), QString());
    launcher.extraEnvironment.insert(QStringLiteral("PATH"), folder.filePath(QStringLiteral("empty-path")));
    launcher.extraEnvironment.insert(QStringLiteral("ProgramFiles"), QString());
    adapter = std::make_unique<ClaudeKernelAdapter>(*log, credentials, preferences, store,
                                                    ClaudeKernelAdapterOptions{.launcher = launcher, .clock = &clock});
    const KernelAccountStatus status = waitForTask(adapter->accountStatus());
    EXPECT_EQ(status.state, KernelAccountState::error);
    EXPECT_EQ(status.error,
              QStringLiteral("未找到 Node.js（需要 22 或更高版本）。请先安装 Node.js，或设置 TOVIRA_NODE_PATH。"));
}

TEST_F(ClaudeKernelAdapterTest, TheConnectionCannotChangeDuringATurnAndABlankKeyDeletesAndStops)
{
    waitForTask(credentials.write(QStringLiteral("claude.api_key"), QStringLiteral("sk-1")));
    // The prompt is expected but never answered, so the turn keeps running until the test stops
    // the adapter.
    create(kClaudeNewSession + QStringLiteral(R"({"expect":"session/prompt"}
)"));
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    const QString busy = QStringLiteral("Claude 有任务正在运行，请等待任务结束再修改连接。");
    // Both saves must fail with the busy text, and the reads below confirm that neither value was
    // written before the refusal.
    EXPECT_EQ(waitForError(adapter->saveApiKey(QStringLiteral("sk-2"))), busy);
    EXPECT_EQ(waitForError(adapter->saveBaseUrl(QStringLiteral("https://gw.example"))), busy);
    EXPECT_EQ(waitForTask(adapter->readApiKey()), QStringLiteral("sk-1"));
    EXPECT_EQ(waitForTask(adapter->readBaseUrl()), QString());

    waitForTask(adapter->stop());
    EXPECT_EQ(waitForTask(handle.completion.task()).status, QStringLiteral("cancelled"));
    // A different error from before: the address itself is now refused, which shows that the
    // running-turn check no longer applies after stop().
    EXPECT_EQ(waitForError(adapter->saveBaseUrl(QStringLiteral("http://gw.example"))),
              QStringLiteral("请输入有效的 Claude API 地址"));
    waitForTask(adapter->saveBaseUrl(QStringLiteral("https://gw.example/v1/")));
    EXPECT_EQ(waitForTask(adapter->readBaseUrl()), QStringLiteral("https://gw.example"));
    // A key of blanks only removes the entry: the store answers std::nullopt, not an empty string.
    waitForTask(adapter->saveApiKey(QStringLiteral("  ")));
    EXPECT_EQ(waitForTask(credentials.read(QStringLiteral("claude.api_key"))), std::nullopt);
}

// The virtual clock is never advanced, so the cached status cannot expire by itself and only a
// forced refresh can run the command again.
TEST_F(ClaudeKernelAdapterTest, ItsManagerReadsThroughTheStatusCacheOnlyWhenForcedAndSignsInWithASavedKey)
{
    create(QString(), false);
    agent->setCliScenario(claudeStatusArguments(entry()), QStringLiteral(R"([{"print":"{\"loggedIn\":false}"}])"));
    // The fixture owns the adapter; the manager only borrows it.
    KernelAccountManager manager(KernelAccountProfile::claudeCode(),
                                 std::shared_ptr<KernelAccountAdapter>(std::shared_ptr<void>(), adapter.get()), clock);
    EXPECT_EQ(waitForTask(manager.initializeAccount()).state, KernelAccountState::signedOut);

    const QString console =
        QStringLiteral(R"([{"print":"{\"loggedIn\":true,\"orgName\":\"Acme\",\"apiKeySource\":\"/login managed key\"}"}])");
    // The command would now report a console login, yet the plain refresh below still answers
    // signedOut from the cache. Only refreshAccount(true) sees the new output.
    agent->setCliScenario(claudeStatusArguments(entry()), console);
    EXPECT_EQ(waitForTask(manager.refreshAccount()).state, KernelAccountState::signedOut);
    const KernelAccountStatus forced = waitForTask(manager.refreshAccount(true));
    EXPECT_EQ(forced.state, KernelAccountState::signedIn);
    EXPECT_EQ(forced.planType, QStringLiteral("Console · Acme"));
    // One launch for the initial read and one for the forced refresh; the plain refresh in between
    // added none.
    EXPECT_EQ(agent->launches().size(), 2u);

    // The saved key outranks the console login the command would still report, so the plan changes
    // to "API key". The key is stored trimmed, as "sk-7", and the returned status is also the one
    // the manager now holds.
    const KernelAccountStatus keyed = waitForTask(manager.saveApiKey(QStringLiteral(" sk-7 ")));
    EXPECT_EQ(keyed.planType, QStringLiteral("API key"));
    EXPECT_EQ(manager.accountStatus(), keyed);
    EXPECT_EQ(waitForTask(adapter->readApiKey()), QStringLiteral("sk-7"));
}

// A start that is already under way when the key changes must fail instead of launching an agent
// with the key it began with. The next start then uses the new key.
TEST_F(ClaudeKernelAdapterTest, AKeySavedWhileTheAgentStartsKeepsTheOldKeyOutOfEveryAgent)
{
    waitForTask(credentials.write(QStringLiteral("claude.api_key"), QStringLiteral("sk-old")));
    // The start waits for the gateway's models until the test releases them.
    const Completer<QStringList> catalogue;
    // Shared because the lambda is copied into the adapter's options; a counter captured by value
    // would never change on the test's side.
    auto fetches = std::make_shared<int>(0);
    gatewayModels = [catalogue, fetches](QString, QString) {
        ++*fetches;
        return claudeModelsOnceReleased(catalogue);
    };
    create(QStringLiteral(R"({"expect":"providers/set"}
{"reply":{"result":{}}}
)"));
    waitForTask(adapter->saveBaseUrl(QStringLiteral("https://gw.example")));

    const auto starting = startTask(adapter->start());
    // Waiting for the fetch pins the order: the start has already passed a key to the gateway call
    // and is suspended there, so the save below lands in the middle of it.
    ASSERT_TRUE(waitUntil([&] { return *fetches == 1; }));
    waitForTask(adapter->saveApiKey(QStringLiteral("sk-new")));
    // Lets the suspended start resume after the key has changed. It must end in an error, with no
    // agent process started.
    catalogue.complete(QStringList{QStringLiteral("claude-haiku-9")});
    ASSERT_TRUE(waitUntil([&] { return starting->done; }));
    ASSERT_TRUE(starting->error);
    EXPECT_EQ(errorMessage(starting->error), QStringLiteral("Claude ACP client is not started"));
    EXPECT_EQ(agentStarts(), 0u);

    waitForTask(adapter->start());
    ASSERT_EQ(agentStarts(), 1u);
    // Checks the environment actually given to the process, since that is how the key reaches the
    // agent; the single start must carry "sk-new".
    EXPECT_EQ(agent->launches().back()["environment"].value("ANTHROPIC_API_KEY", Json()), "sk-new");
}
