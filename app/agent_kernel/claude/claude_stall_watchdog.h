#pragma once

#include "agent_kernel/claude/claude_session_state.h"
#include "core/date_time.h"
#include "core/lifetime.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AgentDiagnosticLogService;
class Clock;

// Watches the running turns of the Claude kernel: a turn whose agent has
// been silent for the idle limit is looked up in Claude Code's own
// transcript, and when that shows the turn ended, the owner is told its
// final text to end the turn with. A silent turn the transcript does not
// show ended goes on, recorded as a suspected stall.
class ClaudeStallWatchdog {
public:
    using StatePointer = std::shared_ptr<ClaudeSessionState>;
    using TranscriptReader = std::function<QCoro::Task<std::optional<QString>>(QString acpSessionId, DateTime since)>;
    // The turn of the state, still running, ended with the final text.
    using TurnEnded = std::function<void(const StatePointer &state, const QString &sessionId, const QString &text)>;

    static constexpr std::chrono::seconds kStallLimit{1200};
    static constexpr std::chrono::seconds kStallCheckInterval{120};

    // An absent reader reads the transcript in the user's profile. Records
    // go to the log under `component`.
    ClaudeStallWatchdog(AgentDiagnosticLogService &log, Clock &clock, QString component, TranscriptReader reader,
                        TurnEnded turnEnded);
    ClaudeStallWatchdog(const ClaudeStallWatchdog &) = delete;
    ClaudeStallWatchdog &operator=(const ClaudeStallWatchdog &) = delete;

    void setTiming(std::chrono::microseconds limit, std::chrono::microseconds interval);

    // Checks the state's turn every interval from now until it ends; the
    // state's timer holds the watch.
    void watch(const StatePointer &state, const QString &sessionId);
    // A transcript read still running when the kernel is disposed ends
    // nothing.
    void close() { m_closed = true; }

private:
    QCoro::Task<void> checkStalledTurn(StatePointer state, QString sessionId);

    AgentDiagnosticLogService &m_log;
    Clock &m_clock;
    const QString m_component;
    TranscriptReader m_transcriptReader;
    TurnEnded m_turnEnded;
    std::chrono::microseconds m_stallLimit = kStallLimit;
    std::chrono::microseconds m_stallCheckInterval = kStallCheckInterval;
    bool m_closed = false;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
