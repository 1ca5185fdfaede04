/*
 * Drives the settings state for a user-supplied API through saving, fetching models and testing
 * the connection, with HTTP answered by a fake endpoint. Each test fills the public fields, runs
 * an action to its end with waitForTask, then compares the state's status and lists with what the
 * fakes recorded. googletest builds a new fixture per test, so stored keys, preferences and canned
 * replies don't carry over. Within a test the order of calls matters, because adding a model also
 * selects it and later fetches build on that selection.
 */
#include "devcloud/fake_cloud.h"
#include "providers/settings/ai_settings_screen_state.h"
#include "services/settings/model_preferences_service.h"
#include "support/event_loop.h"
#include "support/fake_ai_settings_services.h"
#include "support/qt_printers.h"
#include "support/text_fixture.h"

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

namespace ai_settings_user_api_tests {

// The user API panel against a real endpoint on the loopback interface.
class AiSettingsUserApi : public ::testing::Test {
protected:
    FakeCloud endpoint;
    FakeAiSettingsServices services;
    // Works on the same preferenceStore as the state, so tests can check what was persisted apart
    // from what the state holds in memory. It and state are built from services, so services has
    // to stay declared above them.
    ModelPreferencesService preferences{services.preferenceStore, services.codexUpdates, services.virtualClock};
    AISettingsScreenState state{services};

    void SetUp() override
    {
        // initState fills apiKeyField from storage, so the fields are set only after it has
        // finished.
        waitForTask(state.initState());
        // The path in the base URL must survive: replies are registered under /gw/v1/models and
        // /gw/v1/messages.
        state.baseUrlField = endpoint.url() + q("/gw");
        state.apiKeyField = q("sk-user");
    }

    QByteArray modelsBody(int claudes, int others)
    {
        // modelsBody(1, 1) gives {"data": [{"id": "claude-0"},{"id": "other-0"}]}, with the claude
        // ids first.
        QStringList ids;
        for (int i = 0; i < claudes; ++i)
            ids.append(QStringLiteral(R"({"id": "claude-%1"})").arg(i));
        for (int i = 0; i < others; ++i)
            ids.append(QStringLiteral(R"({"id": "other-%1"})").arg(i));
        return (QStringLiteral(R"({"data": [)") + ids.join(u',') + QStringLiteral("]}")).toUtf8();
    }
};

TEST_F(AiSettingsUserApi, MissingFieldsAreReportedBeforeAnythingIsSent)
{
    struct Case {
        const char *name;
        const char *url;
        const char *key;
        std::function<QCoro::Task<void>(AISettingsScreenState &)> action;
        const char *status;
    };
    const Case cases[] = {
        {"save without a key", "https://x.example", "", [](auto &s) { return s.saveCustomApi(); },
         "需要 URL 和 API Key 才能保存"},
        {"test without a model", "https://x.example", "sk", [](auto &s) { return s.testConnection(); },
         "需要 URL、API Key 和模型"},
        {"fetch without a URL", " ", "sk", [](auto &s) { return s.fetchModels(); }, "请先填写 Base URL 和 API Key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        state.baseUrlField = q(c.url);
        state.apiKeyField = q(c.key);
        // The rows share one state, so a status may be left over from the row before. The three
        // messages differ, which makes each comparison prove its own row.
        waitForTask(c.action(state));
        EXPECT_EQ(state.statusText().in(ToviraLocalizations::chinese()), q(c.status));
        EXPECT_EQ(state.statusSuccess(), std::optional<bool>(false));
    }
    EXPECT_EQ(endpoint.requestCount(), 0);
}

TEST_F(AiSettingsUserApi, FetchPicksEightWellKnownModelsAndKeepsTheSelectedOne)
{
    state.addModelField = q("my-own");
    waitForTask(state.addCustomModel());
    endpoint.on("GET", q("/gw/v1/models"), FakeResponse::json(200, modelsBody(10, 10)));
    waitForTask(state.fetchModels());

    EXPECT_EQ(state.statusText().in(ToviraLocalizations::chinese()), q("已获取 20 个模型"));
    EXPECT_EQ(state.statusText().in(ToviraLocalizations::english()), q("20 models fetched"));
    // The 10 claude ids, the 10 others and my-own, which the endpoint did not list, make 21. The
    // status counts just the 20 fetched ones.
    EXPECT_EQ(state.userApiCandidates().size(), 21);
    EXPECT_EQ(state.userApiCandidates().last(), q("my-own")) << "the selected model stays, at the end";
    EXPECT_EQ(state.selectedUserApiModel(), q("my-own"));
    // my-own was visible before the fetch and is still a candidate, so the
    // visible set is kept as it was.
    EXPECT_EQ(state.visibleUserApiModels(), QStringList{q("my-own")});
    const FakeRequest request = endpoint.lastRequest();
    // Nothing was saved in this test, so the header shows that fetching takes the key from the
    // field.
    EXPECT_EQ(request.header("x-api-key"), QByteArray("sk-user"));

    // With no visible model left to keep, the next fetch has to choose a default set. Until then
    // the dropdown still offers the selected model.
    waitForTask(state.setVisibleModels({}));
    EXPECT_EQ(state.dropdownModels(), QStringList{q("my-own")});
    waitForTask(state.fetchModels());
    // my-own takes one of the eight places, which leaves seven for fetched models.
    EXPECT_EQ(state.visibleUserApiModels().size(), 8);
    EXPECT_EQ(state.visibleUserApiModels().first(), q("my-own"));

    QStringList stored;
    for (const ModelRef &ref : preferences.readUserApiModelRefs())
        stored.append(ref.modelId);
    // The comparison covers order as well as content: all 21 candidates are stored, not just the
    // eight visible ones.
    EXPECT_EQ(stored, state.userApiCandidates());
}

TEST_F(AiSettingsUserApi, AFailedFetchLeavesTheCandidates)
{
    state.addModelField = q("keep-me");
    waitForTask(state.addCustomModel());
    endpoint.on("GET", q("/gw/v1/models"), FakeResponse::json(401, R"({"error": {"message": "bad key"}})"));
    waitForTask(state.fetchModels());
    // A failed fetch reports the HTTP code even though the body carries a message, while a failed
    // connection test shows that message.
    EXPECT_EQ(state.statusText().in(ToviraLocalizations::chinese()), q("获取失败：HTTP 401"));
    EXPECT_EQ(state.statusText().in(ToviraLocalizations::english()), q("Fetch failed: HTTP 401"));
    EXPECT_EQ(state.userApiCandidates(), QStringList{q("keep-me")});
    EXPECT_FALSE(state.fetchingUserApiModels());
}

TEST_F(AiSettingsUserApi, TestUsesTheFieldsBeforeTheyAreSaved)
{
    // testConnection needs a model besides the two fields, and adding one selects it.
    state.addModelField = q("claude-x");
    waitForTask(state.addCustomModel());
    endpoint.on("POST", q("/gw/v1/messages"), FakeResponse::json(200, R"({"content": [{"type": "text", "text": "OK"}]})"));
    waitForTask(state.testConnection());
    EXPECT_EQ(state.statusText().in(ToviraLocalizations::chinese()), q("连接成功 ✓ 模型 claude-x 可用"));
    EXPECT_EQ(state.statusText().in(ToviraLocalizations::english()), q("Connected ✓ the model claude-x is available"));
    EXPECT_EQ(state.statusSuccess(), std::optional<bool>(true));
    EXPECT_TRUE(services.credentialStore.values().isEmpty()) << "testing stores nothing";

    // Registering the same method and path again replaces the earlier reply, so the second attempt
    // gets the 401.
    endpoint.on("POST", q("/gw/v1/messages"), FakeResponse::json(401, R"({"error": {"message": "bad key"}})"));
    waitForTask(state.testConnection());
    EXPECT_EQ(state.statusText().in(ToviraLocalizations::chinese()), q("失败：bad key"));
    EXPECT_EQ(state.statusText().in(ToviraLocalizations::english()), q("Failed: bad key"));
    EXPECT_EQ(state.statusSuccess(), std::optional<bool>(false));
}

TEST_F(AiSettingsUserApi, SavingKeepsTheKeySecretAndAChangedUrlDropsTheModels)
{
    state.addModelField = q("claude-x");
    waitForTask(state.addCustomModel());
    waitForTask(state.saveCustomApi());
    EXPECT_EQ(state.statusText().in(ToviraLocalizations::chinese()), q("已保存"));
    EXPECT_EQ(services.credentialStore.values().value(q("api_endpoint.auth_token")), q("sk-user"));
    EXPECT_FALSE(services.preferenceStore.contains(q("api_endpoint.auth_token")));
    // last() must not be called on an empty list, so the test stops here if nothing was published.
    ASSERT_FALSE(services.publishesOf(AiKernel::kelvra).isEmpty());
    const auto loggedIn = services.publishesOf(AiKernel::kelvra).last();
    EXPECT_EQ(loggedIn.authState, q("logged_in"));
    ASSERT_EQ(loggedIn.models.size(), 1);
    EXPECT_EQ(loggedIn.models.first().description, q("电脑 API"));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(loggedIn.models.first().inputModalities, (QStringList{q("text"), q("image")}));

    // Same base URL, new key: the candidates stay.
    state.apiKeyField = q("sk-rotated");
    waitForTask(state.saveCustomApi());
    EXPECT_EQ(state.userApiCandidates(), QStringList{q("claude-x")});
    EXPECT_EQ(services.publishesOf(AiKernel::kelvra).last().authState, q("logged_in"));

    // Only the path changes, from /gw to /other on the same host, and that is enough to drop the
    // models. The state then publishes logged_out although the key stays stored, as the new page
    // below shows.
    state.baseUrlField = endpoint.url() + q("/other");
    waitForTask(state.saveCustomApi());
    EXPECT_TRUE(state.userApiCandidates().isEmpty());
    EXPECT_TRUE(preferences.readUserApiModelRefs().isEmpty());
    EXPECT_EQ(services.publishesOf(AiKernel::kelvra).last().authState, q("logged_out"));
    EXPECT_TRUE(services.publishesOf(AiKernel::kelvra).last().models.isEmpty());

    // The next page finds the key in its field, hidden.
    AISettingsScreenState next(services);
    waitForTask(next.initState());
    EXPECT_EQ(next.apiKeyField, q("sk-rotated"));
    EXPECT_FALSE(next.apiKeyShown);
}

TEST_F(AiSettingsUserApi, AnInvalidBaseUrlIsRefusedOnSave)
{
    state.baseUrlField = q("file:///etc");
    waitForTask(state.saveCustomApi());
    const QString english = state.statusText().in(ToviraLocalizations::english());
    // Only the prefix is compared; the full text is printed if the check fails.
    EXPECT_TRUE(english.startsWith(q("Save failed: "))) << english.toStdString();
    EXPECT_TRUE(services.credentialStore.values().isEmpty());
    EXPECT_FALSE(state.saving());
}

TEST_F(AiSettingsUserApi, AddingAnExistingCandidateMovesItToTheTop)
{
    for (const char *id : {"a", "b", "c"}) {
        state.addModelField = q(id);
        waitForTask(state.addCustomModel());
    }
    waitForTask(state.setVisibleModels({q("a")}));
    state.addModelField = q(" b ");
    waitForTask(state.addCustomModel());
    // Each add goes to the top, so the loop leaves c, b, a. Adding " b " is trimmed to b, which
    // moves up instead of appearing twice, giving b, c, a. It also becomes visible beside a, while
    // c stays hidden, so candidateModels gives b, a.
    EXPECT_EQ(state.userApiCandidates(), (QStringList{q("b"), q("c"), q("a")}));
    EXPECT_EQ(state.candidateModels(), (QStringList{q("b"), q("a")}));
    EXPECT_EQ(state.selectedUserApiModel(), q("b"));
    EXPECT_TRUE(state.addModelField.isEmpty());
    EXPECT_EQ(preferences.readSelectedModelRef().modelId, q("b"));
}

} // namespace ai_settings_user_api_tests
