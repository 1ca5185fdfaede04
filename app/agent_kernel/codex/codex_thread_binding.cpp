/*
 * Reads and writes the stored JSON form of a thread binding. fromJson sends each field through a
 * helper that first drops null through present, then converts and checks the value, and throws at
 * the first one that does not fit, so no half-read binding gets out. toJson writes the same keys
 * back, so a key or format must change in both.
 */
#include "agent_kernel/codex/codex_thread_binding.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace {

FormatError invalidField(std::string_view key)
{
    return FormatError(QStringLiteral("Invalid Codex thread binding field: ") + QString::fromLatin1(key));
}

FormatError invalidMetadata()
{
    return FormatError(QStringLiteral("Invalid Codex thread binding metadata"));
}

// Null counts as absent: a writer that left a field out may have spelled it
// as null.
const Json *present(const Json &object, std::string_view key)
{
    const Json *value = json::member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

// The check and the result both use the trimmed text: " t1 " gives "t1", while "   " throws just
// like a missing field.
QString requiredText(const Json &object, std::string_view key)
{
    const Json *value = present(object, key);
    const std::optional<QString> text = value ? json::asString(*value) : std::nullopt;
    if (!text || text->trimmed().isEmpty())
        throw invalidField(key);
    return text->trimmed();
}

// Absent, null and blank all give an empty text; only a present value that is not a text throws.
QString optionalText(const Json &object, std::string_view key)
{
    const Json *value = present(object, key);
    if (!value)
        return {};
    const std::optional<QString> text = json::asString(*value);
    if (!text)
        throw invalidField(key);
    return text->trimmed();
}

// A value that is no text and a text that is no time both leave the time unset here, and so end in
// the same error.
DateTime updatedAtOf(const Json &object)
{
    const Json *value = present(object, "updated_at");
    if (!value)
        return DateTime::fromMicrosecondsSinceEpoch(0, true);
    const std::optional<QString> text = json::asString(*value);
    const std::optional<DateTime> time = text ? DateTime::parse(*text) : std::nullopt;
    if (!time)
        throw invalidMetadata();
    return time->toUtc();
}

// An absent version and a stored 0 both give 0, so callers cannot tell them apart; -1 throws.
qint64 protocolVersionOf(const Json &object)
{
    const Json *value = present(object, "protocol_version");
    if (!value)
        return 0;
    const std::optional<qint64> version = json::asIntegerLenient(*value);
    if (!version || *version < 0)
        throw invalidMetadata();
    return *version;
}

} // namespace

CodexThreadBinding CodexThreadBinding::fromJson(const Json &json)
{
    if (!json.is_object())
        throw FormatError(QStringLiteral("Codex thread bindings must be an object"));
    CodexThreadBinding binding;
    binding.sessionId = requiredText(json, "session_id");
    binding.threadId = requiredText(json, "thread_id");
    binding.cwd = optionalText(json, "cwd");
    binding.modelId = optionalText(json, "model_id");
    binding.executionEnvironmentId = optionalText(json, "execution_environment_id");
    binding.updatedAt = updatedAtOf(json);
    binding.protocolVersion = protocolVersionOf(json);
    return binding;
}

// Empty texts are written too and read back as empty. The two ids must be set, because fromJson
// refuses blank ones.
Json CodexThreadBinding::toJson() const
{
    Json object = Json::object();
    object["session_id"] = json::fromString(sessionId);
    object["thread_id"] = json::fromString(threadId);
    object["cwd"] = json::fromString(cwd);
    object["model_id"] = json::fromString(modelId);
    object["execution_environment_id"] = json::fromString(executionEnvironmentId);
    object["updated_at"] = json::fromString(updatedAt.toUtc().toIso8601());
    object["protocol_version"] = protocolVersion;
    return object;
}
