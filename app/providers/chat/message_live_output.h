#pragma once

#include "core/clock.h"
#include "core/lifetime.h"
#include "models/push_message.h"
#include "providers/chat/message_list_state.h"
#include "services/chat/reply_archive_service.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class MessageWorkingState;

// This desktop's live output into a session's timeline: finished messages
// replace their stream placeholders and optimistic copies, streams grow in
// place and are saved and shown at a bounded rate, and the agent's plain
// replies are archived once. Until the start-up restore of the local cache
// has ended, output is held back.
class MessageLiveOutput {
public:
    using ReplyArchiveSink = std::function<QCoro::Task<std::optional<ReplyArchiveRecord>>(ReplyArchiveEntry)>;

    static constexpr std::chrono::milliseconds kStreamSaveDelay{200};
    // Non-final stream changes notify at most once per this interval.
    static constexpr std::chrono::milliseconds kFrameInterval{16};

    // The state, the working flag and the clock must outlive it.
    MessageLiveOutput(MessageListState &state, MessageWorkingState &working, Clock &clock, QString sessionId,
                      ReplyArchiveSink replyArchiveSink, MessageListHooks hooks);
    MessageLiveOutput(const MessageLiveOutput &) = delete;
    MessageLiveOutput &operator=(const MessageLiveOutput &) = delete;

    void addLocalMessage(PushMessage message);
    // Ends the hold of start-up and adds what was held, in order.
    void releaseStartupBuffer();
    void dispose();

private:
    // Whether the list changed: the message was added or replaced a copy, or
    // only its stream placeholder was removed.
    bool addMessageIfNew(PushMessage message);
    std::optional<QString> removeMatchingStreamPlaceholder(const PushMessage &message);
    void handleEphemeralStream(const PushMessage &message);
    void finalizeEphemeralActivity(const PushMessage &message, const QString &content, const QString &renderIdentity,
                                   const DateTime &createdAt);
    void scheduleStreamSave();
    void scheduleStreamNotification(bool isFinal);
    void cancelStreamNotification();
    void maybeArchivePlainAssistant(const PushMessage &message);
    QCoro::Task<void> archiveReply(QString key, ReplyArchiveEntry entry);

    MessageListState &m_state;
    MessageWorkingState &m_working;
    Clock &m_clock;
    const QString m_sessionId;
    ReplyArchiveSink m_replyArchiveSink;
    MessageListHooks m_hooks;
    bool m_buffering = true;
    QList<PushMessage> m_startupBuffer;
    QSet<QString> m_seenStreamEvents;
    QSet<QString> m_archivingKeys;
    QSet<QString> m_archivedKeys;
    ClockTimer m_streamPersistTimer;
    ClockTimer m_streamNotifyFrame;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
