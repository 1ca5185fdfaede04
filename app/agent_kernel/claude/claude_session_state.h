#pragma once

#include "agent_kernel/acp/acp_turn_state.h"
#include "agent_kernel/kernel_turn.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/date_time.h"
#include "core/json.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <chrono>
#include <optional>

// One chat session's binding to a Claude Code ACP session and its turn. The
// adapter shares it with the work that runs for the session, so that work
// resumed after a wait still refers to the state it began with.
struct ClaudeSessionState : AcpTurnState {
    // The adapter ended the turn before the agent answered its prompt.
    bool endedEarly = false;
    // The agent's session configuration options as last reported.
    QList<Json> configOptions{};
    // The kinds of open tool calls by their ids.
    QHash<QString, QString> toolKinds{};
};
