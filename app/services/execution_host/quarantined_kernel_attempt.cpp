// The held attempts of the kernel event relay: what counts as a response or
// a side effect, how a held event is sized, and the relay's attempt
// operations, which run on its event chain so that they are ordered with
// the events.
#include "services/execution_host/quarantined_kernel_attempt.h"

#include "core/json.h"
#include "services/execution_host/codex_event_relay_service.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>

#include <nlohmann/json.hpp>

#include <utility>

namespace {

// The step of a relay that was destroyed before its turn on the chain came.
QCoro::Task<void> noAttemptStep()
{
    co_return;
}

} // namespace

// The message copies turnId before the member takes it by move, as a base class is built first.
// Turn "t1" with a limit of 1000 reads "kernel_attempt_buffer_overflow: turn t1 exceeded 1000
// bytes".
KernelAttemptBufferOverflow::KernelAttemptBufferOverflow(QString turnId, qint64 limitBytes)
    : AppError(QStringLiteral("kernel_attempt_buffer_overflow: turn ") + turnId + QStringLiteral(" exceeded ")
               + QString::number(limitBytes) + QStringLiteral(" bytes"))
    , m_turnId(std::move(turnId))
    , m_limitBytes(limitBytes)
{
}

bool isRecoverySideEffect(const KernelEvent &event)
{
    // A kind not listed counts as harmless, and canRecoverAttempt then allows the turn to be
    // recovered after it. A new event kind that acts on the machine has to be added here.
    switch (event.kind) {
    case KernelEventKind::commandStarted:
    case KernelEventKind::commandOutput:
    case KernelEventKind::commandCompleted:
    case KernelEventKind::toolStarted:
    case KernelEventKind::toolCompleted:
    case KernelEventKind::fileChange:
    case KernelEventKind::diffUpdated:
    case KernelEventKind::approvalRequired:
        return true;
    default:
        return false;
    }
}

// Picks the events that are held back while an attempt is undecided: answer text, errors and the
// end of the turn. Agent text in the commentary phase is not part of the answer and passes live.
bool quarantineResponseEvent(const KernelEvent &event)
{
    switch (event.kind) {
    case KernelEventKind::agentDelta:
    case KernelEventKind::agentMessage:
        return CodexEventRelayService::agentMessagePhase(event) != u"commentary";
    case KernelEventKind::error:
    case KernelEventKind::turnCompleted:
        return true;
    default:
        return false;
    }
}

std::optional<qint64> heldKernelEventSize(const KernelEvent &event)
{
    try {
        const QByteArray data = json::dump(event.data.json());
        const QString ids = event.sessionId + event.threadId + event.turnId + event.itemId + event.status;
        // Counts UTF-8 bytes, not characters, plus a fixed 128, so even an empty event uses up
        // buffer. A text of 5 bytes, data of 40 and ids of 20 make 5 + 40 + 20 + 128 = 193.
        return qint64(event.text.toUtf8().size()) + data.size() + ids.toUtf8().size() + 128;
    } catch (const std::exception &) {
        // A data map the writer refuses cannot be accounted; the caller
        // treats that as an overflow rather than hold an unknown amount.
        return std::nullopt;
    }
}

// Rebuilds the answer text item by item. A complete message supersedes the deltas of its item, and
// items with deltas alone follow after all complete ones. Deltas "Hel" and "lo" for item a,
// message "Hello." for a and delta "Wor" for b give "Hello." and "Wor" with a blank line between.
QString heldPartialText(const QList<KernelEvent> &events)
{
    QStringList completeOrder;
    QHash<QString, QString> complete;
    QStringList deltaOrder;
    QHash<QString, QString> deltas;
    for (const KernelEvent &event : events) {
        if (event.kind != KernelEventKind::agentMessage && event.kind != KernelEventKind::agentDelta)
            continue;
        // Events without an item id are grouped by thread, so their deltas still join into one
        // text.
        const QString key = event.itemId.isEmpty() ? event.threadId : event.itemId;
        if (event.kind == KernelEventKind::agentMessage) {
            if (!complete.contains(key))
                completeOrder.append(key);
            // A later message for the same item replaces the text but keeps the item's first
            // position.
            complete.insert(key, event.text);
        } else {
            if (!deltas.contains(key))
                deltaOrder.append(key);
            deltas[key] += event.text;
        }
    }
    QStringList parts;
    const auto add = [&parts](const QString &text) {
        const QString trimmed = text.trimmed();
        if (!trimmed.isEmpty())
            parts.append(trimmed);
    };
    for (const QString &key : completeOrder)
        add(complete.value(key));
    for (const QString &key : deltaOrder) {
        if (!complete.contains(key))
            add(deltas.value(key));
    }
    return parts.join(QStringLiteral("\n\n"));
}

// ---- The relay's attempt operations -----------------------------------------------

void CodexEventRelayService::beginAttempt(const QString &turnId, bool recoveryAttempt)
{
    // Attempts are keyed by the trimmed id, so each lookup in this file trims as well.
    const QString key = turnId.trimmed();
    if (key.isEmpty())
        throw ArgumentError(QStringLiteral("Invalid argument (turnId): \"") + turnId + u'"');
    // A committed or discarded turn stays refused while its id is in m_discardedTurns, so late
    // events of the old attempt cannot mix with a new one.
    if (m_attempts.contains(key) || m_discardedTurns.contains(key))
        throw StateError(QStringLiteral("Kernel attempt already exists: ") + key);
    auto attempt = std::make_shared<QuarantinedKernelAttempt>();
    attempt->recoveryAttempt = recoveryAttempt;
    m_attempts.insert(key, std::move(attempt));
}

KernelAttemptRecoveryCheckpoint CodexEventRelayService::recoveryCheckpoint(const QString &turnId) const
{
    const QString key = turnId.trimmed();
    const std::shared_ptr<QuarantinedKernelAttempt> attempt = m_attempts.value(key);
    if (!attempt)
        return {};
    KernelAttemptRecoveryCheckpoint checkpoint;
    checkpoint.hadSideEffect = attempt->hadSideEffect;
    checkpoint.overflowed = attempt->overflowed;
    checkpoint.notStreamed = !attempt->streamed;
    // Streaming empties the held list, so the text of a streamed attempt has to come from the
    // recorded final texts instead.
    checkpoint.partialText =
        attempt->streamed ? m_completedFinalTexts.value(key) : heldPartialText(attempt->events);
    return checkpoint;
}

// Recovery is possible only while nothing of the answer was shown, nothing was acted on and
// nothing held was lost. One started command is enough to rule it out.
bool CodexEventRelayService::canRecoverAttempt(const QString &turnId) const
{
    const KernelAttemptRecoveryCheckpoint checkpoint = recoveryCheckpoint(turnId);
    return checkpoint.notStreamed && !checkpoint.hadSideEffect && !checkpoint.overflowed;
}

// Ends the quarantine by accepting the attempt: its held events are now handled as if they had
// just arrived. An unknown turn, or one already committed, is a quiet no-op.
QCoro::Task<void> CodexEventRelayService::commitAttempt(QString turnId)
{
    const LifetimeToken alive = m_lifetime.token();
    co_await flush();
    if (!alive)
        co_return;
    const QString key = turnId.trimmed();
    // Taken after the flush, so events handled during it can still find the attempt. No wait
    // separates this from the insert below, so the turn is at no time both without an attempt and
    // open.
    const std::shared_ptr<QuarantinedKernelAttempt> attempt = m_attempts.take(key);
    if (!attempt)
        co_return;
    m_discardedTurns.insert(key);
    // Must come before the overflow test: an ordinary attempt that overflowed has both flags set
    // and was already delivered live. Only a recovery attempt reaches the throw.
    if (attempt->streamed)
        co_return;
    if (attempt->overflowed)
        throw KernelAttemptBufferOverflow(key, QuarantinedKernelAttempt::kBufferLimitBytes);
    const QList<KernelEvent> held = attempt->events;
    // Handled, not routed: the turn is closed now, so routing would drop
    // them.
    const auto replay = [this, alive, held] { return alive ? replayHeldEvents(held) : noAttemptStep(); };
    QCoro::Task<void> replaying = m_events.run(replay);
    co_await std::move(replaying);
    if (!alive)
        co_return;
    co_await flush();
}

// Takes the list by value, because the coroutine reads it across waits. An exception from one
// event ends the loop and leaves the later ones unhandled.
QCoro::Task<void> CodexEventRelayService::replayHeldEvents(QList<KernelEvent> held)
{
    const LifetimeToken alive = m_lifetime.token();
    for (const KernelEvent &event : held) {
        co_await handleEvent(event);
        if (!alive)
            co_return;
    }
}

QCoro::Task<void> CodexEventRelayService::discardAttempt(QString turnId)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString key = turnId.trimmed();
    if (!m_attempts.contains(key))
        co_return;
    // Marked at once, while the clearing waits its turn on the event chain; the attempt itself
    // stays in m_attempts until then.
    m_discardedTurns.insert(key);
    const auto clear = [this, alive, key] { return alive ? clearDiscardedTurn(key) : noAttemptStep(); };
    QCoro::Task<void> clearing = m_events.run(clear);
    co_await std::move(clearing);
    if (!alive)
        co_return;
    co_await flush();
}

QCoro::Task<void> CodexEventRelayService::clearDiscardedTurn(QString turnKey)
{
    const LifetimeToken alive = m_lifetime.token();
    // Activities are keyed by the turn id as the events carry it; the
    // running lines of the turn are closed before its traces go.
    QStringList turnIds;
    // The ids are collected first because finalizing waits, and m_activities may change meanwhile.
    // The same turn can appear both as "t1" and " t1", and each spelling is finalized.
    for (const auto &[key, activity] : m_activities.entries()) {
        if (activity.event.turnId.trimmed() == turnKey && !turnIds.contains(activity.event.turnId))
            turnIds.append(activity.event.turnId);
    }
    for (const QString &id : turnIds) {
        co_await finalizeTurnActivities(id);
        if (!alive)
            co_return;
    }
    m_attempts.remove(turnKey);
    m_completedFinalTexts.remove(turnKey);
    // Walks a copy of the keys, as the loop removes entries from the container; the two loops
    // below do the same.
    for (const QString &key : QList<QString>(m_pendingFinals.keys())) {
        if (key.trimmed() == turnKey)
            m_pendingFinals.remove(key);
    }
    for (const QString &key : QList<QString>(m_activities.keys())) {
        const PendingCodexActivity *activity = m_activities.find(key);
        if (activity && activity->event.turnId.trimmed() == turnKey)
            m_activities.remove(key);
    }
    for (const QString &key : QList<QString>(m_agentTexts.keys())) {
        const PendingCodexText *text = m_agentTexts.find(key);
        if (text && text->event.turnId.trimmed() == turnKey)
            m_agentTexts.remove(key);
    }
}

// Decides for one event of an undecided turn whether it is handled now, held or dropped. The turn
// must have an entry in m_attempts, since the attempt is used without a null test.
QCoro::Task<void> CodexEventRelayService::routeAttemptEvent(KernelEvent event, QString turnKey)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<QuarantinedKernelAttempt> attempt = m_attempts.value(turnKey);
    // Noted before any early return, so side effects count even once the attempt is streamed or
    // has overflowed.
    if (isRecoverySideEffect(event))
        attempt->hadSideEffect = true;
    if (attempt->streamed || !quarantineResponseEvent(event)) {
        co_await handleRecorded(std::move(event));
        co_return;
    }
    if (event.kind == KernelEventKind::turnCompleted) {
        // Running command and tool lines close live even while the answer
        // is held.
        try {
            co_await finalizeTurnActivities(event.turnId);
        } catch (...) {
            if (alive)
                recordFailure(QStringLiteral("relay_event_failed"), std::current_exception(), &event);
        }
        // The attempt may have been removed or replaced during the wait; holding the event in it
        // then would serve nobody.
        if (!alive || m_attempts.value(turnKey) != attempt)
            co_return;
    }
    // Only an overflowed recovery attempt gets this far, and its further answer events are
    // dropped, because its commit will fail anyway.
    if (attempt->overflowed)
        co_return;
    const std::optional<qint64> size = heldKernelEventSize(event);
    // The limit itself is still allowed: with 100 bytes left, an event of 100 is held and one of
    // 101 overflows. An event without a size overflows at once.
    if (size && attempt->bufferedBytes + *size <= QuarantinedKernelAttempt::kBufferLimitBytes) {
        attempt->bufferedBytes += *size;
        attempt->events.append(std::move(event));
        co_return;
    }
    attempt->overflowed = true;
    // A recovery attempt stays silent on overflow and is reported by commitAttempt; an ordinary
    // one falls back to live delivery below.
    if (attempt->recoveryAttempt)
        co_return;
    // Set before the first wait, so that answer events routed from now on go live instead of being
    // held.
    attempt->streamed = true;
    // Emptied in the same step, so no event can be delivered twice.
    const QList<KernelEvent> held = std::exchange(attempt->events, {});
    attempt->bufferedBytes = 0;
    for (const KernelEvent &earlier : held) {
        co_await handleRecorded(earlier);
        if (!alive)
            co_return;
    }
    // The event that did not fit goes last, which keeps the order of arrival.
    co_await handleRecorded(std::move(event));
}
