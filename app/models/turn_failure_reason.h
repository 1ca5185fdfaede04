#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "core/json_object.h"
#include "models/turn_error_reason.h"

#include <QtCore/QString>

#include <nlohmann/json.hpp>

#include <utility>

// What a failure that ends a turn says about its reason, beside its message:
// a code of turn_error_reason and the texts the explanation names. The host
// sends both with the turn's end; a failure without it stays the technical
// detail alone. Failures of any kind carry it by deriving from it too.
class TurnFailureReason {
public:
    explicit TurnFailureReason(QString code, JsonObject parameters = {})
        : m_code(std::move(code))
        , m_parameters(std::move(parameters))
    {
    }
    virtual ~TurnFailureReason() = default;

    const QString &reasonCode() const noexcept { return m_code; }
    const JsonObject &reasonParameters() const noexcept { return m_parameters; }

    // The reason of a failure, when it has one.
    static const TurnFailureReason *of(const std::exception &failure)
    {
        return dynamic_cast<const TurnFailureReason *>(&failure);
    }

private:
    QString m_code;
    JsonObject m_parameters;
};

// A failure of state whose reason the user's screens explain.
class ExplainedStateError final : public StateError, public TurnFailureReason {
public:
    ExplainedStateError(QString message, const char *code, JsonObject parameters = {})
        : StateError(std::move(message))
        , TurnFailureReason(QString::fromLatin1(code), std::move(parameters))
    {
    }
};

// An agent program that is not installed or cannot be started; `agent`
// names it as the user knows it ("Claude Code").
inline ExplainedStateError agentUnavailableError(QString message, const QString &agent)
{
    return ExplainedStateError(std::move(message), turn_error_reason::kAgentUnavailable,
                               JsonObject(Json{{turn_error_reason::kAgentParameter, json::fromString(agent)}}));
}

// An agent that refused the model the turn asked for.
inline ExplainedStateError modelUnavailableError(QString message, const QString &model)
{
    return ExplainedStateError(std::move(message), turn_error_reason::kModelUnavailable,
                               JsonObject(Json{{turn_error_reason::kModelParameter, json::fromString(model)}}));
}
