/*
 * Turns kernel events into the push messages of one session. The public makers describe what
 * differs between them in a MessageShape and pass it to shaped(), which fills the common fields,
 * takes an id and builds the metadata. The functions of codex_relay hold no state: they derive
 * keys and stage words from their arguments alone. The state shared by the makers is the session
 * id and a counter that goes up by one per message, so the order of calls is the order of the
 * sequence numbers.
 */
#include "services/execution_host/relay/codex_relay_messages.h"

#include <nlohmann/json.hpp>

namespace {

// An item id of white space alone counts as missing. The fallback is returned as it came,
// untrimmed.
QString trimmedItemOr(const KernelEvent &event, const QString &fallback)
{
    const QString item = event.itemId.trimmed();
    return item.isEmpty() ? fallback : item;
}

} // namespace

namespace codex_relay {

const QString kTextStage = QStringLiteral("text");

// "codex_" and the trimmed item id, else the turn id.
QString streamId(const KernelEvent &event)
{
    // Item " a1 " gives "codex_a1"; a blank item in turn "t1" gives "codex_t1". Text chunks,
    // paragraph segments, commentary and the final message of one item therefore share a stream
    // id.
    return QStringLiteral("codex_") + trimmedItemOr(event, event.turnId);
}

// With an item id the stage plays no part, so the start, output and end of one command share a
// key. Without one, thread "th", turn "t1" and stage "command_output" give
// "codex_activity_th_t1_command_output", and another stage gives another key.
QString activityKey(const KernelEvent &event, const QString &stage)
{
    return QStringLiteral("codex_activity_") + event.threadId + u'_' + event.turnId + u'_'
           + trimmedItemOr(event, stage);
}

QString agentTextKey(const KernelEvent &event)
{
    // The NUL separators keep ids from running together: thread "a" with turn "bc" and thread "ab"
    // with turn "c" would otherwise give the same key.
    return event.threadId + QChar(u'\0') + event.turnId + QChar(u'\0') + trimmedItemOr(event, kTextStage);
}

// Kernel "codex", the event's thread, turn, item, kind and status.
Json metadata(const KernelEvent &event)
{
    Json meta = Json::object();
    // Every kernel's messages say "codex": the window renders them one way.
    meta["kernel"] = "codex";
    meta["codex_thread_id"] = json::fromString(event.threadId);
    meta["codex_turn_id"] = json::fromString(event.turnId);
    // The raw item id goes in here, untrimmed and possibly empty, unlike the one in the stream id.
    meta["codex_item_id"] = json::fromString(event.itemId);
    meta["codex_event_kind"] = json::fromString(enumName(event.kind));
    // The key is left out for an empty status, so its presence means that the event had one.
    if (!event.status.isEmpty())
        meta["codex_status"] = json::fromString(event.status);
    return meta;
}

// The base metadata with the origin worker, the message id as the client
// event id, the turn and the message's sequence number.
Json liveMetadata(const KernelEvent &event, const QString &messageId, qint64 sequence)
{
    Json meta = metadata(event);
    meta["origin_worker_id"] = "local_codex_runtime";
    meta["client_event_id"] = json::fromString(messageId);
    meta["turn_id"] = json::fromString(event.turnId);
    // The number comes from the counter of the message maker, which does not restart with a new
    // turn: within a turn it rises, but it need not begin at 0.
    meta["turn_seq"] = sequence;
    return meta;
}

// Tells whether an activity has ended, not whether it succeeded: " Failed " gives true, while an
// empty status or "running" gives false.
bool isCompleted(const QString &status)
{
    const QString word = status.trimmed().toLower();
    return word == u"completed" || word == u"failed" || word == u"declined";
}

QString completedActivityStage(const QString &stage)
{
    // The output stage maps to the same end as the start stage, so a command that was last seen
    // printing still ends as "command_completed". A stage that is already an end comes back
    // unchanged, so applying this twice does no harm.
    if (stage == u"command_started" || stage == kCommandOutput)
        return QStringLiteral("command_completed");
    if (stage == u"tool_started")
        return QStringLiteral("tool_completed");
    return stage;
}

PushMessage asEphemeralStream(const PushMessage &message)
{
    // Works on a copy, so the caller's message keeps its type and file fields. The id, stream id,
    // metadata and isFinal carry over: a final message stays marked final even as a stream line.
    PushMessage copy = message;
    copy.msgType = QStringLiteral("stream");
    copy.status = QStringLiteral("pending");
    copy.hasImage = false;
    copy.fileId.clear();
    copy.fileName.clear();
    copy.mime.clear();
    copy.fileSize = 0;
    copy.downloadUrl.clear();
    copy.caption.clear();
    copy.sendStatus = SendStatus::none;
    copy.clientMessageId.clear();
    copy.serverSeq = 0;
    // Messages built with content alone, such as the final answer, have an empty delta: content
    // "Done" then becomes delta "Done". A delta that is already set wins, even when it differs
    // from the content.
    if (copy.delta.isEmpty())
        copy.delta = copy.content;
    return copy;
}

} // namespace codex_relay

CodexRelayMessages::CodexRelayMessages(QString sessionId)
    : m_sessionId(std::move(sessionId))
{
}

// The counter keeps two ids of this object apart even when kind, turn, item and time agree. Kind
// "error", turn "t1", no item, 1000 µs and counter 4 give "codex_error_t1__1000_4", and the
// counter moves on to 5.
QString CodexRelayMessages::id(const QString &kind, const KernelEvent &event)
{
    const QString value = QStringLiteral("codex_") + kind + u'_' + event.turnId + u'_' + event.itemId + u'_'
                          + QString::number(event.createdAt.toUtc().microsecondsSinceEpoch()) + u'_'
                          + QString::number(m_idCounter);
    ++m_idCounter;
    return value;
}

PushMessage CodexRelayMessages::shaped(const KernelEvent &event, const MessageShape &shape, const Json &extra)
{
    PushMessage message;
    message.sessionId = m_sessionId;
    // The turn takes the place of the conversation; thread and item travel in the two opencode
    // fields below.
    message.conversationId = event.turnId;
    message.sender = QStringLiteral("pc");
    message.hasImage = false;
    message.status = QStringLiteral("pending");
    message.createdAt = event.createdAt;
    message.opencodeSessionId = event.threadId;
    message.opencodeMessageId = event.itemId;
    message.sendStatus = SendStatus::none;
    message.serverSeq = 0;
    // Read before id() advances the counter, so that the sequence number equals the last part of
    // the message id; read afterwards it would be one higher.
    const qint64 sequence = m_idCounter;
    message.id = id(shape.kind, event);
    message.msgType = shape.msgType;
    message.eventType = shape.eventType;
    message.renderTarget = shape.renderTarget;
    message.commandName = shape.commandName;
    // An unset chunk index becomes -1, which keeps it apart from a real index 0.
    message.chunkIndex = shape.chunkIndex.value_or(-1);
    message.isFinal = shape.isFinal;
    message.streamId = shape.streamId;
    message.partId = shape.partId;
    message.stage = shape.stage;
    message.content = shape.content;
    message.delta = shape.delta;
    // Needs message.id to be set already, since live metadata repeats it as the client event id.
    Json meta = shape.live ? codex_relay::liveMetadata(event, message.id, sequence) : codex_relay::metadata(event);
    // The extras are merged last, so a key that the base metadata also has takes the extra's
    // value.
    for (const auto &[key, value] : extra.items())
        meta[key] = value;
    message.metadata = JsonObject(std::move(meta));
    return message;
}

// The shape is complete before shaped() takes the id: with the counter at 4, the id ends in "_4",
// the sequence number is 4 and the chunk index is 5. The text goes in untrimmed, as white space at
// the edge of a chunk belongs to the joined answer.
PushMessage CodexRelayMessages::streamMessage(const KernelEvent &event)
{
    // The chunk index is the counter once this message's id is taken.
    return shaped(event, {.kind = codex_relay::kTextStage,
                          .msgType = QStringLiteral("stream"),
                          .eventType = QStringLiteral("agent_delta"),
                          .renderTarget = QStringLiteral("chat"),
                          .commandName = QStringLiteral("codex.text"),
                          .chunkIndex = m_idCounter + 1,
                          .isFinal = false,
                          .streamId = codex_relay::streamId(event),
                          .partId = event.itemId,
                          .stage = codex_relay::kTextStage,
                          .content = event.text,
                          .delta = event.text},
                  Json::object());
}

// Carries the base metadata only, so it has no sequence number or client event id. It still uses
// up a counter value, which leaves a gap in the numbers of the live messages around it. The
// content is the caller's, not event.text, and the delta stays empty.
PushMessage CodexRelayMessages::finalAgentMessage(const KernelEvent &event, const QString &content,
                                                  const QString &phase, bool deltaOnly)
{
    Json extra = Json::object();
    extra["codex_phase"] = json::fromString(phase);
    // The flag is written only when true; readers find no key otherwise.
    if (deltaOnly)
        extra["delta_only_final"] = true;
    return shaped(event,
                  {.kind = QStringLiteral("final"),
                   .msgType = QStringLiteral("text"),
                   .eventType = QStringLiteral("chat"),
                   .renderTarget = QStringLiteral("chat"),
                   .commandName = QStringLiteral("codex"),
                   .isFinal = true,
                   .streamId = codex_relay::streamId(event),
                   .content = content,
                   .live = false},
                  extra);
}

// Sends the item's whole commentary at once, trimmed and without a delta. It uses the same stream
// id as the item's text chunks, hence the metadata flag for replacing the stream's content rather
// than adding to it.
PushMessage CodexRelayMessages::commentaryMessage(const KernelEvent &event)
{
    Json extra = Json::object();
    extra["codex_phase"] = "commentary";
    extra["atomic_activity"] = true;
    extra["activity_boundary"] = "item_completed";
    extra["replace_stream_content"] = true;
    return shaped(event,
                  {.kind = codex_relay::kCommentary,
                   .msgType = QStringLiteral("status"),
                   .eventType = QStringLiteral("command"),
                   .renderTarget = QStringLiteral("activity"),
                   .commandName = QStringLiteral("codex.commentary"),
                   .isFinal = true,
                   .streamId = codex_relay::streamId(event),
                   .partId = event.itemId,
                   .stage = codex_relay::kCommentary,
                   .content = event.text.trimmed()},
                  extra);
}

// One stage serves for progress and for the end. "command_output" in progress has that kind, type
// "stream" and a delta equal to the content; as final it has kind "command_output_final", type
// "status" and no delta. Stage and command name stay free of the suffix. For an event without an
// item the stage is part of the stream id, so a changed stage starts another stream.
PushMessage CodexRelayMessages::activityMessage(const KernelEvent &event, const QString &stage,
                                                const QString &content, bool final, const Json &extra)
{
    return shaped(event,
                  {.kind = final ? stage + QStringLiteral("_final") : stage,
                   .msgType = final ? QStringLiteral("status") : QStringLiteral("stream"),
                   .eventType = QStringLiteral("command"),
                   .renderTarget = QStringLiteral("activity"),
                   .commandName = QStringLiteral("codex.") + stage,
                   .isFinal = final,
                   .streamId = codex_relay::activityKey(event, stage),
                   .partId = event.itemId,
                   .stage = stage,
                   .content = content,
                   .delta = final ? QString() : content},
                  extra);
}

PushMessage CodexRelayMessages::errorMessage(const KernelEvent &event)
{
    // An exact comparison, without trimming or case folding: any status other than "retrying"
    // makes the error final.
    const bool retrying = event.status == codex_relay::kRetrying;
    return shaped(event, {.kind = QStringLiteral("error"),
                          .msgType = retrying ? QStringLiteral("stream") : QStringLiteral("stream_error"),
                          .eventType = QStringLiteral("status"),
                          .renderTarget = QStringLiteral("activity"),
                          .commandName = QStringLiteral("codex"),
                          .isFinal = !retrying,
                          .streamId = codex_relay::streamId(event),
                          .content = event.text.trimmed()},
                  Json::object());
}

// The caller's n numbers the segments: 3 gives kind "paragraph_3", segment_seq 3 and chunk index
// 3. It is independent of the counter, which still supplies the id's last part and turn_seq. The
// text is passed on unchanged.
PushMessage CodexRelayMessages::remoteTextSegment(const KernelEvent &event, const QString &reason,
                                                  const QString &text, qint64 n)
{
    Json extra = Json::object();
    extra["remote_segment_mode"] = "strict_markdown_block";
    extra["segment_boundary"] = json::fromString(reason);
    extra["segment_seq"] = n;
    extra["atomic_text_segment"] = true;
    return shaped(event,
                  {.kind = QStringLiteral("paragraph_") + QString::number(n),
                   .msgType = QStringLiteral("stream"),
                   .eventType = QStringLiteral("agent_delta"),
                   .renderTarget = QStringLiteral("chat"),
                   .commandName = QStringLiteral("codex.text"),
                   .chunkIndex = n,
                   .isFinal = false,
                   .streamId = codex_relay::streamId(event),
                   .partId = event.itemId,
                   .stage = codex_relay::kTextStage,
                   .content = text,
                   .delta = text},
                  extra);
}
