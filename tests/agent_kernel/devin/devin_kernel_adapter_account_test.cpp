// The model catalogue and the account: where a catalogue comes from, the API
// key, signing the agent in, the CLI's sign-in, the status and sign-out.

#include "agent_kernel/devin/devin_kernel_adapter.h"

#include "agent_kernel/devin/devin_model_catalog.h"

#include "devin_kernel_adapter_fixture.h"

#include <gtest/gtest.h>

namespace {

// Configuration options as the agent reports them: one model, which is also the current one, and
// the work mode already at bypass. `arg` replaces every %1, so modelSelector("live") offers the
// single id "live", and a listing of just that id shows which message the catalogue came from.
QString modelSelector(const char *value)
{
    return QStringLiteral(R"([{"id":"model","currentValue":"%1","options":[{"value":"%1","name":"Model %1"}]},{"id":"mode","currentValue":"bypass","options":[{"value":"bypass"}]}])")
        .arg(QString::fromUtf8(value));
}

// Keeps the order of the list, so comparing ids also compares the order of the models; their other
// members are left out.
QStringList idsOf(const QList<KernelModelOption> &models)
{
    QStringList ids;
    for (const KernelModelOption &model : models)
        ids.append(model.id);
    return ids;
}

// Gives the text as a JSON string with its quotes, which is why %4 stands unquoted in the scenario
// below. Dumping escapes the backslashes of a Windows path: C:\Temp becomes "C:\\Temp", where the
// raw path would break the scenario's JSON.
QString jsonText(const QString &text)
{
    return QString::fromStdString(Json(text.toStdString()).dump());
}

// The stored key "key-1" signs the agent in when it starts.
const QString kApiKeySignIn = QStringLiteral(R"({"expect":"authenticate","params":{"methodId":"devin-browser","_meta":{"api_key":"key-1"}}}
{"reply":{"result":{}}}
)");

} // namespace

// The steps share one virtual time and build on each other: the live catalogue is still used at
// 299 s, a probe replaces it at 300 s (p1) and another at 600 s (p2), and the probe at 900 s
// brings nothing.
TEST_F(DevinKernelAdapterTest, ModelsComeFromTheLiveSessionThenAFreshCacheThenAProbe)
{
    // A probe opens its own session in the temp folder, not in the chat's folder, and deletes it
    // afterwards. Its options may come in a later update (p1) or in the answer to session/new
    // (p2), and both ways have to be read.
    create(kApiKeySignIn + QStringLiteral(R"({"expect":"session/new"}
{"reply":{"result":{"sessionId":"acp-1","configOptions":%1}}}
{"expect":"session/prompt"}
{"reply":{"result":{"stopReason":"end_turn"}}}
{"expect":"session/new","params":{"cwd":%4,"mcpServers":[]}}
{"reply":{"result":{"sessionId":"probe-1"}}}
{"notify":{"method":"session/update","params":{"sessionId":"probe-1","update":{"sessionUpdate":"config_option_update","configOptions":%2}}}}
{"expect":"session/delete","params":{"sessionId":"probe-1"}}
{"reply":{"result":{}}}
{"expect":"session/new"}
{"reply":{"result":{"sessionId":"probe-2","configOptions":%3}}}
{"expect":"session/delete","params":{"sessionId":"probe-2"}}
{"reply":{"error":{"code":-32601,"message":"Method not found"}}}
{"expect":"session/new"}
{"reply":{"result":{}}}
)")
               .arg(modelSelector("live"), modelSelector("p1"), modelSelector("p2"),
                    jsonText(QDir::toNativeSeparators(QDir::tempPath()))));
    // Not started and not signed in: the fixed list, without an agent.
    EXPECT_EQ(idsOf(waitForTask(adapter->listModels())), idsOf(DevinModelCatalog::fallback()));
    EXPECT_TRUE(agent->launches().isEmpty());

    // The key is stored after the adapter was built, so it has to be read when the agent starts:
    // the first message after the handshake must already carry key-1.
    credentials.setValues({{QStringLiteral("devin.api_key"), QStringLiteral("key-1")}});
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    waitForTask(handle.completion.task());
    EXPECT_EQ(idsOf(waitForTask(adapter->listModels())), QStringList{QStringLiteral("live")});

    waitForTask(adapter->forgetSession(QStringLiteral("session-1")));
    // One second short of the cache's lifetime. Reading the cache does not renew it: one more
    // second below, 300 s in all, already leads to a probe.
    clock.advance(299s);
    EXPECT_EQ(idsOf(waitForTask(adapter->listModels())), QStringList{QStringLiteral("live")});
    EXPECT_EQ(received("session/new").size(), 1u);

    clock.advance(1s);
    EXPECT_EQ(idsOf(waitForTask(adapter->listModels())), QStringList{QStringLiteral("p1")});
    // The agent reads the deletion in its own process and in real time, so it is awaited before
    // the clock moves on.
    ASSERT_TRUE(waitForReceived("session/delete", 1));

    clock.advance(300s);
    EXPECT_EQ(idsOf(waitForTask(adapter->listModels())), QStringList{QStringLiteral("p2")});
    ASSERT_TRUE(waitForReceived("session/delete", 2));

    // A probe that yields nothing leaves the old catalogue.
    clock.advance(300s);
    EXPECT_EQ(idsOf(waitForTask(adapter->listModels())), QStringList{QStringLiteral("p2")});
    // One session for the turn and three probes. The last probe's answer had no sessionId, so
    // there was nothing to delete and the deletions stay at two.
    EXPECT_EQ(received("session/new").size(), 4u);
    EXPECT_EQ(received("session/delete").size(), 2u);
}

// The running session has reported no options yet. The first listing gives up after three virtual
// seconds and returns the fixed list; the second ends as soon as the options arrive, without the
// clock being moved.
TEST_F(DevinKernelAdapterTest, ListingWaitsForTheLiveSessionsCatalogueAtMostThreeSeconds)
{
    create(kDevinNewSession + QStringLiteral(R"({"expect":"session/prompt"}
{"waitFor":"update"}
{"notify":{"method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"config_option_update","configOptions":%1}}}}
)").arg(modelSelector("late")));
    waitForTask(adapter->startTurn(request()));

    // startTask leaves the listing pending so that the test can move the clock. Waiting for it
    // here would never end, since virtual time stands still meanwhile.
    auto first = startTask(adapter->listModels());
    clock.advance(3s);
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_EQ(idsOf(*first->value), idsOf(DevinModelCatalog::fallback()));

    // Started before the gate opens, so that the listing is already waiting when the update comes
    // in.
    auto second = startTask(adapter->listModels());
    agent->release(QStringLiteral("update"));
    ASSERT_TRUE(waitUntil([&] { return second->done; }));
    EXPECT_EQ(idsOf(*second->value), QStringList{QStringLiteral("late")});
    // The update's options also carry the work mode, which is in place.
    EXPECT_TRUE(waitUntil([&] { return !recordsOf("bypass_mode_active").empty(); }));
}

TEST_F(DevinKernelAdapterTest, TheApiKeyIsStoredTrimmedAndABlankOneDeletesIt)
{
    create(QString());
    waitForTask(adapter->saveApiKey(QStringLiteral("  key-9 ")));
    EXPECT_EQ(credentials.values().value(QStringLiteral("devin.api_key")), QStringLiteral("key-9"));
    EXPECT_EQ(waitForTask(adapter->readApiKey()), QStringLiteral("key-9"));
    waitForTask(adapter->saveApiKey(QStringLiteral("   ")));
    EXPECT_FALSE(credentials.values().contains(QStringLiteral("devin.api_key")));
    // A null and an empty QString compare equal, so this holds for either.
    EXPECT_EQ(waitForTask(adapter->readApiKey()), QString());
}

TEST_F(DevinKernelAdapterTest, TheStatusFollowsTheCliTheSignInAndTheRunningAgent)
{
    credentials.setValues({{QStringLiteral("devin.api_key"), QStringLiteral("key-1")}});
    create(kApiKeySignIn);
    // A stored key alone does not count as signed in, and asking for the status must not launch
    // the agent.
    EXPECT_EQ(waitForTask(adapter->accountStatus()).state, KernelAccountState::signedOut);
    EXPECT_TRUE(agent->launches().isEmpty());
    waitForTask(adapter->start());
    EXPECT_EQ(waitForTask(adapter->accountStatus()),
              (KernelAccountStatus{KernelAccountState::signedIn, QStringLiteral("devin"), {}, {}, {}}));
    // Already signed in, so the challenge is empty and no CLI sign-in runs: the launch count
    // checked below is still 1.
    EXPECT_EQ(waitForTask(adapter->startLogin()), KernelLoginChallenge{});
    waitForTask(adapter->stop());
    EXPECT_EQ(waitForTask(adapter->accountStatus()).state, KernelAccountState::signedOut);
    EXPECT_EQ(agent->launches().size(), 1);

    // A KELVRA_DEVIN_PATH set on the machine running the test could still lead to a CLI, so it is
    // taken out of the environment until the test ends.
    EnvironmentOverride noOverride("KELVRA_DEVIN_PATH", std::nullopt);
    DevinProcessLauncher nowhere;
    // The work folder exists but holds no program, so the search along PATH has to fail.
    nowhere.extraEnvironment.insert(QStringLiteral("PATH"), folder.filePath(QStringLiteral("work")));
    DevinKernelAdapter missing(*log, credentials, store, {.launcher = nowhere, .clock = &clock});
    EXPECT_EQ(waitForTask(missing.accountStatus()),
              (KernelAccountStatus{KernelAccountState::error, QStringLiteral("devin"), {}, {},
                                   QStringLiteral("Devin CLI was not found. Install the official Devin CLI first (or "
                                                  "set KELVRA_DEVIN_PATH).")}));
}

// The agent refuses the key once and accepts the same key on the second attempt. One call
// therefore leaves both an auto_auth_failed and a login_completed record and still returns true.
TEST_F(DevinKernelAdapterTest, ACredentialSignsTheAgentInAndWithoutOneNothingStarts)
{
    create(QStringLiteral(R"({"expect":"authenticate","params":{"methodId":"devin-browser","_meta":{"api_key":"cli-key"}}}
{"reply":{"error":{"code":-32000,"message":"rate limited"}}}
{"expect":"authenticate","params":{"methodId":"devin-browser","_meta":{"api_key":"cli-key"}}}
{"reply":{"result":{}}}
)"));
    EXPECT_FALSE(waitForTask(adapter->authenticateWithCredential()));
    EXPECT_TRUE(agent->launches().isEmpty());

    // The value has two blanks before it, single quotes and blanks inside them, and it stands
    // under a section header. The scenario accepts only the bare "cli-key", so all of that has to
    // be stripped.
    folder.write(QStringLiteral("appdata/devin/credentials.toml"), "[auth]\nwindsurf_api_key =  ' cli-key '\n");
    EXPECT_TRUE(waitForTask(adapter->authenticateWithCredential()));
    ASSERT_EQ(recordsOf("auto_auth_failed").size(), 1u);
    ASSERT_EQ(recordsOf("login_completed").size(), 1u);
    EXPECT_EQ(recordsOf("login_completed")[0]["fields"], Json({{"via", "credential"}}));
    EXPECT_EQ(waitForTask(adapter->accountStatus()).state, KernelAccountState::signedIn);
}

// The CLI never exits here, so the sign-in can only complete because the credentials file changed
// from "old" to "new". The agent has refused "old" before, which is what makes a CLI sign-in
// necessary.
TEST_F(DevinKernelAdapterTest, TheCliSignInIsFollowedUntilItWritesANewCredential)
{
    folder.write(QStringLiteral("appdata/devin/credentials.toml"), "windsurf_api_key = \"old\"\n");
    create(QStringLiteral(R"({"expect":"authenticate","params":{"methodId":"devin-browser","_meta":{"api_key":"old"}}}
{"reply":{"error":{"code":-32000,"message":"expired"}}}
{"expect":"authenticate","params":{"methodId":"devin-browser","_meta":{"api_key":"new"}}}
{"reply":{"result":{}}}
)"));
    agent->setCliScenario({QStringLiteral("auth"), QStringLiteral("login")},
                          QStringLiteral(R"([{"print":"Visit https://login.example/auth?code=SECRET#state now"},{"waitFor":"never"}])"));
    EXPECT_EQ(waitForTask(adapter->startLogin()), KernelLoginChallenge{});
    ASSERT_TRUE(waitUntil([&] { return !recordsOf("cli_login_url").empty(); }));
    // What the query carries never reaches the log.
    EXPECT_EQ(recordsOf("cli_login_url")[0]["fields"]["url"].get<std::string>().find("SECRET"), std::string::npos);

    // The file has to be written before the clock moves: the single step of 500 ms is the only one
    // that lets the adapter look at it again.
    folder.write(QStringLiteral("appdata/devin/credentials.toml"), "windsurf_api_key = \"new\"\n");
    clock.advance(500ms);
    ASSERT_TRUE(waitUntil([&] { return !recordsOf("login_completed").empty(); }));
    EXPECT_EQ(recordsOf("login_completed")[0]["fields"], Json({{"via", "cli_credentials"}}));
    EXPECT_EQ(waitForTask(adapter->accountStatus()).state, KernelAccountState::signedIn);
    // The first launch is the agent, the second the CLI run for the sign-in.
    ASSERT_EQ(agent->launches().size(), 2);
    EXPECT_EQ(agent->launches()[1]["arguments"], Json::array({"auth", "login"}));
}

TEST_F(DevinKernelAdapterTest, ACliSignInThatEndsWithoutACredentialFallsBackToTheBrowser)
{
    create(QStringLiteral(R"({"expect":"authenticate","params":{"methodId":"devin-web"}}
{"reply":{"result":{}}}
)"));
    agent->setCliScenario({QStringLiteral("auth"), QStringLiteral("login")}, QStringLiteral(R"([{"exit":1}])"));
    waitForTask(adapter->startLogin());
    // The CLI exits in real time while the adapter looks in virtual time, so it is unknown how
    // many steps are needed; the clock moves on with every check.
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(500ms);
        return !recordsOf("cli_login_incomplete").empty();
    }));
    ASSERT_TRUE(waitUntil([&] { return !recordsOf("login_completed").empty(); }));
    // Only the sign-ins through a credential name their source in "via"; the browser sign-in
    // writes no fields.
    EXPECT_FALSE(recordsOf("login_completed")[0].contains("fields"));
    EXPECT_EQ(waitForTask(adapter->accountStatus()).state, KernelAccountState::signedIn);
}

TEST_F(DevinKernelAdapterTest, LogoutForgetsTheKeyEndsTheAgentAndSignsTheCliOut)
{
    credentials.setValues({{QStringLiteral("devin.api_key"), QStringLiteral("key-1")}});
    create(kApiKeySignIn);
    agent->setCliScenario({QStringLiteral("auth"), QStringLiteral("logout")}, QStringLiteral(R"([{"exit":0}])"));
    waitForTask(adapter->start());
    waitForTask(adapter->logout());
    EXPECT_TRUE(credentials.values().isEmpty());
    EXPECT_EQ(waitForTask(adapter->accountStatus()).state, KernelAccountState::signedOut);
    ASSERT_EQ(agent->launches().size(), 2);
    EXPECT_EQ(agent->launches()[1]["arguments"], Json::array({"auth", "logout"}));
    EXPECT_TRUE(recordsOf("logout_failed").empty());

    // The same command now hangs. The third launch is this CLI run alone, as logging out does not
    // start the agent again.
    agent->setCliScenario({QStringLiteral("auth"), QStringLiteral("logout")}, QStringLiteral(R"([{"waitFor":"never"}])"));
    auto hanging = startTask(adapter->logout());
    // The CLI must be running before the clock moves, or the 15 s could pass before the adapter
    // has begun to count them.
    ASSERT_TRUE(waitUntil([&] { return agent->launches().size() == 3; }));
    clock.advance(15s);
    ASSERT_TRUE(waitUntil([&] { return hanging->done; }));
    // A CLI that does not finish in time is only recorded; logout itself still succeeds.
    EXPECT_FALSE(hanging->error);
    EXPECT_EQ(recordsOf("logout_failed").size(), 1u);
}
