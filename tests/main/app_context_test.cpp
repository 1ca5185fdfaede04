/*
 * Builds the complete application context against a fake cloud, a map-backed keychain, a virtual
 * clock and a temporary folder, and checks how its services are joined rather than what one of
 * them does alone. The fixture hands out options that point at those fakes; a test constructs a
 * context from them, usually starts it and signs in, and then looks at the outcome from outside:
 * requests the cloud received, keychain entries, files on disk, names of stopped services. Order
 * matters throughout: services are listed in the order they were made and stop in reverse, and the
 * context of a signed-in account opens and closes inside the life of the process-wide one.
 */
#include "main/app_context.h"

#include "main/account_context.h"

#include "agent_kernel/antigravity/antigravity_kernel_manager.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "agent_kernel/claude/claude_kernel_manager.h"
#include "agent_kernel/devin/devin_kernel_adapter.h"
#include "agent_kernel/devin/devin_kernel_manager.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/keychain_credential_store.h"
#include "core/preference_store.h"
#include "core/sqlite_connection_pool.h"
#include "core/virtual_clock.h"
#include "memory/session_memory_service.h"
#include "providers/chat/message_provider.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/account_sync_coordinator.h"
#include "services/account_sync/chat_draft_store.h"
#include "services/account_sync/local_message_store.h"
#include "services/account_sync/account_snapshot_store.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/routes/api_reply_rule_routes.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/opencode_execution_host_service.h"
#include "services/settings/locale_settings_service.h"
#include "services/skills/reply_rules_store.h"

#include "support/environment_override.h"
#include "support/event_loop.h"
#include "support/map_keychain.h"
#include "support/sync_event_fixture.h"
#include "devcloud/fake_account_sync_server.h"
#include "devcloud/fake_cloud.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Written in lower case on purpose: account ids are compared with it directly, and a mixed-case
// address comes back lower-cased, as the account switch below shows.
constexpr const char *kSignedInAccount = "ann@example.com";

// The fakes are members while the contexts are locals of the test bodies, so a context is
// destroyed before the clock and the stop list it points to.
class AppContextTest : public ::testing::Test {
protected:
    // Gives fresh options over the same folders and keychain at each call. A second context built
    // in one test therefore finds what the first one stored, which the restart check relies on.
    AppContextOptions options()
    {
        AppContextOptions made;
        made.applicationSupportRoot = root.filePath(QStringLiteral("support"));
        made.preferencesFile = root.filePath(QStringLiteral("data/preferences.json"));
        made.diagnosticLogFolder = root.filePath(QStringLiteral("logs"));
        made.documentsFolder = root.filePath(QStringLiteral("documents"));
        made.cloudBaseUrl = cloud.url();
        made.keychain = keychain;
        // Held as a plain pointer, so the clock has to outlive the context.
        made.clock = &clock;
        // Names are appended in the order the services stop; the shutdown test compares this list
        // with the order of creation.
        made.serviceStopped = [this](const QString &name) { stopped << name; };
        return made;
    }

    // Scripts the login answer, then logs in through the context. The account comes from the
    // answer's email, not from the typed name: passing another address switches accounts although
    // "ann" is still what is sent. It returns void because the ASSERT macros need that, and a
    // failure here leaves this helper, not the calling test.
    void signIn(AppContext &context, const char *email = kSignedInAccount)
    {
        // The expiry is 7200 seconds, two hours, after the virtual clock's present and not the
        // machine's, since the context is given that clock too.
        const Json answer = {{"ok", true},
                             {"token", "a1"},
                             {"refresh_token", "r1"},
                             {"email", email},
                             {"access_expires_at", clock.now().secondsSinceEpoch() + 7200},
                             {"device_id", "dev-7"}};
        cloud.on("POST", QStringLiteral("/api/auth/login"), FakeResponse::json(200, json::dump(answer)));
        // An empty optional is the success value here; anything in it fails the sign-in.
        ASSERT_EQ(waitForTask(context.auth().login(QStringLiteral("ann"), QStringLiteral("pw"))), std::nullopt);
    }

    TempDir root;
    VirtualClock clock;
    FakeCloud cloud;
    // Shared with the context, so a test can put in entries before construction and read
    // afterwards what the services wrote.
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
    const Json fetched = waitForTask(context.replyRules().getReplyRulesByScope());
    EXPECT_EQ(fetched["status"], "cloud");
    // A second store over the same snapshots, account and scope, independent of the one the routes
    // use. It finds the fetched rules only if the routes wrote under that same account and scope.
    const ReplyRulesStore localCopy(context.snapshots(), context.clock(), QString::fromUtf8(kSignedInAccount),
                                    QStringLiteral("global_default"));
    const std::optional<JsonObject> kept = waitForTask(localCopy.load());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->json(), fetched);
    EXPECT_TRUE(keychain->entries.contains(QStringLiteral("Tovira/local_cache.aes_key.v1")));
    // Opens the preference file anew instead of asking the context, so the copy has to be in the
    // file. Exactly one key with the snapshot prefix is expected, for the one route fetched.
    EXPECT_TRUE(FilePreferenceStore(root.filePath(QStringLiteral("data/preferences.json")))
                    .keys(QString::fromLatin1(AccountSnapshotStore::kKeyPrefix))
                    .size()
                == 1);

    // Sign-out clears the account's copies from that same storage.
    cloud.on("POST", QStringLiteral("/api/auth/logout"), FakeResponse::json(200, "{}"));
    waitForTask(context.auth().logout());
    EXPECT_EQ(waitForTask(localCopy.load()), std::nullopt);
    // The load above finds nothing after sign-out; the copies held in memory must be gone as well.
    EXPECT_TRUE(context.snapshots().memoryKeys().isEmpty());
}

// The context is not started here: session memory and the diagnostic log already work once it is
// constructed.
TEST_F(AppContextTest, KeepsSessionMemoryInTheDataFolderAndLogsFrequenciesItCouldNotSave)
{
    AppContext context(options());
    const QString memoryRoot = root.filePath(QStringLiteral("support/Kelvra/memory"));
    EXPECT_EQ(context.memory().root(), memoryRoot);

    const QString index = context.memory().projectIndexPath(QStringLiteral("project:p1"));
    // A folder is put where the frequency file would go, at the index path plus ".idf.json", so
    // that writing the file fails. mkpath also creates the missing parents, which leaves the
    // occupied name as the obstacle.
    ASSERT_TRUE(QDir().mkpath(index + QStringLiteral(".idf.json")));
    waitForTask(context.memory().recordTurn(QStringLiteral("q"), QStringLiteral("a"), QStringLiteral("codex"),
                                            QStringLiteral("project:p1"), QStringLiteral("s1"), QStringLiteral("t1")));
    const QList<JsonObject> records = context.diagnosticLog().recentRecords();
    // Searches the records instead of taking the last one, because recording a turn may log other
    // things too. Component, event and level must match in the same record.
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

    // The two arrays run in parallel: the manager at an index must report the kernel word at the
    // same index, so a new kernel needs an entry in both.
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
    // Copied before stopping, because the context's own list is empty afterwards.
    const QStringList created = context.serviceNames();

    // A route whose request never answers: stopping the API client ends it,
    // and it still reads the snapshot storage, which must outlive the client.
    cloud.on("GET", QStringLiteral("/api/reply_rules"), FakeResponse::stalled());
    // Signing in has already sent requests, so the wait is relative: with a count of 3 here it
    // waits for the 4th, which is the stalled one.
    const int before = cloud.requestCount();
    // Started without being waited for. Waiting here would hang, since the answer does not come
    // until the client is stopped.
    const auto pending = startTask(context.replyRules().getReplyRulesByScope());
    ASSERT_TRUE(cloud.waitForRequests(before + 1));
    // Written later, on the event loop: stopping waits for it.
    context.diagnosticLog().record(QStringLiteral("app"), QStringLiteral("stopping"));

    waitForTask(context.stop());

    // Services made as a, b, c must have stopped as c, b, a, with none missing and none stopped
    // twice.
    QStringList reversed = created;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(stopped, reversed);
    EXPECT_TRUE(context.serviceNames().isEmpty());
    // By the time stop() has ended, the route must have ended too, with a value and not an error.
    // Its status is "empty" because the cloud gave no answer and no copy had been stored for this
    // account.
    ASSERT_TRUE(pending->done);
    ASSERT_TRUE(pending->value);
    EXPECT_EQ((*pending->value)["status"], "empty");

    const QDir logs(root.filePath(QStringLiteral("logs")));
    const QStringList files = logs.entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile log(logs.filePath(files.first()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The quotation marks are part of the search, so the event must appear as a complete JSON
    // string and not as a piece of longer text.
    EXPECT_TRUE(log.readAll().contains("\"stopping\""));
}

TEST_F(AppContextTest, MakesTheExecutionHostIdleWithItsConfiguration)
{
    AppContextOptions made = options();
    ExecutionHostConfig cloudMachine;
    cloudMachine.kind = QString::fromLatin1(ExecutionHostConfig::kCloudVm);
    cloudMachine.workerId = QStringLiteral("w1");
    made.executionHost = cloudMachine;
    // Construction accepts a configuration that cannot run yet; the missing worker token is
    // reported by the host's start().
    AppContext context(made);
    EXPECT_FALSE(context.executionHost().state().started);
    EXPECT_EQ(waitForError(context.executionHost().start()), QStringLiteral("KELVRA_EXECUTION_WORKER_TOKEN is required"));
    // Being last in the list means being first to stop, so the host goes before the services it
    // was built on.
    EXPECT_EQ(context.serviceNames().last(), QStringLiteral("execution host"));
    waitForTask(context.stop());
}

// Follows one device id from the login answer, through the device registry, into the worker
// registration.
TEST_F(AppContextTest, TheExecutionHostRegistersUnderTheDeviceIdOfTheRegistry)
{
    AppContextOptions made = options();
    made.executionHost = ExecutionHostConfig{};
    AppContext context(made);
    waitForTask(context.start());
    signIn(context);
    cloud.on("POST", QStringLiteral("/api/workers/register"), FakeResponse::json(200, R"({"ok":true})"));

    // The worker id is a prefix plus the registry's id: "dev-7" from signIn gives
    // "local_desktop_dev-7". The request body checked below carries the device id without the
    // prefix.
    EXPECT_EQ(waitForTask(context.executionHost().registration().registerWorker({})),
              QStringLiteral("local_desktop_dev-7"));
    const QList<FakeRequest> registrations = cloud.requests("POST", QStringLiteral("/api/workers/register"));
    ASSERT_EQ(registrations.size(), 1);
    EXPECT_EQ(registrations[0].json()["device_id"], "dev-7");
    waitForTask(context.stop());
}

TEST_F(AppContextTest, LoadsTheLanguageAndStartsTheCodexRuntimeUpdaterInItsOwnDataFolder)
{
    {
        // Lives in its own block so that this store is gone before the context opens the same
        // file.
        FilePreferenceStore stored(root.filePath(QStringLiteral("data/preferences.json")));
        ASSERT_TRUE(stored.setString(QStringLiteral("general.locale"), QStringLiteral("en")));
    }
    AppContext context(options());
    // Read before start(), so the stored language has to be loaded during construction.
    EXPECT_EQ(context.localeSettings().mode(), ToviraLocaleMode::en);
    // The updater saves into the model preferences and the host reads them:
    // both outlive the updater, which outlives the host.
    const QStringList names = context.serviceNames();
    const qsizetype preferences = names.indexOf(QStringLiteral("model preferences"));
    const qsizetype updater = names.indexOf(QStringLiteral("codex runtime updater"));
    // indexOf gives -1 for a missing name, and -1 would pass the "less than" check below. Once
    // this index is known to be 0 or more, the two comparisons also prove that the other two names
    // are present.
    ASSERT_GE(preferences, 0);
    EXPECT_LT(preferences, updater);
    EXPECT_LT(updater, names.indexOf(QStringLiteral("execution host")));

    waitForTask(context.start());
    // The folder may appear some time after start() has ended, hence the polling.
    EXPECT_TRUE(waitUntil(
        [&] { return QDir(root.filePath(QStringLiteral("support/Kelvra/Runtime/Codex/versions"))).exists(); }));
    waitForTask(context.stop());
}

TEST_F(AppContextTest, TheClaudeAdapterListsAGatewaysModelsLikeTheUsersOwnEndpoint)
{
    keychain->entries.insert(QStringLiteral("Tovira/claude.api_key"), QStringLiteral("ck-1"));
    // Programs that start and end at once: the adapter fails to start, after
    // it asked the gateway for its models.
    TempDir tools;
    const QString entry = tools.write(QStringLiteral("entry.js"), "");
    // The overrides are made before the context and so are undone after it is destroyed; the
    // adapter sees them for its whole life.
    const EnvironmentOverride node("TOVIRA_NODE_PATH", QByteArray("/bin/false"));
    const EnvironmentOverride acp("TOVIRA_CLAUDE_ACP_PATH", entry.toUtf8());
    const EnvironmentOverride claude("TOVIRA_CLAUDE_PATH", QByteArray("/bin/false"));
    AppContext context(options());
    const QString gateway = cloud.url() + QStringLiteral("/gw");
    // Set after construction, so the adapter has to pick up the address later than that, from the
    // context's own preferences. The "/gw" path must be kept: the models are asked for at
    // "/gw/v1/models".
    ASSERT_TRUE(context.preferences().setString(QStringLiteral("claude.base_url"), gateway));
    cloud.on("GET", QStringLiteral("/gw/v1/models"), FakeResponse::json(200, R"({"data": [{"id": "claude-x"}]})"));

    // An error is the expected result, because the programs exit at once. What counts is the
    // request sent before that, with the keychain's key in its x-api-key header.
    EXPECT_TRUE(waitForError(context.claude().adapter().start()));
    const QList<FakeRequest> asked = cloud.requests("GET", QStringLiteral("/gw/v1/models"));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.first().header("x-api-key"), QByteArray("ck-1"));
    waitForTask(context.stop());
}

TEST_F(AppContextTest, HoldsOneAccountContextAtATimeFollowingTheSignIn)
{
    // Both callbacks and the listener write into this one list, which makes the order between
    // account services, process services and account changes checkable. It is declared before the
    // context, so it outlives the callbacks.
    QStringList events;
    AppContextOptions made = options();
    made.serviceStopped = [&](const QString &name) { events << QStringLiteral("stopped ") + name; };
    made.accountServiceStopped = [&](const QString &name) { events << QStringLiteral("account stopped ") + name; };
    // Held by pointer so that it can be destroyed halfway through, before a second context opens
    // the same folders.
    auto context = std::make_unique<AppContext>(made);
    // A null account is the closing signal; an opened one is announced with its id.
    const BroadcastSubscription watching = context->accountChanged().listen([&](AccountContext *const &account) {
        events << (account ? QStringLiteral("opened ") + account->accountId() : QStringLiteral("closed"));
    });
    waitForTask(context->start());
    EXPECT_EQ(context->account(), nullptr);

    signIn(*context);
    ASSERT_NE(context->account(), nullptr);
    EXPECT_EQ(context->account()->accountId(), QString::fromLatin1(kSignedInAccount));
    // Prepending builds the expected stop order, the reverse of creation: services a, b become
    // "stopped b", "stopped a". The names are collected now because this account context is gone
    // after the switch.
    QStringList annGoes;
    for (const QString &name : context->account()->serviceNames())
        annGoes.prepend(QStringLiteral("account stopped ") + name);

    // Another account signs in without a sign-out: the first one's context
    // has gone, service by service, before the second one's opens.
    signIn(*context, "Bob@Example.com");
    // The switch may still be closing the first account when the login ends, so the second context
    // is waited for.
    ASSERT_TRUE(waitUntil([&] { return context->account() != nullptr; }));
    EXPECT_EQ(context->account()->accountId(), QStringLiteral("bob@example.com"));
    // The whole sequence is compared, so "closed" must come before the first account's services
    // stop, and the second account opens after the last of them.
    const QStringList switched = QStringList{QStringLiteral("opened ann@example.com"), QStringLiteral("closed")}
                                 + annGoes + QStringList{QStringLiteral("opened bob@example.com")};
    EXPECT_EQ(events, switched);

    // Stopping disposes the account's context before any other service.
    events.clear();
    waitForTask(context->stop());
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.first(), QStringLiteral("closed"));
    // Matching a list against a regular expression needs the whole string to match, so "stopped
    // .*" skips the "account stopped" entries. In closed, account stopped x, stopped y the first
    // process service is at 2 and the last account service at 1, which satisfies the check below.
    const qsizetype firstProcessService = events.indexOf(QRegularExpression(QStringLiteral("stopped .*")));
    EXPECT_EQ(events.lastIndexOf(QRegularExpression(QStringLiteral("account stopped .*"))), firstProcessService - 1);
    context.reset();

    // The next start opens the stored account's context once the tokens are
    // loaded.
    AppContext restarted(options());
    waitForTask(restarted.start());
    ASSERT_NE(restarted.account(), nullptr);
    EXPECT_EQ(restarted.account()->accountId(), QStringLiteral("bob@example.com"));
    waitForTask(restarted.stop());
}

TEST_F(AppContextTest, ATurnRoundTripsThroughTheAccountDatabaseAndSignOutLeavesNoCopyBehind)
{
    FakeAccountSyncServer server(cloud);
    server.echoAcceptedTurns(true);
    AppContext context(options());
    waitForTask(context.start());
    signIn(context);
    // Refers into the context and is valid until the sign-out below; after that account() is null.
    AccountContext &account = *context.account();
    waitForTask(account.start());
    // A held poll shows that the pull loop is running and waiting at the server before the chat
    // sends anything.
    ASSERT_TRUE(waitUntil([&] { return server.heldPolls() == 1; }));

    // The chat state sends through the real outbox and coordinator; the
    // cloud's copy of the user's message and then the agent's reply come
    // back through the pull into the account database and the chat state.
    MessageProvider &chat = account.openSession(QStringLiteral("s1"));
    waitForTask(chat.ready());
    waitForTask(chat.sendReply(QStringLiteral("hello there"), 1, QStringLiteral("fake-model")));
    ASSERT_TRUE(waitUntil([&] { return server.acceptedTurns().size() == 1; }));
    const Json turn = server.acceptedTurns().values().first();
    EXPECT_EQ(json::text(turn, "text"), QStringLiteral("hello there"));
    // Messages whose id begins with "local_" do not count. The text typed here could show up at
    // once as a local entry, and the test wants the copy that came back from the cloud.
    const auto shows = [&chat](const QString &content, const QString &sender) {
        const QList<PushMessage> shown = chat.timelineMessages();
        return std::any_of(shown.begin(), shown.end(), [&](const PushMessage &message) {
            return message.content == content && message.sender == sender && !message.id.startsWith(u"local_");
        });
    };
    // The server queues its copy without ending a poll it holds; the
    // timeline names the user as this client, "mobile", and the agent "ai".
    ASSERT_TRUE(waitUntil([&] {
        if (server.heldPolls() > 0)
            server.releaseHeldPolls();
        return shows(QStringLiteral("hello there"), QStringLiteral("mobile"));
    }));

    Json reply = Json::object();
    reply["session_id"] = "s1";
    reply["sender"] = "assistant";
    reply["content"] = "the agent's reply";
    reply["message_seq"] = 2;
    // Ties the reply to the turn just accepted: a client turn id of "c1" would give "turn-c1".
    reply["turn_id"] = json::fromString(QStringLiteral("turn-") + json::text(turn, "client_turn_id"));
    reply["status"] = "sent";
    EventSpec spec;
    spec.type = QStringLiteral("message.upsert");
    spec.seq = 2;
    spec.entityId = QStringLiteral("m-reply");
    spec.payload = reply;
    spec.sessionId = QStringLiteral("s1");
    server.queueBatch(syncBatchJson({syncEventJson(spec)}, QStringLiteral("tok-2")));
    ASSERT_TRUE(waitUntil([&] { return shows(QStringLiteral("the agent's reply"), QStringLiteral("ai")); }));
    AccountMessagePageRequest fresh;
    fresh.forceFresh = true;
    // Asked through the sync coordinator and not the chat, so a reply that reached only the
    // timeline would fail here.
    const AccountMessagePage stored = waitForTask(account.sync().sessionMessagePage(QStringLiteral("s1"), fresh));
    EXPECT_TRUE(std::any_of(stored.rows.begin(), stored.rows.end(), [](const Json &row) {
        return json::text(row, "body") == QStringLiteral("the agent's reply");
    }));

    // Typed and not sent; then the user signs out.
    waitForTask(account.draftStore(QStringLiteral("s1")).save(QStringLiteral("unsent words")));
    // Waits until a local message copy really exists. Without it, the check for emptiness after
    // sign-out could pass because nothing had been written yet.
    ASSERT_TRUE(waitUntil(
        [&] { return !context.preferences().keys(QString::fromLatin1(LocalMessageStore::kKeyPrefix)).isEmpty(); }));
    cloud.on("POST", QStringLiteral("/api/auth/logout"), FakeResponse::json(200, "{}"));
    waitForTask(context.auth().logout());
    EXPECT_EQ(context.account(), nullptr);
    // Moves virtual time on by a minute and runs what became due, so that a delayed write which
    // would bring a copy back happens before the checks.
    clock.advance(std::chrono::seconds(60));
    drainEvents();

    // No local copy of the chat and no draft, in the preferences or in the
    // account's database.
    EXPECT_TRUE(context.preferences().keys(QString::fromLatin1(LocalMessageStore::kKeyPrefix)).isEmpty());
    EXPECT_TRUE(context.preferences().keys(QString::fromLatin1(ChatDraftStore::kKeyPrefix)).isEmpty());
    SqliteConnectionPool connections;
    AccountLocalDatabaseOptions databaseOptions;
    databaseOptions.applicationSupportRoot = root.filePath(QStringLiteral("support"));
    // Opens the signed-out account's database again with a pool of its own, over the same support
    // folder, since the context no longer has an account to ask.
    AccountLocalDatabase database(QString::fromLatin1(kSignedInAccount), connections, clock, databaseOptions);
    EXPECT_EQ(waitForTask(database.loadDraft(QStringLiteral("s1"))), std::nullopt);
    waitForTask(database.close());
    waitForTask(context.stop());
}

TEST_F(AppContextTest, ACloudAddressThatWouldLeakTheTokenStopsTheConstructionCleanly)
{
    // Differs from the fixture's working options in the address alone, so the exception can be put
    // down to it.
    AppContextOptions plainHttp = options();
    plainHttp.cloudBaseUrl = QStringLiteral("http://cloud.example");
    // The services made before the API client go again with the failed
    // construction (the sanitizer build sees any that would not).
    EXPECT_THROW(AppContext{plainHttp}, ArgumentError);
}

} // namespace
