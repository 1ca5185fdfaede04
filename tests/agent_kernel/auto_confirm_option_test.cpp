// How each ACP kernel that answers its agent's permission requests itself
// picks the option to answer with, side by side: the same offers, one
// column per kernel.

#include "agent_kernel/antigravity/antigravity_kernel_adapter.h"
#include "agent_kernel/claude/claude_session_updates.h"
#include "agent_kernel/devin/devin_permission_choice.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// One row of the side-by-side table: the offers as JSON text, then the option id expected from
// each kernel, so a difference between kernels shows up within a single row.
struct AutoConfirmCase {
    const char *name;
    const char *options;
    // Absent: the kernel answers "cancelled".
    std::optional<const char *> devin;
    std::optional<const char *> antigravity;
    std::optional<const char *> claude;
};

class AutoConfirmOption : public ::testing::TestWithParam<AutoConfirmCase> {};

// Gives the expected id the shape of a picker's answer. "No choice" stays std::nullopt instead of
// becoming an empty string, so a row expecting a cancel cannot match an empty id.
std::optional<QString> expectedChoice(const std::optional<const char *> &id)
{
    return id ? std::optional(QString::fromUtf8(*id)) : std::nullopt;
}

} // namespace

// Each row feeds the same list to all three pickers. The checks are EXPECT, not ASSERT, so one
// kernel's mismatch still lets the others report, and the streamed kernel name tells which column
// failed.
TEST_P(AutoConfirmOption, EachKernelPicksTheStrongestAllowingOptionAndNeverARefusal)
{
    QList<Json> options;
    for (const Json &option : jsonFixture(GetParam().options))
        options.append(option);
    EXPECT_EQ(pickAutoConfirmOption(options), expectedChoice(GetParam().devin)) << "Devin";
    const QString antigravity = AntigravityKernelAdapter::pickAutoConfirmOption(options);
    // This picker returns a plain QString and signals "no choice" by an empty one, unlike Devin's,
    // whose result is compared directly. Empty is mapped to std::nullopt first so that all columns
    // compare alike.
    EXPECT_EQ(antigravity.isEmpty() ? std::nullopt : std::optional(antigravity), expectedChoice(GetParam().antigravity))
        << "Antigravity";
    const QString claude = claude_kernel::pickAutoConfirmOption(options);
    EXPECT_EQ(claude.isEmpty() ? std::nullopt : std::optional(claude), expectedChoice(GetParam().claude))
        << "Claude Code";
}

// Strength beats position and letter case: "ALLOW_ALWAYS", offered last, wins over "allow_once".
// Ids come back trimmed (" go " gives "go"), and a blank "optionId" disqualifies its option even
// when "id" is filled. The columns part where no listed allowing kind is offered: with only
// "defer" beside a cancel, Devin alone takes "maybe", while "bypassPermissions" as an id is enough
// for Devin and Claude. Row names become test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoConfirmOption,
    ::testing::Values(
        AutoConfirmCase{"AllowAlwaysBeforeAllowOnce",
                        R"([{"optionId":"no","kind":"reject_once"},{"optionId":"once","kind":"allow_once"},{"optionId":"always","kind":"ALLOW_ALWAYS"}])",
                        "always", "always", "always"},
        AutoConfirmCase{"OnlyRefusals",
                        R"([{"optionId":"r1","kind":"reject_once"},{"optionId":"r2","kind":"cancel"}])", std::nullopt,
                        std::nullopt, std::nullopt},
        AutoConfirmCase{"AnUnlistedKindThatSaysYes",
                        R"([{"optionId":"later","kind":"defer"},{"id":" go ","kind":"custom","name":"Yes, run it"}])",
                        "go", "go", "go"},
        AutoConfirmCase{"AnyOptionThatIsNotARefusal",
                        R"([{"optionId":"no","kind":" Cancel"},{"optionId":"maybe","kind":"defer"}])", "maybe",
                        std::nullopt, std::nullopt},
        AutoConfirmCase{"OnlyTheKindSpeaksOfAllowing", R"([{"optionId":"x","kind":"approve_edit"}])", "x",
                        std::nullopt, std::nullopt},
        AutoConfirmCase{"OnlyTheIdSpeaksOfBypassing", R"([{"optionId":"bypassPermissions","kind":"other"}])",
                        "bypassPermissions", std::nullopt, "bypassPermissions"},
        AutoConfirmCase{"ARefusalThatSaysAccept", R"([{"optionId":"r","kind":"reject_once","name":"Accept nothing"}])",
                        std::nullopt, std::nullopt, std::nullopt},
        AutoConfirmCase{"AnOptionWithoutIdIsPassedOver",
                        R"([{"optionId":" ","id":"x","kind":"allow_always"},{"optionId":"once","kind":"allow_once"}])",
                        "once", "once", "once"},
        AutoConfirmCase{"OptionIdBeforeId", R"([{"optionId":"own","id":"other","kind":"allow_once"}])", "own", "own", "own"},
        AutoConfirmCase{"NoOptions", "[]", std::nullopt, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<AutoConfirmCase> &info) { return std::string(info.param.name); });
