/*
 * Checks which option is picked when a permission request is confirmed without asking. Each row
 * gives the options as JSON and the id that must come back, or none when nothing may be chosen.
 */
#include "agent_kernel/devin/devin_permission_choice.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

struct ChoiceCase {
    const char *name;
    const char *options;
    // No value means that no option may be picked.
    std::optional<const char *> chosen;
};

class DevinPermissionChoice : public ::testing::TestWithParam<ChoiceCase> {};

} // namespace

TEST_P(DevinPermissionChoice, PicksTheStrongestAllowingOptionAndNeverARefusal)
{
    QList<Json> options;
    for (const Json &option : jsonFixture(GetParam().options))
        options.append(option);
    const std::optional<QString> chosen = pickAutoConfirmOption(options);
    EXPECT_EQ(chosen, GetParam().chosen ? std::optional(QString::fromUtf8(*GetParam().chosen)) : std::nullopt);
}

// Kinds are compared without case or outer blanks, so " Cancel" is a refusal. In the third row
// "go" wins over the earlier "later" because its name says yes, although its kind is unknown. A
// blank id disqualifies even the strongest option, and ids are returned trimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevinPermissionChoice,
    ::testing::Values(
        ChoiceCase{"AllowAlwaysBeforeAllowOnce",
                   R"([{"optionId":"once","kind":"allow_once"},{"optionId":"always","kind":"ALLOW_ALWAYS"}])", "always"},
        ChoiceCase{"OnlyRefusals", R"([{"optionId":"r1","kind":"reject_once"},{"optionId":"r2","kind":"reject_always"}])",
                   std::nullopt},
        ChoiceCase{"AnUnlistedKindThatSaysYes",
                   R"([{"optionId":"later","kind":"defer"},{"id":" go ","kind":"custom","name":"Yes, run it"}])", "go"},
        ChoiceCase{"AnyOptionThatIsNotARefusal",
                   R"([{"optionId":"no","kind":" Cancel"},{"optionId":"maybe","kind":"defer"}])", "maybe"},
        ChoiceCase{"AnOptionWithoutIdIsPassedOver",
                   R"([{"optionId":" ","kind":"allow_always"},{"optionId":"once","kind":"allow_once"}])", "once"},
        ChoiceCase{"OptionIdBeforeId", R"([{"optionId":"own","id":"other","kind":"allow_once"}])", "own"},
        ChoiceCase{"NoOptions", "[]", std::nullopt}),
    [](const ::testing::TestParamInfo<ChoiceCase> &info) { return std::string(info.param.name); });
