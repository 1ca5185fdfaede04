/*
 * Finds turns whose agent has gone silent by comparing the last noted activity with a limit on a
 * periodic timer. watch() puts that timer into the turn's state; a tick past the limit starts
 * checkStalledTurn(), which tries the end lookup first and the probe second, and may then call
 * back to the owner. The check is a coroutine, so after a wait it tests the lifetime token before
 * it touches a member, then whether a turn still runs.
 */
#include "agent_kernel/acp/acp_stall_watchdog.h"

#include "agent_kernel/acp/acp_agent_connection.h"
#include "agent_kernel/acp/devin_acp_error.h"
#include "core/clock.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <nlohmann/json.hpp>

namespace {

// Whether the probe's outcome shows an agent that reads and writes: an
// answer, or an error the agent sent (unknown method, most likely). The
// client's own failures (closed, ended, exited) and a time-out do not.
bool agentAnswered(const AcpSettled &probe)
{
    if (!probe.failure)
        return true;
    try {
        // An exception_ptr shows its type only when rethrown and caught.
        std::rethrow_exception(probe.failure);
    } catch (const DevinAcpError &error) {
        return error.code() != DevinAcpError::kClientClosedCode && error.code() != DevinAcpError::kTransportClosedCode
            && error.code() != DevinAcpError::kProcessExitedCode;
    } catch (...) {
        // A time-out, or no agent at all.
        return false;
    }
}

} // namespace

AcpStallWatchdog::AcpStallWatchdog(const AcpAgentConnection &connection, AgentDiagnosticLogService &log, Clock &clock,
                                   QString component, EndLookup endLookup, TurnEnded turnEnded, AgentLost agentLost)
    : m_connection(connection)
    , m_log(log)
    , m_clock(clock)
    , m_component(std::move(component))
    , m_endLookup(std::move(endLookup))
    , m_turnEnded(std::move(turnEnded))
    , m_agentLost(std::move(agentLost))
{
}

void AcpStallWatchdog::setTiming(std::chrono::microseconds limit, std::chrono::microseconds interval)
{
    // The limit is read at each tick and so applies to running watches too; the interval counts
    // only for timers that watch() starts later.
    m_stallLimit = limit;
    m_stallCheckInterval = interval;
}

void AcpStallWatchdog::noteActivity(AcpTurnState &state) const
{
    state.lastActivityAt = m_clock.monotonic();
}

void AcpStallWatchdog::watch(const StatePointer &state, const QString &sessionId)
{
    state->stallTimer.cancel();
    state->lastActivityAt = m_clock.monotonic();
    state->turnStartedAtUtc = m_clock.nowUtc();
    const LifetimeToken alive = m_lifetime.token();
    // The state owns the timer and the timer its callback, so a shared pointer here would keep the
    // state alive in a cycle.
    const std::weak_ptr<AcpTurnState> weak = state;
    state->stallTimer = m_clock.periodic(m_stallCheckInterval, [this, alive, weak, sessionId] {
        const StatePointer watched = weak.lock();
        if (!alive || !watched)
            return;
        if (!watched->hasActiveTurn()) {
            watched->stallTimer.cancel();
            return;
        }
        // With the default timing, an agent last heard 50 s into the turn passes the tick at 1200
        // s (1150 s silent) and is checked at 1320 s (1270 s). The flag keeps a slow check from
        // overlapping the next tick's.
        if (watched->stallCheckRunning || m_clock.monotonic() - watched->lastActivityAt < m_stallLimit)
            return;
        startDetached(m_log, m_lifetime.token(), m_component, QStringLiteral("turn_stall_check_failed"),
                      checkStalledTurn(watched, sessionId));
    });
}

qint64 AcpStallWatchdog::idleMinutes(const AcpTurnState &state) const
{
    // The cast drops the remainder: 1270 s of silence gives 21 minutes.
    return std::chrono::duration_cast<std::chrono::minutes>(m_clock.monotonic() - state.lastActivityAt).count();
}

QCoro::Task<void> AcpStallWatchdog::checkStalledTurn(StatePointer state, QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    state->stallCheckRunning = true;
    std::optional<QString> text;
    if (m_endLookup) {
        // The copy lives in the coroutine frame, so the callable outlasts a watchdog destroyed
        // during the wait.
        const EndLookup lookup = m_endLookup;
        std::exception_ptr failure;
        try {
            QCoro::Task<std::optional<QString>> reading = lookup(state->acpSessionId, state->turnStartedAtUtc);
            text = co_await std::move(reading);
        } catch (...) {
            failure = std::current_exception();
        }
        // A failed lookup says nothing about the agent, so this check ends without a probe;
        // clearing the flag lets a later tick try again.
        if (failure) {
            state->stallCheckRunning = false;
            if (alive && !m_closed)
                m_log.record(m_component, QStringLiteral("turn_stall_check_failed"),
                             Json{{"error", json::fromString(errorMessage(failure))}});
            co_return;
        }
    }
    // The turn may have ended, or the watchdog gone, during the lookup. The token comes first
    // because m_closed is itself a member.
    if (!alive || m_closed || !state->hasActiveTurn()) {
        state->stallCheckRunning = false;
        co_return;
    }
    // A present but empty text still counts as an ended turn.
    if (text) {
        state->stallCheckRunning = false;
        m_log.record(m_component, QStringLiteral("turn_stall_recovered"),
                     Json{{"idle_minutes", idleMinutes(*state)}, {"final_chars", qint64(text->size())}},
                     {.sessionId = sessionId});
        m_turnEnded(state, sessionId, *text);
        co_return;
    }

    QCoro::Task<AcpSettled> probing =
        m_connection.settledRequest(QString::fromLatin1(kProbeMethod), Json::object(), kProbeTimeout);
    const AcpSettled probe = co_await std::move(probing);
    // The coroutine's own shared pointer keeps the state valid here even when the watchdog is
    // gone.
    state->stallCheckRunning = false;
    if (!alive || m_closed || !state->hasActiveTurn())
        co_return;
    const qint64 idle = idleMinutes(*state);
    // The turn goes on, and lastActivityAt is not touched here: while it stays old, the next tick
    // checks again.
    if (agentAnswered(probe)) {
        m_log.record(m_component, QStringLiteral("turn_stall_suspected"), Json{{"idle_minutes", idle}},
                     {.sessionId = sessionId});
        co_return;
    }
    // The probe's failure is set on this path, since agentAnswered() returns true without one.
    m_log.record(m_component, QStringLiteral("turn_stall_agent_lost"),
                 Json{{"idle_minutes", idle}, {"error", json::fromString(errorMessage(probe.failure))}},
                 {.sessionId = sessionId});
    m_agentLost(state, sessionId, idle);
}

KernelTurnResult acpAgentLostResult(const QString &kernelName, qint64 idleMinutes)
{
    // Only the literal goes through arg(), so a percent sign in the kernel name stays as it is.
    // "Devin" and 21 give "Devin agent stopped answering: silent for 21 minutes, and no answer to
    // a check".
    return {QStringLiteral("failed"),
            kernelName + QStringLiteral(" agent stopped answering: silent for %1 minutes, and no answer to a check")
                             .arg(idleMinutes),
            KernelFailureKind::other};
}
