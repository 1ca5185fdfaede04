#pragma once

#include "agent_kernel/kernel_event.h"
#include "core/broadcast.h"
#include "core/completer.h"
#include "core/lifetime.h"
#include "core/ordered_map.h"
#include "core/serial_chain.h"
#include "models/push_message.h"
#include "services/chat/reply_archive_service.h"
#include "services/execution_host/relay/codex_relay_messages.h"
#include "services/execution_host/relay/kernel_attempt_table.h"
#include "services/execution_host/relay/markdown_block_extraction.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AgentDiagnosticLogService;
class AgentKernel;
class DurableAgentEventCoordinator;
struct DurableAgentEventTicket;

// The latest event of one activity (a command, a tool call, the reasoning or
// the plan of a turn) and the text it has shown so far.
// The event a pending entry holds before it has seen one of its own.
inline KernelEvent noKernelEvent()
{
    return KernelEvent(AiKernel::codex, KernelEventKind::turnStarted, {}, {}, {.createdAt = DateTime()});
}

struct PendingCodexActivity {
    KernelEvent event = noKernelEvent();
    // The stage under which the activity was first seen.
    QString stage;
    QString content;
};

// The streamed text of one agent item: all of it, and the part that has not
// yet left as a remote segment.
struct PendingCodexText {
    // The item's latest delta.
    KernelEvent event = noKernelEvent();
    QString fullText;
    QString buffer;
    qint64 segmentCount = 0;
    // When the item's text began, among the relay's items: a reply joins
    // its items in the order they began to stream.
    qint64 firstSeen = 0;
};

// Turns the progress events of one kernel for one chat session into chat
// messages: live stream lines and activities for the local window, the
// turn's joined final reply for the turn runner and the reply archive, and,
// when configured, copies for the cloud (agent text only in whole markdown
// blocks). Events are handled strictly one after another in arrival order.
class CodexEventRelayService {
public:
    // Completes when the message has been taken.
    using MessageSink = std::function<QCoro::Task<void>(PushMessage message)>;
    using ArchiveSink = std::function<QCoro::Task<std::optional<ReplyArchiveRecord>>(ReplyArchiveEntry entry)>;

    static constexpr qsizetype kMaxActivityContent = 65'536;

    struct Options {
        // Send the turn's joined final reply to the cloud.
        bool mirrorFinalToCloud = false;
        // Mirror live stream, activity, commentary, error and text-segment
        // messages to the cloud.
        bool liveMirror = false;
        // When present, every cloud-bound message goes here instead of the
        // agent-event queue.
        MessageSink remoteMessageSink{};
        ArchiveSink replyArchiveSink{};
        // The API client's agent-event queue; only needed to mirror without a
        // remote sink. Must outlive the relay.
        DurableAgentEventCoordinator *agentEvents = nullptr;
        // Where a failed event handling is recorded; must outlive the relay.
        AgentDiagnosticLogService *diagnostics = nullptr;
    };

    // The kernel must outlive the relay. Subscribes to nothing yet.
    CodexEventRelayService(QString sessionId, AgentKernel &kernel, MessageSink localSink, Options options);
    ~CodexEventRelayService();
    CodexEventRelayService(const CodexEventRelayService &) = delete;
    CodexEventRelayService &operator=(const CodexEventRelayService &) = delete;

    const QString &sessionId() const { return m_sessionId; }

    // Subscribes to the kernel's events of this session; once only until
    // dispose.
    QCoro::Task<void> start();
    // Completes when every event received so far has been handled and every
    // cloud copy tracked so far has settled.
    QCoro::Task<void> flush();
    // The first half of flush: every event received so far handled (its
    // cloud copies queued, not yet settled); local work only.
    QCoro::Task<void> handleReceivedEvents();
    // Removes and gives the joined final reply of the turn (trimmed id);
    // empty when there is none.
    QString takeCompletedFinalText(const QString &turnId);
    // Unsubscribes, waits for the event chain and forgets every turn's
    // state. A disposed relay may be started again.
    QCoro::Task<void> dispose();

    // Attempts: the response events of an open attempt's turn are held back
    // until it is committed (shown as if they had just arrived) or
    // discarded (dropped with the turn's traces). A closed attempt's turn id
    // is never handled or opened again.
    //
    // ArgumentError for a blank id, StateError "Kernel attempt already
    // exists: <id>" for an open or closed one.
    void beginAttempt(const QString &turnId, bool recoveryAttempt);
    // KernelAttemptBufferOverflow for a held recovery attempt that outgrew
    // its buffer; its events are gone.
    QCoro::Task<void> commitAttempt(QString turnId);
    QCoro::Task<void> discardAttempt(QString turnId);
    // All false and empty without an open attempt.
    KernelAttemptRecoveryCheckpoint recoveryCheckpoint(const QString &turnId) const;
    // Nothing shown, no side effect and no overflow.
    bool canRecoverAttempt(const QString &turnId) const;

private:
    struct Built {
        PushMessage message;
        qint64 sequence = 0;
    };

    QCoro::Task<void> routeEvent(KernelEvent event);
    // Handles the event; a failure is recorded and ends this event only.
    QCoro::Task<void> handleRecorded(KernelEvent event);
    QCoro::Task<void> handleEvent(KernelEvent event);

    // Attempts.
    QCoro::Task<void> routeAttemptEvent(KernelEvent event, KernelAttemptTable::Attempt attempt, QString turnKey);
    QCoro::Task<void> replayHeldEvents(QList<KernelEvent> held);
    QCoro::Task<void> clearDiscardedTurn(QString turnKey);

    // Emission.
    QCoro::Task<void> emitLocal(PushMessage message);
    QCoro::Task<void> emitWithLiveMirror(PushMessage message, bool forceRemote = false);
    QCoro::Task<void> emitRemoteOnly(PushMessage message, bool forceRemote = false);
    bool sendsCloudCopy(bool forceRemote) const;
    // Sends the cloud copy; a ticket when it went through the queue.
    QCoro::Task<std::optional<DurableAgentEventTicket>> sendCloudCopy(PushMessage message, bool ephemeral);
    QCoro::Task<DurableAgentEventTicket> enqueue(PushMessage message);
    void trackMirrorCommit(const DurableAgentEventTicket &ticket);

    // Activities.
    QCoro::Task<void> emitActivityStream(KernelEvent event, QString stage, bool mirrorRemote = true,
                                         bool replace = false);
    QCoro::Task<void> emitActivityFinal(KernelEvent event, QString stage, bool preferPending = false);
    QCoro::Task<void> finalizeTurnActivities(QString turnId);

    // Remote text segments.
    QCoro::Task<void> bufferRemoteAgentText(KernelEvent event);
    QCoro::Task<void> flushPendingAgentTextForTurn(QString turnId);
    void discardPendingAgentTextForTurn(const QString &turnId);

    // Final replies.
    bool collectsFinalMessages() const;
    void dropPendingFinals(const QString &turnId);
    void promoteDeltaOnlyFinalMessages(const QString &turnId);
    QCoro::Task<void> flushFinalMessages(QString turnId, bool withCloudCopy);
    QCoro::Task<void> archiveFinalReply(DateTime createdAt, QString text, QString turnId);
    PushMessage finalSnapshot(const QList<PushMessage> &messages, const QString &turnId, const QString &text) const;

    void recordFailure(const QString &event, const std::exception_ptr &failure, const KernelEvent *about) const;

    QString m_sessionId;
    AgentKernel &m_kernel;
    MessageSink m_localSink;
    Options m_options;

    std::optional<BroadcastSubscription> m_subscription;
    SerialChain m_events;
    Completer<void> m_mirrorCommits;
    OrderedMap<QList<PushMessage>> m_pendingFinals;
    OrderedMap<PendingCodexActivity> m_activities;
    OrderedMap<PendingCodexText> m_agentTexts;
    QHash<QString, QString> m_completedFinalTexts;
    // When each collected final message's item began (by message id), and
    // the count the next item gets.
    QHash<QString, qint64> m_finalOrder;
    qint64 m_itemsSeen = 0;
    KernelAttemptTable m_attempts;
    CodexRelayMessages m_messages;
    Lifetime m_lifetime;
};
