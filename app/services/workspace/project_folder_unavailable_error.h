#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "models/turn_error_reason.h"
#include "models/turn_failure_reason.h"

#include <nlohmann/json.hpp>

// The folder a session is bound to is not there: its turn is refused rather
// than run in some other folder. The message is the technical account; the
// failed turn carries the reason turn_error_reason::kProjectFolderUnavailable
// with the folder, which the user's screens explain.
class ProjectFolderUnavailableError final : public FileSystemError, public TurnFailureReason {
public:
    ProjectFolderUnavailableError(QString message, QString folder)
        : FileSystemError(std::move(message), folder)
        , TurnFailureReason(QString::fromLatin1(turn_error_reason::kProjectFolderUnavailable),
                            JsonObject(Json{{turn_error_reason::kPathParameter, json::fromString(folder)}}))
    {
    }
};
