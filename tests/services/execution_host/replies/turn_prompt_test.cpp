/*
 * Checks the text a turn sends to its kernel and the edited context that can go with it. The
 * golden cases each build a text from attachments or from the file delivery contract and compare
 * it with a stored golden text. Two plain tests cover the edited context: how it is read from
 * loosely formed command parameters, and when it is left out of the prompt. The functions under
 * test are called directly, with no host or event loop.
 */
#include "services/execution_host/replies/tovira_file_delivery_contract.h"
#include "services/execution_host/replies/turn_prompt.h"

#include "support/golden_text.h"
#include "support/text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

QString promptGolden(const char *name)
{
    return goldenText(QStringLiteral("services/execution_host/replies/golden/") + q(name));
}

const QList<MaterializedCommandAttachment> kAttachments{
    {QStringLiteral("a1"), QStringLiteral("spec.pdf"), QStringLiteral("/p/spec.pdf"), QStringLiteral("application/pdf"),
     {}, false},
    {QStringLiteral("a2"), QStringLiteral("ui.png"), QStringLiteral("/p/ui.png"), QStringLiteral("image/png"), {}, true},
};

// The golden name is also the suffix of the test's name, and GoogleTest accepts only letters,
// digits and underscores there.
struct PromptGoldenCase {
    const char *golden;
    // Called in the test body, so a text is built when its test runs, not while the cases are
    // being registered.
    std::function<QString()> build;
};

class PromptGolden : public ::testing::TestWithParam<PromptGoldenCase> {};

TEST_P(PromptGolden, MatchesItsGoldenText)
{
    EXPECT_EQ(GetParam().build(), promptGolden(GetParam().golden));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PromptGolden,
    ::testing::Values(
        PromptGoldenCase{"prompt_attachments_only",
                   [] { return turn_prompt::turnPromptWithAttachments(QStringLiteral("  "), kAttachments); }},
        PromptGoldenCase{"prompt_attachments_without_paths",
                   [] {
                       return turn_prompt::turnPromptWithAttachments(QStringLiteral(" Review these "), kAttachments,
                                                                     false);
                   }},
        PromptGoldenCase{"file_delivery_contract_with_request",
                   [] { return ToviraFileDeliveryContract::compose(QStringLiteral("  Send me the report  ")); }},
        PromptGoldenCase{"file_delivery_contract", [] { return ToviraFileDeliveryContract::compose(QStringLiteral(" \n ")); }}),
    [](const ::testing::TestParamInfo<PromptGoldenCase> &info) { return std::string(info.param.golden); });

TEST(TurnPromptTest, EditedContextReadsLeniently)
{
    // Five entries go in and three come out: " Assistant " is trimmed and lowercased, the bare
    // string is dropped, a missing role and the role "tool" both become user, the number 42
    // becomes text, and the entry with blank content is dropped.
    const Json value = Json::array({Json{{"role", " Assistant "}, {"content", " a "}}, Json("not an object"),
                                     Json{{"content", "no role"}}, Json{{"role", "tool"}, {"content", 42}},
                                     Json{{"role", "user"}, {"content", " "}}});
    const QList<EditedContextEntry> expected{{QStringLiteral("assistant"), QStringLiteral("a")},
                                             {QStringLiteral("user"), QStringLiteral("no role")},
                                             {QStringLiteral("user"), QStringLiteral("42")}};
    EXPECT_EQ(turn_prompt::editedContextFromParams(&value), expected);
    // A single object is not taken for a list of one, and a null pointer, as for absent
    // parameters, gives an empty context too.
    const Json notAList = Json{{"role", "user"}};
    EXPECT_TRUE(turn_prompt::editedContextFromParams(&notAList).isEmpty());
    EXPECT_TRUE(turn_prompt::editedContextFromParams(nullptr).isEmpty());
}

TEST(TurnPromptTest, AnEditedContextWithoutItsMessageIdLeavesThePromptUnwrapped)
{
    const QList<EditedContextEntry> context{{QStringLiteral("user"), QStringLiteral("before")}};
    // An id of blanks counts as none, so the context is ignored and only the trimmed text is left.
    EXPECT_EQ(turn_prompt::turnPromptWithEditedContext(QStringLiteral(" text "), QStringLiteral("  "), context),
              QStringLiteral("text"));
    // The reverse case: an id without any entries does not wrap the text either.
    EXPECT_EQ(turn_prompt::turnPromptWithEditedContext(QStringLiteral(" text "), QStringLiteral("m1"), {}),
              QStringLiteral("text"));
}

} // namespace
