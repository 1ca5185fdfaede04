#pragma once

#include "agent_kernel/ai_kernel.h"
#include "core/json.h"
#include "core/json_object.h"
#include "services/execution_host/worker/worker_interrupt_request.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <variant>

// The frames that carry a command.
enum class WorkerCommandFrame {
    // worker_command: the four identifiers must be texts and are used as sent.
    command,
    // worker_steer: no command name; the identifiers may be of any JSON type
    // and are read as their text forms, trimmed.
    steer,
};

// The params of the workspace and file commands in their text forms as
// sent (absent or null gives empty text); the handlers check and trim them.
struct WorkerFileParams {
    // "path": a folder relative to the workspace root.
    QString path{};
    // "name": one entry name.
    QString name{};
    // "file_path": a file relative to the workspace root.
    QString filePath{};
    QString fileId{};
    QString fileName{};
    // "file_size" when its text form is a decimal integer.
    std::optional<qint64> fileSize{};
    QString sha256{};
    // "paths": the text forms of its items; none when it is not a list.
    std::optional<QStringList> paths{};
    QString reason{};
    // Only for JSON true.
    bool recursive = false;

    friend bool operator==(const WorkerFileParams &, const WorkerFileParams &) = default;
};

// One entry of params "replaced_commands": a running command that the new
// one replaces, if it runs on this worker.
struct WorkerReplacementTarget {
    // Trimmed.
    QString commandId{};
    // As sent.
    QString workerId{};
    // The entry as the request that stops the target, with the request id
    // "replace_" and the new command's id.
    WorkerInterruptRequest interrupt{};

    friend bool operator==(const WorkerReplacementTarget &, const WorkerReplacementTarget &) = default;
};

// One worker_command or worker_steer frame, read once where it arrives: the
// identifiers, the kernel, the assignment generation and the params that the
// protocol, steering, replies and workspace commands read. `params` keeps
// the whole object for the few readers that pass it on as it is (the session
// params, a Codex remote environment, an edited context, a kernel handoff).
struct WorkerCommand {
    QString commandId{};
    QString sessionId{};
    // Empty for a steer.
    QString command{};
    QString leaseToken{};

    // The frame's kernel_type as sent, "kelvra" when absent or null; an
    // interrupt compares it, not normalised, with the wire name it names.
    QString kernelType{};
    // kernelType read as a wire name; an unknown name is the platform kernel.
    AiKernel kernel = AiKernel::kelvra;
    // The frame's execution_assignment_generation when it is at least 1,
    // else its assignment_generation; each from the params where the frame
    // lacks it. A number truncated, a text parsed; anything else gives 0.
    qint64 assignmentGeneration = 0;
    // Params "turn_id", trimmed.
    QString turnId{};

    // Params "model_id" (written in from the frame), else "model"; trimmed.
    QString modelId{};
    // Trimmed.
    QString reasoningEffort{};
    // Params "model_source" trimmed and lower-cased, "kelvra" when absent.
    QString modelSource{};
    // Params "text" in its text form, trimmed.
    QString text{};
    // "text" came as a JSON value other than a text: a reply refuses it, a
    // steer takes its text form.
    bool textIsNotAString = false;
    // Params "attachment_ids": the non-empty ids, trimmed, without repeats.
    QStringList attachmentIds{};
    // Trimmed.
    QString editedFromMessageId{};
    // Whether params hold "edited_context" at all, whatever its value.
    bool hasEditedContext = false;
    // Only for JSON true.
    bool voiceMode = false;
    qint64 inputMessageSeq = 0;
    qint64 kernelBranchSeq = 0;
    // Params "cloud_storage_quota_bytes" when it is an integer above 0.
    std::optional<qint64> cloudStorageQuotaBytes{};
    // Params "action" of a cloud recovery.
    QString action{};
    WorkerFileParams files{};

    // Params "replaces_turn_id", trimmed.
    QString replacesTurnId{};
    // The entries of params "replaced_commands" in order, of every worker.
    QList<WorkerReplacementTarget> replacedCommands{};
    // Why "replaced_commands" cannot be followed: "invalid replacement
    // target" or "replacement target identity mismatch"; the command fails
    // with it when it starts.
    QString replacementFailure{};

    // The frame's params with kernel_type, model_id and reasoning_effort
    // written in from the frame's top level.
    JsonObject params{};

    // Turn replies end in a turn finalization, which needs an assignment
    // generation of at least 1.
    bool isTurnReply() const { return command == QLatin1String("reply") && !turnId.isEmpty(); }

    friend bool operator==(const WorkerCommand &, const WorkerCommand &) = default;

    // The log line of a frame that is not run.
    struct Rejection {
        QString reason{};
        friend bool operator==(const Rejection &, const Rejection &) = default;
    };
    // The frame's data read into a command, or why it is not run. Never
    // raises.
    static std::variant<WorkerCommand, Rejection> fromFrame(const Json &data, WorkerCommandFrame frame);

    // An object is used as it is; a non-blank text is decoded, a decoded
    // object used and anything else kept as {"raw": text}; every other value
    // gives an empty object.
    static JsonObject parseParams(const Json *value);
    // A number truncated, else the text form parsed as a decimal integer,
    // else 0 (also when absent); negative values stay negative.
    static qint64 positiveInt(const Json *value);
    // A frame's kernel_type in its text form, "kelvra" when absent or null.
    static QString kernelTypeOf(const Json &data);
};
