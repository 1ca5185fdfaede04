/*
 * Polls a running turn with a periodic timer and, once the turn has been idle for the limit, reads
 * the transcript in a detached coroutine to learn whether it already ended. The shared session
 * state links the two halves: it holds the timer, the time of the last activity and the flag of a
 * running check. A text found goes to the owner's callback; with none, the turn goes on and a
 * later tick may look again.
 */
#include "agent_kernel/claude/claude_stall_watchdog.h"

#include "agent_kernel/claude/claude_transcript.h"
#include "core/clock.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <nlohmann/json.hpp>

ClaudeStallWatchdog::ClaudeStallWatchdog(AgentDiagnosticLogService &log, Clock &clock, QString component,
                                         TranscriptReader reader, TurnEnded turnEnded)
    : m_log(log)
    , m_clock(clock)
    , m_component(std::move(component))
    , m_transcriptReader(std::move(reader))
    , m_turnEnded(std::move(turnEnded))
{
    if (!m_transcriptReader) {
        m_transcriptReader = [](QString acpSessionId, DateTime since) {
            return claude_kernel::readEndedTurnFromTranscript(std::move(acpSessionId), since);
        };
    }
}

void ClaudeStallWatchdog::setTiming(std::chrono::microseconds limit, std::chrono::microseconds interval)
{
    m_stallLimit = limit;
    m_stallCheckInterval = interval;
}

void ClaudeStallWatchdog::watch(const StatePointer &state, const QString &sessionId)
{
    state->stallTimer.cancel();
    const LifetimeToken alive = m_lifetime.token();
    // The state owns the timer, so a strong pointer in the callback would keep the state alive
    // through its own timer.
    const std::weak_ptr<ClaudeSessionState> weak = state;
    state->stallTimer = m_clock.periodic(m_stallCheckInterval, [this, alive, weak, sessionId] {
        const StatePointer watched = weak.lock();
        if (!alive || !watched)
            return;
        if (!watched->hasActiveTurn()) {
            watched->stallTimer.cancel();
            return;
        }
        // The flag keeps a slow read from being joined by a second one. With the default timing a
        // turn is first looked up after 1200 s of silence, at the next 120 s tick, so between 20
        // and 22 minutes.
        if (watched->stallCheckRunning || m_clock.monotonic() - watched->lastActivityAt < m_stallLimit)
            return;
        startDetached(m_log, m_lifetime.token(), m_component, QStringLiteral("turn_stall_check_failed"),
                      checkStalledTurn(watched, sessionId));
    });
}

QCoro::Task<void> ClaudeStallWatchdog::checkStalledTurn(StatePointer state, QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    state->stallCheckRunning = true;
    // The local copy keeps the reader's captures alive across the wait, even if the watchdog is
    // destroyed meanwhile.
    const TranscriptReader reader = m_transcriptReader;
    std::optional<QString> text;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::optional<QString>> reading = reader(state->acpSessionId, state->turnStartedAtUtc);
        text = co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared after success and failure alike, and before any return: left set, it would block
    // every later check of this state.
    state->stallCheckRunning = false;
    // The token is tested first, because m_closed may be read only while this object still exists.
    if (!alive || m_closed)
        co_return;
    if (failure) {
        m_log.record(m_component, QStringLiteral("turn_stall_check_failed"),
                     Json{{"error", json::fromString(errorMessage(failure))}});
        co_return;
    }
    // The turn may have ended by other means during the read; then there is nothing to recover.
    if (!state->hasActiveTurn())
        co_return;
    const qint64 idleMinutes =
        std::chrono::duration_cast<std::chrono::minutes>(m_clock.monotonic() - state->lastActivityAt).count();
    if (!text) {
        m_log.record(m_component, QStringLiteral("turn_stall_suspected"), Json{{"idle_minutes", idleMinutes}},
                     {.sessionId = sessionId});
        co_return;
    }
    m_log.record(m_component, QStringLiteral("turn_stall_recovered"),
                 Json{{"idle_minutes", idleMinutes}, {"final_chars", qint64(text->size())}}, {.sessionId = sessionId});
    m_turnEnded(state, sessionId, *text);
}
