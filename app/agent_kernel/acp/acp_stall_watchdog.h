#pragma once

#include "agent_kernel/acp/acp_turn_state.h"
#include "core/date_time.h"
#include "core/lifetime.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AcpAgentConnection;
class AgentDiagnosticLogService;
class Clock;

// Watches the running turns of an ACP kernel. The prompt of a turn waits for
// its answer without a time-out, so a turn whose agent falls silent would
// wait for ever: once the agent has been silent for the idle limit, the
// watchdog first asks the kernel's own record of the turn, where it keeps
// one (Claude Code's transcript), whether the turn ended; when that shows
// the final text, the owner ends the turn with it. Otherwise it checks that
// the agent still answers at all, with a request no agent knows
// ("_tovira/ping"): any answer, an error included, shows the agent at work,
// and the turn goes on, recorded as a suspected stall; none within the
// probe time-out (the agent's output closed, or the agent hangs) tells the
// owner that the agent is lost.
class AcpStallWatchdog {
public:
    using StatePointer = std::shared_ptr<AcpTurnState>;
    // The final text of the turn that ended at or after `since`, or none.
    using EndLookup = std::function<QCoro::Task<std::optional<QString>>(QString acpSessionId, DateTime since)>;
    // The state's turn, still running, ended with the final text.
    using TurnEnded = std::function<void(const StatePointer &state, const QString &sessionId, const QString &text)>;
    // The state's turn, still running, waits on an agent that answers
    // nothing; `idleMinutes` is how long it has been silent.
    using AgentLost = std::function<void(const StatePointer &state, const QString &sessionId, qint64 idleMinutes)>;

    static constexpr std::chrono::seconds kStallLimit{1200};
    static constexpr std::chrono::seconds kStallCheckInterval{120};
    static constexpr std::chrono::seconds kProbeTimeout{30};
    static constexpr char kProbeMethod[] = "_tovira/ping";

    // Records go to the log under `component`. Without an end lookup every
    // stall goes straight to the probe.
    AcpStallWatchdog(const AcpAgentConnection &connection, AgentDiagnosticLogService &log, Clock &clock,
                     QString component, EndLookup endLookup, TurnEnded turnEnded, AgentLost agentLost);
    AcpStallWatchdog(const AcpStallWatchdog &) = delete;
    AcpStallWatchdog &operator=(const AcpStallWatchdog &) = delete;

    void setTiming(std::chrono::microseconds limit, std::chrono::microseconds interval);

    // At the start of the state's turn: notes the start and checks the turn
    // every interval from now until it ends; the state's timer holds the
    // watch.
    void watch(const StatePointer &state, const QString &sessionId);
    // A sign of life from the agent for the state's session.
    void noteActivity(AcpTurnState &state) const;
    // A check still running when the kernel is disposed ends nothing.
    void close() { m_closed = true; }

private:
    QCoro::Task<void> checkStalledTurn(StatePointer state, QString sessionId);
    qint64 idleMinutes(const AcpTurnState &state) const;

    const AcpAgentConnection &m_connection;
    AgentDiagnosticLogService &m_log;
    Clock &m_clock;
    const QString m_component;
    EndLookup m_endLookup;
    TurnEnded m_turnEnded;
    AgentLost m_agentLost;
    std::chrono::microseconds m_stallLimit = kStallLimit;
    std::chrono::microseconds m_stallCheckInterval = kStallCheckInterval;
    bool m_closed = false;

    // Last: destroyed first.
    Lifetime m_lifetime;
};

// How a turn ends whose agent the watchdog found lost: failed, with a text
// that names the kernel and how long its agent has been silent.
KernelTurnResult acpAgentLostResult(const QString &kernelName, qint64 idleMinutes);
