/*
 * Turns calls about chat sessions, messages, files, pushes and storage into cloud requests and
 * decodes the answers. An operation fills a JSON body or query, has routeRequest wrap it and
 * awaits the client; the answer is then handed on raw, parsed into a model, or dropped by
 * sendForSuccess. No state is kept between calls: getAllSessionFiles carries its cursor in locals,
 * and both typed message reads go through getMessagesRaw. The three pushes post to the same
 * api/push path and differ in "msg_type". Only updateSessionMeta uses fetch and judges the answer
 * itself.
 */
#include "services/cloud/routes/api_session_routes.h"

#include "core/errors.h"
#include "services/cloud/api_request.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_route.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

using namespace std::chrono_literals;

namespace api_routes {

namespace {

constexpr int kFilesPageLimit = 200;
// Ends the loop of getAllSessionFiles: if the cloud keeps to 200 entries a page, at most 100 x 200
// = 20000 files are gathered, and the list then ends without an error.
constexpr int kMaxFilePages = 100;
// The upper bound getMessagesRaw clamps to, and also the page size that getMessageEventsAfter asks
// for.
constexpr int kMaxMessagesLimit = 200;

const QString kApi = QStringLiteral("api");
const QString kSessions = QStringLiteral("sessions");

// The session id of a path, trimmed; a blank one is refused before anything
// is sent.
QString requiredSessionId(const QString &sessionId)
{
    const QString trimmed = sessionId.trimmed();
    if (trimmed.isEmpty())
        throw ArgumentError(QStringLiteral("sessionId: must not be empty"));
    return trimmed;
}

// Leaves the key out for a blank value instead of sending an empty text: "  " adds nothing, " a "
// is sent as "a". When all four texts of createSession are blank, its body is therefore {}.
void putIfNotEmpty(Json &body, const char *key, const QString &value)
{
    const QString trimmed = value.trimmed();
    if (!trimmed.isEmpty())
        body[key] = json::fromString(trimmed);
}

void putMetadata(Json &body, const JsonObject &metadata)
{
    if (!metadata.isEmpty())
        body["metadata"] = metadata.json();
}

// The body of a streamed agent event or of the final message, keys in the
// cloud's order; a stream chunk repeats its content as "delta".
Json agentEventBody(const StreamEventPush &push, const char *msgType)
{
    // Compared as a string_view because msgType is a C string: == between two char pointers would
    // compare addresses, not characters.
    const bool streamed = std::string_view(msgType) == "stream";
    Json body = Json::object();
    body["event_id"] = json::fromString(push.eventId);
    body["session_id"] = json::fromString(push.sessionId);
    body["conversation_id"] = json::fromString(push.conversationId);
    body["content"] = json::fromString(push.content);
    if (streamed)
        body["delta"] = json::fromString(push.content);
    body["msg_type"] = msgType;
    body["event_type"] = json::fromString(push.eventType);
    body["render_target"] = json::fromString(push.renderTarget);
    body["command_name"] = json::fromString(push.commandName);
    body["chunk_index"] = push.chunkIndex;
    body["is_final"] = push.isFinal;
    body["stream_id"] = json::fromString(push.streamId);
    body["opencode_session_id"] = json::fromString(push.opencodeSessionId);
    body["opencode_message_id"] = json::fromString(push.opencodeMessageId);
    body["part_id"] = json::fromString(push.partId);
    body["stage"] = json::fromString(push.stage);
    putMetadata(body, push.metadata);
    return body;
}

} // namespace

QCoro::Task<QList<JsonObject>> getSessions(ApiService &api)
{
    const ApiRequest sent = routeRequest("GET", {kApi, kSessions}, 10s);
    const Json answer = co_await api.send(sent);
    QList<JsonObject> sessions;
    // The visitor runs before forEachObject returns, so it can append to the local list by
    // reference.
    forEachObject(answer, "sessions", [&](const Json &session) { sessions.append(JsonObject(session)); });
    co_return sessions;
}

QCoro::Task<Json> createSession(ApiService &api, QString displayName, CreateSessionOptions options)
{
    Json body = Json::object();
    putIfNotEmpty(body, "session_id", options.sessionId);
    putIfNotEmpty(body, "display_name", displayName);
    putIfNotEmpty(body, "conversation_project_id", options.conversationProjectId);
    putIfNotEmpty(body, "conversation_project_name", options.conversationProjectName);
    const ApiRequest sent = routeRequest("POST", {kApi, kSessions}, body, 15s);
    co_return co_await api.send(sent);
}

QCoro::Task<void> updateSessionMeta(ApiService &api, QString bindingType, QString displayName, QString sessionId,
                                    SessionMetaFields fields)
{
    Json body = Json::object();
    // The session is named in the body here, not in the path, so requiredSessionId plays no part.
    // An empty field still puts its key into the body, where createSession would leave it out.
    body["session_id"] = json::fromString(sessionId);
    body["machine_name"] = json::fromString(fields.machineName);
    body["project_name"] = json::fromString(fields.projectName);
    body["project_id"] = json::fromString(fields.projectId);
    body["project_path"] = json::fromString(fields.projectPath);
    body["ide_type"] = json::fromString(fields.ideType);
    body["display_name"] = json::fromString(displayName);
    body["description"] = json::fromString(fields.description);
    body["binding_type"] = json::fromString(bindingType);
    body["binding_device_id"] = json::fromString(fields.bindingDeviceId);
    body["binding_device_name"] = json::fromString(fields.bindingDeviceName);
    body["binding_project_id"] = json::fromString(fields.bindingProjectId);
    body["binding_project_name"] = json::fromString(fields.bindingProjectName);
    body["binding_project_path"] = json::fromString(fields.bindingProjectPath);
    const ApiRequest sent = onOwnConnection(routeRequest("POST", {kApi, kSessions, QStringLiteral("meta")}, body, 10s));

    // This route keeps the answer rule the main screen was built on: any 2xx
    // is success without reading the body, and a failure is a plain error
    // carrying the cloud's text.
    const ApiAnswer answer = co_await api.fetch(sent);
    if (answer.isSuccess())
        co_return;
    // This text stands when the body is not JSON or not an object, when "error" is missing or
    // null, or when json::asTextForm gives nothing for it. An answer of {"error": null} thus
    // raises this text.
    QString message = QStringLiteral("更新会话失败");
    if (const std::optional<Json> parsed = json::parse(answer.body); parsed && parsed->is_object()) {
        if (const Json *error = json::member(*parsed, "error"); error && !error->is_null())
            message = json::asTextForm(*error).value_or(message);
    }
    throw AppError(message);
}

QCoro::Task<void> setSessionArchived(ApiService &api, bool archived, QString sessionId)
{
    // The check runs inside the coroutine, so its ArgumentError reaches the caller when the task
    // is awaited, not at the call itself.
    const QString id = requiredSessionId(sessionId);
    Json body = Json::object();
    body["archived"] = archived;
    const ApiRequest sent = routeRequest("POST", {kApi, kSessions, id, QStringLiteral("archive")}, body, 15s);
    co_await sendForSuccess(api, sent);
}

QCoro::Task<void> setSessionConversationProject(ApiService &api, QString conversationProjectId,
                                                QString conversationProjectName, QString sessionId)
{
    const QString id = requiredSessionId(sessionId);
    Json body = Json::object();
    // Both keys are sent even when their text is blank after trimming, unlike in createSession, so
    // the cloud can tell an empty project id from one that was not given.
    body["conversation_project_id"] = json::fromString(conversationProjectId.trimmed());
    body["conversation_project_name"] = json::fromString(conversationProjectName.trimmed());
    const ApiRequest sent =
        routeRequest("POST", {kApi, kSessions, id, QStringLiteral("conversation-project")}, body, 15s);
    co_await sendForSuccess(api, sent);
}

QCoro::Task<void> deleteSession(ApiService &api, QString sessionId)
{
    // Without this check a blank id would address the DELETE to api/sessions with an empty last
    // segment instead of to one session.
    const QString id = requiredSessionId(sessionId);
    const ApiRequest sent = routeRequest("DELETE", {kApi, kSessions, id}, 15s);
    co_await sendForSuccess(api, sent);
}

QCoro::Task<SessionReadState> markSessionRead(ApiService &api, QString sessionId, qint64 readThroughSeq)
{
    // Zero is accepted, only values below it are refused. The session id goes into the body as
    // given, without the trimming or blank check of the path routes.
    if (readThroughSeq < 0)
        throw ArgumentError(QStringLiteral("readThroughSeq: must not be negative"));
    Json body = Json::object();
    body["session_id"] = json::fromString(sessionId);
    body["read_through_seq"] = readThroughSeq;
    const ApiRequest sent = routeRequest("POST", {kApi, kSessions, QStringLiteral("mark_read")}, body, 15s);
    const Json answer = co_await api.send(sent);
    co_return SessionReadState::fromJson(answer);
}

QCoro::Task<SessionFilePage> getSessionFilesPage(ApiService &api, QString sessionId, QString before,
                                                 QString beforeId)
{
    // The id goes into the path untrimmed, still as one encoded segment.
    ApiRequest sent = routeRequest("GET", {kApi, kSessions, sessionId, QStringLiteral("files")}, 15s);
    sent.query.append({QStringLiteral("limit"), QString::number(kFilesPageLimit)});
    const QString cursor = before.trimmed();
    // The two halves of the cursor go out together or not at all, and `before` decides: a beforeId
    // without it is ignored. With a blank `before` the cloud gets no cursor and is asked for the
    // first page.
    if (!cursor.isEmpty()) {
        sent.query.append({QStringLiteral("before"), cursor});
        sent.query.append({QStringLiteral("before_id"), beforeId.trimmed()});
    }
    const Json answer = co_await api.send(sent);
    co_return SessionFilePage::fromJson(answer, api.clock());
}

QCoro::Task<QList<PushMessage>> getAllSessionFiles(ApiService &api, QString sessionId)
{
    QList<PushMessage> files;
    // Both are empty at first, so the first request carries no cursor. From then on they hold the
    // cursor that fetched the current page, which the repeat check below compares with the next
    // one.
    QString before;
    QString beforeId;
    for (int page = 0; page < kMaxFilePages; ++page) {
        // The session id is a by-value parameter, so the coroutine frame keeps it for each turn of
        // the loop; a reference could dangle once the first await suspends.
        const SessionFilePage result = co_await getSessionFilesPage(api, sessionId, before, beforeId);
        // Added before the cursor is looked at, so that the files of the last page count too. If a
        // later page raises, the files gathered so far are lost with the exception.
        files.append(result.files);
        // Either half of the cursor missing ends the list, even when hasMore is set: going on with
        // an empty `before` would send no cursor and fetch the first page again.
        if (!result.hasMore || result.nextBefore.isEmpty() || result.nextBeforeId.isEmpty())
            break;
        // A cloud that repeats the cursor would otherwise be asked for the
        // same page a hundred times and list its files a hundred times.
        if (result.nextBefore == before && result.nextBeforeId == beforeId)
            throw FormatError(QStringLiteral("session file cursor did not advance"));
        before = result.nextBefore;
        beforeId = result.nextBeforeId;
    }
    co_return files;
}

QCoro::Task<Json> getMessagesRaw(ApiService &api, QString sessionId, int limit, std::optional<qint64> afterSeq)
{
    // getMessages and getMessageEventsAfter come through here too, so each of their reads also
    // opens a connection of its own.
    ApiRequest sent = onOwnConnection(routeRequest("GET", {kApi, QStringLiteral("messages")}, 15s));
    sent.query.append({QStringLiteral("session_id"), sessionId});
    // A limit of 0 goes out as 1 and one of 500 as 200; the caller is not told that its number was
    // changed.
    sent.query.append({QStringLiteral("limit"), QString::number(std::clamp(limit, 1, kMaxMessagesLimit))});
    // Sequence 0 is a real value and is sent. With -1 the request looks just as if no sequence had
    // been given.
    if (afterSeq && *afterSeq >= 0)
        sent.query.append({QStringLiteral("after_seq"), QString::number(*afterSeq)});
    co_return co_await api.send(sent);
}

QCoro::Task<QList<PushMessage>> getMessages(ApiService &api, QString sessionId)
{
    // Asks for one page of 100 and keeps only its message list; no further page is fetched for a
    // longer history.
    const Json answer = co_await getMessagesRaw(api, sessionId, 100);
    co_return MessageHistoryPage::fromJson(answer, api.clock()).messages;
}

QCoro::Task<MessageHistoryPage> getMessageEventsAfter(ApiService &api, QString sessionId, qint64 afterSeq)
{
    const std::optional<qint64> after = afterSeq;
    // One page of up to 200 events. Nothing here loops, so a longer backlog takes further calls
    // with a higher afterSeq.
    const Json answer = co_await getMessagesRaw(api, sessionId, kMaxMessagesLimit, after);
    co_return MessageHistoryPage::fromJson(answer, api.clock());
}

QCoro::Task<Json> pushStreamEvent(ApiService &api, StreamEventPush push)
{
    // The type "stream" is also what makes agentEventBody repeat the content as "delta", so
    // changing it would drop that key.
    const ApiRequest sent = routeRequest("POST", {kApi, QStringLiteral("push")}, agentEventBody(push, "stream"), 10s);
    co_return co_await api.send(sent);
}

QCoro::Task<Json> pushFinalAgentMessage(ApiService &api, FinalAgentMessagePush push)
{
    // Recast as a stream event so that agentEventBody can build both bodies. The kind and target
    // are fixed to "chat" and the event is marked final; the type "text" below keeps "delta" out.
    // Designated initializers must follow the order in which StreamEventPush declares its fields,
    // so a new field has to go in at the matching place.
    const StreamEventPush event{
        .chunkIndex = push.chunkIndex,
        .commandName = push.commandName,
        .content = push.content,
        .conversationId = push.conversationId,
        .eventId = push.eventId,
        .eventType = QStringLiteral("chat"),
        .isFinal = true,
        .metadata = push.metadata,
        .opencodeMessageId = push.opencodeMessageId,
        .opencodeSessionId = push.opencodeSessionId,
        .partId = push.partId,
        .renderTarget = QStringLiteral("chat"),
        .sessionId = push.sessionId,
        .stage = push.stage,
        .streamId = push.streamId,
    };
    const ApiRequest sent = routeRequest("POST", {kApi, QStringLiteral("push")}, agentEventBody(event, "text"), 15s);
    co_return co_await api.send(sent);
}

QCoro::Task<Json> pushStreamError(ApiService &api, StreamErrorPush push)
{
    // Built by hand because StreamErrorPush has no chunk index, command name, part id or stage:
    // these keys are absent here, while agentEventBody would send them with default values.
    Json body = Json::object();
    body["event_id"] = json::fromString(push.eventId);
    body["session_id"] = json::fromString(push.sessionId);
    body["conversation_id"] = json::fromString(push.conversationId);
    body["content"] = json::fromString(push.content);
    // The type, kind and target are constants, so a caller can't route an error into the chat, and
    // "is_final" stays false because the error does not stand in for the final message.
    body["msg_type"] = "stream_error";
    body["event_type"] = "status";
    body["render_target"] = "activity";
    body["is_final"] = false;
    body["stream_id"] = json::fromString(push.streamId);
    body["opencode_session_id"] = json::fromString(push.opencodeSessionId);
    body["opencode_message_id"] = json::fromString(push.opencodeMessageId);
    putMetadata(body, push.metadata);
    const ApiRequest sent = routeRequest("POST", {kApi, QStringLiteral("push")}, body, 10s);
    co_return co_await api.send(sent);
}

QCoro::Task<CloudStorageDetails> getCloudStorageDetails(ApiService &api, QString sessionId)
{
    ApiRequest sent = routeRequest("GET", {kApi, QStringLiteral("cloud"), QStringLiteral("storage")}, 10s);
    const QString id = sessionId.trimmed();
    // For a blank id the parameter is left out, and the request then names no session.
    if (!id.isEmpty())
        sent.query.append({QStringLiteral("session_id"), id});
    const Json answer = co_await api.send(sent);
    // requiredObject returns a reference into `answer`, which is a named local so that it lives
    // until the details are parsed.
    co_return CloudStorageDetails::fromJson(
        requiredObject(answer, "storage", QStringLiteral("cloud storage details missing")));
}

} // namespace api_routes
