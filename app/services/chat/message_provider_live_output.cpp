/*
 * Merges this desktop's live output into the timeline and derives the working flag. Stream chunks
 * grow one entry per stream key, while lasting messages pass through addMessageIfNew, which drops
 * repeats and replaces stream placeholders and optimistic copies. Both paths must keep
 * m_messageList and m_knownMessageIds in step. The working flag is fed by setLocalTyping, which
 * has priority while local work runs, and by the cloud's turn states, ordered by sequence number;
 * both end in setPcTyping. Saves and notifications follow the change, delayed for unfinished
 * chunks.
 */
#include "services/chat/message_provider.h"

#include "models/push_session.h"
#include "services/account_sync/account_chat_sync_source.h"
#include "services/account_sync/local_message_store.h"
#include "services/chat/message_timeline.h"

namespace {

bool isActivity(const PushMessage &message)
{
    return message.renderTarget == QLatin1String("activity");
}

bool isAgentTextStream(const PushMessage &message)
{
    return message.renderTarget == QLatin1String("chat")
           && (message.eventType == QLatin1String("chat") || message.eventType == QLatin1String("agent_delta"));
}

bool isChatText(const PushMessage &message)
{
    return message.isFinal && message.msgType == QLatin1String("text") && message.eventType == QLatin1String("chat")
           && message.renderTarget == QLatin1String("chat");
}

bool isEphemeral(const PushMessage &message)
{
    return message.msgType == QLatin1String("stream") || message.msgType == QLatin1String("stream_error")
           || message.msgType == QLatin1String("heartbeat");
}

// An optimistic message may be replaced by an equivalent one that arrives later. An unconfirmed
// send state marks it, but so does an id still equal to the client's own, so a copy whose state
// has moved on remains replaceable.
bool isOptimistic(const PushMessage &message)
{
    return message.sendStatus == SendStatus::sending || message.sendStatus == SendStatus::failed
           || message.id == message.clientMessageId || message.id.startsWith(QLatin1String("local_file_"));
}

bool isFileMessage(const PushMessage &message)
{
    return message.msgType == QLatin1String("file") && !message.fileId.isEmpty();
}

// Decides whether two messages with different ids are the same item. A logical identity on either
// side settles it alone: equal identities match, and one side without any does not. Only when both
// lack one are the fields compared, so two equal texts from one sender in one conversation count
// as the same; files must also agree in id and name.
bool isEquivalentPersistentMessage(const PushMessage &held, const PushMessage &incoming)
{
    if (isEphemeral(held) || isEphemeral(incoming))
        return false;
    const std::optional<QString> heldIdentity = messageLogicalIdentity(held);
    if (heldIdentity)
        return messageLogicalIdentity(incoming) == heldIdentity;
    if (messageLogicalIdentity(incoming))
        return false;
    if (held.conversationId != incoming.conversationId || held.sender != incoming.sender
        || held.eventType != incoming.eventType || held.renderTarget != incoming.renderTarget
        || held.content != incoming.content || held.caption != incoming.caption)
        return false;
    if (isFileMessage(held) || isFileMessage(incoming))
        return held.fileId == incoming.fileId && held.fileName == incoming.fileName;
    return true;
}

JsonObject withMetadata(JsonObject metadata, std::string_view key, const Json &value)
{
    metadata.set(key, value);
    return metadata;
}

QString messageMetadataText(const PushMessage &message, std::string_view key)
{
    const Json *value = message.metadata.value(key);
    if (!value)
        return {};
    return json::asTextForm(*value).value_or(QString());
}

// Only a JSON true counts; the text "true" or the number 1 does not.
bool messageMetadataFlag(const PushMessage &message, std::string_view key)
{
    const Json *value = message.metadata.value(key);
    return value && value->is_boolean() && value->get<bool>();
}

// A line the thread draws from a stream: no file, no send state, not yet
// numbered by the cloud.
PushMessage lineFrom(const PushMessage &source)
{
    PushMessage line;
    line.sessionId = source.sessionId;
    line.conversationId = source.conversationId;
    line.commandName = source.commandName;
    line.sender = source.sender;
    line.chunkIndex = source.chunkIndex;
    line.createdAt = source.createdAt;
    line.streamId = source.streamId;
    line.opencodeSessionId = source.opencodeSessionId;
    line.opencodeMessageId = source.opencodeMessageId;
    line.sendStatus = SendStatus::none;
    line.serverSeq = 0;
    return line;
}

} // namespace

void MessageProvider::addLocalMessage(PushMessage message)
{
    if (m_disposed)
        return;
    // Held until restoreLocalCache has filled the known ids, because before that a repeat of a
    // cached message could not be recognised. The replay keeps the order of arrival.
    if (m_buffering) {
        m_startupBuffer.push_back(std::move(message));
        return;
    }
    if (isEphemeral(message)) {
        handleEphemeralStream(message);
        return;
    }
    if (addMessageIfNew(std::move(message))) {
        saveLocalCache();
        notifyListeners();
    }
}

// Returns true when the message was appended or took the place of an optimistic one; saving,
// sorting and notifying are left to the caller. Archiving, placeholder removal and the working
// flag come before the repeat check, so they take effect for a known message too.
bool MessageProvider::addMessageIfNew(PushMessage message)
{
    maybeArchivePlainAssistant(message);
    // The lasting message takes over the render identity of the placeholder it replaces.
    if (const std::optional<QString> identity = removeMatchingStreamPlaceholder(message); identity && !identity->isEmpty())
        message.metadata.set("ui_render_identity", json::fromString(*identity));
    // A final chat text from "pc" is taken as the end of the work, within the limits
    // applyRemoteWorkingState sets.
    if (message.sender == QLatin1String("pc") && isChatText(message))
        applyRemoteWorkingState(false);
    if (m_knownMessageIds.contains(message.id))
        return false;
    // Without a conversation id, equal content proves nothing: two separate "ok" messages with
    // different ids both stay.
    if (!message.conversationId.trimmed().isEmpty()) {
        for (qsizetype i = 0; i < m_messageList.size(); ++i) {
            const PushMessage &held = m_messageList.at(i);
            if (!isEquivalentPersistentMessage(held, message))
                continue;
            if (!isOptimistic(held)) {
                // The copy is dropped but its id is remembered, so its next arrival stops at the
                // id check without another scan.
                m_knownMessageIds.insert(message.id);
                return false;
            }
            // Both ids are handled before the assignment, because held refers into the list and
            // message is moved from. Replacing in place keeps the position in the timeline.
            m_knownMessageIds.remove(held.id);
            m_knownMessageIds.insert(message.id);
            m_messageList[i] = std::move(message);
            return true;
        }
    }
    m_knownMessageIds.insert(message.id);
    m_messageList.push_back(std::move(message));
    return true;
}

// Removes each stream entry the message supersedes and returns the render identity of the first;
// no value means nothing was removed.
std::optional<QString> MessageProvider::removeMatchingStreamPlaceholder(const PushMessage &message)
{
    const QString streamId = message.streamId.trimmed();
    const QString opencodeMessageId = message.opencodeMessageId.trimmed();
    const QString conversationId = message.conversationId.trimmed();
    if (streamId.isEmpty() && opencodeMessageId.isEmpty() && conversationId.isEmpty())
        return std::nullopt;
    const bool incomingInChat = message.renderTarget == QLatin1String("chat");
    std::optional<QString> firstIdentity;
    QList<PushMessage> kept;
    kept.reserve(m_messageList.size());
    for (PushMessage &held : m_messageList) {
        // A stream id or message id matches whatever the render target. The conversation id
        // matches only between chat entries, so an activity line of conversation c1 does not
        // remove the chat text still streaming in c1, while a chat message of c1 does, even under
        // another stream id.
        const bool matches =
            held.msgType == QLatin1String("stream")
            && ((!streamId.isEmpty() && streamId == held.streamKey().trimmed())
                || (!opencodeMessageId.isEmpty() && opencodeMessageId == held.opencodeMessageId.trimmed())
                || (incomingInChat && held.renderTarget == QLatin1String("chat") && !conversationId.isEmpty()
                    && conversationId == held.conversationId.trimmed()));
        if (!matches) {
            // Entries are moved out of the member list, so it must not be used again until kept is
            // put back after the loop.
            kept.push_back(std::move(held));
            continue;
        }
        if (!firstIdentity)
            firstIdentity = messageRenderIdentity(held);
        // The id leaves the known set with the placeholder, so the final copy
        // that carries the same id is not taken for a repeat.
        m_knownMessageIds.remove(held.id);
    }
    m_messageList = std::move(kept);
    if (firstIdentity)
        message_timeline::sortTimeline(m_messageList);
    return firstIdentity;
}

void MessageProvider::handleEphemeralStream(const PushMessage &message)
{
    if (message.isHeartbeat())
        return;
    const QString key = message.streamKey().trimmed();
    if (key.isEmpty())
        return;
    QString eventId = messageMetadataText(message, "client_event_id");
    if (eventId.isEmpty())
        eventId = messageMetadataText(message, "opencode_event_id");
    if (!eventId.isEmpty()) {
        // Chunks are appended, so one delivered twice would double its text. Event "e4" of stream
        // "s1" is remembered as "s1:e4"; a chunk without an event id cannot be checked and is
        // applied each time.
        const QString seen = key + QLatin1Char(':') + eventId;
        if (m_seenStreamEvents.contains(seen))
            return;
        m_seenStreamEvents.insert(seen);
    }

    if (message.msgType == QLatin1String("stream_error")) {
        cancelStreamNotification();
        // A stream that is being retried is still at work, so its error leaves the flag alone.
        if (messageMetadataText(message, "codex_status") != QLatin1String("retrying"))
            applyRemoteWorkingState(false);
        const QString text = message.displayText().trimmed();
        if (!text.isEmpty()) {
            m_errorText = text;
            PushMessage line = lineFrom(message);
            // The id is fixed per stream: a second error on "s1" is again "s1_opencode_stop" and
            // adds no second line, though m_errorText takes the newer text.
            line.id = key + QStringLiteral("_opencode_stop");
            line.content = text;
            line.msgType = QStringLiteral("status");
            line.eventType = QStringLiteral("status");
            line.renderTarget = QStringLiteral("chat");
            if (line.commandName.isEmpty())
                line.commandName = QStringLiteral("opencode");
            line.sender = QStringLiteral("pc");
            line.chunkIndex = -1;
            line.isFinal = true;
            line.status = QStringLiteral("pending");
            line.metadata = message.metadata;
            // The line keeps the stream and conversation ids, so adding it can also take out the
            // partial text of the failed stream as its placeholder. Being of type "status", it
            // does not clear the working flag, which keeps the retrying case intact.
            if (addMessageIfNew(line)) {
                message_timeline::sortTimeline(m_messageList);
                saveLocalCache();
            }
        }
        // Runs even without an error text, because the working flag may have changed.
        notifyListeners();
        return;
    }

    qsizetype found = -1;
    for (qsizetype i = 0; i < m_messageList.size(); ++i) {
        const PushMessage &held = m_messageList.at(i);
        if (held.msgType == QLatin1String("stream") && held.streamKey().trimmed() == key) {
            found = i;
            break;
        }
    }

    if (found < 0) {
        // A final activity chunk with no open entry is complete by itself and becomes a lasting
        // line without passing through the stream state.
        if (message.isFinal && isActivity(message)) {
            finalizeEphemeralActivity(message, message.content, messageRenderIdentity(message), message.createdAt);
            return;
        }
        PushMessage stream = lineFrom(message);
        stream.id = message.id.isEmpty() ? key : message.id;
        stream.msgType = message.msgType;
        stream.eventType = message.eventType;
        stream.renderTarget = message.renderTarget;
        stream.isFinal = message.isFinal;
        stream.partId = message.partId;
        stream.stage = message.stage;
        stream.content = isActivity(message) ? LocalMessageStore::compactActivityContent(message.content)
                                             : message.content;
        stream.delta = isActivity(message) ? QString() : message.delta;
        stream.status = QStringLiteral("pending");
        stream.hasImage = false;
        stream.metadata = withMetadata(message.metadata, "ui_render_identity",
                                       json::fromString(messageRenderIdentity(message)));
        m_knownMessageIds.insert(stream.id);
        m_messageList.push_back(std::move(stream));
        // Only chat text moves the working flag: an unfinished chunk raises it and a final one
        // lowers it. Activity streams leave it as it is.
        if (isAgentTextStream(message))
            applyRemoteWorkingState(!message.isFinal);
        message_timeline::sortTimeline(m_messageList);
    } else {
        const PushMessage &held = m_messageList.at(found);
        const bool activity = isActivity(held) || isActivity(message);
        QString content;
        // An empty chunk changes only the other fields. Otherwise "lo" after "Hel" gives "Hello",
        // unless the chunk carries replace_stream_content, in which case its content stands alone.
        // Activity text goes through its own append and compaction.
        if (message.content.isEmpty())
            content = held.content;
        else if (messageMetadataFlag(message, "replace_stream_content"))
            content = activity ? LocalMessageStore::compactActivityContent(message.content) : message.content;
        else if (activity)
            content = message_timeline::appendActivityText(held.content, message.content);
        else
            content = held.content + message.content;

        if (message.isFinal && isActivity(message)) {
            // Taking the entry out ends the life of held, so the content had to be worked out
            // before. The removed entry passes on its render identity and creation time, so the
            // finished line keeps the stream's start rather than the time of its last chunk.
            const PushMessage removed = m_messageList.takeAt(found);
            m_knownMessageIds.remove(removed.id);
            finalizeEphemeralActivity(message, content, messageRenderIdentity(removed), removed.createdAt);
            return;
        }
        JsonObject metadata = held.metadata;
        // Values of the new chunk win, and names it does not carry keep what earlier chunks set.
        for (const auto &[name, value] : message.metadata.json().items())
            metadata.set(name, value);
        PushMessage updated = held;
        updated.metadata = std::move(metadata);
        updated.content = std::move(content);
        // A negative index means the chunk has none, so the last known one stays.
        if (message.chunkIndex >= 0)
            updated.chunkIndex = message.chunkIndex;
        // Once final, an entry stays final even if an unfinished chunk arrives late.
        updated.isFinal = held.isFinal || message.isFinal;
        if (!message.status.isEmpty())
            updated.status = message.status;
        if (!message.stage.isEmpty())
            updated.stage = message.stage;
        updated.delta = message.delta;
        // A chunk the cloud has not numbered carries 0 and must not lower a number already held.
        updated.serverSeq = std::max(held.serverSeq, message.serverSeq);
        m_messageList[found] = std::move(updated);
        if (isAgentTextStream(message))
            applyRemoteWorkingState(!message.isFinal);
    }
    scheduleStreamSave();
    scheduleStreamNotification(message.isFinal);
}

void MessageProvider::finalizeEphemeralActivity(const PushMessage &message, const QString &content,
                                                const QString &renderIdentity, const DateTime &createdAt)
{
    cancelStreamNotification();
    PushMessage line = lineFrom(message);
    const QString eventId = messageMetadataText(message, "client_event_id").trimmed();
    // Either id is the same when the event is delivered again, so addMessageIfNew can drop the
    // repeat. Without an event id, stream "s1" gives "s1_final".
    line.id = eventId.isEmpty() ? message.streamKey() + QStringLiteral("_final") : eventId;
    line.content = LocalMessageStore::compactActivityContent(content);
    line.msgType = QStringLiteral("status");
    line.eventType = message.eventType;
    line.status = message.status;
    line.renderTarget = QStringLiteral("activity");
    line.isFinal = true;
    line.createdAt = createdAt;
    line.partId = message.partId;
    line.stage = message.stage;
    JsonObject metadata = withMetadata(message.metadata, "ui_render_identity", json::fromString(renderIdentity));
    metadata.set("stream_finalized", true);
    line.metadata = std::move(metadata);
    if (addMessageIfNew(std::move(line))) {
        message_timeline::sortTimeline(m_messageList);
        saveLocalCache();
    }
    notifyListeners();
}

void MessageProvider::scheduleStreamSave()
{
    // Each chunk sets the timer anew, so the disk write is not repeated for every piece of text.
    m_streamPersistTimer = m_clock.singleShot(kStreamSaveDelay, [this] { saveLocalCache(); });
}

void MessageProvider::scheduleStreamNotification(bool isFinal)
{
    if (isFinal) {
        cancelStreamNotification();
        notifyListeners();
        return;
    }
    // A running timer is left alone, so chunks at 0, 5 and 12 ms share one notification at about
    // 16 ms. Restarting it instead would hold back the display for as long as chunks keep coming.
    // A final chunk at 14 ms cancels the timer and notifies at once.
    if (m_streamNotifyFrame.isActive())
        return;
    m_streamNotifyFrame = m_clock.singleShot(kFrameInterval, [this] { notifyListeners(); });
}

void MessageProvider::cancelStreamNotification()
{
    m_streamNotifyFrame.cancel();
}

void MessageProvider::setPcTyping(bool value)
{
    if (m_disposed)
        return;
    // Comes before the comparison, so that new work clears an old turn error even when the flag
    // was already set. Only the working notifier is told here; the general listeners are left to
    // the callers.
    if (value)
        m_turnErrorText.clear();
    if (value == m_pcTyping)
        return;
    m_pcTyping = value;
    m_workingNotifier.setValue(value);
}

bool MessageProvider::remoteTurnWorking() const
{
    if (!m_agentTurn)
        return false;
    const bool working = m_agentTurn->working || AgentTurnState::isWorkingState(m_agentTurn->state);
    // A turn this desktop has finished counts as over, even while the cloud's last state still
    // says it is working.
    return working && !m_locallyFinishedTurnIds.contains(m_agentTurn->turnId);
}

// For signs of work without a sequence number, such as stream text. They count only until a turn
// state numbered 1 or higher is held, and not during local work, so a late chunk cannot override
// either.
void MessageProvider::applyRemoteWorkingState(bool value)
{
    const bool sequenced = m_agentTurn && m_agentTurn->stateSeq >= 1;
    if (!sequenced && !m_localWorking)
        setPcTyping(value);
}

void MessageProvider::applyRemoteAgentTurn(const AgentTurnState &state)
{
    if (!state.sessionId.isEmpty() && state.sessionId != m_sessionId)
        return;
    // With sequence 5 held, 4 and 5 are dropped and 6 is taken. The turn id plays no part, so a
    // new turn must carry a higher number than the one before; the first state is taken whatever
    // its number.
    if (m_agentTurn && state.stateSeq <= m_agentTurn->stateSeq)
        return;
    m_agentTurn = state;
    const bool working = state.working || AgentTurnState::isWorkingState(state.state);
    if (state.state == QLatin1String("failed")) {
        const QString detail = state.errorDetail.trimmed();
        m_turnErrorText = detail.isEmpty() ? QStringLiteral("消息已送达服务端，但执行失败，请重试。")
                                           : QStringLiteral("消息已送达服务端，但执行失败: ") + detail;
    } else if (working || state.state == QLatin1String("completed") || state.state == QLatin1String("interrupted")
               || state.state == QLatin1String("cancelled")) {
        m_turnErrorText.clear();
    }
    // During local work the state is only stored; setLocalTyping falls back on it when that work
    // ends.
    if (!m_localWorking)
        setPcTyping(remoteTurnWorking());
}

// Sends the session's latest stored turn through the same sequence check as other states, so a row
// no newer than the state held changes nothing. It does not notify the listeners itself.
QCoro::Task<void> MessageProvider::refreshAccountTurnState()
{
    const LifetimeToken alive = m_lifetime->token();
    const std::optional<Json> row = co_await m_accountSync.latestTurn(m_sessionId);
    if (!alive || m_disposed || !row)
        co_return;
    Json map = Json::object();
    map["session_id"] = json::fromString(m_sessionId);
    for (const char *column : {"turn_id", "state", "state_seq", "kernel_type", "executor_id", "error_detail",
                               "final_message_id", "updated_at"})
        map[column] = json::fromString(json::textForm(*row, column));
    // The sequence keeps its stored form; the record reads it leniently.
    if (const Json *seq = json::member(*row, "state_seq"))
        map["state_seq"] = *seq;
    applyRemoteAgentTurn(AgentTurnState::fromJson(map));
}

void MessageProvider::applySessionWorkSnapshot(const PushSession &session)
{
    if (m_disposed || session.id != m_sessionId)
        return;
    // Kept for comparison, so a snapshot that changes neither the flag nor the visible error stays
    // silent. A change to an error hidden behind a send failure does not count.
    const bool typingBefore = m_pcTyping;
    const std::optional<QString> errorBefore = error();
    if (session.agentTurn)
        applyRemoteAgentTurn(*session.agentTurn);
    else
        applyRemoteWorkingState(session.working);
    if (m_pcTyping != typingBefore || error() != errorBefore)
        notifyListeners();
}

void MessageProvider::rememberFinishedTurn(const QString &turnId)
{
    if (turnId.isEmpty() || m_locallyFinishedTurnIds.contains(turnId))
        return;
    // Bounded by kFinishedTurnMemory: the 33rd turn pushes out the oldest. A turn already listed
    // is not moved to the end.
    m_locallyFinishedTurnIds.push_back(turnId);
    while (m_locallyFinishedTurnIds.size() > kFinishedTurnMemory)
        m_locallyFinishedTurnIds.removeFirst();
}

void MessageProvider::setLocalTyping(bool working, const QString &turnId, const QString &finishedTurnId)
{
    if (m_disposed)
        return;
    rememberFinishedTurn(finishedTurnId.trimmed());
    QString turn = turnId.trimmed();
    if (working) {
        m_localWorking = true;
        m_localTurnId = turn;
        // A turn that starts again is no longer finished; left in the list, its cloud state would
        // be ignored. This follows the remembering above, so a turn named in both arguments ends
        // up as working.
        m_locallyFinishedTurnIds.removeAll(turn);
        setPcTyping(true);
    } else {
        // A stop without a turn id ends the local turn, or the cloud's current one when no local
        // turn has an id.
        if (turn.isEmpty())
            turn = !m_localTurnId.isEmpty() ? m_localTurnId : (m_agentTurn ? m_agentTurn->turnId : QString());
        rememberFinishedTurn(turn);
        // A late stop for t1 while t2 runs locally records t1 as finished but leaves t2 and the
        // flag untouched.
        if (m_localWorking && !m_localTurnId.isEmpty() && !turn.isEmpty() && turn != m_localTurnId)
            return;
        m_localWorking = false;
        m_localTurnId.clear();
        // The cloud may still report another turn at work, which keeps the flag up. The turn just
        // ended was remembered above, so an outdated working state for it cannot raise the flag
        // again.
        setPcTyping(remoteTurnWorking());
    }
    notifyListeners();
}

void MessageProvider::maybeArchivePlainAssistant(const PushMessage &message)
{
    const bool fromAgent = message.sender == QLatin1String("pc") || message.sender == QLatin1String("ai");
    if (!message.id.startsWith(QLatin1String("chat_ai_")) || !fromAgent || !isChatText(message)
        || message.content.trimmed().isEmpty())
        return;
    // Keyed by conversation where there is one, so the same reply arriving under two message ids
    // is archived once.
    QString turnKey = message.conversationId.trimmed();
    if (turnKey.isEmpty())
        turnKey = message.id;
    // The null character keeps the two parts apart: without it "a" with "bc" and "ab" with "c"
    // would give the same key.
    const QString key = m_sessionId + QChar(u'\0') + turnKey;
    if (m_archivingKeys.contains(key) || m_archivedKeys.contains(key))
        return;
    // Must precede the call below, which runs the coroutine at once: if the sink finished without
    // waiting, its removal would come first and the key would stay marked as in progress.
    m_archivingKeys.insert(key);
    startDetachedWork("reply archive", archiveReply(key, ReplyArchiveEntry{m_sessionId, turnKey, message.content,
                                                                          message.createdAt}));
}

QCoro::Task<void> MessageProvider::archiveReply(QString key, ReplyArchiveEntry entry)
{
    const LifetimeToken alive = m_lifetime->token();
    // Called through a copy in the frame, so the function object outlives the provider if need be;
    // key and entry are taken by value for the same reason.
    const ReplyArchiveSink sink = m_replyArchiveSink;
    std::optional<ReplyArchiveRecord> record;
    try {
        record = co_await sink(entry);
    } catch (...) {
        // Releases the key, so a later copy of the reply can try again; the failure itself goes on
        // to the detached task's runner.
        if (alive)
            m_archivingKeys.remove(key);
        throw;
    }
    if (!alive)
        co_return;
    m_archivingKeys.remove(key);
    // Without a record the key is in neither set, which likewise leaves room for another try.
    if (record)
        m_archivedKeys.insert(key);
}
