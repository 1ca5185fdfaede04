#include "providers/composer/model_selector_menu.h"

#include "agent_kernel/devin_model_id.h"

namespace {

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

QString reasoningEffortDisplayLabel(const QString &effort)
{
    const QString trimmed = effort.trimmed();
    if (trimmed.contains(QLatin1Char('-')) || trimmed == QLatin1String("default") || trimmed == QLatin1String("none"))
        return DevinModelId::effortLabel(trimmed);
    static const QList<std::pair<QString, QString>> labels{
        {QStringLiteral("minimal"), QStringLiteral("Minimal")}, {QStringLiteral("low"), QStringLiteral("Light")},
        {QStringLiteral("medium"), QStringLiteral("Medium")},   {QStringLiteral("high"), QStringLiteral("High")},
        {QStringLiteral("xhigh"), QStringLiteral("Extra High")}, {QStringLiteral("max"), QStringLiteral("Max")},
        {QStringLiteral("ultra"), QStringLiteral("Ultra")}};
    for (const auto &[key, label] : labels) {
        if (key == trimmed)
            return label;
    }
    return trimmed;
}

QString modelDisplayLabel(const QString &defaultLabel, bool showEffort, const QString &modelId, const QString &effort)
{
    if (modelId.trimmed().isEmpty())
        return defaultLabel;
    if (showEffort) {
        const QString label = reasoningEffortDisplayLabel(effort).trimmed();
        if (!label.isEmpty())
            return modelId + QStringLiteral(" · ") + label;
    }
    return modelId;
}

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
        return QStringLiteral("暂无可用模型");
    case KernelAccountState::error:
        break;
    }
    return QStringLiteral("暂不可用");
}

QList<ModelSelectorSubmenu> buildModelSelectorMenu(const ModelSelectorInputs &inputs)
{
    QList<ModelSelectorSubmenu> menu;
    const QList<ModelSelectorLine> own = selectorModelLines(inputs, ModelSource::kelvra);
    if (!own.isEmpty())
        menu.append({QStringLiteral("Tovira"), false, own});

    const bool codexIn = inputs.codex == KernelAccountState::signedIn;
    QList<ModelSelectorLine> codex = codexIn ? selectorModelLines(inputs, ModelSource::codex) : QList<ModelSelectorLine>{};
    if (codex.isEmpty())
        codex.append(selectorStateLine(inputs.codex));
    menu.append({QStringLiteral("Codex"), false, codex});

    const bool devinIn = inputs.devin == KernelAccountState::signedIn;
    QList<ModelSelectorLine> devin = devinIn ? selectorModelLines(inputs, ModelSource::devin) : QList<ModelSelectorLine>{};
    if (devin.isEmpty()) {
        devin.append(inputs.devin == KernelAccountState::signedOut
                         ? selectorActionLine("登录 Devin", ModelSelectorLine::Action::startDevinLogin)
                         : selectorStateLine(inputs.devin));
    }
    menu.append({QStringLiteral("Devin"), false, devin});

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
    if (!mine.isEmpty())
        menu.append({QStringLiteral("我的模型"), true, mine});

    if (!inputs.effortOptions.isEmpty()) {
        QList<ModelSelectorLine> efforts;
        for (const QString &effort : inputs.effortOptions) {
            ModelSelectorLine line;
            line.text = reasoningEffortDisplayLabel(effort);
            line.checked = effort == inputs.selectedEffort;
            line.action = ModelSelectorLine::Action::chooseEffort;
            line.effort = effort;
            efforts.append(line);
        }
        menu.append({QStringLiteral("推理强度"), true, efforts});
    }
    return menu;
}
