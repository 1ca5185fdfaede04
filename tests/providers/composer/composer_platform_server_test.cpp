/*
 * Checks what platformServerAheadFor makes of a session and a model selection: either a value with
 * the session id, trimmed model, route and binding, or nothing. Each table row is turned into one
 * session and one selection; a row that wants a value goes on to have its parts compared, the
 * others end once its absence is confirmed. A further test passes no session at all.
 */
#include "providers/composer/composer_platform_server.h"

#include "support/text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

struct AheadCase {
    const char *name;
    AiKernel kernel;
    ModelSource source;
    const char *model;
    bool userApi;
    const char *bindingType;
    // When this is false the test returns before comparing the route, so the route in such a row
    // has no effect.
    bool wanted;
    AiModelRoute route;
};

class PlatformServerAheadRule : public ::testing::TestWithParam<AheadCase> {};

TEST_P(PlatformServerAheadRule, OnlyAModelOfTheOwnKernelInASessionOfThisComputerNeedsTheServer)
{
    const AheadCase &row = GetParam();
    PushSession session;
    session.id = q("s1");
    session.bindingType = QString::fromUtf8(row.bindingType);
    // The trailing space lets the last check prove that the path is trimmed; without it an
    // untrimmed copy would pass as well.
    session.bindingProjectPath = q("/home/user/project ");
    ComposerModelSelection selection;
    selection.selectedKernel = row.kernel;
    selection.selectedModel.source = row.source;
    selection.selectedModel.modelId = QString::fromUtf8(row.model);
    selection.userApiSelected = row.userApi;
    const std::optional<PlatformServerAhead> ahead = platformServerAheadFor(session, selection);
    // An ASSERT ends the test on a mismatch, so the reads through ahead below cannot reach an
    // empty optional.
    ASSERT_EQ(ahead.has_value(), row.wanted) << row.name;
    if (!ahead)
        return;
    EXPECT_EQ(ahead->sessionId, q("s1"));
    EXPECT_EQ(ahead->model, QString::fromUtf8(row.model).trimmed());
    EXPECT_EQ(ahead->route, row.route);
    // The binding as the turn's command carries it, trimmed.
    EXPECT_EQ(json::text(ahead->binding.json(), "binding_project_path"), q("/home/user/project"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformServerAheadRule,
    ::testing::Values(
        AheadCase{"platform model", AiKernel::kelvra, ModelSource::kelvra, " fake-model ", false, "local_project",
                  true, AiModelRoute::kelvraCloud},
        AheadCase{"user endpoint", AiKernel::kelvra, ModelSource::userApi, "claude-x", true, "", true,
                  AiModelRoute::deviceApi},
        AheadCase{"codex", AiKernel::codex, ModelSource::codex, "gpt-x", false, "local_project", false,
                  AiModelRoute::kelvraCloud},
        AheadCase{"claude code", AiKernel::claudeCode, ModelSource::claude, "sonnet", false, "", false,
                  AiModelRoute::kelvraCloud},
        AheadCase{"models not read yet", AiKernel::kelvra, ModelSource::kelvra, " ", false, "", false,
                  AiModelRoute::kelvraCloud},
        AheadCase{"cloud project", AiKernel::kelvra, ModelSource::kelvra, "fake-model", false, "cloud_project",
                  false, AiModelRoute::kelvraCloud}));

TEST(PlatformServerAhead, NoSelectedSessionNeedsNone)
{
    ComposerModelSelection selection;
    // The model is filled in because a blank one is enough to give no value, as the row "models
    // not read yet" shows.
    selection.selectedModel.modelId = q("fake-model");
    EXPECT_FALSE(platformServerAheadFor(std::nullopt, selection));
}

} // namespace
