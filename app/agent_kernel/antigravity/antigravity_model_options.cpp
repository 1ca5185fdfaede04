/*
 * Turns a session answer into a list of model options, trying two layouts of the catalogue in
 * turn. Both layouts and the built-in list build their entries through `agyModel`, so they come
 * out in one shape. An answer without usable models gives an empty list, not the built-in one; a
 * caller that wants that has to ask for it.
 */
#include "agent_kernel/antigravity/antigravity_model_options.h"

#include <nlohmann/json.hpp>

namespace {

KernelModelOption agyModel(const QString &id, const QString &displayName, bool isDefault)
{
    KernelModelOption option;
    option.id = id;
    option.displayName = displayName;
    // The modalities are the same for each model and are not read from the answer.
    option.inputModalities = {QStringLiteral("text"), QStringLiteral("image")};
    option.isDefault = isDefault;
    return option;
}

} // namespace

QList<KernelModelOption> antigravityFallbackModels()
{
    return {agyModel(QStringLiteral("gemini-3.8-flash-high"), QStringLiteral("Gemini 3.8 Flash (High)"), true),
            agyModel(QStringLiteral("gemini-pro-agent"), QStringLiteral("Gemini 3.1 Pro"), false)};
}

QList<KernelModelOption> antigravityModelOptionsFrom(const Json &answer)
{
    QList<KernelModelOption> options;
    if (!answer.is_object())
        return options;
    if (const Json *models = json::member(answer, "models"); models && models->is_object()) {
        const QString current = json::textForm(*models, "currentModelId");
        if (const Json *available = json::member(*models, "availableModels"); available && available->is_array()) {
            for (const Json &model : *available) {
                if (!model.is_object())
                    continue;
                const QString id = json::textForm(model, "modelId").trimmed();
                if (id.isEmpty())
                    continue;
                const QString name = json::textForm(model, "name").trimmed();
                // A blank name shows the id instead. When `currentModelId` matches no entry, no
                // option is marked as default.
                options.append(agyModel(id, name.isEmpty() ? id : name, id == current));
            }
        }
    }
    // The config options count only when the first layout gave nothing, so the two lists are never
    // merged.
    if (!options.isEmpty())
        return options;
    const Json *configOptions = json::member(answer, "configOptions");
    if (!configOptions || !configOptions->is_array())
        return options;
    for (const Json &config : *configOptions) {
        if (!config.is_object() || json::textForm(config, "id") != QLatin1String("model"))
            continue;
        const QString current = json::textForm(config, "currentValue");
        const Json *values = json::member(config, "options");
        if (!values || !values->is_array())
            continue;
        for (const Json &value : *values) {
            if (!value.is_object())
                continue;
            const QString id = json::textForm(value, "value").trimmed();
            if (id.isEmpty())
                continue;
            const QString name = json::textForm(value, "name").trimmed();
            options.append(agyModel(id, name.isEmpty() ? id : name, id == current));
        }
    }
    return options;
}
