/*
 * Checks how the agent's flat list of model values becomes a list of base models with reasoning
 * efforts. Each row feeds the same JSON to the catalog twice, as the bare list and wrapped in a
 * session's configuration, and expects equal results. The expected options are built by a helper
 * and compared whole, so order, default mark and input kinds count as well. A separate test pins
 * the built-in list.
 */
#include "agent_kernel/devin/devin_model_catalog.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// Builds an expected option from short literals. Text is the default input, so rows spell out the
// modalities mainly where images are added.
KernelModelOption model(const char *id, const char *name, const char *effort, QStringList efforts, bool isDefault,
                        QStringList modalities = {QStringLiteral("text")}, const char *description = "")
{
    KernelModelOption option;
    option.id = QString::fromUtf8(id);
    option.displayName = QString::fromUtf8(name);
    option.description = QString::fromUtf8(description);
    option.defaultReasoningEffort = QString::fromUtf8(effort);
    option.supportedReasoningEfforts = std::move(efforts);
    option.inputModalities = std::move(modalities);
    option.isDefault = isDefault;
    return option;
}

struct CatalogCase {
    const char *name;
    const char *configOptions;
    // The order matters: models stand in the order in which their first value appears in the
    // input.
    QList<KernelModelOption> expected;
};

class DevinModelCatalogCases : public ::testing::TestWithParam<CatalogCase> {};

} // namespace

TEST_P(DevinModelCatalogCases, GroupsTheModelSelectorsValuesByBaseModel)
{
    const CatalogCase &row = GetParam();
    // The bare list and the wrapped form must agree, so a change to one entry point cannot drift
    // from the other.
    EXPECT_EQ(DevinModelCatalog::fromList(jsonFixture(row.configOptions)), row.expected);
    EXPECT_EQ(DevinModelCatalog::fromConfig(Json{{"configOptions", jsonFixture(row.configOptions)}}), row.expected);
}

// In the first row "m-low", "m-high" and "m" share the base "m"; the value without a suffix counts
// as "default", and the current "m-high" makes "high" the default effort. A group is the default
// when it holds the current value. One value that supports images is enough for its whole group.
// In the fourth row "Model" is no match because of its capital, the next element has no usable
// value, and "b" wins before "c" is looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevinModelCatalogCases,
    ::testing::Values(
        CatalogCase{"EffortsSortedAndTheCurrentOneDefault",
                    R"([{"id":"model","currentValue":"m-high","options":[
                        {"value":"m-low","name":"M Low","description":" first "},{"value":"m-high","name":"M High"},
                        {"value":"m","name":"Model M"}]}])",
                    {model("m", "Model M", "high", {"default", "low", "high"}, true, {"text"}, "first")}},
        CatalogCase{"ASingleValueWithoutSuffixOffersNoEfforts",
                    R"([{"id":"model","currentValue":"x","options":[{"value":"m"}]}])",
                    {model("m", "M", "", {}, false)}},
        CatalogCase{"NamesLoseTheirEffortWordsAndGroupsKeepTheirOrder",
                    R"([{"configId":"model","currentValue":"claude-opus-4-low","options":[
                        {"value":"swe-1-6-fast","name":"SWE 1.6 Fast"},
                        {"id":"claude-opus-4-high","name":"Claude Opus 4 High"},
                        {"id":"claude-opus-4-low","label":"Claude Opus 4 Low","_meta":{"cognition.ai/supportsImages":true}},
                        {"value":"gpt-5-xhigh-priority"}]}])",
                    {model("swe-1-6", "Swe 1 6", "fast", {"fast"}, false),
                     model("claude-opus-4", "Claude Opus 4", "low", {"low", "high"}, true, {"text", "image"}),
                     model("gpt-5", "Gpt 5", "xhigh-priority", {"xhigh-priority"}, false)}},
        CatalogCase{"TheFirstElementThatYieldsModelsCounts",
                    R"([{"id":"mode","options":[{"value":"bypass"}]},{"id":"Model","options":[{"value":"a"}]},
                        {"id":"model","options":[{"value":" "},{}]},{"id":"model","options":[{"value":"b"}]},
                        {"id":"model","options":[{"value":"c"}]}])",
                    {model("b", "B", "", {}, false)}},
        CatalogCase{"NoSelectorGivesNothing", R"({"id":"model"})", {}}),
    [](const ::testing::TestParamInfo<CatalogCase> &info) { return std::string(info.param.name); });

TEST(DevinModelCatalogTest, TheFallbackListsSixModelsTheFirstOfThemDefault)
{
    const QList<KernelModelOption> fallback = DevinModelCatalog::fallback();
    QStringList ids;
    for (const KernelModelOption &option : fallback) {
        ids.append(option.id);
        EXPECT_EQ(option.inputModalities, (QStringList{QStringLiteral("text"), QStringLiteral("image")}));
        // Exactly one model may be the default, and it is tied to its id here; the order is
        // checked separately below.
        EXPECT_EQ(option.isDefault, option.id == QLatin1String("swe-1-6-fast"));
    }
    EXPECT_EQ(ids, (QStringList{QStringLiteral("swe-1-6-fast"), QStringLiteral("swe"), QStringLiteral("opus"),
                                QStringLiteral("sonnet"), QStringLiteral("gemini"), QStringLiteral("codex")}));
    EXPECT_EQ(fallback.constFirst().displayName, QStringLiteral("SWE-1.6 Fast"));
    EXPECT_EQ(fallback.constFirst().description, QStringLiteral("Cognition SWE fast tier"));
}
