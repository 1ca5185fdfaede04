#include "main/app_context.h"

#include "agent_kernel/antigravity/antigravity_kernel_manager.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "agent_kernel/claude/claude_kernel_manager.h"
#include "agent_kernel/devin/devin_kernel_adapter.h"
#include "agent_kernel/devin/devin_kernel_manager.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/keychain_credential_store.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "memory/session_memory_service.h"
#include "services/account_sync/account_snapshot_store.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/routes/api_reply_rule_routes.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/opencode_execution_host_service.h"
#include "services/skills/reply_rules_store.h"

#include "support/event_loop.h"
#include "support/map_keychain.h"
#include "devcloud/fake_cloud.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMap>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr const char *kSignedInAccount = "ann@example.com";

class AppContextTest : public ::testing::Test {
protected:
    AppContextOptions options()
    {
        AppContextOptions made;
        made.applicationSupportRoot = root.filePath(QStringLiteral("support"));
        made.preferencesFile = root.filePath(QStringLiteral("data/preferences.json"));
        made.diagnosticLogFolder = root.filePath(QStringLiteral("logs"));
        made.documentsFolder = root.filePath(QStringLiteral("documents"));
        made.cloudBaseUrl = cloud.url();
        made.keychain = keychain;
        made.clock = &clock;
        made.serviceStopped = [this](const QString &name) { stopped << name; };
        return made;
    }

    void signIn(AppContext &context)
    {
        const Json answer = {{"ok", true},
                             {"token", "a1"},
                             {"refresh_token", "r1"},
                             {"email", kSignedInAccount},
                             {"access_expires_at", clock.now().secondsSinceEpoch() + 7200},
                             {"device_id", "dev-7"}};
        cloud.on("POST", QStringLiteral("/api/auth/login"), FakeResponse::json(200, json::dump(answer)));
        ASSERT_EQ(waitForTask(context.auth().login(QStringLiteral("ann"), QStringLiteral("pw"))), std::nullopt);
    }

    TempDir root;
    VirtualClock clock;
    FakeCloud cloud;
    std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
    QStringList stopped;
};

TEST_F(AppContextTest, StartsOnItsFoldersWithTheServicesWiredToEachOther)
{
    AppContext context(options());
    waitForTask(context.start());
    EXPECT_TRUE(context.auth().isLoaded());

    // Sign-in binds the device through the context's registry and keeps the
    // tokens in its keychain; the API client asks the same account service.
    signIn(context);
    EXPECT_EQ(context.devices().deviceId(), QStringLiteral("dev-7"));
    EXPECT_EQ(keychain->entries.value(QStringLiteral("Tovira/user_auth.token")), QStringLiteral("a1"));
    EXPECT_EQ(context.api().userToken(), QStringLiteral("a1"));
    EXPECT_EQ(context.api().accountCacheId(), QString::fromUtf8(kSignedInAccount));

    // The routes keep their local copies in the context's snapshot storage,
    // sealed with the key in its keychain, in its preference file.
    cloud.on("GET", QStringLiteral("/api/reply_rules"),
             FakeResponse::json(200, R"({"reply_rules":{"version":1,"fixed_rules":[],"optional_rules":[]}})"));
    const Json fetched = waitForTask(api_routes::getReplyRulesByScope(context.api()));
    EXPECT_EQ(fetched["status"], "cloud");
    const ReplyRulesStore localCopy(context.snapshots(), context.clock(), QString::fromUtf8(kSignedInAccount),
                                    QStringLiteral("global_default"));
    const std::optional<JsonObject> kept = waitForTask(localCopy.load());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->json(), fetched);
    EXPECT_TRUE(keychain->entries.contains(QStringLiteral("Tovira/local_cache.aes_key.v1")));
    EXPECT_TRUE(FilePreferenceStore(root.filePath(QStringLiteral("data/preferences.json")))
                    .keys(QString::fromLatin1(AccountSnapshotStore::kKeyPrefix))
                    .size()
                == 1);

    // Sign-out clears the account's copies from that same storage.
    cloud.on("POST", QStringLiteral("/api/auth/logout"), FakeResponse::json(200, "{}"));
    waitForTask(context.auth().logout());
    EXPECT_EQ(waitForTask(localCopy.load()), std::nullopt);
    EXPECT_TRUE(context.snapshots().memoryKeys().isEmpty());
}

TEST_F(AppContextTest, KeepsSessionMemoryInTheDataFolderAndLogsFrequenciesItCouldNotSave)
{
    AppContext context(options());
    const QString memoryRoot = root.filePath(QStringLiteral("support/Kelvra/memory"));
    EXPECT_EQ(context.memory().root(), memoryRoot);

    const QString index = context.memory().projectIndexPath(QStringLiteral("project:p1"));
    ASSERT_TRUE(QDir().mkpath(index + QStringLiteral(".idf.json")));
    waitForTask(context.memory().recordTurn(QStringLiteral("q"), QStringLiteral("a"), QStringLiteral("codex"),
                                            QStringLiteral("project:p1"), QStringLiteral("s1"), QStringLiteral("t1")));
    const QList<JsonObject> records = context.diagnosticLog().recentRecords();
    const bool logged = std::any_of(records.begin(), records.end(), [](const JsonObject &record) {
        return record.json()["component"] == "session_memory"
            && record.json()["event"] == "document_frequencies_not_saved" && record.json()["level"] == "error";
    });
    EXPECT_TRUE(logged);
}

TEST_F(AppContextTest, HoldsOneIdleAccountManagerPerAcpKernelOverItsOwnStores)
{
    keychain->entries.insert(QStringLiteral("Tovira/devin.api_key"), QStringLiteral("dk-1"));
    keychain->entries.insert(QStringLiteral("Tovira/claude.api_key"), QStringLiteral("ck-1"));
    AppContext context(options());
    waitForTask(context.start());

    const KernelAccountManager *managers[] = {&context.devin(), &context.claude(), &context.antigravity()};
    const char *words[] = {"devin", "claude", "antigravity"};
    for (std::size_t index = 0; index < std::size(managers); ++index) {
        EXPECT_EQ(managers[index]->profile().kernelWord, QString::fromLatin1(words[index]));
        // Nothing read yet: no agent or command was started.
        EXPECT_EQ(managers[index]->accountStatus().state, KernelAccountState::unavailable);
    }
    // The adapters keep their keys in the context's keychain.
    EXPECT_EQ(waitForTask(context.devin().adapter().readApiKey()), QStringLiteral("dk-1"));
    EXPECT_EQ(waitForTask(context.claude().adapter().readApiKey()), QStringLiteral("ck-1"));
    waitForTask(context.stop());
}

TEST_F(AppContextTest, StopsInReverseOrderAfterTheWorkInFlightHasEnded)
{
    AppContext context(options());
    waitForTask(context.start());
    signIn(context);
    const QStringList created = context.serviceNames();

    // A route whose request never answers: stopping the API client ends it,
    // and it still reads the snapshot storage, which must outlive the client.
    cloud.on("GET", QStringLiteral("/api/reply_rules"), FakeResponse::stalled());
    const int before = cloud.requestCount();
    const auto pending = startTask(api_routes::getReplyRulesByScope(context.api()));
    ASSERT_TRUE(cloud.waitForRequests(before + 1));
    // Written later, on the event loop: stopping waits for it.
    context.diagnosticLog().record(QStringLiteral("app"), QStringLiteral("stopping"));

    waitForTask(context.stop());

    QStringList reversed = created;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(stopped, reversed);
    EXPECT_TRUE(context.serviceNames().isEmpty());
    ASSERT_TRUE(pending->done);
    ASSERT_TRUE(pending->value);
    EXPECT_EQ((*pending->value)["status"], "empty");

    const QDir logs(root.filePath(QStringLiteral("logs")));
    const QStringList files = logs.entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile log(logs.filePath(files.first()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("\"stopping\""));
}

TEST_F(AppContextTest, MakesTheExecutionHostIdleWithItsConfiguration)
{
    AppContextOptions made = options();
    ExecutionHostConfig cloudMachine;
    cloudMachine.kind = QString::fromLatin1(ExecutionHostConfig::kCloudVm);
    cloudMachine.workerId = QStringLiteral("w1");
    made.executionHost = cloudMachine;
    AppContext context(made);
    EXPECT_FALSE(context.executionHost().state().started);
    EXPECT_EQ(waitForError(context.executionHost().start()), QStringLiteral("KELVRA_EXECUTION_WORKER_TOKEN is required"));
    EXPECT_EQ(context.serviceNames().last(), QStringLiteral("execution host"));
    waitForTask(context.stop());
}

TEST_F(AppContextTest, TheExecutionHostRegistersUnderTheDeviceIdOfTheRegistry)
{
    AppContextOptions made = options();
    made.executionHost = ExecutionHostConfig{};
    AppContext context(made);
    waitForTask(context.start());
    signIn(context);
    cloud.on("POST", QStringLiteral("/api/workers/register"), FakeResponse::json(200, R"({"ok":true})"));

    EXPECT_EQ(waitForTask(context.executionHost().registration().registerWorker({})),
              QStringLiteral("local_desktop_dev-7"));
    const QList<FakeRequest> registrations = cloud.requests("POST", QStringLiteral("/api/workers/register"));
    ASSERT_EQ(registrations.size(), 1);
    EXPECT_EQ(registrations[0].json()["device_id"], "dev-7");
    waitForTask(context.stop());
}

TEST_F(AppContextTest, ACloudAddressThatWouldLeakTheTokenStopsTheConstructionCleanly)
{
    AppContextOptions plainHttp = options();
    plainHttp.cloudBaseUrl = QStringLiteral("http://cloud.example");
    // The services made before the API client go again with the failed
    // construction (the sanitizer build sees any that would not).
    EXPECT_THROW(AppContext{plainHttp}, ArgumentError);
}

} // namespace
