#pragma once

#include "agent_kernel/kernel_event.h"
#include "agent_kernel/kernel_turn.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/date_time.h"

#include <QtCore/QString>

#include <chrono>
#include <functional>
#include <optional>

// What each ACP adapter keeps of a chat session's binding to an agent
// session and of its one running turn. An adapter's session state adds its
// kernel's own fields to it.
struct AcpTurnState {
    QString acpSessionId{};
    // Cleared when the turn ends.
    std::optional<QString> activeTurnId{};
    // Completes the future of the turn's handle.
    std::optional<Completer<KernelTurnResult>> turnCompletion{};

    // What the stall watchdog (AcpStallWatchdog) keeps of the running turn.
    // The last sign of life from the agent, on the monotonic scale: a change
    // of the wall clock must neither fake nor hide a stall.
    std::chrono::microseconds lastActivityAt{};
    // Wall-clock time, as the agents' own records have it.
    DateTime turnStartedAtUtc{};
    ClockTimer stallTimer{};
    bool stallCheckRunning = false;

    bool hasActiveTurn() const { return turnCompletion && !turnCompletion->isCompleted(); }
    // Whether the turn that `completion` belongs to still runs: an answer to
    // its prompt ends nothing once a full context window or a stop ended the
    // turn already, nor a newer turn of the session.
    bool isRunningTurn(const Completer<KernelTurnResult> &completion) const
    {
        return turnCompletion && *turnCompletion == completion && !completion.isCompleted();
    }
};

// Ends the state's turn with the result: its stall watch stops, its id and
// completer are cleared, a failed result with a text is emitted as an error
// event, then the turn's completion event, and the handle's future completes
// last.
void finishAcpTurn(AcpTurnState &state, const KernelTurnResult &result,
                   const std::function<void(KernelEventKind kind, const QString &turnId, KernelEvent::Details details)>
                       &publish);
