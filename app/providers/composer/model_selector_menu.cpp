/*
 * Builds the model selector's menu as plain data and words the labels for models and reasoning
 * efforts. buildModelSelectorMenu filters one flat model list by source into submenus, and puts a
 * state or action line where a kernel has no model to offer. Text takes two routes: state and
 * action lines carry a localization key with translate set, while effort labels have already gone
 * through the localizations passed in.
 */
#include "providers/composer/model_selector_menu.h"

#include <cstddef>

namespace {

// Keeps the order of inputs.models. The checked line is found by identity(), not by the shown
// model id, and none is checked when the selected model belongs to another source.
QList<ModelSelectorLine> selectorModelLines(const ModelSelectorInputs &inputs, ModelSource source)
{
    QList<ModelSelectorLine> lines;
    const QString selected = inputs.selected.identity();
    for (const ModelRef &ref : inputs.models) {
        if (ref.source != source)
            continue;
        ModelSelectorLine line;
        line.text = ref.modelId;
        line.checked = ref.identity() == selected;
        line.action = ModelSelectorLine::Action::chooseModel;
        line.model = ref;
        lines.append(line);
    }
    return lines;
}

// A disabled line that only tells the account's state; it sets no action.
ModelSelectorLine selectorStateLine(KernelAccountState state)
{
    ModelSelectorLine line;
    line.text = kernelAccountStateText(state);
    line.translate = true;
    line.enabled = false;
    return line;
}

ModelSelectorLine selectorActionLine(const char *key, ModelSelectorLine::Action action)
{
    ModelSelectorLine line;
    line.text = QString::fromUtf8(key);
    line.translate = true;
    line.action = action;
    return line;
}

} // namespace

namespace {

// The label of an effort word, a localization key; a word without one reads
// as it is.
struct EffortWord {
    // Compared as Latin-1 and with case, so entries must be plain ASCII in the exact spelling of
    // the effort word; the label is decoded as UTF-8.
    const char *word;
    const char *label;
};

// The labels a kernel's own effort words read as, "low" as a light effort.
constexpr EffortWord kEffortWords[]{
    {"minimal", "极简"}, {"low", "轻度"}, {"medium", "中等"}, {"high", "高"},
    {"xhigh", "超高"},   {"max", "最高"}, {"ultra", "极限"},
};

// The labels of the suffixes of Devin's model ids, "low" as a low effort.
constexpr EffortWord kDevinEffortWords[]{
    {"none", "不思考"}, {"low", "低"},   {"medium", "中等"}, {"high", "高"},
    {"xhigh", "超高"},  {"max", "最高"}, {"ultra", "极限"},
};

// Taking the table by reference lets N follow its length, so both tables can grow without a count
// to keep in step.
template<std::size_t N>
QString effortWordLabel(const QString &word, const EffortWord (&table)[N], const ToviraLocalizations &l10n)
{
    for (const EffortWord &each : table) {
        if (word == QLatin1String(each.word))
            return l10n.text(QString::fromUtf8(each.label));
    }
    return word;
}

} // namespace

QString devinEffortDisplayLabel(const QString &suffix, const ToviraLocalizations &l10n)
{
    const QString trimmed = suffix.trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String("default"))
        return l10n.text(QStringLiteral("默认"));
    const QStringList parts = trimmed.split(QLatin1Char('-'));
    // A non-empty string splits into at least one part, so first() is valid. "high-fast" gives the
    // label of "high" and the speed "fast", thus "高 · 快速" before translation; "high-fast-x" leaves
    // "fast-x", which matches neither speed, and reads just "高".
    const QString label = effortWordLabel(parts.first(), kDevinEffortWords, l10n);
    // Only a lone speed word after the effort earns a mark.
    const QString speed = parts.mid(1).join(QLatin1Char('-'));
    const ToviraTextArgs args{{QStringLiteral("effort"), label}};
    if (speed == QLatin1String("fast"))
        return l10n.text(QStringLiteral("{effort} · 快速"), args);
    if (speed == QLatin1String("priority"))
        return l10n.text(QStringLiteral("{effort} · 优先"), args);
    return label;
}

QString reasoningEffortDisplayLabel(const QString &effort, const ToviraLocalizations &l10n)
{
    const QString trimmed = effort.trimmed();
    // These forms go to the Devin wording, so the same word can read differently: "low" alone is
    // "轻度", while "low-fast" starts with "低". A blank effort does not go there and stays empty,
    // where devinEffortDisplayLabel would answer "默认".
    if (trimmed.contains(QLatin1Char('-')) || trimmed == QLatin1String("default") || trimmed == QLatin1String("none"))
        return devinEffortDisplayLabel(trimmed, l10n);
    return effortWordLabel(trimmed, kEffortWords, l10n);
}

QString modelDisplayLabel(const QString &defaultLabel, bool showEffort, const QString &modelId, const QString &effort,
                          const ToviraLocalizations &l10n)
{
    if (modelId.trimmed().isEmpty())
        return defaultLabel;
    if (showEffort) {
        const QString label = reasoningEffortDisplayLabel(effort, l10n).trimmed();
        // A blank effort adds no separator: "m1" with "high" reads "m1 · 高", with "" just "m1".
        if (!label.isEmpty())
            return modelId + QStringLiteral(" · ") + label;
    }
    return modelId;
}

// Codex shows its effort even without options to choose from; Devin and Claude need at least one
// option, and other sources show none.
bool modelSelectorShowsEffort(ModelSource source, const QStringList &effortOptions)
{
    if (source == ModelSource::codex)
        return true;
    if (source == ModelSource::devin || source == ModelSource::claude)
        return !effortOptions.isEmpty();
    return false;
}

QString kernelAccountStateText(KernelAccountState state)
{
    switch (state) {
    case KernelAccountState::unavailable:
        return QStringLiteral("正在检查");
    case KernelAccountState::signedOut:
        return QStringLiteral("未登录");
    case KernelAccountState::signingIn:
        return QStringLiteral("登录中");
    case KernelAccountState::signedIn:
        // Worded for a signed-in account whose model list is empty, the one case in which the menu
        // asks for this state's text.
        return QStringLiteral("暂无可用模型");
    case KernelAccountState::error:
        // Leaves the switch for the shared fallback below. Without a default label, compilers can
        // warn when a new state is not handled here.
        break;
    }
    return QStringLiteral("暂不可用");
}

QList<ModelSelectorSubmenu> buildModelSelectorMenu(const ModelSelectorInputs &inputs, const ToviraLocalizations &l10n)
{
    QList<ModelSelectorSubmenu> menu;
    // This submenu depends on no account state and is left out when it has no models, unlike the
    // four kernels below, which always appear.
    const QList<ModelSelectorLine> own = selectorModelLines(inputs, ModelSource::kelvra);
    if (!own.isEmpty())
        menu.append({QStringLiteral("Tovira"), false, own});

    const bool codexIn = inputs.codex == KernelAccountState::signedIn;
    // Models are listed only while signed in, even if inputs.models still holds some of this
    // source. Otherwise, or with none to list, a single state line keeps the submenu from being
    // empty.
    QList<ModelSelectorLine> codex = codexIn ? selectorModelLines(inputs, ModelSource::codex) : QList<ModelSelectorLine>{};
    if (codex.isEmpty())
        codex.append(selectorStateLine(inputs.codex));
    menu.append({QStringLiteral("Codex"), false, codex});

    const bool devinIn = inputs.devin == KernelAccountState::signedIn;
    QList<ModelSelectorLine> devin = devinIn ? selectorModelLines(inputs, ModelSource::devin) : QList<ModelSelectorLine>{};
    if (devin.isEmpty()) {
        // Only the signed-out state offers the login. Checking, signing in, an error, or an
        // account without models gives a disabled state line instead.
        devin.append(inputs.devin == KernelAccountState::signedOut
                         ? selectorActionLine("登录 Devin", ModelSelectorLine::Action::startDevinLogin)
                         : selectorStateLine(inputs.devin));
    }
    menu.append({QStringLiteral("Devin"), false, devin});

    // For kernels set up in the settings: every state but signed in, even checking or an error,
    // gives the line that opens them. A signed-in account without models gets the disabled state
    // line.
    const auto settingsKernel = [&](const char *title, ModelSource source, KernelAccountState state, const char *setUp) {
        const bool in = state == KernelAccountState::signedIn;
        QList<ModelSelectorLine> lines = in ? selectorModelLines(inputs, source) : QList<ModelSelectorLine>{};
        if (lines.isEmpty()) {
            lines.append(in ? selectorStateLine(KernelAccountState::signedIn)
                            : selectorActionLine(setUp, ModelSelectorLine::Action::openSettings));
        }
        menu.append({QString::fromUtf8(title), false, lines});
    };
    settingsKernel("Claude", ModelSource::claude, inputs.claude, "配置 Claude");
    settingsKernel("Antigravity", ModelSource::antigravity, inputs.antigravity, "配置 Antigravity");

    const QList<ModelSelectorLine> mine = selectorModelLines(inputs, ModelSource::userApi);
    // The second field is true for this title and the effort one, and false for the product names
    // above.
    if (!mine.isEmpty())
        menu.append({QStringLiteral("我的模型"), true, mine});

    if (!inputs.effortOptions.isEmpty()) {
        QList<ModelSelectorLine> efforts;
        for (const QString &effort : inputs.effortOptions) {
            ModelSelectorLine line;
            line.text = reasoningEffortDisplayLabel(effort, l10n);
            // Compared and stored as the raw effort word; the label is for display only, since
            // different words may read alike.
            line.checked = effort == inputs.selectedEffort;
            line.action = ModelSelectorLine::Action::chooseEffort;
            line.effort = effort;
            efforts.append(line);
        }
        menu.append({QStringLiteral("推理强度"), true, efforts});
    }
    return menu;
}
