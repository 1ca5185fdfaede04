/*
 * Translates a model choice between a model's source, the kernel that runs it and the metadata
 * strings of a sent message. The selection's own methods read the effort and the source's wire
 * name from its fields, so they hold no state of their own.
 */
#include "providers/composer/composer_model_selection.h"

#include "core/json.h"
#include "models/push_message.h"

namespace {

QString composerMetadataText(const PushMessage &message, const char *key)
{
    return json::text(message.metadata.json(), key).trimmed();
}

} // namespace

AiKernel kernelForModelSource(ModelSource source)
{
    switch (source) {
    case ModelSource::codex:
        return AiKernel::codex;
    case ModelSource::devin:
        return AiKernel::devin;
    case ModelSource::claude:
        return AiKernel::claudeCode;
    case ModelSource::antigravity:
        return AiKernel::antigravity;
    case ModelSource::kelvra:
    case ModelSource::userApi:
        break;
    }
    return AiKernel::kelvra;
}

// An effort may still be stored for another kernel; it is ignored here until that kernel is
// selected.
QString ComposerModelSelection::activeEffort() const
{
    switch (selectedKernel) {
    case AiKernel::codex:
        return codexEffort;
    case AiKernel::devin:
        return devinEffort;
    case AiKernel::claudeCode:
        return claudeEffort;
    case AiKernel::kelvra:
    case AiKernel::antigravity:
        break;
    }
    return {};
}

QString ComposerModelSelection::modelSourceText() const
{
    return ModelSourceLabel::wireName(selectedModel.source);
}

std::optional<ModelRef> modelRefForMessage(const PushMessage &message)
{
    const QString modelId = composerMetadataText(message, "model");
    if (modelId.isEmpty())
        return std::nullopt;
    // The model's source wins over the kernel's name, which is read only when the first is missing
    // or blank.
    QString source = composerMetadataText(message, "model_source");
    if (source.isEmpty())
        source = composerMetadataText(message, "kernel_type");
    ModelRef ref;
    ref.modelId = modelId;
    // Only these wire names pick a kernel's source; "claude" and anything
    // else read as the platform's own.
    static const QStringList known{QStringLiteral("codex"), QStringLiteral("devin"), QStringLiteral("claude_code"),
                                   QStringLiteral("antigravity"), QStringLiteral("user_api")};
    ref.source = known.contains(source) ? ModelSourceLabel::fromWireName(source) : ModelSource::kelvra;
    // Of the message only the model id and source are read, so the endpoint's id and name are
    // filled in with fixed values.
    if (ref.source == ModelSource::userApi) {
        ref.endpointId = QStringLiteral("account_desktop");
        ref.endpointName = QStringLiteral("电脑 API");
    }
    return ref;
}
