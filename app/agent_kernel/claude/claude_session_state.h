#pragma once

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
struct ClaudeSessionState {
    QString acpSessionId{};
    // Cleared when the turn ends.
    std::optional<QString> activeTurnId{};
    // Completes the future of the turn's handle.
    std::optional<Completer<KernelTurnResult>> turnCompletion{};
    // The last sign of life from the agent, on the monotonic scale: a change
    // of the wall clock must neither fake nor hide a stall.
    std::chrono::microseconds lastActivityAt{};
    // The transcript's time stamps are wall-clock times.
    DateTime turnStartedAtUtc{};
    ClockTimer stallTimer{};
    bool stallCheckRunning = false;
    // The adapter ended the turn before the agent answered its prompt.
    bool endedEarly = false;
    // The agent's session configuration options as last reported.
    QList<Json> configOptions{};
    // The kinds of open tool calls by their ids.
    QHash<QString, QString> toolKinds{};

    bool hasActiveTurn() const { return turnCompletion && !turnCompletion->isCompleted(); }
};
