/*
 * Translates model sources to and from their wire names and uses those names to read, write and
 * identify a model. The header's equality and hash both go through identity(), so the endpoint
 * name takes no part in them, and the endpoint id does so only for the user's own endpoint.
 */
#include "models/model_ref.h"

#include <nlohmann/json.hpp>

QString ModelSourceLabel::wireName(ModelSource source)
{
    switch (source) {
    case ModelSource::kelvra:
        return QStringLiteral("kelvra");
    case ModelSource::codex:
        return QStringLiteral("codex");
    case ModelSource::devin:
        return QStringLiteral("devin");
    case ModelSource::claude:
        return QStringLiteral("claude_code");
    case ModelSource::antigravity:
        return QStringLiteral("antigravity");
    case ModelSource::userApi:
        return QStringLiteral("user_api");
    }
    // Reached only by a value outside the enumerators; with no default case above, a compiler can
    // warn when a new source is not handled.
    return QStringLiteral("kelvra");
}

ModelSource ModelSourceLabel::fromWireName(const QString &name)
{
    if (name == QLatin1String("codex"))
        return ModelSource::codex;
    if (name == QLatin1String("devin"))
        return ModelSource::devin;
    // The short form is accepted on reading only; wireName writes "claude_code", so a stored
    // "claude" changes once it is saved again.
    if (name == QLatin1String("claude_code") || name == QLatin1String("claude"))
        return ModelSource::claude;
    if (name == QLatin1String("antigravity"))
        return ModelSource::antigravity;
    if (name == QLatin1String("user_api"))
        return ModelSource::userApi;
    return ModelSource::kelvra;
}

ModelRef ModelRef::fromJson(const Json &json)
{
    ModelRef ref;
    ref.source = ModelSourceLabel::fromWireName(json::string(json, "source").value_or(QString()));
    ref.modelId = json::textForm(json, "model_id").trimmed();
    ref.endpointId = json::textForm(json, "endpoint_id").trimmed();
    ref.endpointName = json::textForm(json, "endpoint_name").trimmed();
    return ref;
}

Json ModelRef::toJson() const
{
    Json object = Json::object();
    object["source"] = json::fromString(ModelSourceLabel::wireName(source));
    object["model_id"] = json::fromString(modelId);
    object["endpoint_id"] = json::fromString(endpointId);
    object["endpoint_name"] = json::fromString(endpointName);
    return object;
}

QString ModelRef::identity() const
{
    // The same model id may occur at two endpoints, so the endpoint belongs to the key: endpoint
    // "e1" and model "m" give "user_api:e1:m".
    if (source == ModelSource::userApi)
        return ModelSourceLabel::wireName(source) + QLatin1Char(':') + endpointId + QLatin1Char(':') + modelId;
    return ModelSourceLabel::wireName(source) + QLatin1Char(':') + modelId;
}
