/*
 * Decides from a session and the composer's selection whether a server start is due, and gathers
 * what that start carries. Each failed check ends with no value, so the binding is only built for
 * a session that passed them all. No state is kept between calls.
 */
#include "providers/composer/composer_platform_server.h"

#include <nlohmann/json.hpp>

std::optional<PlatformServerAhead> platformServerAheadFor(const std::optional<PushSession> &session,
                                                          const ComposerModelSelection &selection)
{
    if (!session || session->id.isEmpty() || selection.selectedKernel != AiKernel::kelvra)
        return std::nullopt;
    const ModelSource source = selection.selectedModel.source;
    if (source != ModelSource::kelvra && source != ModelSource::userApi)
        return std::nullopt;
    // Until the model lists are read there is no model a turn would run on.
    if (selection.selectedModel.modelId.trimmed().isEmpty())
        return std::nullopt;
    // Brought to one form first, so " Cloud_Project " is still caught by the check below.
    const QString type = session->bindingType.trimmed().toLower();
    // A cloud project's folder is named by its command only.
    if (type == QLatin1String("cloud_project"))
        return std::nullopt;
    Json binding = Json::object();
    // A blank value leaves its key out of the binding: a project path of two spaces adds no
    // project_path at all.
    const auto put = [&binding](const char *key, const QString &value) {
        if (!value.trimmed().isEmpty())
            binding[key] = value.trimmed().toStdString();
    };
    put("binding_type", type);
    put("binding_project_path", session->bindingProjectPath);
    put("project_path", session->projectPath);
    put("binding_project_id", session->bindingProjectId);
    put("project_id", session->projectId);
    return PlatformServerAhead{session->id, JsonObject(std::move(binding)), selection.selectedModel.modelId.trimmed(),
                               selection.userApiSelected ? AiModelRoute::deviceApi : AiModelRoute::kelvraCloud};
}
