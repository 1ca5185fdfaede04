/*
 * Checks the texts of the model selector: effort labels, the label on the selector's face, and the
 * submenus behind it. Most checks are tables whose rows go through one function and are compared
 * with literal text. Submenus are first flattened by describeSubmenu into short marked strings, so
 * a row can state text, enabled, checked and translation state together. Labels are asked for in a
 * given language, while submenu titles are matched by their Chinese key whatever the language.
 */
#include "providers/composer/model_selector_menu.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

// An effort's label in both languages: the Chinese key and the English the
// interface shows.
struct EffortLabelCase {
    const char *effort;
    const char *chinese;
    const char *english;
};

// Covers the general effort labels; the Devin suffixes below go through a different function with
// different words for some of the same efforts.
class EffortLabel : public ::testing::TestWithParam<EffortLabelCase> {};

TEST_P(EffortLabel, ReadsInTheInterfacesLanguage)
{
    const EffortLabelCase &c = GetParam();
    const QString effort = QString::fromUtf8(c.effort);
    EXPECT_EQ(reasoningEffortDisplayLabel(effort, ToviraLocalizations::chinese()), QString::fromUtf8(c.chinese));
    EXPECT_EQ(reasoningEffortDisplayLabel(effort, ToviraLocalizations::english()), QString::fromUtf8(c.english));
}

// " xhigh " shows that surrounding spaces are ignored, and "low-fast" that a speed suffix is
// translated apart from the effort and joined with a dot. An unknown word such as "turbo" comes
// back unchanged, and an empty effort stays empty and does not become "Default".
INSTANTIATE_TEST_SUITE_P(
    Cases, EffortLabel,
    ::testing::Values(EffortLabelCase{"low", "轻度", "Light"}, EffortLabelCase{" xhigh ", "超高", "Extra High"},
                      EffortLabelCase{"minimal", "极简", "Minimal"}, EffortLabelCase{"medium", "中等", "Medium"},
                      EffortLabelCase{"max", "最高", "Max"}, EffortLabelCase{"ultra", "极限", "Ultra"},
                      EffortLabelCase{"low-fast", "低 · 快速", "Low · Fast"},
                      EffortLabelCase{"xhigh-priority", "超高 · 优先", "Extra High · Priority"},
                      EffortLabelCase{"default", "默认", "Default"}, EffortLabelCase{"none", "不思考", "No Thinking"},
                      EffortLabelCase{"turbo", "turbo", "turbo"}, EffortLabelCase{"", "", ""}));

// A Devin model id's suffix: the effort word, then a lone speed word's mark;
// anything else reads as it is.
TEST(DevinEffortLabel, ReadsTheSuffixInTheInterfacesLanguage)
{
    // Differs from the general labels: an empty suffix means default, and "low" reads "Low", not
    // "Light". After a known effort, an unknown rest is dropped, so "high-turbo" and "high-fast-x"
    // both give "High". Matching is case-sensitive and needs the effort first, so "High" and
    // "fast" come back as they are.
    const std::tuple<const char *, const char *, const char *> cases[] = {
        {"", "默认", "Default"},
        {" default ", "默认", "Default"},
        {"none", "不思考", "No Thinking"},
        {"low", "低", "Low"},
        {"high", "高", "High"},
        {"high-fast", "高 · 快速", "High · Fast"},
        {"high-priority", "高 · 优先", "High · Priority"},
        {"xhigh-fast", "超高 · 快速", "Extra High · Fast"},
        {"custom", "custom", "custom"},
        {"High", "High", "High"},
        {"high-fast-x", "高", "High"},
        {"high-turbo", "高", "High"},
        {"fast", "fast", "fast"},
    };
    for (const auto &[suffix, chinese, english] : cases) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(devinEffortDisplayLabel(QString::fromUtf8(suffix), ToviraLocalizations::chinese()),
                  QString::fromUtf8(chinese));
        EXPECT_EQ(devinEffortDisplayLabel(QString::fromUtf8(suffix), ToviraLocalizations::english()),
                  QString::fromUtf8(english));
    }
}

struct FaceCase {
    // Becomes part of the generated test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    ModelSource source;
    const char *modelId;
    const char *effort;
    // Whether the effort list passed in has an entry; only its being empty or not varies between
    // rows.
    bool effortOptions;
    const char *face;
};

class SelectorFace : public ::testing::TestWithParam<FaceCase> {};

TEST_P(SelectorFace, ShowsTheEffortWhereTheSourceHasOne)
{
    const FaceCase &c = GetParam();
    const QStringList options = c.effortOptions ? QStringList{QStringLiteral("high")} : QStringList();
    // Two steps under test: the source and its options decide whether an effort is shown, then the
    // label is put together from that answer. The first argument is the fallback for a blank model
    // id.
    EXPECT_EQ(modelDisplayLabel(QStringLiteral("Default model"), modelSelectorShowsEffort(c.source, options),
                                QString::fromUtf8(c.modelId), QString::fromUtf8(c.effort), ToviraLocalizations::english()),
              QString::fromUtf8(c.face));
}

// Codex shows a set effort even with no options listed, Devin only when there are options, and
// kelvra not even then. The blank model id wins over the effort: " " with "high" gives just
// "Default model".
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
    // Takes the first submenu with this title. One that exists without lines gives an empty list,
    // which stays distinct from the "<absent>" marker below.
    for (const ModelSelectorSubmenu &submenu : menu) {
        if (submenu.title != title)
            continue;
        QStringList lines;
        for (const ModelSelectorLine &line : submenu.lines) {
            // The marks are added in the fixed order "!", "*", "~", and expected strings must
            // follow it: a disabled line whose text is a key reads "未登录!~".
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
    // Fills in models for the four kernels and selects gpt-5-mini; without it the inputs have no
    // models and no selection.
    bool withModels;
    QStringList expected;
};

class SelectorMenu : public ::testing::TestWithParam<MenuCase> {};

TEST_P(SelectorMenu, HoldsTheModelsOrTheKernelsAccountState)
{
    const MenuCase &c = GetParam();
    ModelSelectorInputs inputs;
    // The four kernels share one state, so a row can name any of their submenus without setting
    // the others apart.
    inputs.codex = inputs.devin = inputs.claude = inputs.antigravity = c.state;
    if (c.withModels) {
        // The two codex models are kept apart on purpose: their submenu must still gather both, in
        // this order.
        inputs.models = {{ModelSource::codex, QStringLiteral("gpt-5")},     {ModelSource::devin, QStringLiteral("swe-1")},
                         {ModelSource::claude, QStringLiteral("sonnet")},    {ModelSource::antigravity, QStringLiteral("gem")},
                         {ModelSource::codex, QStringLiteral("gpt-5-mini")}};
        inputs.selected = {ModelSource::codex, QStringLiteral("gpt-5-mini")};
    }
    EXPECT_EQ(describeSubmenu(buildModelSelectorMenu(inputs, ToviraLocalizations::english()), QString::fromUtf8(c.submenu)), c.expected);
}

// The kernels answer the same state differently. Signed out, Codex shows a disabled notice, Devin
// an enabled sign-in line and Claude an enabled configure line, and models passed in stay hidden
// for Codex and Devin. On an error Codex is disabled while Antigravity still offers configuring.
// The last row has models, but none from the platform, so the "Tovira" submenu is missing
// altogether.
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
    // Default inputs have neither effort options nor models, so both submenus must be left out,
    // not shown empty.
    ModelSelectorInputs inputs;
    EXPECT_EQ(describeSubmenu(buildModelSelectorMenu(inputs, ToviraLocalizations::english()), QStringLiteral("推理强度")),
              QStringList{QStringLiteral("<absent>")});
    EXPECT_EQ(describeSubmenu(buildModelSelectorMenu(inputs, ToviraLocalizations::english()), QStringLiteral("我的模型")),
              QStringList{QStringLiteral("<absent>")});

    inputs.effortOptions = {QStringLiteral("low"), QStringLiteral("high")};
    inputs.selectedEffort = QStringLiteral("high");
    inputs.models = {{ModelSource::userApi, QStringLiteral("local"), QStringLiteral("e")}};
    const QList<ModelSelectorSubmenu> menu = buildModelSelectorMenu(inputs, ToviraLocalizations::english());
    // Effort lines carry no "~": their text is already in the requested language, which is why the
    // Chinese menu below is built anew from the same inputs.
    EXPECT_EQ(describeSubmenu(menu, QStringLiteral("推理强度")), (QStringList{QStringLiteral("Light"), QStringLiteral("High*")}));
    EXPECT_EQ(describeSubmenu(buildModelSelectorMenu(inputs, ToviraLocalizations::chinese()), QStringLiteral("推理强度")),
              (QStringList{QStringLiteral("轻度"), QStringLiteral("高*")}));
    // No model was selected in these inputs, so the line has no "*".
    EXPECT_EQ(describeSubmenu(menu, QStringLiteral("我的模型")), QStringList{QStringLiteral("local")});
    // Reads the last line of the last submenu, so it depends on efforts closing the menu. The line
    // keeps the raw value "high" for the choice, although it shows "High".
    EXPECT_EQ(menu.constLast().lines.constLast().effort, QStringLiteral("high"));
    EXPECT_EQ(menu.constLast().lines.constLast().action, ModelSelectorLine::Action::chooseEffort);
}

} // namespace
