/*
 * Turns the agent's config options into the list of models the kernel offers. The first usable
 * "model" selector is taken, and its values are split into a base id and an effort suffix. Values
 * with the same base become one model whose suffixes are its reasoning efforts. A fixed list is
 * available separately; the parsing functions return an empty list instead of falling back to it
 * themselves.
 */
#include "agent_kernel/devin/devin_model_catalog.h"

#include "agent_kernel/devin_model_id.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

// Stands in for the effort of a value that has no suffix.
const QString kDefaultEffort = QStringLiteral("default");

// "id" is read only when "value" is absent; the result may still be empty, and modelsOfSelector
// then skips the option.
QString optionValue(const Json &option)
{
    const std::optional<QString> value = json::presentTextForm(option, "value");
    return (value ? *value : json::textForm(option, "id")).trimmed();
}

QString optionName(const Json &option)
{
    const std::optional<QString> name = json::presentTextForm(option, "name");
    return (name ? *name : json::textForm(option, "label")).trimmed();
}

// The agent keeps the flag under a key of its own namespace, so any _meta
// member whose name ends so counts.
bool supportsImages(const Json &option)
{
    const Json *meta = json::member(option, "_meta");
    if (!meta || !meta->is_object())
        return false;
    for (auto it = meta->begin(); it != meta->end(); ++it) {
        // Only a JSON true counts; the string "true" does not.
        if (QString::fromStdString(it.key()).endsWith(QStringLiteral("supportsImages")) && it.value().is_boolean()
            && it.value().get<bool>())
            return true;
    }
    return false;
}

// The options stay in the order offered, while efforts holds each effort once.
struct ModelGroup {
    QString base;
    QList<Json> options;
    QStringList efforts;
};

// Gives no value when the element is not a model selector or has no usable option, which lets
// fromList go on to the next element.
std::optional<QList<KernelModelOption>> modelsOfSelector(const Json &element)
{
    const std::optional<QString> ownId = json::presentTextForm(element, "id");
    const QString id = ownId ? *ownId : json::textForm(element, "configId");
    const Json *options = json::member(element, "options");
    if (id != QLatin1String("model") || !options || !options->is_array())
        return std::nullopt;

    QList<ModelGroup> groups;
    for (const Json &option : *options) {
        if (!option.is_object())
            continue;
        const QString value = optionValue(option);
        if (value.isEmpty())
            continue;
        const DevinModelId::Parts parts = DevinModelId::split(value);
        // A linear search over a list keeps the models in the order in which their bases first
        // appear.
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const ModelGroup &candidate) { return candidate.base == parts.base; });
        if (group == groups.end()) {
            groups.append(ModelGroup{parts.base, {}, {}});
            // Appending may move the list's storage, so the iterator is taken anew.
            group = groups.end() - 1;
        }
        group->options.append(option);
        const QString effort = parts.suffix.isEmpty() ? kDefaultEffort : parts.suffix;
        if (!group->efforts.contains(effort))
            group->efforts.append(effort);
    }
    if (groups.isEmpty())
        return std::nullopt;

    const DevinModelId::Parts current = DevinModelId::split(json::textForm(element, "currentValue"));
    QList<KernelModelOption> models;
    for (ModelGroup &group : groups) {
        // Efforts of equal rank keep the order in which the agent offered them.
        std::stable_sort(group.efforts.begin(), group.efforts.end(), [](const QString &a, const QString &b) {
            return DevinModelId::effortRank(a) < DevinModelId::effortRank(b);
        });
        // A single option without a suffix leaves nothing to choose, so such a model lists no
        // efforts.
        const bool defaultOnly = group.options.size() == 1 && group.efforts == QStringList{kDefaultEffort};
        const bool isCurrent = group.base == current.base;
        KernelModelOption model;
        model.id = group.base;
        model.displayName = DevinModelCatalog::groupName(group.base, group.options);
        model.description = json::textForm(group.options.constFirst(), "description").trimmed();
        // The effort in use wins for the current model; otherwise the lowest-ranked one becomes
        // the default.
        if (isCurrent && !current.suffix.isEmpty())
            model.defaultReasoningEffort = current.suffix;
        else if (!defaultOnly && !group.efforts.isEmpty())
            model.defaultReasoningEffort = group.efforts.constFirst();
        if (!defaultOnly)
            model.supportedReasoningEfforts = group.efforts;
        const bool images = std::any_of(group.options.cbegin(), group.options.cend(), supportsImages);
        model.inputModalities = images ? QStringList{QStringLiteral("text"), QStringLiteral("image")}
                                       : QStringList{QStringLiteral("text")};
        model.isDefault = isCurrent;
        models.append(model);
    }
    return models;
}

KernelModelOption fallbackModel(const char *id, const char *name, const char *description, bool isDefault)
{
    KernelModelOption model;
    model.id = QString::fromLatin1(id);
    model.displayName = QString::fromLatin1(name);
    model.description = QString::fromLatin1(description);
    model.inputModalities = QStringList{QStringLiteral("text"), QStringLiteral("image")};
    model.isDefault = isDefault;
    return model;
}

} // namespace

QList<KernelModelOption> DevinModelCatalog::fromConfig(const Json &result)
{
    const Json *options = json::member(result, "configOptions");
    return options ? fromList(*options) : QList<KernelModelOption>{};
}

QList<KernelModelOption> DevinModelCatalog::fromList(const Json &configOptions)
{
    if (!configOptions.is_array())
        return {};
    for (const Json &element : configOptions) {
        if (!element.is_object())
            continue;
        // The first selector that yields models wins; later ones are not merged in.
        if (std::optional<QList<KernelModelOption>> models = modelsOfSelector(element))
            return *models;
    }
    return {};
}

// Tries three sources in turn: the name of an option without a suffix, a name with its effort
// words cut off, and the base id itself.
QString DevinModelCatalog::groupName(const QString &baseId, const QList<Json> &options)
{
    for (const Json &option : options) {
        const QString name = optionName(option);
        if (!name.isEmpty() && DevinModelId::split(optionValue(option)).suffix.isEmpty())
            return name;
    }
    // Matches only at the end and after a space: "Opus High Thinking Fast" becomes "Opus", while a
    // name that is just "Max" stays whole.
    static const QRegularExpression effortWords(
        QStringLiteral("\\s+(No Thinking|None|Low|Medium|High|XHigh|Max)(\\s+Thinking)?(\\s+Fast|\\s+Priority)?$"),
        QRegularExpression::CaseInsensitiveOption);
    for (const Json &option : options) {
        const QString name = optionName(option);
        QString shortened = name;
        shortened.remove(effortWords);
        shortened = shortened.trimmed();
        // An unchanged name had no effort words to cut, so it may not suit the whole group and is
        // passed over.
        if (shortened != name && !shortened.isEmpty())
            return shortened;
    }
    QStringList words;
    // Last resort: "swe-1-6-fast" becomes "Swe 1 6 Fast". Empty parts are kept, as they have no
    // first letter to raise.
    for (const QString &part : baseId.split(QLatin1Char('-'))) {
        words.append(part.isEmpty() ? part : part.at(0).toUpper() + part.mid(1));
    }
    return words.join(QLatin1Char(' '));
}

// Exactly one entry is marked as default. None lists reasoning efforts, and fallbackModel gives
// each both text and image input.
QList<KernelModelOption> DevinModelCatalog::fallback()
{
    return {
        fallbackModel("swe-1-6-fast", "SWE-1.6 Fast", "Cognition SWE fast tier", true),
        fallbackModel("swe", "SWE (latest)", "", false),
        fallbackModel("opus", "Claude Opus (latest)", "", false),
        fallbackModel("sonnet", "Claude Sonnet (latest)", "", false),
        fallbackModel("gemini", "Gemini (latest)", "", false),
        fallbackModel("codex", "Codex (latest)", "", false),
    };
}
