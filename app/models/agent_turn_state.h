#pragma once

#include "core/json.h"
#include "core/json_object.h"

#include <QtCore/QString>

// The state of a session's current turn as the cloud reports it.
struct AgentTurnState {
    QString sessionId;
    QString turnId;
    QString state = QStringLiteral("idle");
    qint64 stateSeq = 0;
    // Derived when read: the cloud's own flag, or a state that means work.
    bool working = false;
    QString kernelType;
    QString executorId;
    QString finalMessageId;
    QString errorDetail;
    QString updatedAt;
    // A failed turn's reason that the screens explain (turn_error_reason),
    // with the texts the explanation names; empty without one.
    QString errorCode;
    JsonObject errorParameters;

    // Lenient: never throws; a missing or mistyped member gives its default.
    static AgentTurnState fromJson(const Json &json);
    // All twelve keys in field order (error_code and error_params last).
    Json toJson() const;

    // "queued", "dispatched", "running", "waiting_user" or "finalizing".
    static bool isWorkingState(const QString &state);

    friend bool operator==(const AgentTurnState &, const AgentTurnState &) = default;
};
