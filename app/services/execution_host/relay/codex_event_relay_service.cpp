/*
 * Puts the kernel events of one session on a serial chain, where routeEvent drops those of closed
 * turns, gives those of an open attempt to routeAttemptEvent and hands the rest to handleEvent.
 * Handling sends messages to the local sink and keeps per-turn state (activities, streamed text,
 * collected final messages) that the end of the turn joins, sends on and clears. Cloud copies go
 * to a remote sink or to the agent-event queue, whose tickets form a second chain that flush waits
 * for. Commit, discard and dispose wait on the event chain, so they never cut into an event being
 * handled. Coroutines hold a lifetime token and check it after waiting before they touch members.
 */
#include "services/execution_host/relay/codex_event_relay_service.h"

#include "agent_kernel/agent_kernel.h"
#include "core/errors.h"
#include "core/sha256.h"
#include "services/account_sync/local_message_store.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/agent_events/durable_agent_event_coordinator.h"
#include "services/execution_host/agent_events/durable_agent_event_ticket.h"
#include "services/execution_host/execution_host_state.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

// A finished start for the commit chain: the first tracked ticket, or a flush with no tickets, has
// nothing to wait for.
Completer<void> completedVoid()
{
    Completer<void> done;
    done.complete();
    return done;
}

// Completes on a later turn of the event loop, so that events the kernel has
// already posted are routed before a flush looks at the chain.
QCoro::Task<void> yieldToEventLoop()
{
    const Completer<void> resumed;
    // The lambda holds its own copy of the completer, and completing that copy resumes the wait
    // below; the timer does not refer to this coroutine's frame.
    QTimer::singleShot(0, QCoreApplication::instance(), [resumed] { resumed.complete(); });
    co_await resumed;
}

// Waits for the previous commit chain and the ticket; their failures belong
// to the agent-event queue, which retries and reports them itself.
QCoro::Task<void> chainMirrorCommit(Completer<void> previous, Completer<void> delivered, Completer<void> next,
                                    AgentDiagnosticLogService *diagnostics)
{
    // Waiting for the predecessor first makes the links complete in order, so waiting for the
    // newest link covers the older ones too.
    co_await previous;
    try {
        co_await delivered;
    } catch (...) {
        if (diagnostics)
            diagnostics->recordFailure(QString::fromLatin1(ExecutionHostState::kComponent),
                                       QStringLiteral("relay_mirror_commit_failed"), std::current_exception());
    }
    // Reached after a failed delivery as well. Without it one failure would leave each later link,
    // and a flush waiting on them, suspended for good.
    next.complete();
}

// An empty task. Queued on the event chain it serves as a marker: its turn comes once everything
// queued before it has finished.
QCoro::Task<void> nothingToDo()
{
    co_return;
}

} // namespace

// m_messages is built from the member m_sessionId, as the parameter has been moved from by then.
// This relies on m_sessionId being declared before m_messages, since members are initialised in
// declaration order.
CodexEventRelayService::CodexEventRelayService(QString sessionId, AgentKernel &kernel, MessageSink localSink,
                                               Options options)
    : m_sessionId(std::move(sessionId))
    , m_kernel(kernel)
    , m_localSink(std::move(localSink))
    , m_options(std::move(options))
    , m_mirrorCommits(completedVoid())
    , m_messages(m_sessionId)
{
}

CodexEventRelayService::~CodexEventRelayService() = default;

// ---- Lifecycle ----------------------------------------------------------------

QCoro::Task<void> CodexEventRelayService::start()
{
    if (m_subscription)
        co_return;
    // Taken before the first wait: the relay may be destroyed while this coroutine is suspended,
    // and the token is what tells it not to touch members afterwards.
    const LifetimeToken alive = m_lifetime.token();
    // The queue is needed only when there is something to mirror and no remote sink to take it. A
    // purely local relay, or one with a sink, starts without agentEvents.
    if (!m_options.remoteMessageSink && (m_options.liveMirror || m_options.mirrorFinalToCloud)) {
        if (!m_options.agentEvents)
            throw StateError(QStringLiteral("agent event queue is unavailable"));
        QCoro::Task<void> started = m_options.agentEvents->start();
        co_await std::move(started);
        // Two start calls can both be waiting for the queue. The one that resumes second finds the
        // subscription in place and leaves, so events are not routed twice.
        if (!alive || m_subscription)
            co_return;
    }
    // The listener only queues work and returns at once; the event is captured by value because
    // its turn on the chain may come after the kernel's reference has ended.
    m_subscription = m_kernel.events().listen([this, alive](const KernelEvent &event) {
        if (event.sessionId != m_sessionId)
            return;
        // The chain keeps the routing running after this returns; a relay
        // destroyed while the event waits its turn routes nothing.
        m_events.run([this, alive, event]() { return alive ? routeEvent(event) : nothingToDo(); });
    });
}

// The order matters: handling events is what adds tickets to the commit chain, so the chain's end
// is read only after the received events are done.
QCoro::Task<void> CodexEventRelayService::flush()
{
    const LifetimeToken alive = m_lifetime.token();
    co_await handleReceivedEvents();
    if (!alive)
        co_return;
    // A copy of the current end of the chain. Tickets tracked during the wait replace the member
    // and are not waited for here.
    const Completer<void> commits = m_mirrorCommits;
    co_await commits;
}

QCoro::Task<void> CodexEventRelayService::handleReceivedEvents()
{
    const LifetimeToken alive = m_lifetime.token();
    co_await yieldToEventLoop();
    if (!alive)
        co_return;
    // The marker finishes after the events queued ahead of it. The turn of the event loop above
    // lets events already posted join the chain first.
    co_await m_events.run(nothingToDo);
}

// The id is trimmed because flushFinalMessages stores the text under the trimmed id. Taking
// removes the entry, so a second call for the same turn gives an empty string.
QString CodexEventRelayService::takeCompletedFinalText(const QString &turnId)
{
    return m_completedFinalTexts.take(turnId.trimmed());
}

QCoro::Task<void> CodexEventRelayService::dispose()
{
    const LifetimeToken alive = m_lifetime.token();
    // Cancelled before the wait, so that no new events join the chain while it runs dry.
    if (m_subscription) {
        m_subscription->cancel();
        m_subscription.reset();
    }
    // The state is cleared only after this wait, since a handler still running could put entries
    // back into maps that were already emptied. Cloud commits are not waited for; flush does that.
    co_await m_events.run(nothingToDo);
    if (!alive)
        co_return;
    m_pendingFinals.clear();
    m_finalOrder.clear();
    m_activities.clear();
    m_agentTexts.clear();
    m_completedFinalTexts.clear();
    m_attempts.clearAttempts();
}

// Without an event in about, the record carries the session id but no thread or turn id. Without a
// diagnostics service the failure goes unrecorded.
void CodexEventRelayService::recordFailure(const QString &event, const std::exception_ptr &failure,
                                           const KernelEvent *about) const
{
    if (!m_options.diagnostics)
        return;
    AgentDiagnosticRecordOptions options{.level = QStringLiteral("error"), .sessionId = m_sessionId};
    if (about) {
        options.threadId = about->threadId;
        options.turnId = about->turnId;
    }
    m_options.diagnostics->recordFailure(QString::fromLatin1(ExecutionHostState::kComponent), event, failure,
                                         options);
}

// ---- Routing ----------------------------------------------------------------

QCoro::Task<void> CodexEventRelayService::routeEvent(KernelEvent event)
{
    // Attempts are looked up by the trimmed id, while the event keeps its id as it came; the
    // per-turn maps further down use that raw id.
    const QString turnKey = event.turnId.trimmed();
    // Checked when the event's turn on the chain comes, not when it arrives. Events still queued
    // when their turn is closed are therefore dropped too.
    if (m_attempts.isTurnClosed(turnKey))
        co_return;
    if (KernelAttemptTable::Attempt attempt = m_attempts.attemptOf(turnKey))
        co_await routeAttemptEvent(std::move(event), std::move(attempt), turnKey);
    else
        co_await handleRecorded(std::move(event));
}

QCoro::Task<void> CodexEventRelayService::handleRecorded(KernelEvent event)
{
    const LifetimeToken alive = m_lifetime.token();
    try {
        co_await handleEvent(event);
    } catch (...) {
        // One event's failure ends its own handling only; the chain goes on.
        if (alive)
            recordFailure(QStringLiteral("relay_event_failed"), std::current_exception(), &event);
    }
}

// Failures leave this method as exceptions. handleRecorded turns them into a diagnostic record,
// while replayHeldEvents lets them end the replay.
QCoro::Task<void> CodexEventRelayService::handleEvent(KernelEvent event)
{
    const LifetimeToken alive = m_lifetime.token();
    switch (event.kind) {
    case KernelEventKind::turnStarted:
    case KernelEventKind::diffUpdated:
        co_return;
    case KernelEventKind::agentDelta: {
        // Commentary is not streamed; it is shown whole when its agentMessage arrives.
        if (event.text.isEmpty() || kernelEventPhase(event) == codex_relay::kCommentary)
            co_return;
        co_await emitLocal(m_messages.streamMessage(event));
        if (!alive)
            co_return;
        // Needed without a cloud mirror as well: the text gathered here is what
        // promoteDeltaOnlyFinalMessages uses when no agentMessage follows the deltas.
        co_await bufferRemoteAgentText(event);
        co_return;
    }
    case KernelEventKind::agentMessage: {
        const QString text = event.text.trimmed();
        if (text.isEmpty())
            co_return;
        const QString phase = kernelEventPhase(event);
        // Commentary leaves here, before the collecting below, so it never becomes part of the
        // joined final reply.
        if (phase == codex_relay::kCommentary) {
            co_await emitWithLiveMirror(m_messages.commentaryMessage(event));
            co_return;
        }
        // The item keeps the place where its text began to stream.
        const std::optional<PendingCodexText> streamed = m_agentTexts.take(codex_relay::agentTextKey(event));
        // Taking the entry above also keeps promoteDeltaOnlyFinalMessages from adding the same
        // item again. An item that never streamed gets its place now.
        const qint64 began = streamed ? streamed->firstSeen : ++m_itemsSeen;
        PushMessage message = m_messages.finalAgentMessage(event, text, phase, false);
        co_await emitLocal(message);
        if (!alive)
            co_return;
        if (collectsFinalMessages()) {
            // The first place recorded for an id wins; a repeated message does not move the item
            // back in the reply.
            if (!m_finalOrder.contains(message.id))
                m_finalOrder.insert(message.id, began);
            QList<PushMessage> list = m_pendingFinals.value(event.turnId);
            list.append(message);
            m_pendingFinals.insert(event.turnId, std::move(list));
        }
        co_return;
    }
    case KernelEventKind::reasoningDelta:
        if (codex_relay::isCompleted(event.status))
            co_await emitActivityFinal(event, QStringLiteral("reasoning"));
        else
            co_await emitActivityStream(event, QStringLiteral("reasoning"));
        co_return;
    case KernelEventKind::planDelta:
        // A "snapshot" status carries the whole plan and replaces what was shown; other unfinished
        // plan events are appended to it.
        if (codex_relay::isCompleted(event.status))
            co_await emitActivityFinal(event, QStringLiteral("plan"));
        else
            co_await emitActivityStream(event, QStringLiteral("plan"), true, event.status == u"snapshot");
        co_return;
    case KernelEventKind::commandStarted:
        co_await emitActivityStream(event, QStringLiteral("command_started"));
        co_return;
    case KernelEventKind::commandOutput:
        // The false keeps running output in the local window; the cloud gets no copy of these
        // chunks.
        co_await emitActivityStream(event, codex_relay::kCommandOutput, false);
        co_return;
    case KernelEventKind::commandCompleted:
        co_await emitActivityFinal(event, QStringLiteral("command_completed"));
        co_return;
    case KernelEventKind::fileChange:
        if (codex_relay::isCompleted(event.status))
            co_await emitActivityFinal(event, QStringLiteral("file_change"));
        else
            co_await emitActivityStream(event, QStringLiteral("file_change"));
        co_return;
    case KernelEventKind::toolStarted:
        co_await emitActivityStream(event, QStringLiteral("tool_started"));
        co_return;
    case KernelEventKind::toolCompleted:
        co_await emitActivityFinal(event, QStringLiteral("tool_completed"));
        co_return;
    case KernelEventKind::approvalRequired:
        co_await emitActivityFinal(event, QStringLiteral("approval"));
        co_return;
    case KernelEventKind::error: {
        if (event.text.trimmed().isEmpty())
            co_return;
        // A retry does not end the turn, so the buffered text, the activities and the collected
        // finals stay as they are. The true lets the message reach a remote sink even without live
        // mirroring.
        if (event.status == codex_relay::kRetrying) {
            co_await emitWithLiveMirror(m_messages.errorMessage(event), true);
            co_return;
        }
        // The unsent text goes out before the error, so that the remote side receives them in the
        // order in which they happened.
        co_await flushPendingAgentTextForTurn(event.turnId);
        if (!alive)
            co_return;
        PushMessage message = m_messages.errorMessage(event);
        co_await finalizeTurnActivities(event.turnId);
        if (!alive)
            co_return;
        co_await emitWithLiveMirror(message, true);
        if (!alive)
            co_return;
        // With an archive sink the collected messages stay, because the turnCompleted event that
        // follows still joins and archives them. Without one they are dropped here and the failed
        // turn leaves no joined text.
        if (event.status == u"failed" && !m_options.replyArchiveSink)
            dropPendingFinals(event.turnId);
        co_return;
    }
    case KernelEventKind::turnCompleted: {
        // Running activity lines are closed first, whatever the status, so they come before the
        // final reply.
        co_await finalizeTurnActivities(event.turnId);
        if (!alive)
            co_return;
        if (event.status == u"completed") {
            // Promotion reads the streamed texts, so it must come before they are discarded below.
            // The unsent tail can be dropped afterwards, as the joined reply was built from the
            // full texts.
            promoteDeltaOnlyFinalMessages(event.turnId);
            co_await flushFinalMessages(event.turnId, true);
            if (!alive)
                co_return;
            discardPendingAgentTextForTurn(event.turnId);
            co_return;
        }
        // A stopped turn keeps what it had written: the text that only
        // streamed is part of its reply too.
        if (event.status == u"interrupted" || event.status == u"cancelled")
            promoteDeltaOnlyFinalMessages(event.turnId);
        // The false keeps the joined reply of an unfinished turn from the cloud; it is still
        // stored for takeCompletedFinalText and archived.
        co_await flushFinalMessages(event.turnId, false);
        if (!alive)
            co_return;
        // Comes after the promotion, because it removes the streamed texts that the promotion
        // reads. Here the cloud gets the unsent tail in place of a joined reply.
        co_await flushPendingAgentTextForTurn(event.turnId);
        if (!alive)
            co_return;
        dropPendingFinals(event.turnId);
        co_return;
    }
    }
}

// ---- Attempts -----------------------------------------------------------------
// A commit and a discard do their work on the event chain, so that it is
// ordered with the events.

void CodexEventRelayService::beginAttempt(const QString &turnId, bool recoveryAttempt)
{
    // To be called before the turn's first event is routed: routeEvent looks the attempt up when
    // the event's turn comes, so events handled earlier have already been shown.
    m_attempts.openAttempt(turnId, recoveryAttempt);
}

KernelAttemptRecoveryCheckpoint CodexEventRelayService::recoveryCheckpoint(const QString &turnId) const
{
    const QString key = turnId.trimmed();
    const KernelAttemptTable::Attempt attempt = m_attempts.attemptOf(key);
    // The final text is read without being removed, so a later takeCompletedFinalText still finds
    // it.
    return attempt ? attempt->toCheckpoint(m_completedFinalTexts.value(key)) : KernelAttemptRecoveryCheckpoint{};
}

bool CodexEventRelayService::canRecoverAttempt(const QString &turnId) const
{
    const KernelAttemptRecoveryCheckpoint checkpoint = recoveryCheckpoint(turnId);
    // A turn without an open attempt gives the default checkpoint, whose notStreamed is false, so
    // the answer is no.
    return checkpoint.notStreamed && !checkpoint.hadSideEffect && !checkpoint.overflowed;
}

QCoro::Task<void> CodexEventRelayService::commitAttempt(QString turnId)
{
    const LifetimeToken alive = m_lifetime.token();
    // Lets events already received reach the attempt's buffer before it is taken. Taken earlier,
    // the attempt would miss them, and routing would drop them as events of a closed turn.
    co_await flush();
    if (!alive)
        co_return;
    const QString key = turnId.trimmed();
    const KernelAttemptTable::Attempt attempt = m_attempts.takeAttempt(key);
    // There is nothing to replay when no attempt was open, or when its events have already been
    // shown as they came.
    if (!attempt || attempt->streamed)
        co_return;
    if (attempt->overflowed)
        throw KernelAttemptBufferOverflow(key, QuarantinedKernelAttempt::kBufferLimitBytes);
    const QList<KernelEvent> held = attempt->events;
    // Handled, not routed: the turn is closed now, so routing would drop
    // them.
    const auto replay = [this, alive, held] { return alive ? replayHeldEvents(held) : nothingToDo(); };
    // The replay takes one turn on the chain, so events of other turns cannot slip in between the
    // held ones.
    QCoro::Task<void> replaying = m_events.run(replay);
    co_await std::move(replaying);
    if (!alive)
        co_return;
    // The replay may have queued cloud copies of its own; the commit completes once those have
    // settled too.
    co_await flush();
}

// Goes straight to handleEvent, so an exception stops the replay at that event and is not recorded
// here.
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
    // The turn is closed at once rather than on the chain, so its events still waiting there are
    // dropped when their turn comes. Only the clearing below has to queue.
    if (!m_attempts.closeTurn(key))
        co_return;
    const auto clear = [this, alive, key] { return alive ? clearDiscardedTurn(key) : nothingToDo(); };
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
    for (const auto &[key, activity] : m_activities.entries()) {
        // Both "t1" and " t1" trim to the key "t1", yet finalizeTurnActivities compares ids
        // exactly. Each spelling is therefore collected and finalized separately.
        if (activity.event.turnId.trimmed() == turnKey && !turnIds.contains(activity.event.turnId))
            turnIds.append(activity.event.turnId);
    }
    for (const QString &id : turnIds) {
        co_await finalizeTurnActivities(id);
        if (!alive)
            co_return;
    }
    m_attempts.forgetAttempt(turnKey);
    m_completedFinalTexts.remove(turnKey);
    // Loops over a copy of the keys, as entries are removed on the way.
    for (const QString &key : QList<QString>(m_pendingFinals.keys())) {
        if (key.trimmed() != turnKey)
            continue;
        // m_finalOrder is keyed by message id, not by turn, so its entries must go while the list
        // that names them still exists.
        for (const PushMessage &message : m_pendingFinals.value(key))
            m_finalOrder.remove(message.id);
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

QCoro::Task<void> CodexEventRelayService::routeAttemptEvent(KernelEvent event, KernelAttemptTable::Attempt attempt,
                                                            QString turnKey)
{
    const LifetimeToken alive = m_lifetime.token();
    // Events that the attempt does not hold back are handled now, with failures recorded as for a
    // turn without an attempt.
    if (attempt->showsAtOnce(event)) {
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
        // While the lines were being closed the attempt may have been committed or discarded. The
        // event then no longer belongs to an open attempt and must not be added to the old one.
        if (!alive || m_attempts.attemptOf(turnKey) != attempt)
            co_return;
    }
    // holdResponse decides what becomes visible now. Each event it returns is handled in order,
    // and one that fails does not stop the rest.
    for (const KernelEvent &shown : attempt->holdResponse(std::move(event))) {
        co_await handleRecorded(shown);
        if (!alive)
            co_return;
    }
}

// ---- Emission ---------------------------------------------------------------

QCoro::Task<void> CodexEventRelayService::emitLocal(PushMessage message)
{
    // A copy: the sink may outlive a relay disposed while it waits.
    const MessageSink sink = m_localSink;
    co_await sink(std::move(message));
}

// forceRemote counts only with a remote sink. With liveMirror off, a forced message goes to the
// sink if there is one, and otherwise nowhere: it never reaches the queue.
bool CodexEventRelayService::sendsCloudCopy(bool forceRemote) const
{
    return m_options.liveMirror || (forceRemote && m_options.remoteMessageSink);
}

QCoro::Task<std::optional<DurableAgentEventTicket>> CodexEventRelayService::sendCloudCopy(PushMessage message,
                                                                                         bool ephemeral)
{
    // A sink has taken the message once its task completes, so there is no later delivery to track
    // and no ticket is returned.
    if (m_options.remoteMessageSink) {
        const MessageSink sink = m_options.remoteMessageSink;
        // Errors keep their normal form even when sent as ephemeral; other ephemeral messages are
        // converted. The queue path below makes no such distinction.
        PushMessage copy =
            ephemeral && message.msgType != u"stream_error" ? codex_relay::asEphemeralStream(message) : message;
        co_await sink(std::move(copy));
        co_return std::nullopt;
    }
    DurableAgentEventTicket ticket = co_await enqueue(std::move(message));
    co_return ticket;
}

QCoro::Task<DurableAgentEventTicket> CodexEventRelayService::enqueue(PushMessage message)
{
    if (!m_options.agentEvents)
        throw StateError(QStringLiteral("agent event queue is unavailable"));
    DurableAgentEventCoordinator *queue = m_options.agentEvents;
    const QString eventId = message.id;
    const QString sessionId = message.sessionId;
    const Json payload = message.toJson();
    // Waiting here covers only the queueing. Delivery is reported later through the ticket's
    // delivered completer, which trackMirrorCommit adds to the commit chain.
    QCoro::Task<DurableAgentEventTicket> enqueued = queue->enqueue(eventId, payload, sessionId);
    DurableAgentEventTicket ticket = co_await std::move(enqueued);
    co_return ticket;
}

void CodexEventRelayService::trackMirrorCommit(const DurableAgentEventTicket &ticket)
{
    const Completer<void> previous = m_mirrorCommits;
    const Completer<void> next;
    // The new end is in place before the link starts. With tickets A and then B, B's link waits
    // for A's, so a flush that reads the end after B covers both even if B is delivered first.
    m_mirrorCommits = next;
    // The task is deliberately not awaited; a QCoro task starts at once and runs on after its
    // handle is gone. It uses only its own copies and the diagnostics pointer, not the relay.
    chainMirrorCommit(previous, ticket.delivered, next, m_options.diagnostics);
}

QCoro::Task<void> CodexEventRelayService::emitWithLiveMirror(PushMessage message, bool forceRemote)
{
    const LifetimeToken alive = m_lifetime.token();
    std::optional<DurableAgentEventTicket> ticket;
    if (sendsCloudCopy(forceRemote)) {
        // The cloud copy is queued or handed over before the local message. An exception here ends
        // the call before the local sink is reached.
        ticket = co_await sendCloudCopy(message, true);
        if (!alive)
            co_return;
    }
    co_await emitLocal(std::move(message));
    if (!alive)
        co_return;
    if (ticket)
        trackMirrorCommit(*ticket);
}

// For text segments: the local window has already received this text as stream messages, so only
// the cloud needs it.
QCoro::Task<void> CodexEventRelayService::emitRemoteOnly(PushMessage message, bool forceRemote)
{
    const LifetimeToken alive = m_lifetime.token();
    if (!sendsCloudCopy(forceRemote))
        co_return;
    const std::optional<DurableAgentEventTicket> ticket = co_await sendCloudCopy(std::move(message), true);
    if (alive && ticket)
        trackMirrorCommit(*ticket);
}

// ---- Activities -------------------------------------------------------------

QCoro::Task<void> CodexEventRelayService::emitActivityStream(KernelEvent event, QString stage, bool mirrorRemote,
                                                             bool replace)
{
    if (event.text.trimmed().isEmpty())
        co_return;
    const QString key = codex_relay::activityKey(event, stage);
    // This pointer into the map is used only up to the insert below, with no wait in between that
    // could let the entry change.
    const PendingCodexActivity *pending = m_activities.find(key);
    QString text = event.text;
    // Separates output chunks that would otherwise run together: after "ok", the chunk "done"
    // becomes "\ndone". Nothing is added when either side already has a newline at the seam.
    if (!replace && stage == codex_relay::kCommandOutput && pending && !pending->content.isEmpty()
        && !pending->content.endsWith(u'\n') && !text.startsWith(u'\n'))
        text.prepend(u'\n');
    const QString accumulated = LocalMessageStore::compactActivityContent(
        replace ? text : (pending ? pending->content : QString()) + text);
    // The stage of the first event is kept, since finalizeTurnActivities derives the closing stage
    // from it; the event itself is replaced by the latest one.
    const QString firstStage = pending ? pending->stage : stage;
    m_activities.insert(key, PendingCodexActivity{event, firstStage, accumulated});
    Json extra = Json::object();
    if (replace)
        extra["replace_stream_content"] = true;
    if (!mirrorRemote)
        extra["local_only_delta"] = true;
    // The message carries just the new text, while the accumulated text stays in the map for the
    // closing message.
    PushMessage message = m_messages.activityMessage(event, stage, text, false, extra);
    if (mirrorRemote)
        co_await emitWithLiveMirror(std::move(message));
    else
        co_await emitLocal(std::move(message));
}

QCoro::Task<void> CodexEventRelayService::emitActivityFinal(KernelEvent event, QString stage, bool preferPending)
{
    // Removed before anything is sent, and also when there turns out to be nothing to send, so
    // finalizeTurnActivities does not close the activity a second time.
    const std::optional<PendingCodexActivity> removed = m_activities.take(codex_relay::activityKey(event, stage));
    // Normally the event's own text wins and the gathered text is the fallback. With preferPending
    // only the gathered text is used.
    QString content = preferPending ? QString() : event.text.trimmed();
    if (content.isEmpty())
        content = LocalMessageStore::compactActivityContent(removed ? removed->content.trimmed() : QString());
    if (content.isEmpty())
        co_return;
    Json extra = Json::object();
    // The closing message holds the full text, so it takes the place of the streamed pieces
    // instead of being added to them.
    extra["replace_stream_content"] = true;
    co_await emitWithLiveMirror(m_messages.activityMessage(event, stage, content, true, extra));
}

QCoro::Task<void> CodexEventRelayService::finalizeTurnActivities(QString turnId)
{
    const LifetimeToken alive = m_lifetime.token();
    for (const auto &[key, activity] : m_activities.entries()) {
        // The second test skips activities that have gone from the map since the loop began, for
        // example while an earlier one was being sent.
        if (activity.event.turnId != turnId || !m_activities.contains(key))
            continue;
        // The stored event is just the latest chunk. The true makes the closing message use the
        // gathered content instead of that chunk.
        co_await emitActivityFinal(activity.event, codex_relay::completedActivityStage(activity.stage), true);
        if (!alive)
            co_return;
    }
}

// ---- Remote text segments ---------------------------------------------------

QCoro::Task<void> CodexEventRelayService::bufferRemoteAgentText(KernelEvent event)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString key = codex_relay::agentTextKey(event);
    PendingCodexText pending;
    if (const PendingCodexText *known = m_agentTexts.find(key))
        pending = *known;
    else
        pending.firstSeen = ++m_itemsSeen;
    pending.event = event;
    // Two copies with different uses: fullText is kept whole for the final reply, while buffer
    // loses each block that is cut off for the cloud.
    pending.fullText += event.text;
    pending.buffer += event.text;
    // Without live mirroring nothing is cut off, so the whole text stays in the buffer. If the
    // turn stops early, flushPendingAgentTextForTurn can still send it to a remote sink.
    if (!m_options.liveMirror) {
        m_agentTexts.insert(key, std::move(pending));
        co_return;
    }
    const MarkdownBlockExtraction extraction = extractCompletedMarkdownBlocks(pending.buffer);
    pending.buffer = extraction.remainder;
    // Segments are numbered per item from zero. With 2 already cut and 3 new blocks, the new ones
    // get 2, 3 and 4, and the stored count becomes 5.
    const qint64 firstSegment = pending.segmentCount;
    pending.segmentCount += extraction.blocks.size();
    // The count is raised before sending, so a failed send never repeats a
    // block that was already cut off.
    m_agentTexts.insert(key, pending);
    qint64 n = firstSegment;
    for (const CompletedMarkdownBlock &block : extraction.blocks) {
        co_await emitRemoteOnly(m_messages.remoteTextSegment(event, block.reason, block.text, n++));
        if (!alive)
            co_return;
    }
}

QCoro::Task<void> CodexEventRelayService::flushPendingAgentTextForTurn(QString turnId)
{
    const LifetimeToken alive = m_lifetime.token();
    for (const QString &key : QList<QString>(m_agentTexts.keys())) {
        const PendingCodexText *pending = m_agentTexts.find(key);
        if (!pending || pending->event.turnId != turnId)
            continue;
        // Taken before the send, so a failed send does not repeat the tail. Its number is the next
        // free one: after segments 0 to 4 the count is 5, and the tail becomes 5.
        const PendingCodexText taken = *m_agentTexts.take(key);
        if (taken.buffer.trimmed().isEmpty())
            continue;
        PushMessage segment = m_messages.remoteTextSegment(taken.event, QStringLiteral("output_stopped"),
                                                           taken.buffer, taken.segmentCount);
        // Forced, so a remote sink receives the tail of a stopped turn even when live mirroring is
        // off.
        co_await emitRemoteOnly(std::move(segment), true);
        if (!alive)
            co_return;
    }
}

void CodexEventRelayService::discardPendingAgentTextForTurn(const QString &turnId)
{
    for (const QString &key : QList<QString>(m_agentTexts.keys())) {
        const PendingCodexText *pending = m_agentTexts.find(key);
        if (pending && pending->event.turnId == turnId)
            m_agentTexts.remove(key);
    }
}

// ---- Final replies ----------------------------------------------------------

void CodexEventRelayService::dropPendingFinals(const QString &turnId)
{
    for (const PushMessage &message : m_pendingFinals.value(turnId))
        m_finalOrder.remove(message.id);
    m_pendingFinals.remove(turnId);
}

// When none of the three is set, no final messages are collected and takeCompletedFinalText has
// nothing to give.
bool CodexEventRelayService::collectsFinalMessages() const
{
    return m_options.remoteMessageSink || m_options.mirrorFinalToCloud || m_options.replyArchiveSink;
}

void CodexEventRelayService::promoteDeltaOnlyFinalMessages(const QString &turnId)
{
    if (!collectsFinalMessages())
        return;
    // Items that ended with an agentMessage have already been taken from this map; what remains
    // only streamed.
    for (const auto &[key, pending] : m_agentTexts.entries()) {
        if (pending.event.turnId != turnId)
            continue;
        const QString text = pending.fullText.trimmed();
        if (text.isEmpty())
            continue;
        PushMessage message = m_messages.finalAgentMessage(pending.event, text, codex_relay::kFinalAnswer, true);
        // Keeps the place where the item began. If A streamed first without ending and B ended
        // normally, the list holds B, A, and the later sort restores A, B.
        if (!m_finalOrder.contains(message.id))
            m_finalOrder.insert(message.id, pending.firstSeen);
        QList<PushMessage> list = m_pendingFinals.value(turnId);
        list.append(std::move(message));
        m_pendingFinals.insert(turnId, std::move(list));
    }
}

QCoro::Task<void> CodexEventRelayService::flushFinalMessages(QString turnId, bool withCloudCopy)
{
    const LifetimeToken alive = m_lifetime.token();
    const QList<PushMessage> messages = m_pendingFinals.value(turnId);
    if (messages.isEmpty()) {
        m_pendingFinals.remove(turnId);
        co_return;
    }
    // Joined in the order the items began to stream, which is not always
    // the order they ended in: an item cut short by a steer ends last.
    QList<PushMessage> ordered = messages;
    // Messages with the same place keep their order of arrival. An id without a recorded place
    // counts as 0 and comes first, as real places start at 1.
    std::stable_sort(ordered.begin(), ordered.end(), [this](const PushMessage &a, const PushMessage &b) {
        return m_finalOrder.value(a.id) < m_finalOrder.value(b.id);
    });
    for (const PushMessage &message : messages)
        m_finalOrder.remove(message.id);
    QSet<QString> seen;
    QStringList parts;
    for (const PushMessage &message : ordered) {
        // Repeats are recognised by the message id, and the first in sorted order is kept. Without
        // an id, creation time and content together stand in, so equal texts from different
        // moments both stay.
        QString key = message.opencodeMessageId.trimmed();
        if (key.isEmpty())
            key = QString::number(message.createdAt.microsecondsSinceEpoch()) + QChar(u'\0') + message.content;
        if (seen.contains(key))
            continue;
        seen.insert(key);
        const QString part = message.content.trimmed();
        if (!part.isEmpty())
            parts.append(part);
    }
    const QString text = parts.join(QStringLiteral("\n\n"));
    // Stored before the waits below, so the text is available even if archiving or the cloud copy
    // does not finish. An empty text is stored as well.
    m_completedFinalTexts.insert(turnId.trimmed(), text);
    if (!text.isEmpty()) {
        // Uses the list in order of arrival: the reply is dated by the message that came last,
        // which after sorting need not be the last part of the text.
        co_await archiveFinalReply(messages.last().createdAt, text, turnId);
        if (!alive)
            co_return;
        if (withCloudCopy && (m_options.remoteMessageSink || m_options.mirrorFinalToCloud)) {
            PushMessage snapshot = finalSnapshot(messages, turnId, text);
            // Removed first: a refused cloud copy ends this event's handling.
            m_pendingFinals.remove(turnId);
            const std::optional<DurableAgentEventTicket> ticket = co_await sendCloudCopy(std::move(snapshot), false);
            if (alive && ticket)
                trackMirrorCommit(*ticket);
            co_return;
        }
    }
    m_pendingFinals.remove(turnId);
}

QCoro::Task<void> CodexEventRelayService::archiveFinalReply(DateTime createdAt, QString text, QString turnId)
{
    if (!m_options.replyArchiveSink || text.trimmed().isEmpty())
        co_return;
    const LifetimeToken alive = m_lifetime.token();
    // The sink and the values used after the wait are copied to locals, as the relay may be
    // destroyed while the archive is writing.
    const ArchiveSink sink = m_options.replyArchiveSink;
    AgentDiagnosticLogService *diagnostics = m_options.diagnostics;
    const QString sessionId = m_sessionId;
    try {
        ReplyArchiveEntry entry{sessionId, turnId, text, createdAt};
        QCoro::Task<std::optional<ReplyArchiveRecord>> archived = sink(std::move(entry));
        co_await std::move(archived);
    } catch (...) {
        // The reply still reaches the runner and the cloud; the archive is a
        // convenience copy, so its failure is only noted.
        if (alive && diagnostics)
            diagnostics->recordFailure(QString::fromLatin1(ExecutionHostState::kComponent),
                                       QStringLiteral("reply_archive_failed"), std::current_exception(),
                                       {.sessionId = sessionId, .turnId = turnId});
    }
}

PushMessage CodexEventRelayService::finalSnapshot(const QList<PushMessage> &messages, const QString &turnId,
                                                  const QString &text) const
{
    // The list must not be empty; flushFinalMessages returns early when it is.
    const PushMessage &last = messages.last();
    const QString hash = sha256Hex(text.toUtf8());
    PushMessage snapshot;
    // Built from the turn id, the last message's UTC time and the first 20 hex digits of the
    // text's hash, so the same reply gets the same id if it is built again. The metadata carries
    // the full hash.
    snapshot.id = QStringLiteral("codex_final_") + turnId + u'_'
                  + QString::number(last.createdAt.toUtc().microsecondsSinceEpoch()) + u'_' + hash.left(20);
    snapshot.sessionId = last.sessionId;
    snapshot.conversationId = turnId;
    snapshot.content = text;
    snapshot.msgType = QStringLiteral("text");
    snapshot.eventType = QStringLiteral("chat");
    snapshot.renderTarget = QStringLiteral("chat");
    snapshot.commandName = QStringLiteral("codex");
    snapshot.sender = QStringLiteral("pc");
    snapshot.chunkIndex = -1;
    snapshot.isFinal = true;
    snapshot.status = QStringLiteral("pending");
    snapshot.createdAt = last.createdAt;
    snapshot.opencodeSessionId = last.opencodeSessionId;
    snapshot.opencodeMessageId = last.opencodeMessageId;
    // Starts from the last message's metadata; the keys set below overwrite entries of the same
    // name.
    Json meta = last.metadata.json();
    meta["client_event_id"] = json::fromString(snapshot.id);
    meta["turn_id"] = json::fromString(turnId);
    // Counts the collected messages, repeats included: three messages of which one is a duplicate
    // give 3, though the text has at most two parts.
    meta["turn_seq"] = qint64(messages.size());
    meta["final_snapshot"] = true;
    meta["final_content_sha256"] = json::fromString(hash);
    meta["codex_message_count"] = qint64(messages.size());
    snapshot.metadata = JsonObject(std::move(meta));
    return snapshot;
}
