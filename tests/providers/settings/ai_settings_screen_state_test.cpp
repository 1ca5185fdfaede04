#include "core/errors.h"
#include "providers/settings/ai_settings_screen_state.h"
#include "services/settings/model_preferences_service.h"
#include "support/event_loop.h"
#include "support/fake_ai_settings_services.h"
#include "support/qt_printers.h"
#include "support/text_fixture.h"

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

namespace ai_settings_state_tests {

struct AiPage {
    FakeAiSettingsServices services;
    ModelPreferencesService preferences{services.preferenceStore, services.codexUpdates, services.virtualClock};
    std::unique_ptr<AISettingsScreenState> state = std::make_unique<AISettingsScreenState>(services);

    // Runs the loop until no panel is busy, nothing is queued and the
    // default syncs are done.
    void settle()
    {
        ASSERT_TRUE(waitUntil([&] {
            QCoreApplication::processEvents();
            return !state->codexBusy() && !state->devinBusy() && !state->claudeBusy() && !state->antigravityBusy()
                && state->pendingDefaultSyncs() == 0;
        }));
        QCoreApplication::processEvents();
    }
    void open()
    {
        waitForTask(state->initState());
        settle();
    }
};

void signInCodex(AiPage &page, QList<KernelModelOption> catalog)
{
    page.services.codex.status = aiSettingsSignedIn();
    page.services.codex.catalog = std::move(catalog);
}

TEST(AiSettingsLabels, RuntimeRowTexts)
{
    struct RuntimeCase {
        CodexRuntimeUpdatePhase phase;
        qint64 received;
        qint64 total;
        const char *title;
        bool english = false;
    };
    const RuntimeCase rows[] = {
        {CodexRuntimeUpdatePhase::idle, 0, 0, "检查更新"},
        {CodexRuntimeUpdatePhase::downloading, 5, 0, "正在下载"},
        {CodexRuntimeUpdatePhase::downloading, 50, 100, "正在下载 50%"},
        {CodexRuntimeUpdatePhase::downloading, 1, 200, "正在下载 1%"},
        {CodexRuntimeUpdatePhase::waitingForIdle, 0, 0, "等待当前工作完成"},
        {CodexRuntimeUpdatePhase::retryWait, 0, 0, "等待自动重试"},
        {CodexRuntimeUpdatePhase::downloading, 50, 100, "Downloading 50%", true},
        {CodexRuntimeUpdatePhase::retryWait, 0, 0, "Waiting to retry", true},
    };
    for (const RuntimeCase &row : rows) {
        CodexRuntimeUpdateSnapshot snapshot;
        snapshot.phase = row.phase;
        snapshot.receivedBytes = row.received;
        snapshot.totalBytes = row.total;
        EXPECT_EQ(codexRuntimeRowTitle(snapshot, row.english ? ToviraLocalizations::english() : ToviraLocalizations()),
                  q(row.title));
    }
}

TEST(AiSettingsLabels, SignInAddressesFromAgentsOpenOnlyWhenSecureOrLocal)
{
    const std::pair<const char *, bool> rows[] = {
        {"https://auth.openai.com/oauth?x=1", true},
        {"HTTPS://auth.example.com/", true},
        {"http://localhost:1455/auth/callback", true},
        {"http://127.0.0.1:8080/", true},
        {"http://[::1]:8080/", true},
        {"http://auth.example.com/", false},
        {"http://192.168.1.5/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ms-settings:privacy", false},
        {"https:///nohost", false},
        {"", false},
    };
    for (const auto &[url, openable] : rows) {
        EXPECT_EQ(isOpenableSignInUrl(QUrl(q(url), QUrl::StrictMode)), openable) << url;
    }
}

TEST(AiSettingsLabels, UserApiListRules)
{
    EXPECT_EQ(mergeModels({q(" a "), q(""), q("b"), q("a"), q(" ")}), (QStringList{q("a"), q("b")}));
    EXPECT_EQ(pickPreferredModel({}), QString());
    EXPECT_EQ(pickPreferredModel({q("llama"), q("Claude-Sonnet-4"), q("gpt-5")}), q("Claude-Sonnet-4"));
    EXPECT_EQ(pickPreferredModel({q("llama"), q("mistral")}), q("llama"));

    QStringList twenty;
    for (int i = 0; i < 10; ++i) {
        twenty.append(q("claude-") + QString::number(i));
        twenty.append(q("other-") + QString::number(i));
    }
    const QStringList visible = defaultVisibleModels(twenty, q("other-3"));
    EXPECT_EQ(visible.size(), 8);
    EXPECT_EQ(visible.first(), q("other-3"));
    EXPECT_EQ(defaultVisibleModels(twenty, {}).size(), 8);
    EXPECT_EQ(defaultVisibleModels({q("llama"), q("mistral")}, {}), QStringList{q("llama")});

    const std::pair<const char *, const char *> names[] = {{" https://gw.example.com/v1 ", "gw.example.com"},
                                                           {"not a url", "我的 API"},
                                                           {"", "我的 API"},
                                                           {"file:///x", "我的 API"}};
    for (const auto &[url, name] : names)
        EXPECT_EQ(customApiEndpointNameOf(q(url)), q(name)) << url;
}

TEST(AiSettingsLoad, PicksTheTabFromTheSelectedKernelAndModel)
{
    struct Case {
        const char *name;
        AiKernel kernel;
        ModelSource refSource;
        AiSettingsSource tab;
    };
    const Case cases[] = {
        {"codex", AiKernel::codex, ModelSource::kelvra, AiSettingsSource::codex},
        {"devin", AiKernel::devin, ModelSource::kelvra, AiSettingsSource::devin},
        {"claude", AiKernel::claudeCode, ModelSource::kelvra, AiSettingsSource::claude},
        {"antigravity with a user-API model", AiKernel::antigravity, ModelSource::userApi, AiSettingsSource::userApi},
        {"antigravity with a platform model", AiKernel::antigravity, ModelSource::kelvra, AiSettingsSource::kelvra},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AiPage page;
        page.preferences.saveSelectedAiKernel(c.kernel);
        if (c.refSource == ModelSource::userApi) {
            const QList<ModelRef> refs =
                page.preferences.replaceUserApiModels({q("my-model")}, q("ep-1"), q("gw.example"));
            page.preferences.saveSelectedModelRef(refs.first());
        }
        page.open();
        EXPECT_EQ(page.state->source(), c.tab);
    }
}

TEST(AiSettingsLoad, ATabChosenBeforeTheLoadEndsStaysChosen)
{
    AiPage page;
    page.preferences.saveSelectedAiKernel(AiKernel::codex);
    Completer<void> gate;
    page.services.log.gates.insert(q("getToviraModels"), gate);
    auto loading = startTask(page.state->initState());
    ASSERT_TRUE(waitUntil([&] { return page.services.log.count(q("getToviraModels")) == 1; }));
    page.state->openModelSettingsSource(AiSettingsSource::userApi);
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return loading->done; }));
    page.settle();
    EXPECT_EQ(page.state->source(), AiSettingsSource::userApi);
}

TEST(AiSettingsLoad, TheCloudDefaultWinsOnlyWithARevisionAndNoPendingSync)
{
    struct Case {
        const char *name;
        qint64 revision;
        bool pending;
        AiSettingsSource tab;
    };
    const Case cases[] = {
        {"revision above 0", 3, false, AiSettingsSource::devin},
        {"revision 0", 0, false, AiSettingsSource::kelvra},
        {"a pending Codex sync", 3, true, AiSettingsSource::kelvra},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AiPage page;
        page.services.token.clear(); // keeps the pending sync from running
        page.preferences.saveCodexDefaultPendingSync(c.pending);
        page.services.agentDefault.kernel = AiKernel::devin;
        page.services.agentDefault.modelId = q("swe-1");
        page.services.agentDefault.revision = c.revision;
        page.open();
        EXPECT_EQ(page.state->source(), c.tab);
    }
}

TEST(AiSettingsPlatform, VisibilityKeepsOneModelAndFollowsTheSelection)
{
    AiPage page;
    page.open();
    // Nothing visible was stored: all built-in models became visible and were saved.
    EXPECT_EQ(page.state->visibleToviraModels(), page.state->toviraModels());
    EXPECT_EQ(page.preferences.readVisibleModelRefs().size(), 3);

    waitForTask(page.state->setVisibleToviraModels({}));
    EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::chinese()), q("至少保留一个 Tovira 模型"));
    EXPECT_EQ(page.state->visibleToviraModels().size(), 3);

    waitForTask(page.state->setVisibleToviraModels({q("qwen3.7-plus"), q("unknown")}));
    EXPECT_EQ(page.state->visibleToviraModels(), QStringList{q("qwen3.7-plus")});
    EXPECT_EQ(page.state->selectedToviraModel(), q("qwen3.7-plus"));
    EXPECT_EQ(page.preferences.readSelectedModelRef().modelId, q("qwen3.7-plus"));
}

TEST(AiSettingsPlatform, RefreshReportsCountsAndFailures)
{
    AiPage page;
    page.open();
    page.services.toviraModels = {q("qwen-new"), q("qwen3.8-max")};
    waitForTask(page.state->refreshToviraModels());
    EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::chinese()), q("已获取 2 个 Tovira 模型"));
    EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::english()), q("2 Tovira models fetched"));
    EXPECT_EQ(page.state->visibleToviraModels(), QStringList{q("qwen3.8-max")});
    EXPECT_EQ(page.preferences.readKelvraModels(), (QStringList{q("qwen-new"), q("qwen3.8-max")}));

    page.services.toviraModels.clear();
    waitForTask(page.state->refreshToviraModels());
    EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::chinese()), q("获取 Tovira 模型失败：Tovira 暂无可用模型"));
    EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::english()),
              q("Could not fetch Tovira models: Tovira has no models available"));
    EXPECT_EQ(page.state->statusSuccess(), std::optional<bool>(false));
}

TEST(AiSettingsCodex, RefreshMergesTheCatalogAndPublishesIt)
{
    AiPage page;
    page.preferences.saveSelectedAiKernel(AiKernel::codex);
    signInCodex(page, {aiSettingsOption("gpt-5", {q("low"), q("high")}), aiSettingsOption("gpt-5-mini", {}, true)});
    page.open();
    ASSERT_EQ(page.state->codexCatalog().size(), 2);
    EXPECT_EQ(page.state->codexModel(), q("gpt-5-mini")) << "the default option is taken and saved";
    EXPECT_EQ(page.preferences.readSavedCodexModelId(), q("gpt-5-mini"));
    const auto published = page.services.publishesOf(AiKernel::codex);
    ASSERT_FALSE(published.isEmpty());
    EXPECT_EQ(published.last().authState, q("logged_in"));
    EXPECT_EQ(published.last().workerId, q("local_desktop_dev-1"));
    EXPECT_EQ(published.last().models.size(), 2);
}

TEST(AiSettingsCodex, AFailedListingFallsBackToTheStoredCatalogOrFails)
{
    struct Case {
        const char *name;
        bool stored;
        const char *status;
    };
    const Case cases[] = {
        {"with a stored catalogue", true, "获取最新 Codex 模型失败，当前显示已保存的列表；请稍后重试"},
        {"without one", false, "Codex returned an empty model catalog"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AiPage page;
        if (c.stored)
            page.preferences.saveCodexModelOptions({aiSettingsOption("gpt-old")});
        signInCodex(page, {}); // an empty answer is a failure
        page.open();
        waitForTask(page.state->refreshCodex());
        EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::chinese()), q(c.status));
        EXPECT_EQ(page.state->codexCatalog().size(), c.stored ? 1 : 0);

        // The next good refresh clears the fallback notice.
        page.services.codex.catalog = {aiSettingsOption("gpt-5")};
        waitForTask(page.state->refreshCodex());
        EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::chinese()), c.stored ? QString() : q(c.status));
    }
}

TEST(AiSettingsCodex, ARefreshAskedWhileBusyRunsOnceAfterwardsWithTheRereadFlag)
{
    AiPage page;
    signInCodex(page, {aiSettingsOption("gpt-5")});
    page.open();
    const int before = page.services.log.count(q("codex.refreshAccount"));
    Completer<void> gate;
    page.services.log.gates.insert(q("codex.listModels"), gate);
    auto first = startTask(page.state->refreshCodex());
    ASSERT_TRUE(waitUntil([&] { return page.state->codexBusy(); }));
    waitForTask(page.state->refreshCodex(true));
    waitForTask(page.state->refreshCodex(false));
    page.services.log.gates.remove(q("codex.listModels"));
    gate.complete();
    page.settle();
    EXPECT_EQ(page.services.log.count(q("codex.refreshAccount")) - before, 1);
}

TEST(AiSettingsCodex, AStatusEventDuringARefreshDropsItsResultAndRereadsOnce)
{
    AiPage page;
    page.services.codex.status = aiSettingsSignedOut();
    page.open();
    const int rereads = page.services.log.count(q("codex.refreshAccount:force"));
    const int publishes = page.services.publishesOf(AiKernel::codex).size();
    Completer<void> gate;
    page.services.log.gates.insert(q("codex.initializeAccount"), gate);
    auto refreshing = startTask(page.state->refreshCodex());
    ASSERT_TRUE(waitUntil([&] { return page.services.log.gates.contains(q("codex.initializeAccount")) && page.state->codexBusy(); }));
    // The user finishes signing in while the stale read is held.
    page.services.codex.catalog = {aiSettingsOption("gpt-5")};
    page.services.codex.publish(aiSettingsSignedIn());
    ASSERT_TRUE(waitUntil([&] { return page.state->codexAccount().state == KernelAccountState::signedIn; }));
    page.services.log.gates.remove(q("codex.initializeAccount"));
    gate.complete();
    page.settle();
    EXPECT_EQ(page.services.log.count(q("codex.refreshAccount:force")) - rereads, 1);
    const auto published = page.services.publishesOf(AiKernel::codex);
    for (qsizetype i = publishes; i < published.size(); ++i)
        EXPECT_EQ(published[i].authState, q("logged_in")) << "the stale signed-out read published nothing";
    EXPECT_EQ(page.state->codexCatalog().size(), 1);
}

TEST(AiSettingsCodex, SignInOpensOnlyAcceptableAddresses)
{
    struct Case {
        const char *name;
        const char *authUrl;
        const char *verificationUrl;
        bool launcherWorks;
        const char *opened;
    };
    const Case cases[] = {
        {"https auth page", "https://auth.openai.com/x", "", true, "https://auth.openai.com/x"},
        {"verification page when no auth page", "", "http://localhost:1455/device", true,
         "http://localhost:1455/device"},
        {"plain http to the network", "http://evil.example/login", "", true, nullptr},
        {"a local file", "file:///tmp/x.html", "", true, nullptr},
        {"no address", "", "", true, nullptr},
        {"the launcher fails", "https://auth.openai.com/x", "", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AiPage page;
        page.services.codex.status = aiSettingsSignedOut();
        page.services.codex.challenge.authUrl = q(c.authUrl);
        page.services.codex.challenge.verificationUrl = q(c.verificationUrl);
        page.services.launcherWorks = c.launcherWorks;
        page.open();
        waitForTask(page.state->loginCodex());
        page.settle();
        if (c.opened && c.launcherWorks) {
            ASSERT_EQ(page.services.openedUrls.size(), 1);
            EXPECT_EQ(page.services.openedUrls.first().toString(), q(c.opened));
            EXPECT_NE(page.state->codexAccount().state, KernelAccountState::error);
        } else {
            if (c.launcherWorks) {
                EXPECT_TRUE(page.services.openedUrls.isEmpty()) << "a refused address never reaches the launcher";
            }
            EXPECT_EQ(page.state->codexAccount().state, KernelAccountState::error);
            EXPECT_EQ(page.state->codexAccount().error, q("无法打开 Codex 登录页面"));
        }
        EXPECT_FALSE(page.state->codexBusy());
    }
}

TEST(AiSettingsCodex, DefaultSyncClearsThePendingFlagOnlyWhenTheCloudMatches)
{
    struct Case {
        const char *name;
        bool cloudAlreadyEqual;
        bool updateFails;
        bool token;
        int updates;
        bool pendingAfter;
        const char *status;
    };
    const Case cases[] = {
        {"cloud differs", false, false, true, 1, false, "模型已自动保存"},
        {"cloud already equal", true, false, true, 0, false, "模型已自动保存"},
        {"update fails", false, true, true, 1, true, "模型已保存在本机，账号同步暂时失败；下次打开设置时重试"},
        {"no token", false, false, false, 0, true, "模型已自动保存在本机，正在同步账号"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AiPage page;
        signInCodex(page, {aiSettingsOption("gpt-5", {q("low"), q("high")}), aiSettingsOption("o4", {q("high")})});
        if (!c.token)
            page.services.token.clear();
        page.services.agentDefault.revision = 4;
        page.services.agentDefault.kernel = c.cloudAlreadyEqual ? AiKernel::codex : AiKernel::kelvra;
        page.services.agentDefault.modelId = c.cloudAlreadyEqual ? q("o4") : q("qwen3.8-max");
        page.services.agentDefault.reasoningEffort = c.cloudAlreadyEqual ? q("high") : QString();
        page.open();
        waitForTask(page.state->refreshCodex());
        page.settle();
        if (c.updateFails)
            page.services.log.failures.insert(q("updateAccountAgentDefault"),
                                              std::make_exception_ptr(AppError(q("HTTP 500"))));
        page.services.log.calls.clear();

        waitForTask(page.state->selectCodexModel(q(" o4 ")));
        page.settle();
        EXPECT_EQ(page.preferences.readSelectedAiKernel(), AiKernel::codex);
        EXPECT_EQ(page.preferences.readSavedCodexModelId(), q("o4"));
        EXPECT_EQ(page.state->codexEffort(), q("high"));
        EXPECT_EQ(page.services.log.count(q("updateAccountAgentDefault")), c.updates);
        EXPECT_EQ(page.preferences.readCodexDefaultPendingSync(), c.pendingAfter);
        EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::chinese()), q(c.status));
        if (c.updates == 1 && !c.updateFails) {
            EXPECT_EQ(page.services.updates.last().modelSource, q("codex"));
            EXPECT_EQ(page.services.updates.last().revision, std::optional<qint64>(4));
        }
    }
}

TEST(AiSettingsCodex, APendingSyncRunsWhenAPageWithATokenLoads)
{
    AiPage page;
    page.preferences.saveCodexModelOptions({aiSettingsOption("gpt-5", {q("high")})});
    page.preferences.saveSelectedCodexModel(q("gpt-5"));
    page.preferences.saveCodexDefaultPendingSync(true);
    page.services.agentDefault.revision = 9;
    page.services.agentDefault.kernel = AiKernel::devin; // ignored while a sync is pending
    page.open();
    EXPECT_EQ(page.services.log.count(q("updateAccountAgentDefault")), 1);
    EXPECT_FALSE(page.preferences.readCodexDefaultPendingSync());
    EXPECT_NE(page.state->source(), AiSettingsSource::devin);
}

TEST(AiSettingsCodex, AFailedSaveKeepsTheChoiceShownAndQueuesNoSync)
{
    struct Case {
        const char *name;
        bool effort;
        const char *status;
    };
    const Case cases[] = {{"model", false, "保存 Codex 模型失败，请重试"},
                          {"effort", true, "保存 Codex 推理强度失败，请重试"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AiPage page;
        signInCodex(page, {aiSettingsOption("gpt-5", {q("low"), q("high")}), aiSettingsOption("o4", {q("high")})});
        page.open();
        waitForTask(page.state->refreshCodex());
        page.settle();
        page.services.preferenceStore.setFailWrites(true);
        if (c.effort)
            waitForTask(page.state->selectCodexEffort(q("high")));
        else
            waitForTask(page.state->selectCodexModel(q("o4")));
        page.settle();
        EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::chinese()), q(c.status));
        EXPECT_EQ(page.state->statusSuccess(), std::optional<bool>(false));
        EXPECT_EQ(c.effort ? page.state->codexEffort() : page.state->codexModel(), c.effort ? q("high") : q("o4"));
        EXPECT_EQ(page.services.log.count(q("updateAccountAgentDefault")), 0);
    }
}

TEST(AiSettingsCodex, AnUnknownModelOrEmptyEffortIsIgnored)
{
    AiPage page;
    signInCodex(page, {aiSettingsOption("gpt-5", {q("low")})});
    page.open();
    waitForTask(page.state->refreshCodex());
    const QString model = page.state->codexModel();
    waitForTask(page.state->selectCodexModel(q("nope")));
    waitForTask(page.state->selectCodexEffort(q("  ")));
    EXPECT_EQ(page.state->codexModel(), model);
    EXPECT_FALSE(page.preferences.readCodexDefaultPendingSync());
}

TEST(AiSettingsCodex, RuntimeCheckSkipsWhileTheUpdaterWorks)
{
    AiPage page;
    page.services.updater = std::make_unique<Broadcast<CodexRuntimeUpdateSnapshot>>();
    page.open();
    ASSERT_TRUE(page.state->hasRuntimeUpdater());
    waitForTask(page.state->checkCodexRuntimeUpdate());
    EXPECT_EQ(page.services.log.count(q("checkRuntimeNow")), 1);

    CodexRuntimeUpdateSnapshot downloading;
    downloading.phase = CodexRuntimeUpdatePhase::downloading;
    page.services.snapshot = downloading;
    page.services.updater->publish(downloading);
    EXPECT_EQ(page.state->runtimeSnapshot().phase, CodexRuntimeUpdatePhase::downloading);
    waitForTask(page.state->checkCodexRuntimeUpdate());
    EXPECT_EQ(page.services.log.count(q("checkRuntimeNow")), 1);
}

TEST(AiSettingsVisibility, KernelModelVisibilityIsSavedPerSourceWithoutAMinimum)
{
    AiPage page;
    signInCodex(page, {aiSettingsOption("gpt-5"), aiSettingsOption("o4")});
    page.open();
    waitForTask(page.state->refreshCodex());
    ASSERT_TRUE(page.state->showsVisibilitySection(ModelSource::codex));
    EXPECT_FALSE(page.state->showsVisibilitySection(ModelSource::devin));

    waitForTask(page.state->setKernelModelVisible(ModelSource::codex, page.state->codexCatalog(), {q("o4")}));
    EXPECT_EQ(page.state->visibleModelsOf(ModelSource::codex), QStringList{q("o4")});
    QStringList stored;
    for (const ModelRef &ref : page.preferences.readVisibleModelRefs()) {
        if (ref.source == ModelSource::codex)
            stored.append(ref.modelId);
    }
    EXPECT_EQ(stored, QStringList{q("o4")});

    waitForTask(page.state->setKernelModelVisible(ModelSource::codex, page.state->codexCatalog(), {}));
    EXPECT_TRUE(page.state->visibleModelsOf(ModelSource::codex).isEmpty());
    EXPECT_TRUE(page.state->statusText().key.isEmpty());
}

TEST(AiSettingsDevin, OpeningTheTabSignedOutStartsOneAutomaticSignIn)
{
    AiPage page;
    page.services.devin.status = aiSettingsSignedOut();
    page.open();
    page.state->openModelSettingsSource(AiSettingsSource::devin);
    page.settle();
    EXPECT_EQ(page.services.log.count(q("devin.startLogin")), 1);

    waitForTask(page.state->refreshDevin());
    page.settle();
    EXPECT_EQ(page.services.log.count(q("devin.startLogin")), 1) << "still signed out: no second sign-in";

    // Signing in clears the mark; a later sign-out earns one more try.
    page.services.devin.publish(aiSettingsSignedIn());
    page.settle();
    page.services.devin.publish(aiSettingsSignedOut());
    page.settle();
    waitForTask(page.state->refreshDevin());
    page.settle();
    EXPECT_EQ(page.services.log.count(q("devin.startLogin")), 2);
}

TEST(AiSettingsDevin, KeyActions)
{
    AiPage page;
    page.services.devin.status = aiSettingsSignedOut();
    page.open();
    waitForTask(page.state->saveDevinApiKey());
    EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::chinese()), q("请输入 Devin API Key"));

    page.services.devin.afterLogin = aiSettingsSignedIn();
    page.state->devinKeyField = q(" cog_123 ");
    waitForTask(page.state->saveDevinApiKey());
    page.settle();
    EXPECT_EQ(page.services.devin.storedKey, q("cog_123"));
    EXPECT_TRUE(page.state->devinKeyStored());
    EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::chinese()), q("API Key 已保存，正在登录"));
    EXPECT_EQ(page.state->devinKeyField, q(" cog_123 ")) << "the field keeps its text";
    EXPECT_EQ(page.state->devinAccount().state, KernelAccountState::signedIn);

    waitForTask(page.state->logoutDevin());
    page.settle();
    EXPECT_FALSE(page.state->devinKeyStored());
    EXPECT_EQ(page.services.publishesOf(AiKernel::devin).last().authState, q("logged_out"));
    EXPECT_TRUE(page.services.publishesOf(AiKernel::devin).last().models.isEmpty());
}

TEST(AiSettingsClaude, UpdatingTheConnectionWithAnEmptyFieldKeepsTheStoredKey)
{
    AiPage page;
    page.services.claude.status = aiSettingsSignedIn();
    page.services.claude.storedKey = q("sk-ant-stored");
    page.open();
    ASSERT_TRUE(page.state->claudeKeyStored());
    page.state->claudeBaseUrlField = q("https://relay.example.com");
    waitForTask(page.state->saveClaudeApiKey());
    page.settle();
    EXPECT_EQ(page.services.claude.storedBaseUrl, q("https://relay.example.com"));
    EXPECT_EQ(page.services.claude.storedKey, q("sk-ant-stored"));
    EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::chinese()), q("Claude 连接已保存，API Key 只保存在本机安全存储"));

    // A refused base URL shows the adapter's text and stores no key.
    page.services.log.failures.insert(q("claude.saveBaseUrl"),
                                      std::make_exception_ptr(ArgumentError(q("请输入有效的 Claude API 地址"))));
    page.state->claudeKeyField = q("sk-ant-new");
    waitForTask(page.state->saveClaudeApiKey());
    page.settle();
    EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::chinese()), q("请输入有效的 Claude API 地址"));
    EXPECT_EQ(page.services.claude.storedKey, q("sk-ant-stored"));

    waitForTask(page.state->logoutClaude());
    page.settle();
    EXPECT_FALSE(page.state->claudeKeyStored());
    EXPECT_EQ(page.services.publishesOf(AiKernel::claudeCode).last().authState, q("logged_out"));
}

TEST(AiSettingsAccountSignIn, ConsoleAndGoogleSignInShowTheAddressWithoutOpeningIt)
{
    struct Case {
        const char *name;
        AiKernel kernel;
        const char *authUrl;
        const char *status;
    };
    const Case cases[] = {
        {"claude with an address", AiKernel::claudeCode, "https://console.anthropic.com/x",
         "请在浏览器中完成授权：https://console.anthropic.com/x"},
        {"claude without", AiKernel::claudeCode, "", "已打开 Anthropic Console 登录，请在浏览器中完成授权"},
        {"antigravity with an address", AiKernel::antigravity, "https://accounts.google.com/o",
         "请在浏览器中完成授权：https://accounts.google.com/o"},
        {"antigravity without", AiKernel::antigravity, "", "已打开 Google 登录，请在浏览器中完成授权"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AiPage page;
        auto &kernel = c.kernel == AiKernel::claudeCode ? page.services.claude : page.services.antigravity;
        kernel.status = aiSettingsSignedOut();
        kernel.challenge.authUrl = q(c.authUrl);
        page.open();
        if (c.kernel == AiKernel::claudeCode)
            waitForTask(page.state->loginClaudeConsole());
        else
            waitForTask(page.state->loginAntigravity());
        page.settle();
        EXPECT_EQ(page.state->statusText().in(ToviraLocalizations::chinese()), q(c.status));
        EXPECT_EQ(page.state->statusSuccess(), std::optional<bool>(true));
        EXPECT_TRUE(page.services.openedUrls.isEmpty());
    }
}

TEST(AiSettingsAntigravity, AModelListFailureBecomesTheAccountsError)
{
    AiPage page;
    page.services.antigravity.status = aiSettingsSignedIn();
    page.open();
    page.services.log.failures.insert(q("antigravity.listModels"),
                                      std::make_exception_ptr(AppError(q("agy_acp_server exited"))));
    waitForTask(page.state->refreshAntigravity());
    page.settle();
    EXPECT_EQ(page.state->antigravityAccount().state, KernelAccountState::error);
    EXPECT_EQ(page.state->antigravityAccount().error, q("agy_acp_server exited"));
    EXPECT_EQ(page.services.publishesOf(AiKernel::antigravity).last().authState, q("logged_out"));
}

TEST(AiSettingsPublishing, WithoutATokenNothingIsPublishedAndNothingShown)
{
    AiPage page;
    page.services.token = q("  ");
    signInCodex(page, {aiSettingsOption("gpt-5")});
    page.services.devin.status = aiSettingsSignedIn();
    page.open();
    waitForTask(page.state->refreshCodex());
    waitForTask(page.state->refreshDevin());
    page.settle();
    EXPECT_TRUE(page.services.publishes.isEmpty());
    EXPECT_TRUE(page.state->statusText().key.isEmpty());
}

TEST(AiSettingsLifetime, ResultsArrivingAfterTheStateIsGoneAreDropped)
{
    AiPage page;
    signInCodex(page, {aiSettingsOption("gpt-5")});
    page.open();
    Completer<void> gate;
    page.services.log.gates.insert(q("codex.listModels"), gate);
    auto refreshing = startTask(page.state->refreshCodex());
    ASSERT_TRUE(waitUntil([&] { return page.state->codexBusy(); }));
    page.state->dispose();
    page.state.reset();
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return refreshing->done; }));
    EXPECT_FALSE(refreshing->error);
}

} // namespace ai_settings_state_tests
