/*
 * Runs the composer's model selection against scripted cloud routes and a scripted account
 * database, over real preference services in memory. A test sets the fields of the fake, calls the
 * state and then checks the selection, the stored pending change and the uploads the fake
 * recorded. Loading picks one profile among the cache, the database, the cloud and a pending local
 * change, mostly by revision. A choice made in a session is first stored as pending and then
 * uploaded in the background, so tests wait for the pending flag to fall before they look at the
 * outcome. The remaining tests cover the offered list and the reasoning efforts, which depend on
 * which kernels are signed in.
 */
#include "providers/composer/composer_models.h"

#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "services/account_sync/session_agent_profile_sync_service.h"
#include "services/cloud/api_request_exception.h"
#include "services/settings/model_preferences_service.h"
#include "support/event_loop.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

SessionAgentProfileState composerProfile(const QString &sessionId, AiKernel kernel, const QString &source,
                                         const QString &modelId, qint64 revision, const QString &effort = {})
{
    SessionAgentProfileState profile;
    profile.sessionId = sessionId;
    profile.kernel = kernel;
    profile.modelSource = source;
    profile.modelId = modelId;
    profile.revision = revision;
    profile.reasoningEffort = effort;
    return profile;
}

// The cloud's profile routes and the account database as the test scripts
// them, over real preferences.
class ScriptedModelServices final : public ComposerModelServices {
public:
    // One upload as it was asked for. Refused ones are recorded too, so the length of the list
    // counts attempts, not successes.
    struct Update {
        QString sessionId;
        AiKernel kernel;
        QString modelId;
        QString effort;
        qint64 expectedRevision;
    };

    bool isLoggedIn() const override { return loggedIn; }
    bool hasRestorableSession() const override { return true; }
    // The email and the base URL go into every read and write of a stored profile. The fixture
    // takes them from here as well, so it reaches the same entries as the state under test.
    QString accountEmail() const override { return QStringLiteral("person@example.com"); }
    QString apiBaseUrl() const override { return QStringLiteral("https://cloud.example"); }
    PreferenceStore &preferences() override { return store; }
    ModelPreferencesService &modelPreferences() override { return models; }

    // The session id is ignored: whatever the test put in `database` is the answer for any
    // session, and nullopt means there is no row.
    QCoro::Task<std::optional<SessionAgentProfileState>> loadDatabaseProfile(QString) override
    {
        co_return database;
    }
    QCoro::Task<SessionAgentProfileState> getSessionAgentProfile(QString sessionId) override
    {
        // Counted before the check, so a read that fails counts too and zero means the cloud was
        // not asked at all.
        ++cloudReads;
        if (!cloud)
            throw StateError(QStringLiteral("no profile"));
        // The answer takes the session id asked for, so one scripted profile serves any session.
        SessionAgentProfileState answer = *cloud;
        answer.sessionId = sessionId;
        co_return answer;
    }
    // Runs in a fixed order: record, wait at the gate if there is one, refuse if a refusal is
    // queued, otherwise accept under a new revision. The expected revision is only recorded, never
    // compared, so a conflict happens just when a test queues one. The parameters are taken by
    // value, which keeps them alive in the coroutine while it waits at the gate.
    QCoro::Task<SessionAgentProfileState> updateSessionAgentProfile(QString sessionId, AiKernel kernel,
                                                                    QString modelSource, QString modelId,
                                                                    QString effort, qint64 expected) override
    {
        updates.push_back(Update{sessionId, kernel, modelId, effort, expected});
        if (hold) {
            const Completer<void> gate = *hold;
            // Emptied before the wait, so the gate holds a single upload and one that follows it
            // runs straight through.
            hold.reset();
            co_await gate;
        }
        // Each refusal is used up by one attempt. All of them carry status 409, so only the
        // message can tell a conflict from another refusal.
        if (!refusals.empty()) {
            const QString refusal = refusals.front();
            refusals.pop_front();
            throw ApiRequestException(409, refusal);
        }
        // Raised before answering: starting from 10, the first accepted upload returns revision
        // 11, whatever revision `cloud` holds.
        ++cloudRevision;
        co_return composerProfile(sessionId, kernel, modelSource, modelId, cloudRevision, effort);
    }
    QCoro::Task<void> updateAccountAgentDefault(AiKernel kernel, QString, QString modelId, QString) override
    {
        defaults.append(modelId);
        Q_UNUSED(kernel);
        co_return;
    }
    QCoro::Task<QList<KernelModelOption>> listModels(AiKernel kernel) override
    {
        co_return kernelModels.value(int(kernel));
    }
    void reportAccountError(AiKernel, std::exception_ptr) override {}
    QCoro::Task<KernelAccountStatus> initializeAccount(AiKernel kernel) override { co_return accountStatus(kernel); }
    KernelAccountStatus accountStatus(AiKernel kernel) override
    {
        // A kernel the test did not mention counts as signed out.
        return KernelAccountStatus{kernelStates.value(int(kernel), KernelAccountState::signedOut)};
    }
    QCoro::Task<void> startLogin(AiKernel kernel) override
    {
        logins.append(int(kernel));
        co_return;
    }
    QCoro::Task<void> refreshKelvraModels() override { co_return; }
    QCoro::Task<void> stopLocalRuntimes() override
    {
        ++runtimeStops;
        co_return;
    }

    bool loggedIn = true;
    // The store, the clock and the update channel stand before `models`, which is constructed from
    // them; members are initialised in the order they are declared.
    MemoryPreferenceStore store;
    VirtualClock clock;
    ModelPreferencesService::CodexModelUpdates codexUpdates{BroadcastDelivery::queued};
    ModelPreferencesService models{store, codexUpdates, clock};
    std::optional<SessionAgentProfileState> database;
    // While this is empty, reading the profile from the cloud throws, which is how the tests play
    // a cloud without an answer.
    std::optional<SessionAgentProfileState> cloud;
    std::deque<QString> refusals;
    // Copies of the completer share one state: a test keeps a copy and completes it to let the
    // held upload go on.
    std::optional<Completer<void>> hold;
    std::vector<Update> updates;
    QStringList defaults;
    // Keyed by the kernel's number, like the two containers below; a missing entry gives an empty
    // list.
    QHash<int, QList<KernelModelOption>> kernelModels;
    QHash<int, KernelAccountState> kernelStates;
    QList<int> logins;
    qint64 cloudRevision = 10;
    int cloudReads = 0;
    int runtimeStops = 0;
};

class ModelsFixture {
public:
    ComposerHooks makeHooks()
    {
        ComposerHooks made;
        // Reads the field at each call, so a test can clear or change `selected` after the state
        // has been built.
        made.selectedSessionId = [this] { return selected; };
        made.showInlineError = [this](const QString &error) { inlineError = error; };
        return made;
    }

    void cacheProfile(const SessionAgentProfileState &profile)
    {
        waitForTask(SessionAgentProfileSyncService::write(services.store, services.accountEmail(), profile,
                                                          services.apiBaseUrl()));
    }
    // Looks at the stored change, not at the flag in memory. Both are checked after an upload,
    // since a change left in storage would be picked up again by the next load.
    std::optional<PendingSessionAgentProfile> pending()
    {
        return waitForTask(SessionAgentProfileSyncService::readPending(services.store, services.accountEmail(),
                                                                       services.apiBaseUrl(), selected));
    }

    ScriptedModelServices services;
    QString selected = QStringLiteral("s1");
    QString inlineError;
    int skillReloads = 0;
    // Made before `state`, which receives it; the lambdas only keep `this`, so the fields they use
    // are looked up when they run.
    ComposerHooks hooks = makeHooks();
    ToviraComposerModels state{{services, hooks, [this] { ++skillReloads; }}};
};

// --- which copy of the profile wins ---

struct PrecedenceCase {
    const char *name;
    // For each of the three copies, nullopt means that it does not exist.
    std::optional<qint64> cacheRevision;
    std::optional<qint64> databaseRevision;
    std::optional<qint64> cloudRevision;
    const char *expectedModel;
    qint64 expectedRevision;
};

class ProfilePrecedence : public ::testing::TestWithParam<PrecedenceCase> {};

// Two comparisons are at work. Between cache and database the higher revision wins and a tie goes
// to the database: 6 against 5 keeps the cache, 5 against 5 does not. The cloud's answer is then
// dropped only when it is lower: 3 against 4 is ignored, while 4 against 4 replaces the database's
// model.
TEST_P(ProfilePrecedence, TheHighestRevisionWinsAndTheDatabaseOnATie)
{
    const PrecedenceCase &c = GetParam();
    ModelsFixture f;
    const QString s = QStringLiteral("s1");
    if (c.cacheRevision)
        f.cacheProfile(composerProfile(s, AiKernel::kelvra, "kelvra", "from-cache", *c.cacheRevision));
    if (c.databaseRevision)
        f.services.database = composerProfile(s, AiKernel::kelvra, "kelvra", "from-database", *c.databaseRevision);
    // In the rows without a cloud revision the read throws, and the load still has to finish with
    // the local copy.
    if (c.cloudRevision)
        f.services.cloud = composerProfile(s, AiKernel::kelvra, "kelvra", "from-cloud", *c.cloudRevision);
    waitForTask(f.state.loadSessionAgentProfile(s));
    EXPECT_EQ(f.state.selection().selectedModel.modelId, QString::fromUtf8(c.expectedModel));
    EXPECT_EQ(f.state.selection().profileRevision, c.expectedRevision);
}

// The row's name becomes part of the test's name, where gtest accepts only letters, digits and
// underscores, and it has to be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfilePrecedence,
    ::testing::Values(
        PrecedenceCase{"database_on_equal", 5, 5, std::nullopt, "from-database", 5},
        PrecedenceCase{"newer_cache", 6, 5, std::nullopt, "from-cache", 6},
        PrecedenceCase{"database_alone", std::nullopt, 2, std::nullopt, "from-database", 2},
        PrecedenceCase{"lower_cloud_dropped", std::nullopt, 4, 3, "from-database", 4},
        PrecedenceCase{"equal_cloud_applied", std::nullopt, 4, 4, "from-cloud", 4},
        PrecedenceCase{"nothing_stored", std::nullopt, std::nullopt, std::nullopt, "", 0}),
    [](const ::testing::TestParamInfo<PrecedenceCase> &info) { return std::string(info.param.name); });

TEST(ComposerModels, APlatformProfileWithoutAModelSelectsTheDefaultModel)
{
    ModelsFixture f;
    // The profile exists but its model id is empty, which is what brings in the default. With no
    // profile at all, as in the "nothing_stored" row above, the id stays empty.
    f.services.cloud = composerProfile(QStringLiteral("s1"), AiKernel::kelvra, "kelvra", QString(), 2);
    waitForTask(f.state.loadSessionAgentProfile(QStringLiteral("s1")));
    EXPECT_EQ(f.state.selection().selectedModel.modelId, QStringLiteral("qwen3.8-max"));
}

TEST(ComposerModels, APendingChangeWinsOverTheCloudAndIsUploaded)
{
    ModelsFixture f;
    f.services.cloud = composerProfile(QStringLiteral("s1"), AiKernel::kelvra, "kelvra", "from-cloud", 9);
    // A change left over in storage, based on revision 3. The cloud's 9 is higher, but revisions
    // are not compared while a local change waits to be uploaded.
    PendingSessionAgentProfile change{QStringLiteral("1-1"),
                                      composerProfile(QStringLiteral("s1"), AiKernel::codex, "codex", "gpt-5", 3,
                                                      QStringLiteral("high"))};
    waitForTask(SessionAgentProfileSyncService::writePending(f.services.store, f.services.accountEmail(), change,
                                                             f.services.apiBaseUrl()));
    waitForTask(f.state.loadSessionAgentProfile(QStringLiteral("s1")));
    EXPECT_EQ(f.state.selection().selectedModel, (ModelRef{ModelSource::codex, QStringLiteral("gpt-5")}));
    EXPECT_EQ(f.state.selection().codexEffort, QStringLiteral("high"));
    // The load does not even ask the cloud, whose answer could only compete with the waiting
    // change.
    EXPECT_EQ(f.services.cloudReads, 0);

    ASSERT_TRUE(waitUntil([&] { return !f.state.profilePending(); }));
    ASSERT_EQ(f.services.updates.size(), 1u);
    // The upload names the revision the change was based on, not one read from the cloud.
    EXPECT_EQ(f.services.updates.front().expectedRevision, 3);
    EXPECT_FALSE(f.pending());
    // The number comes from the cloud's answer to the upload, 10 + 1, and replaces the 3 that the
    // change was stored with.
    EXPECT_EQ(f.state.selection().profileRevision, 11);
}

TEST(ComposerModels, TheBusAppliesOnlyAHigherRevisionAndNothingWhilePending)
{
    ModelsFixture f;
    f.services.database = composerProfile(QStringLiteral("s1"), AiKernel::kelvra, "kelvra", "held", 4);
    // Signed out, so the database's revision 4 is what the selection starts from, and the later
    // choice has no way to be uploaded.
    f.services.loggedIn = false;
    waitForTask(f.state.loadSessionAgentProfile(QStringLiteral("s1")));
    ASSERT_EQ(f.state.selection().profileRevision, 4);

    // Neither of these may be applied: the first only equals the held revision 4, and the second
    // is higher but belongs to a session that is not selected.
    f.state.handleSynchronizedAgentProfile(composerProfile(QStringLiteral("s1"), AiKernel::kelvra, "kelvra", "same", 4));
    f.state.handleSynchronizedAgentProfile(composerProfile(QStringLiteral("s2"), AiKernel::kelvra, "kelvra", "other", 9));
    // An accepted profile takes effect some time after the call, as the wait below shows, so the
    // loop gets a turn before the absence of a change is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(f.state.selection().selectedModel.modelId, QStringLiteral("held"));

    f.state.handleSynchronizedAgentProfile(composerProfile(QStringLiteral("s1"), AiKernel::kelvra, "kelvra", "newer", 5));
    ASSERT_TRUE(waitUntil([&] { return f.state.selection().selectedModel.modelId == QStringLiteral("newer"); }));

    // A local change is pending (signed out: it cannot be uploaded).
    waitForTask(f.state.setSelectedModel(ModelRef{ModelSource::kelvra, QStringLiteral("mine")}));
    ASSERT_TRUE(f.state.profilePending());
    // Revision 8 is above the held 5 and would be applied if no local change were waiting; here it
    // would overwrite the user's choice.
    f.state.handleSynchronizedAgentProfile(composerProfile(QStringLiteral("s1"), AiKernel::kelvra, "kelvra", "late", 8));
    QCoreApplication::processEvents();
    EXPECT_EQ(f.state.selection().selectedModel.modelId, QStringLiteral("mine"));
}

TEST(ComposerModels, ADevinIdWithAnEffortSuffixSelectsTheListedModelOnEveryPath)
{
    ModelsFixture f;
    // The id carries the effort as a suffix: "swe-1-high" has to become the model "swe-1" with the
    // effort "high".
    f.services.cloud = composerProfile(QStringLiteral("s1"), AiKernel::devin, "devin", "swe-1-high", 3);
    waitForTask(f.state.loadSessionAgentProfile(QStringLiteral("s1")));
    EXPECT_EQ(f.state.selection().selectedModel, (ModelRef{ModelSource::devin, QStringLiteral("swe-1")}));
    EXPECT_EQ(f.state.selection().devinEffort, QStringLiteral("high"));

    f.state.handleSynchronizedAgentProfile(
        composerProfile(QStringLiteral("s1"), AiKernel::devin, "devin", "swe-2-low-fast", 4));
    ASSERT_TRUE(waitUntil([&] { return f.state.selection().profileRevision == 4; }));
    EXPECT_EQ(f.state.selection().selectedModel, (ModelRef{ModelSource::devin, QStringLiteral("swe-2")}));
    EXPECT_EQ(f.state.selection().devinEffort, QStringLiteral("low-fast"));
    // The id with its suffix must not show up as a further entry beside the listed model either.
    for (const ModelRef &ref : f.state.visibleModels())
        EXPECT_FALSE(ref.modelId.endsWith(QStringLiteral("-high"))) << ref.modelId.toStdString();
}

// --- uploading a change ---

TEST(ComposerModels, AConflictWithAnotherDeviceSendsTheLocalChangeOnceMore)
{
    ModelsFixture f;
    f.services.cloud = composerProfile(QStringLiteral("s1"), AiKernel::kelvra, "kelvra", "theirs", 20);
    // The message marks the refusal as a conflict, which makes the state read the cloud's profile
    // and try again.
    f.services.refusals.push_back(QString::fromUtf8(ToviraComposerModels::kProfileConflict));
    waitForTask(f.state.setSelectedModel(ModelRef{ModelSource::kelvra, QStringLiteral("mine")}));
    ASSERT_TRUE(waitUntil([&] { return !f.state.profilePending(); }));
    ASSERT_EQ(f.services.updates.size(), 2u);
    // No profile was loaded before the choice, so the first attempt expects revision 0. The second
    // expects 20, taken from the cloud's copy; only that revision is adopted, while the model sent
    // is still "mine".
    EXPECT_EQ(f.services.updates.at(0).expectedRevision, 0);
    EXPECT_EQ(f.services.updates.at(1).expectedRevision, 20);
    EXPECT_EQ(f.services.updates.at(1).modelId, QStringLiteral("mine"));
    EXPECT_FALSE(f.pending());
    EXPECT_EQ(f.state.selection().selectedModel.modelId, QStringLiteral("mine"));
}

TEST(ComposerModels, AnotherRefusalLeavesTheChangePending)
{
    ModelsFixture f;
    // Also a 409, but with another message, so it must not be treated as a conflict.
    f.services.refusals.push_back(QStringLiteral("something else"));
    waitForTask(f.state.setSelectedModel(ModelRef{ModelSource::kelvra, QStringLiteral("mine")}));
    ASSERT_TRUE(waitUntil([&] { return f.services.updates.size() == 1; }));
    // One more turn of the loop, in which an unwanted immediate retry would show up.
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.state.profilePending());
    EXPECT_TRUE(f.pending());
    EXPECT_EQ(f.services.cloudReads, 0);

    // The retry (the screen's timer) carries it.
    EXPECT_TRUE(waitForTask(f.state.syncPendingSelectedProfile()));
    EXPECT_FALSE(f.state.profilePending());
}

TEST(ComposerModels, AChoiceDuringAnUploadIsNotClearedByItAndFollowsIt)
{
    ModelsFixture f;
    f.services.hold = Completer<void>();
    // Copied before the upload starts, because the fake empties `hold` as soon as it reaches the
    // gate.
    const Completer<void> gate = *f.services.hold;
    // This returns although the upload is still held: choosing a model waits until the change is
    // stored, not until the cloud answers.
    waitForTask(f.state.setSelectedModel(ModelRef{ModelSource::kelvra, QStringLiteral("first")}));
    ASSERT_TRUE(waitUntil([&] { return f.services.updates.size() == 1; }));
    waitForTask(f.state.setSelectedModel(ModelRef{ModelSource::kelvra, QStringLiteral("second")}));
    // The answer for "first" arrives while "second" is waiting. If it cleared the pending change
    // without comparing, "second" would never be sent and the cloud would keep the older choice.
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return f.services.updates.size() == 2 && !f.state.profilePending(); }));
    EXPECT_EQ(f.services.updates.at(1).modelId, QStringLiteral("second"));
    EXPECT_FALSE(f.pending());
    EXPECT_EQ(f.state.selection().selectedModel.modelId, QStringLiteral("second"));
}

TEST(ComposerModels, AChangeThatCannotBeStoredRollsTheSelectionBack)
{
    ModelsFixture f;
    f.services.cloud = composerProfile(QStringLiteral("s1"), AiKernel::codex, "codex", "gpt-5", 3,
                                       QStringLiteral("high"));
    waitForTask(f.state.loadSessionAgentProfile(QStringLiteral("s1")));
    const ComposerModelSelection before = f.state.selection();
    // Switched on only after the load, so the selection to return to is a complete one with model,
    // effort and revision.
    f.services.store.setFailWrites(true);
    waitForTask(f.state.setSelectedModel(ModelRef{ModelSource::devin, QStringLiteral("swe-1")}));
    // The whole selection is compared, not just the model, so an effort or a kernel left behind
    // from the failed choice would be noticed.
    EXPECT_EQ(f.state.selection(), before);
    EXPECT_FALSE(f.state.profilePending());
    EXPECT_EQ(f.inlineError, QStringLiteral("本机模型设置未保存"));
    // Storing comes before sending: a change that could not be stored does not reach the cloud.
    EXPECT_TRUE(f.services.updates.empty());
}

TEST(ComposerModels, WithoutASessionAChoiceUpdatesTheAccountDefault)
{
    ModelsFixture f;
    // The hook now reports an empty session id, so there is no session profile to change and the
    // choice goes to the account.
    f.selected.clear();
    waitForTask(f.state.setSelectedModel(ModelRef{ModelSource::userApi, QStringLiteral("local"),
                                                  QStringLiteral("account_desktop"), QStringLiteral("电脑 API")}));
    EXPECT_EQ(f.services.defaults, QStringList{QStringLiteral("local")});
    EXPECT_FALSE(f.state.profilePending());
    EXPECT_EQ(f.services.runtimeStops, 1);
    EXPECT_TRUE(f.state.selection().userApiSelected);
    // Between two platform models the runtimes stay.
    waitForTask(f.state.setSelectedModel(ModelRef{ModelSource::kelvra, QStringLiteral("a")}));
    waitForTask(f.state.setSelectedModel(ModelRef{ModelSource::kelvra, QStringLiteral("b")}));
    // The counter stood at 1 after the switch to the user's own API. Leaving that for "a" makes it
    // 2, and going from "a" to "b" adds nothing.
    EXPECT_EQ(f.services.runtimeStops, 2);
}

TEST(ComposerModels, EffortChoicesFollowTheSelectedKernel)
{
    ModelsFixture f;
    f.selected.clear();
    KernelModelOption option;
    option.id = QStringLiteral("gpt-5");
    option.supportedReasoningEfforts = {QStringLiteral("low"), QStringLiteral("high")};
    option.defaultReasoningEffort = QStringLiteral("low");
    f.services.models.saveCodexModelOptions({option});
    // The status has to come before the catalogue, because a catalogue that arrives while Codex is
    // signed out is ignored.
    f.state.setKernelStatus(AiKernel::codex, KernelAccountState::signedIn);
    f.state.handleCodexModelCatalogUpdate({option});

    // Codex is not the selected kernel yet, so this must not reach the Codex effort.
    waitForTask(f.state.setActiveReasoningEffort(QStringLiteral("high")));
    EXPECT_EQ(f.state.selection().codexEffort, QString());

    waitForTask(f.state.setSelectedModel(ModelRef{ModelSource::codex, QStringLiteral("gpt-5")}));
    // No effort is remembered for this model, so the option's own default is taken.
    EXPECT_EQ(f.state.selection().codexEffort, QStringLiteral("low"));
    EXPECT_EQ(f.state.activeReasoningEffortOptions(), option.supportedReasoningEfforts);
    waitForTask(f.state.setActiveReasoningEffort(QStringLiteral("high")));
    EXPECT_EQ(f.state.selection().codexEffort, QStringLiteral("high"));
    // Stored under the model's id, so each model can remember an effort of its own.
    EXPECT_EQ(f.services.models.readCodexReasoningEffort(QStringLiteral("gpt-5")), QStringLiteral("high"));
}

// --- the offered list ---

TEST(ComposerModels, MergeKeepsTheFirstOfEachIdentityAndDropsBlankIds)
{
    // Source, model id and endpoint together make the identity. Of the six entries the third
    // repeats the first and the fourth has a blank id, which leaves four; the two user API entries
    // share an id but both stay, because their endpoints differ.
    const QList<ModelRef> merged = ToviraComposerModels::mergeModelRefs(
        {{ModelSource::devin, QStringLiteral("a")}, {ModelSource::kelvra, QStringLiteral("a")},
         {ModelSource::devin, QStringLiteral("a")}, {ModelSource::codex, QStringLiteral("  ")},
         {ModelSource::userApi, QStringLiteral("a"), QStringLiteral("e1")},
         {ModelSource::userApi, QStringLiteral("a"), QStringLiteral("e2")}});
    ASSERT_EQ(merged.size(), 4);
    EXPECT_EQ(merged.at(0).source, ModelSource::devin);
    EXPECT_EQ(merged.at(1).source, ModelSource::kelvra);
    EXPECT_EQ(merged.at(3).endpointId, QStringLiteral("e2"));
}

TEST(ComposerModels, AKernelRefreshOffersTheChosenModelsAndKeepsTheSelectedOne)
{
    ModelsFixture f;
    f.selected.clear();
    const auto devinOption = [](const char *id) {
        KernelModelOption option;
        option.id = QString::fromUtf8(id);
        return option;
    };
    f.services.models.saveVisibleModelRefs({{ModelSource::devin, QStringLiteral("shown")}});
    f.state.setKernelStatus(AiKernel::devin, KernelAccountState::signedIn);
    waitForTask(f.state.setSelectedModel(ModelRef{ModelSource::devin, QStringLiteral("picked")}));
    // Sets the stored list back to "shown" alone, so "picked" can appear below only because it is
    // the selected model.
    f.services.models.saveVisibleModelRefs({{ModelSource::devin, QStringLiteral("shown")}});
    f.services.kernelModels[int(AiKernel::devin)] = {devinOption("shown"), devinOption("picked"),
                                                     devinOption("hidden")};
    waitForTask(f.state.loadDevinModels());
    QStringList ids;
    for (const ModelRef &ref : f.state.visibleModels()) {
        // The list also holds models of other sources, which a Devin refresh is not about.
        if (ref.source == ModelSource::devin)
            ids.append(ref.modelId);
    }
    // The chosen models come first and the selected one follows; "hidden" is in the catalogue but
    // neither chosen nor selected.
    EXPECT_EQ(ids, (QStringList{QStringLiteral("shown"), QStringLiteral("picked")}));

    // A catalogue while Codex is signed out changes nothing.
    const QList<ModelRef> before = f.state.visibleModels();
    f.state.handleCodexModelCatalogUpdate({devinOption("gpt-5")});
    EXPECT_EQ(f.state.visibleModels(), before);

    // Signed out, Devin offers neither models nor efforts.
    f.state.setKernelStatus(AiKernel::devin, KernelAccountState::signedOut);
    for (const ModelRef &ref : f.state.visibleModels())
        EXPECT_NE(ref.source, ModelSource::devin) << ref.modelId.toStdString();
    EXPECT_TRUE(f.state.devinModelOptions().isEmpty());
    EXPECT_TRUE(f.state.activeReasoningEffortOptions().isEmpty());
}

// A catalogue entry with three efforts, whose default lies in the middle, so a remembered "high"
// can be told from the default.
KernelModelOption codexOption(const char *id, bool isDefault = false)
{
    KernelModelOption option;
    option.id = QString::fromUtf8(id);
    option.isDefault = isDefault;
    option.defaultReasoningEffort = QStringLiteral("medium");
    option.supportedReasoningEfforts = {QStringLiteral("low"), QStringLiteral("medium"), QStringLiteral("high")};
    return option;
}

// What the start reads: the kernels' accounts and lists, the remembered
// kernel and model; a kernel that is not signed in offers nothing.
TEST(ComposerModels, TheStartOffersTheSignedInKernelsModelsAndTheRememberedChoice)
{
    ModelsFixture f;
    f.selected.clear();
    f.services.kernelStates[int(AiKernel::codex)] = KernelAccountState::signedIn;
    f.services.kernelModels[int(AiKernel::codex)] = {codexOption("gpt-5", true), codexOption("gpt-5-mini")};
    f.services.models.saveSelectedAiKernel(AiKernel::codex);
    f.services.models.saveCodexModelOptions({codexOption("gpt-5", true), codexOption("gpt-5-mini")});
    f.services.models.saveSelectedCodexModel(QStringLiteral("gpt-5-mini"));
    f.services.models.saveCodexReasoningEffort(QStringLiteral("gpt-5-mini"), QStringLiteral("high"));

    waitForTask(f.state.initializeModels());
    EXPECT_EQ(f.state.selection().selectedKernel, AiKernel::codex);
    // The remembered model wins over "gpt-5", although the catalogue marks that one as its
    // default.
    EXPECT_EQ(f.state.selection().selectedModel, (ModelRef{ModelSource::codex, QStringLiteral("gpt-5-mini")}));
    EXPECT_EQ(f.state.selection().codexEffort, QStringLiteral("high"));
    EXPECT_EQ(f.state.status(AiKernel::codex), KernelAccountState::signedIn);
    QStringList codex;
    bool platform = false;
    for (const ModelRef &ref : f.state.visibleModels()) {
        if (ref.source == ModelSource::codex)
            codex.append(ref.modelId);
        platform = platform || ref.source == ModelSource::kelvra;
    }
    // Both ways stay open: a platform model and the Codex models.
    EXPECT_EQ(codex, (QStringList{QStringLiteral("gpt-5"), QStringLiteral("gpt-5-mini")}));
    EXPECT_TRUE(platform);
    EXPECT_EQ(f.state.activeReasoningEffortOptions().size(), 3);
    // Codex is signed in already, so the start must not open a sign-in for it.
    EXPECT_TRUE(f.services.logins.isEmpty());

    // Remembered on Devin while Devin is signed out: its sign-in starts.
    f.services.kernelStates[int(AiKernel::codex)] = KernelAccountState::signedOut;
    f.services.models.saveSelectedAiKernel(AiKernel::devin);
    // A second start on the same state: the Codex models offered by the first one have to be
    // withdrawn, not merely left out of a fresh list.
    waitForTask(f.state.initializeModels());
    for (const ModelRef &ref : f.state.visibleModels())
        EXPECT_NE(ref.source, ModelSource::codex) << ref.modelId.toStdString();
    // Exactly one sign-in, for the remembered kernel. Codex is signed out too, but being signed
    // out alone does not start one.
    EXPECT_EQ(f.services.logins, (QList<int>{int(AiKernel::devin)}));
}

// The first start after Codex is signed in: nothing of Codex is stored yet,
// and the catalogue it lists is offered beside the platform's models.
TEST(ComposerModels, TheFirstStartOffersTheCatalogueCodexListsThen)
{
    ModelsFixture f;
    f.services.kernelStates[int(AiKernel::codex)] = KernelAccountState::signedIn;
    f.services.kernelModels[int(AiKernel::codex)] = {codexOption("gpt-5", true), codexOption("gpt-5-mini")};

    waitForTask(f.state.initializeModels());
    QStringList codex;
    for (const ModelRef &ref : f.state.visibleModels()) {
        if (ref.source == ModelSource::codex)
            codex.append(ref.modelId);
    }
    EXPECT_EQ(codex, (QStringList{QStringLiteral("gpt-5"), QStringLiteral("gpt-5-mini")}));
    // Listing the catalogue does not select from it: with nothing remembered, even the entry
    // marked as default leaves the selection on another source.
    EXPECT_NE(f.state.selection().selectedModel.source, ModelSource::codex);
}

} // namespace
