/*
 * Turns a response with a "profile" and a "catalogs" object into the state of one session or of
 * the account default. ProfileFields reads the fields both have in common, so the same fallbacks
 * hold for each, while AgentProfileCatalogs gathers the model lists. A missing profile or catalogs
 * object is treated as empty and yields defaults. A malformed list inside a catalogue still throws
 * from RemoteKernelCatalog::fromJson().
 */
#include "models/session_agent_profile_state.h"

#include <nlohmann/json.hpp>

namespace {

// Returns a reference, either into the response, which must outlive its use, or to a static empty
// object, so the fallback does not dangle.
const Json &objectOrEmpty(const Json &response, std::string_view key)
{
    static const Json empty = Json::object();
    const Json *value = json::member(response, key);
    return (value && value->is_object()) ? *value : empty;
}

// No value means the response had no object under this key, which differs from a catalogue that is
// present but has no options.
std::optional<RemoteKernelCatalog> catalogAt(const Json &catalogs, std::string_view key)
{
    const Json *value = json::member(catalogs, key);
    if (!value || !value->is_object())
        return std::nullopt;
    return RemoteKernelCatalog::fromJson(*value);
}

// A missing kernel_type, or one without a text form, is looked up as "kelvra"; other texts go to
// fromWireName() as they are.
AiKernel kernelOf(const Json &profile)
{
    const Json *value = json::member(profile, "kernel_type");
    const std::optional<QString> text = value ? json::asTextForm(*value) : std::nullopt;
    return AiKernelLabel::fromWireName(text.value_or(QStringLiteral("kelvra")));
}

// Only the sources that name something besides the kernel survive as given;
// "codex" and "kelvra" always follow the kernel.
QString modelSourceOf(const Json &profile, AiKernel kernel)
{
    // Compared trimmed and in lower case, so " Devin " is kept as "devin". A blank or unlisted
    // source gives the kernel's own wire name.
    const QString given = json::textForm(profile, "model_source").trimmed().toLower();
    for (const char *kept : {"user_api", "devin", "claude_code", "antigravity"}) {
        if (given == QLatin1String(kept))
            return given;
    }
    return AiKernelLabel::wireName(kernel);
}

// The fields both profile records share, read from a profile map.
struct ProfileFields {
    AiKernel kernel;
    QString modelSource;
    QString modelId;
    QString reasoningEffort;
    qint64 revision;

    static ProfileFields read(const Json &profile)
    {
        // Read first because the model source falls back to it.
        const AiKernel kernel = kernelOf(profile);
        return {
            kernel,
            modelSourceOf(profile, kernel),
            json::textForm(profile, "model_id").trimmed(),
            json::textForm(profile, "reasoning_effort").trimmed(),
            json::integerTruncating(profile, "revision").value_or(0),
        };
    }
};

} // namespace

AgentProfileCatalogs AgentProfileCatalogs::fromJson(const Json &catalogs)
{
    // Values are matched by position and share one type, so swapping two lines would still compile
    // but file a catalogue under the wrong kernel.
    return {
        catalogAt(catalogs, "codex"),
        catalogAt(catalogs, "devin"),
        catalogAt(catalogs, "claude_code"),
        catalogAt(catalogs, "antigravity"),
        catalogAt(catalogs, "user_api"),
    };
}

SessionAgentProfileState SessionAgentProfileState::fromResponse(const Json &response)
{
    return fromProfileJson(objectOrEmpty(response, "profile"),
                           AgentProfileCatalogs::fromJson(objectOrEmpty(response, "catalogs")));
}

// Also reads what toProfileJson() writes. The catalogues come separately and are copied, so a
// caller can use one set for several profiles.
SessionAgentProfileState SessionAgentProfileState::fromProfileJson(const Json &profile,
                                                                   const AgentProfileCatalogs &catalogs)
{
    const ProfileFields fields = ProfileFields::read(profile);
    SessionAgentProfileState state;
    state.sessionId = json::textForm(profile, "session_id").trimmed();
    state.kernel = fields.kernel;
    state.modelSource = fields.modelSource;
    state.modelId = fields.modelId;
    state.reasoningEffort = fields.reasoningEffort;
    state.revision = fields.revision;
    state.codexCatalog = catalogs.codexCatalog;
    state.devinCatalog = catalogs.devinCatalog;
    state.claudeCatalog = catalogs.claudeCatalog;
    state.antigravityCatalog = catalogs.antigravityCatalog;
    state.userApiCatalog = catalogs.userApiCatalog;
    return state;
}

// Leaves the catalogues out, so whoever restores a state from this form has to supply them again.
Json SessionAgentProfileState::toProfileJson() const
{
    Json object = Json::object();
    object["session_id"] = json::fromString(sessionId);
    object["kernel_type"] = json::fromString(AiKernelLabel::wireName(kernel));
    object["model_source"] = json::fromString(modelSource);
    object["model_id"] = json::fromString(modelId);
    object["reasoning_effort"] = json::fromString(reasoningEffort);
    object["revision"] = revision;
    return object;
}

AccountAgentDefaultState AccountAgentDefaultState::fromResponse(const Json &response)
{
    // Reads the same profile fields as a session does, but no session id, since this state belongs
    // to the account.
    const ProfileFields fields = ProfileFields::read(objectOrEmpty(response, "profile"));
    AgentProfileCatalogs catalogs = AgentProfileCatalogs::fromJson(objectOrEmpty(response, "catalogs"));
    AccountAgentDefaultState state;
    state.kernel = fields.kernel;
    state.modelSource = fields.modelSource;
    state.modelId = fields.modelId;
    state.reasoningEffort = fields.reasoningEffort;
    state.revision = fields.revision;
    // The catalogues are a local built for this call, so their lists can be moved instead of
    // copied.
    state.codexCatalog = std::move(catalogs.codexCatalog);
    state.devinCatalog = std::move(catalogs.devinCatalog);
    state.claudeCatalog = std::move(catalogs.claudeCatalog);
    state.antigravityCatalog = std::move(catalogs.antigravityCatalog);
    state.userApiCatalog = std::move(catalogs.userApiCatalog);
    return state;
}
