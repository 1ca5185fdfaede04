/*
 * Turns a cloud frame into a WorkerCommand, or into a Rejection when its identifiers are unusable.
 * fromFrame checks the identifiers first, then decodes the params, writes the frame's kernel and
 * model choices over them, and fills the typed fields from that merged object. Problems in the
 * optional parts do not reject the command: bad numbers leave the default, and a bad replacement
 * list is noted in replacementFailure. The merged params are stored last, next to the fields read
 * from them.
 */
#include "services/execution_host/worker/worker_command.h"

#include <nlohmann/json.hpp>

namespace {

const QString kKelvra = QStringLiteral("kelvra");

QString trimmedTextForm(const Json &object, std::string_view key)
{
    return json::textForm(object, key).trimmed();
}

QStringList attachmentIdsOf(const Json &params)
{
    QStringList ids;
    const Json *value = json::member(params, "attachment_ids");
    if (!value || !value->is_array())
        return ids;
    for (const Json &entry : *value) {
        const QString id = json::asString(entry).value_or(QString()).trimmed();
        if (!id.isEmpty() && !ids.contains(id))
            ids.append(id);
    }
    return ids;
}

// Reads the file fields for every command, whatever its action, so fields a command does not use
// simply stay empty.
WorkerFileParams fileParamsOf(const Json &params)
{
    WorkerFileParams files;
    files.path = json::textForm(params, "path");
    files.name = json::textForm(params, "name");
    files.filePath = json::textForm(params, "file_path");
    files.fileId = json::textForm(params, "file_id");
    files.fileName = json::textForm(params, "file_name");
    bool parsed = false;
    const qint64 size = json::textForm(params, "file_size").trimmed().toLongLong(&parsed, 10);
    // Text that is not a whole decimal number, such as "12.5" or an empty one, leaves fileSize at
    // its default instead of making it zero.
    if (parsed)
        files.fileSize = size;
    files.sha256 = json::textForm(params, "sha256");
    if (const Json *paths = json::member(params, "paths"); paths && paths->is_array()) {
        QStringList items;
        // An item without a text form becomes an empty string, so the list keeps its length and
        // order.
        for (const Json &item : *paths)
            items.append(json::asTextForm(item).value_or(QString()));
        files.paths = items;
    }
    files.reason = json::textForm(params, "reason");
    files.recursive = json::boolean(params, "recursive").value_or(false);
    return files;
}

// The entries of "replaced_commands", or the first reason one of them cannot
// be followed; nothing unless it is a non-empty list.
void readReplacements(const Json &params, WorkerCommand &command)
{
    const Json *entries = json::member(params, "replaced_commands");
    if (!entries || !entries->is_array() || entries->empty())
        return;
    command.replacesTurnId = trimmedTextForm(params, "replaces_turn_id");
    for (const Json &entry : *entries) {
        if (!entry.is_object()) {
            // Noted on the command rather than raised, so fromFrame still returns the command and
            // its receiver can see why the replacement cannot be followed.
            command.replacementFailure = QStringLiteral("invalid replacement target");
            break;
        }
        const QString targetId = trimmedTextForm(entry, "command_id");
        // An entry must name a turn and a command in this same session, and not this command
        // itself. Without a replaces_turn_id on the new command no entry can pass.
        const bool valid = !command.replacesTurnId.isEmpty() && !trimmedTextForm(entry, "turn_id").isEmpty()
                           && !targetId.isEmpty() && targetId != command.commandId
                           && json::textForm(entry, "session_id") == command.sessionId;
        if (!valid) {
            command.replacementFailure = QStringLiteral("replacement target identity mismatch");
            break;
        }
        Json request = entry;
        // Overrides any request id in the entry with one derived from the new command: for command
        // "c2", every target gets "replace_c2".
        request["request_id"] = json::fromString(QStringLiteral("replace_") + command.commandId);
        command.replacedCommands.append(
            WorkerReplacementTarget{targetId, json::textForm(entry, "worker_id"), WorkerInterruptRequest::fromJson(request)});
    }
    // All or nothing: if the third entry is bad, the two already read are dropped too, so no part
    // of a replacement is carried out from this list.
    if (!command.replacementFailure.isEmpty())
        command.replacedCommands.clear();
}

} // namespace

// Accepts params as an object or as a string holding JSON. A string that is not a JSON object is
// kept under "raw", so "[1,2]" becomes {"raw": "[1,2]"}; blank strings and other types give an
// empty object.
JsonObject WorkerCommand::parseParams(const Json *value)
{
    if (!value)
        return JsonObject();
    if (value->is_object())
        return JsonObject(*value);
    if (!value->is_string())
        return JsonObject();
    const QString text = json::asString(*value).value_or(QString());
    if (text.trimmed().isEmpty())
        return JsonObject();
    const std::optional<Json> decoded = json::parse(text);
    if (decoded && decoded->is_object())
        return JsonObject(*decoded);
    Json raw = Json::object();
    raw["raw"] = json::fromString(text);
    return JsonObject(std::move(raw));
}

qint64 WorkerCommand::positiveInt(const Json *value)
{
    if (!value)
        return 0;
    return json::asIntegerTruncating(*value).value_or(0);
}

QString WorkerCommand::kernelTypeOf(const Json &data)
{
    return json::presentTextForm(data, "kernel_type").value_or(kKelvra);
}

std::variant<WorkerCommand, WorkerCommand::Rejection> WorkerCommand::fromFrame(const Json &data,
                                                                               WorkerCommandFrame frame)
{
    WorkerCommand command;
    // Command frames are strict: an identifier must be a string and is kept untrimmed, and null
    // counts as missing. Steer frames take the trimmed text form instead and need no command name.
    if (frame == WorkerCommandFrame::command) {
        QString *identifiers[4] = {&command.commandId, &command.sessionId, &command.command, &command.leaseToken};
        const char *keys[4] = {"id", "session_id", "command", "lease_token"};
        for (int i = 0; i < 4; ++i) {
            const Json *value = json::member(data, keys[i]);
            if (value && !value->is_null() && !value->is_string())
                return Rejection{QStringLiteral("worker command rejected because an identifier is not a text")};
            *identifiers[i] = value ? json::asString(*value).value_or(QString()) : QString();
        }
        if (command.commandId.isEmpty() || command.sessionId.isEmpty() || command.command.isEmpty()
            || command.leaseToken.isEmpty())
            return Rejection{QStringLiteral("worker command rejected because required identifiers are missing")};
    } else {
        command.commandId = trimmedTextForm(data, "id");
        command.sessionId = trimmedTextForm(data, "session_id");
        command.leaseToken = trimmedTextForm(data, "lease_token");
        if (command.commandId.isEmpty() || command.sessionId.isEmpty() || command.leaseToken.isEmpty())
            return Rejection{QStringLiteral("worker steer rejected because required identifiers are missing")};
    }

    Json params = parseParams(json::member(data, "params")).json();
    command.kernelType = kernelTypeOf(data);
    // The frame's own values replace those in params, even when the frame leaves one out, so the
    // stored params and the typed fields agree.
    params["kernel_type"] = json::fromString(command.kernelType);
    params["model_id"] = json::fromString(json::textForm(data, "model_id"));
    params["reasoning_effort"] = json::fromString(json::textForm(data, "reasoning_effort"));
    command.kernel = AiKernelLabel::fromWireName(command.kernelType);

    const auto generation = [&](const char *key) {
        const Json *value = json::member(data, key);
        // A key present in the frame wins even if its value reads as 0; params are consulted only
        // when the frame lacks the key.
        return positiveInt(value ? value : json::member(params, key));
    };
    const qint64 execution = generation("execution_assignment_generation");
    // An execution generation below 1 counts as not given: 0 with an assignment generation of 4
    // gives 4, while 2 with 4 gives 2.
    command.assignmentGeneration = execution >= 1 ? execution : generation("assignment_generation");
    command.turnId = trimmedTextForm(params, "turn_id");

    command.modelId = trimmedTextForm(params, json::member(params, "model_id") ? "model_id" : "model");
    command.reasoningEffort = trimmedTextForm(params, "reasoning_effort");
    command.modelSource = json::presentTextForm(params, "model_source").value_or(kKelvra).trimmed().toLower();
    command.text = trimmedTextForm(params, "text");
    const Json *text = json::member(params, "text");
    // Remembers the original type, which can no longer be told from command.text once it holds the
    // text form.
    command.textIsNotAString = text && !text->is_null() && !text->is_string();
    command.attachmentIds = attachmentIdsOf(params);
    command.editedFromMessageId = trimmedTextForm(params, "edited_from_message_id");
    // Records presence alone, so a null edited_context counts as well.
    command.hasEditedContext = params.contains("edited_context");
    command.voiceMode = json::boolean(params, "voice_mode").value_or(false);
    command.inputMessageSeq = positiveInt(json::member(params, "input_message_seq"));
    command.kernelBranchSeq = positiveInt(json::member(params, "kernel_branch_seq"));
    bool parsed = false;
    const qint64 quota = trimmedTextForm(params, "cloud_storage_quota_bytes").toLongLong(&parsed, 10);
    // Zero, negative or unreadable quotas leave the default in place.
    if (parsed && quota > 0)
        command.cloudStorageQuotaBytes = quota;
    command.action = json::textForm(params, "action");
    command.files = fileParamsOf(params);
    // Needs commandId and sessionId to be set already, since the entries are checked against them.
    readReplacements(params, command);
    // Comes last because it moves params away, and the reads above still need them.
    command.params = JsonObject(std::move(params));
    return command;
}
