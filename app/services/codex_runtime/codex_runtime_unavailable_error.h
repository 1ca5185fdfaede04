#pragma once

#include "core/errors.h"
#include "models/turn_error_reason.h"
#include "models/turn_failure_reason.h"

// No Codex program this desktop can run: none installed, and none it may
// use. The message is the technical account; the failed turn carries the
// reason turn_error_reason::kCodexUnavailable, which the user's screens
// explain.
class CodexRuntimeUnavailableError final : public StateError, public TurnFailureReason {
public:
    explicit CodexRuntimeUnavailableError(QString message)
        : StateError(std::move(message))
        , TurnFailureReason(QString::fromLatin1(turn_error_reason::kCodexUnavailable))
    {
    }
};
