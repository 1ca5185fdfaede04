/*
 * Folds messages that arrive live into the session's shared timeline. Whole messages go through
 * addMessageIfNew, which drops repeats and replaces local copies; stream pieces go through
 * handleEphemeralStream, which grows one placeholder per stream key until a final message or a
 * finished activity line takes its place. The state's known ids have to change together with its
 * list, since they decide what counts as a repeat. Streaming saves and redraws are put off by
 * timers, which dispose() cancels. Finished plain replies from the agent are also handed to the
 * archive sink in the background.
 */
#include "providers/chat/message_live_output.h"

#include "services/account_sync/local_message_store.h"
#include "providers/chat/message_timeline.h"
#include "providers/chat/message_working_state.h"
#include <nlohmann/json.hpp>

namespace {

bool isActivity(const PushMessage &message)
{
    return message.renderTarget == QLatin1String("activity");
}

// Only these streams switch the working state; activity streams leave it as it is.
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

// Marks a local copy that an equivalent incoming message may replace in place; any other held
// message wins over the newcomer.
bool isOptimistic(const PushMessage &message)
{
    return message.sendStatus == SendStatus::sending || message.sendStatus == SendStatus::failed
           || message.id == message.clientMessageId || message.id.startsWith(QLatin1String("local_file_"));
}

bool isFileMessage(const PushMessage &message)
{
    return message.msgType == QLatin1String("file") && !message.fileId.isEmpty();
}

// Tells whether two messages with different ids are the same one. If either has a logical
// identity, the identities must be equal, and one with an identity never matches one without. Only
// when both lack it are the fields compared. Ids, times and send states are left out, since a
// local copy and its stored version may differ in them.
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
    // Files need the same file id and name too, or two different files sent without a caption
    // would pass as one.
    if (isFileMessage(held) || isFileMessage(incoming))
        return held.fileId == incoming.fileId && held.fileName == incoming.fileName;
    return true;
}

// Takes the metadata by value, so the caller's message keeps its own unchanged.
JsonObject withMetadata(JsonObject metadata, std::string_view key, const Json &value)
{
    metadata.set(key, value);
    return metadata;
}

// A missing key and a value without a text form both give an empty string, so callers need only
// one test.
QString messageMetadataText(const PushMessage &message, std::string_view key)
{
    const Json *value = message.metadata.value(key);
    if (!value)
        return {};
    return json::asTextForm(*value).value_or(QString());
}

// Only a JSON true counts; the text "true" or the number 1 gives false.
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

MessageLiveOutput::MessageLiveOutput(MessageListState &state, MessageWorkingState &working, Clock &clock,
                                     QString sessionId, ReplyArchiveSink replyArchiveSink, MessageListHooks hooks)
    : m_state(state)
    , m_working(working)
    , m_clock(clock)
    , m_sessionId(std::move(sessionId))
    , m_replyArchiveSink(std::move(replyArchiveSink))
    , m_hooks(std::move(hooks))
{
}

void MessageLiveOutput::releaseStartupBuffer()
{
    // Switched off first, or addLocalMessage would put each message straight back into the buffer.
    // The buffer is emptied before the replay, which keeps the order of arrival.
    m_buffering = false;
    const QList<PushMessage> held = std::exchange(m_startupBuffer, {});
    for (const PushMessage &message : held) {
        // Tested for each message, because adding one calls hooks and these may dispose the state
        // midway.
        if (m_state.disposed)
            break;
        addLocalMessage(message);
    }
}

// The timers' callbacks capture this object, so they must not fire once it is out of use. The
// disposed flag of the shared state is not set here.
void MessageLiveOutput::dispose()
{
    m_streamPersistTimer.cancel();
    m_streamNotifyFrame.cancel();
}

void MessageLiveOutput::addLocalMessage(PushMessage message)
{
    if (m_state.disposed)
        return;
    if (m_buffering) {
        m_startupBuffer.push_back(std::move(message));
        return;
    }
    if (isEphemeral(message)) {
        handleEphemeralStream(message);
        return;
    }
    if (addMessageIfNew(std::move(message))) {
        m_hooks.persistCache();
        m_hooks.listChanged();
    }
}

// Returns whether the list changed, which tells the caller to save. The placeholder is removed
// before the id is looked up, because the final message may carry the placeholder's own id and
// would otherwise be dropped as a repeat.
bool MessageLiveOutput::addMessageIfNew(PushMessage message)
{
    maybeArchivePlainAssistant(message);
    const std::optional<QString> identity = removeMatchingStreamPlaceholder(message);
    // A repeat adds nothing, but the placeholder it replaced is gone all the
    // same: the list changed and must be saved and told.
    const bool removedPlaceholder = identity.has_value();
    // The final message takes over the placeholder's render identity, so a view can treat both as
    // one row.
    if (identity && !identity->isEmpty())
        message.metadata.set("ui_render_identity", json::fromString(*identity));
    // Done before the repeat check, so even a second copy of the agent's final reply ends the
    // working state.
    if (message.sender == QLatin1String("pc") && isChatText(message))
        m_working.applyRemoteWorkingState(false);
    if (m_state.knownIds.contains(message.id))
        return removedPlaceholder;
    // Without a conversation id, equivalence is not tried and only the message id can reveal a
    // repeat.
    if (!message.conversationId.trimmed().isEmpty()) {
        for (qsizetype i = 0; i < m_state.messages.size(); ++i) {
            const PushMessage &held = m_state.messages.at(i);
            if (!isEquivalentPersistentMessage(held, message))
                continue;
            // The held message stays, but the new id is remembered, so the next copy with it is
            // caught by the id check above.
            if (!isOptimistic(held)) {
                m_state.knownIds.insert(message.id);
                return removedPlaceholder;
            }
            // The ids are swapped along with the message. If a local copy "a1" is being sent and
            // its stored version "m7" arrives, "a1" is forgotten, "m7" becomes known, and the
            // message keeps its place in the list.
            m_state.knownIds.remove(held.id);
            m_state.knownIds.insert(message.id);
            m_state.messages[i] = std::move(message);
            return true;
        }
    }
    m_state.knownIds.insert(message.id);
    m_state.messages.push_back(std::move(message));
    return true;
}

// Takes out every stream placeholder the message stands for and returns the render identity of the
// first, or nothing if none matched. A match needs the same stream key, the same
// opencodeMessageId, or, when both are chat lines, the same conversation. A final chat reply
// without a stream id thus clears the chat streams of its conversation but leaves its activity
// streams.
std::optional<QString> MessageLiveOutput::removeMatchingStreamPlaceholder(const PushMessage &message)
{
    const QString streamId = message.streamId.trimmed();
    const QString opencodeMessageId = message.opencodeMessageId.trimmed();
    const QString conversationId = message.conversationId.trimmed();
    // Empty ids must not match each other, so a message without any of the three matches nothing.
    if (streamId.isEmpty() && opencodeMessageId.isEmpty() && conversationId.isEmpty())
        return std::nullopt;
    const bool incomingInChat = message.renderTarget == QLatin1String("chat");
    std::optional<QString> firstIdentity;
    QList<PushMessage> kept;
    kept.reserve(m_state.messages.size());
    // Messages are moved, not copied, into the new list; the old one holds emptied entries until
    // it is replaced after the loop.
    for (PushMessage &held : m_state.messages) {
        const bool matches =
            held.msgType == QLatin1String("stream")
            && ((!streamId.isEmpty() && streamId == held.streamKey().trimmed())
                || (!opencodeMessageId.isEmpty() && opencodeMessageId == held.opencodeMessageId.trimmed())
                || (incomingInChat && held.renderTarget == QLatin1String("chat") && !conversationId.isEmpty()
                    && conversationId == held.conversationId.trimmed()));
        if (!matches) {
            kept.push_back(std::move(held));
            continue;
        }
        if (!firstIdentity)
            firstIdentity = messageRenderIdentity(held);
        // The id leaves the known set with the placeholder, so the final copy
        // that carries the same id is not taken for a repeat.
        m_state.knownIds.remove(held.id);
    }
    m_state.messages = std::move(kept);
    if (firstIdentity)
        message_timeline::sortTimeline(m_state.messages);
    return firstIdentity;
}

// Heartbeats and pieces without a stream key are ignored. An error closes the stream with a status
// line, a first piece creates the placeholder, and later pieces are added to it. A final activity
// piece goes to finalizeEphemeralActivity instead.
void MessageLiveOutput::handleEphemeralStream(const PushMessage &message)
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
        // The event id counts only within its stream: event "7" of stream "s1" is remembered as
        // "s1:7". Without this check a piece delivered twice would add its text twice. A piece
        // with no event id cannot be checked and is always applied.
        const QString seen = key + QLatin1Char(':') + eventId;
        if (m_seenStreamEvents.contains(seen))
            return;
        m_seenStreamEvents.insert(seen);
    }

    if (message.msgType == QLatin1String("stream_error")) {
        // The full notification at the end of this branch covers whatever the waiting one would
        // have told.
        cancelStreamNotification();
        // While a retry is under way the agent is still at work, so its working state stays on.
        if (messageMetadataText(message, "codex_status") != QLatin1String("retrying"))
            m_working.applyRemoteWorkingState(false);
        const QString text = message.displayText().trimmed();
        if (!text.isEmpty()) {
            m_state.errorText = text;
            PushMessage line = lineFrom(message);
            // Built from the key alone: stream "s1" gives "s1_opencode_stop", so a second error of
            // that stream updates the error text but adds no second line.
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
            if (addMessageIfNew(line)) {
                message_timeline::sortTimeline(m_state.messages);
                m_hooks.persistCache();
            }
        }
        // Told even if no line was added, since the error text or the working state may have
        // changed.
        m_hooks.listChanged();
        return;
    }

    qsizetype found = -1;
    for (qsizetype i = 0; i < m_state.messages.size(); ++i) {
        const PushMessage &held = m_state.messages.at(i);
        if (held.msgType == QLatin1String("stream") && held.streamKey().trimmed() == key) {
            found = i;
            break;
        }
    }

    if (found < 0) {
        // An activity whose first piece is also its last needs no placeholder and becomes a
        // finished line directly.
        if (message.isFinal && isActivity(message)) {
            finalizeEphemeralActivity(message, message.content, messageRenderIdentity(message), message.createdAt);
            return;
        }
        PushMessage stream = lineFrom(message);
        // The stream key stands in for a missing id, so the placeholder can still be tracked in
        // the known ids.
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
        // Fixed when the stream begins and kept in the placeholder's metadata, from where it is
        // passed on to the message that replaces it.
        stream.metadata = withMetadata(message.metadata, "ui_render_identity",
                                       json::fromString(messageRenderIdentity(message)));
        m_state.knownIds.insert(stream.id);
        m_state.messages.push_back(std::move(stream));
        if (isAgentTextStream(message))
            m_working.applyRemoteWorkingState(!message.isFinal);
        // A new stream is nearly always the newest line: then the list is in
        // order already and only the addition is told.
        if (message_timeline::isTimelineSorted(m_state.messages)) {
            m_state.pendingChange.markAppended(m_state.messages);
        } else {
            message_timeline::sortTimeline(m_state.messages);
            m_state.pendingChange.markEverything();
        }
    } else {
        const PushMessage &held = m_state.messages.at(found);
        const bool activity = isActivity(held) || isActivity(message);
        // Pieces normally add to the text: "Hel" followed by "lo" gives "Hello". With
        // replace_stream_content set, the piece is the whole text instead, and an empty piece
        // leaves the held text alone, so one that only changes status erases nothing. Activity
        // text goes through its own append and compacting functions.
        QString content;
        if (message.content.isEmpty())
            content = held.content;
        else if (messageMetadataFlag(message, "replace_stream_content"))
            content = activity ? LocalMessageStore::compactActivityContent(message.content) : message.content;
        else if (activity)
            content = message_timeline::appendActivityText(held.content, message.content);
        else
            content = held.content + message.content;

        if (message.isFinal && isActivity(message)) {
            // Taking the message out ends the life of what held refers to, so the combined text
            // was made before this. The finished line gets the placeholder's creation time and
            // render identity and so stays where the stream began.
            const PushMessage removed = m_state.messages.takeAt(found);
            m_state.knownIds.remove(removed.id);
            finalizeEphemeralActivity(message, content, messageRenderIdentity(removed), removed.createdAt);
            return;
        }
        // Values in the new piece win over held ones of the same name; names it does not mention
        // are kept.
        JsonObject metadata = held.metadata;
        for (const auto &[name, value] : message.metadata.json().items())
            metadata.set(name, value);
        PushMessage updated = held;
        updated.metadata = std::move(metadata);
        updated.content = std::move(content);
        // Fields the piece does not carry keep their held values; a negative chunk index counts as
        // not carried.
        if (message.chunkIndex >= 0)
            updated.chunkIndex = message.chunkIndex;
        // Once final, a stream stays final, even if a late piece says otherwise.
        updated.isFinal = held.isFinal || message.isFinal;
        if (!message.status.isEmpty())
            updated.status = message.status;
        if (!message.stage.isEmpty())
            updated.stage = message.stage;
        updated.delta = message.delta;
        // The sequence number never goes back: 5 held and 0 incoming stays 5.
        updated.serverSeq = std::max(held.serverSeq, message.serverSeq);
        m_state.messages[found] = std::move(updated);
        // Marked after the assignment, because markUpdated notes the id found at that position.
        m_state.pendingChange.markUpdated(m_state.messages, found);
        if (isAgentTextStream(message))
            m_working.applyRemoteWorkingState(!message.isFinal);
    }
    scheduleStreamSave();
    scheduleStreamNotification(message.isFinal);
}

// Turns a finished activity stream into a lasting status line. The caller has already removed the
// placeholder, if there was one, and passes on its text, identity and creation time.
void MessageLiveOutput::finalizeEphemeralActivity(const PushMessage &message, const QString &content,
                                                  const QString &renderIdentity, const DateTime &createdAt)
{
    cancelStreamNotification();
    PushMessage line = lineFrom(message);
    const QString eventId = messageMetadataText(message, "client_event_id").trimmed();
    // A stable id lets a repeated ending be recognised: the client's event id if there is one,
    // otherwise, for stream "s1", "s1_final".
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
        message_timeline::sortTimeline(m_state.messages);
        m_hooks.persistCache();
    }
    // Told even when the line was a repeat, because the caller may already have taken the
    // placeholder out of the list.
    m_hooks.listChanged();
}

void MessageLiveOutput::scheduleStreamSave()
{
    // Every piece asks for a new timer and replaces the handle, unlike the notification below,
    // which keeps the one already waiting.
    m_streamPersistTimer = m_clock.singleShot(kStreamSaveDelay, [this] { m_hooks.persistCache(); });
}

// Redraws are bundled: five pieces within one frame interval give a single itemsChanged, which
// finds all their marks in the state's pending change. The wait is not extended by later pieces,
// so a steady stream still shows. A final piece is told at once.
void MessageLiveOutput::scheduleStreamNotification(bool isFinal)
{
    if (isFinal) {
        cancelStreamNotification();
        m_hooks.itemsChanged();
        return;
    }
    if (m_streamNotifyFrame.isActive())
        return;
    m_streamNotifyFrame = m_clock.singleShot(kFrameInterval, [this] { m_hooks.itemsChanged(); });
}

// Whoever cancels must notify the listeners itself, or changes already marked would go untold;
// each caller here does so right after.
void MessageLiveOutput::cancelStreamNotification()
{
    m_streamNotifyFrame.cancel();
}

// Archives a reply once per session and turn, where the turn is the conversation id or, lacking
// that, the message id. It runs before the repeat check in addMessageIfNew, so the two key sets
// are what stops a second copy from being archived again.
void MessageLiveOutput::maybeArchivePlainAssistant(const PushMessage &message)
{
    const bool fromAgent = message.sender == QLatin1String("pc") || message.sender == QLatin1String("ai");
    if (!message.id.startsWith(QLatin1String("chat_ai_")) || !fromAgent || !isChatText(message)
        || message.content.trimmed().isEmpty())
        return;
    QString turnKey = message.conversationId.trimmed();
    if (turnKey.isEmpty())
        turnKey = message.id;
    // The null character keeps the two parts apart: "a" with "bc" and "ab" with "c" would
    // otherwise give the same key.
    const QString key = m_sessionId + QChar(u'\0') + turnKey;
    if (m_archivingKeys.contains(key) || m_archivedKeys.contains(key))
        return;
    // Entered before the coroutine starts, since it may finish at once and remove the key;
    // entering it afterwards would block this turn for good.
    m_archivingKeys.insert(key);
    m_hooks.runInBackground("reply archive", archiveReply(key, ReplyArchiveEntry{m_sessionId, turnKey, message.content,
                                                                          message.createdAt}));
}

QCoro::Task<void> MessageLiveOutput::archiveReply(QString key, ReplyArchiveEntry entry)
{
    const LifetimeToken alive = m_lifetime.token();
    // A copy in the coroutine's own frame, so the sink outlives this object if that is destroyed
    // during the wait.
    const ReplyArchiveSink sink = m_replyArchiveSink;
    std::optional<ReplyArchiveRecord> record;
    try {
        record = co_await sink(entry);
    } catch (...) {
        // Releasing the key lets a later copy of the reply try again. The failure is thrown on so
        // that runInBackground can record it.
        if (alive)
            m_archivingKeys.remove(key);
        throw;
    }
    if (!alive)
        co_return;
    m_archivingKeys.remove(key);
    // Without a record the reply does not count as archived, so its next arrival starts another
    // attempt.
    if (record)
        m_archivedKeys.insert(key);
}
