#include "providers/composer/model_selector_menu.h"

#include <gtest/gtest.h>

namespace {

struct EffortLabelCase {
    const char *effort;
    const char *label;
};

class EffortLabel : public ::testing::TestWithParam<EffortLabelCase> {};

TEST_P(EffortLabel, ReadsTheTableOrTheDevinCodec)
{
    EXPECT_EQ(reasoningEffortDisplayLabel(QString::fromUtf8(GetParam().effort)), QString::fromUtf8(GetParam().label));
}

INSTANTIATE_TEST_SUITE_P(Cases, EffortLabel,
                         ::testing::Values(EffortLabelCase{"low", "Light"}, EffortLabelCase{" xhigh ", "Extra High"},
                                           EffortLabelCase{"minimal", "Minimal"}, EffortLabelCase{"ultra", "Ultra"},
                                           EffortLabelCase{"low-fast", "Low · Fast"},
                                           EffortLabelCase{"xhigh-priority", "Extra High · Priority"},
                                           EffortLabelCase{"default", "Default"},
                                           EffortLabelCase{"none", "No Thinking"},
                                           EffortLabelCase{"turbo", "turbo"}, EffortLabelCase{"", ""}));

struct FaceCase {
    const char *name;
    ModelSource source;
    const char *modelId;
    const char *effort;
    bool effortOptions;
    const char *face;
};

class SelectorFace : public ::testing::TestWithParam<FaceCase> {};

TEST_P(SelectorFace, ShowsTheEffortWhereTheSourceHasOne)
{
    const FaceCase &c = GetParam();
    const QStringList options = c.effortOptions ? QStringList{QStringLiteral("high")} : QStringList();
    EXPECT_EQ(modelDisplayLabel(QStringLiteral("Default model"), modelSelectorShowsEffort(c.source, options),
                                QString::fromUtf8(c.modelId), QString::fromUtf8(c.effort)),
              QString::fromUtf8(c.face));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectorFace,
    ::testing::Values(FaceCase{"no_model", ModelSource::codex, " ", "high", true, "Default model"},
                      FaceCase{"codex_effort", ModelSource::codex, "gpt-5", "high", false, "gpt-5 · High"},
                      FaceCase{"codex_no_effort", ModelSource::codex, "gpt-5", "", false, "gpt-5"},
                      FaceCase{"devin_without_options", ModelSource::devin, "swe-1", "high", false, "swe-1"},
                      FaceCase{"devin_with_options", ModelSource::devin, "swe-1", "high", true, "swe-1 · High"},
                      FaceCase{"platform_never", ModelSource::kelvra, "qwen", "high", true, "qwen"}),
    [](const ::testing::TestParamInfo<FaceCase> &info) { return std::string(info.param.name); });

// One line per submenu line: "text" with "!" when disabled, "*" when
// checked and "~" when the text is a localization key.
QStringList describeSubmenu(const QList<ModelSelectorSubmenu> &menu, const QString &title)
{
    for (const ModelSelectorSubmenu &submenu : menu) {
        if (submenu.title != title)
            continue;
        QStringList lines;
        for (const ModelSelectorLine &line : submenu.lines) {
            lines.append(line.text + (line.enabled ? QString() : QStringLiteral("!"))
                         + (line.checked ? QStringLiteral("*") : QString())
                         + (line.translate ? QStringLiteral("~") : QString()));
        }
        return lines;
    }
    return {QStringLiteral("<absent>")};
}

struct MenuCase {
    const char *name;
    const char *submenu;
    KernelAccountState state;
    bool withModels;
    QStringList expected;
};

class SelectorMenu : public ::testing::TestWithParam<MenuCase> {};

TEST_P(SelectorMenu, HoldsTheModelsOrTheKernelsAccountState)
{
    const MenuCase &c = GetParam();
    ModelSelectorInputs inputs;
    inputs.codex = inputs.devin = inputs.claude = inputs.antigravity = c.state;
    if (c.withModels) {
        inputs.models = {{ModelSource::codex, QStringLiteral("gpt-5")},     {ModelSource::devin, QStringLiteral("swe-1")},
                         {ModelSource::claude, QStringLiteral("sonnet")},    {ModelSource::antigravity, QStringLiteral("gem")},
                         {ModelSource::codex, QStringLiteral("gpt-5-mini")}};
        inputs.selected = {ModelSource::codex, QStringLiteral("gpt-5-mini")};
    }
    EXPECT_EQ(describeSubmenu(buildModelSelectorMenu(inputs), QString::fromUtf8(c.submenu)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectorMenu,
    ::testing::Values(
        MenuCase{"codex_signed_in", "Codex", KernelAccountState::signedIn, true,
                 {QStringLiteral("gpt-5"), QStringLiteral("gpt-5-mini*")}},
        MenuCase{"codex_signed_out_hides_models", "Codex", KernelAccountState::signedOut, true,
                 {QStringLiteral("未登录!~")}},
        MenuCase{"codex_checking", "Codex", KernelAccountState::unavailable, false, {QStringLiteral("正在检查!~")}},
        MenuCase{"codex_error", "Codex", KernelAccountState::error, false, {QStringLiteral("暂不可用!~")}},
        MenuCase{"devin_signed_out_offers_sign_in", "Devin", KernelAccountState::signedOut, true,
                 {QStringLiteral("登录 Devin~")}},
        MenuCase{"devin_signing_in", "Devin", KernelAccountState::signingIn, false, {QStringLiteral("登录中!~")}},
        MenuCase{"claude_signed_in_empty", "Claude", KernelAccountState::signedIn, false,
                 {QStringLiteral("暂无可用模型!~")}},
        MenuCase{"claude_signed_out", "Claude", KernelAccountState::signedOut, false, {QStringLiteral("配置 Claude~")}},
        MenuCase{"antigravity_error", "Antigravity", KernelAccountState::error, false,
                 {QStringLiteral("配置 Antigravity~")}},
        MenuCase{"antigravity_signed_in", "Antigravity", KernelAccountState::signedIn, true, {QStringLiteral("gem")}},
        MenuCase{"no_platform_models", "Tovira", KernelAccountState::signedIn, true, {QStringLiteral("<absent>")}}),
    [](const ::testing::TestParamInfo<MenuCase> &info) { return std::string(info.param.name); });

TEST(SelectorMenuActions, EffortsAndOwnModelsAppearOnlyWithEntries)
{
    ModelSelectorInputs inputs;
    EXPECT_EQ(describeSubmenu(buildModelSelectorMenu(inputs), QStringLiteral("推理强度")),
              QStringList{QStringLiteral("<absent>")});
    EXPECT_EQ(describeSubmenu(buildModelSelectorMenu(inputs), QStringLiteral("我的模型")),
              QStringList{QStringLiteral("<absent>")});

    inputs.effortOptions = {QStringLiteral("low"), QStringLiteral("high")};
    inputs.selectedEffort = QStringLiteral("high");
    inputs.models = {{ModelSource::userApi, QStringLiteral("local"), QStringLiteral("e")}};
    const QList<ModelSelectorSubmenu> menu = buildModelSelectorMenu(inputs);
    EXPECT_EQ(describeSubmenu(menu, QStringLiteral("推理强度")), (QStringList{QStringLiteral("Light"), QStringLiteral("High*")}));
    EXPECT_EQ(describeSubmenu(menu, QStringLiteral("我的模型")), QStringList{QStringLiteral("local")});
    EXPECT_EQ(menu.constLast().lines.constLast().effort, QStringLiteral("high"));
    EXPECT_EQ(menu.constLast().lines.constLast().action, ModelSelectorLine::Action::chooseEffort);
}

} // namespace
