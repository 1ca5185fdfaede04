#pragma once

#include "core/json_object.h"
#include "models/push_session.h"
#include "providers/composer/composer_model_selection.h"
#include "services/execution_host/replies/opencode_reply_neighbours.h"

#include <QtCore/QString>

#include <optional>

// What the platform's local server is started with before a turn of the
// selected session needs it: the session, its binding as the turn's command
// will carry it, the model and the route of the model's requests.
struct PlatformServerAhead {
    QString sessionId;
    JsonObject binding;
    QString model;
    AiModelRoute route = AiModelRoute::kelvraCloud;

    friend bool operator==(const PlatformServerAhead &, const PlatformServerAhead &) = default;
};

// The start a selected session needs ahead: only when the composer's model
// runs on the platform's own kernel (a platform model, or one of the user's
// endpoint), for a session whose turns run in a folder of this computer.
// None otherwise.
std::optional<PlatformServerAhead> platformServerAheadFor(const std::optional<PushSession> &session,
                                                          const ComposerModelSelection &selection);
