/*
 * Serves an account's chat sessions, their messages, AI profiles and projects over HTTP, and
 * offers the session and message operations to other parts of the cloud. Each handler first
 * resolves the caller and then works on rows under that caller's email. A session lives as a JSON
 * document in its row; changes to it pass through saveSession, which writes the row and then
 * appends a sync event, so that devices can follow. Messages are numbered per session by a counter
 * in the session's row, and paging, editing and read state all rest on these numbers. Profiles and
 * projects share the documents table, told apart by kind.
 */
#include "devcloud/dev_cloud_parts.h"

#include "core/date_time.h"
#include "core/sqlite_database.h"
#include "models/push_message.h"

#include <QtCore/QStringList>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace devcloud {

namespace {

// The page size when the request names no limit; a limit it does name is held between 1 and
// kMaxMessagePage.
constexpr int kDefaultMessagePage = 100;
constexpr int kMaxMessagePage = 200;

// The keys of a session document that a client may set through the meta
// route, besides the display name.
const char *const kMetaKeys[] = {"machine_name",       "project_name",      "project_id",         "project_path",
                                 "ide_type",           "description",       "binding_type",       "binding_device_id",
                                 "binding_device_name", "binding_project_id", "binding_project_name",
                                 "binding_project_path"};

// Builds a document in memory; nothing is stored until saveSession gets it. The id stands under
// two keys, and "id" is the one saveSession takes the row's key from, so it must be present. The
// title fills all three name fields, of which appendMessage looks at "display_name" first.
Json newSessionDocument(const QString &sessionId, const QString &title)
{
    const QString now = nowIso();
    Json document = Json::object();
    document["id"] = json::fromString(sessionId);
    document["session_id"] = json::fromString(sessionId);
    document["title"] = json::fromString(title);
    document["name"] = json::fromString(title);
    document["display_name"] = json::fromString(title);
    document["binding_type"] = "none";
    document["created_at"] = json::fromString(now);
    document["last_active"] = json::fromString(now);
    return document;
}

// The columns messageOfRow reads, from "messages m" joined with the upload
// of a file message.
const char *const kMessageRowSelect =
    "SELECT m.message_id, m.session_id, m.message_seq, m.client_message_id, m.turn_id, m.sender, m.content, "
    "m.msg_type, m.status, m.file_id, m.created_at, COALESCE(u.file_name, ''), COALESCE(u.byte_size, 0) "
    "FROM messages m LEFT JOIN uploads u ON m.file_id != '' AND u.email = m.email AND u.upload_id = m.file_id ";

// Reads by position, so the indexes here and the column order of kMessageRowSelect must change
// together. A row from any other SELECT would fill the wrong fields without an error.
PushMessage messageOfRow(const SqliteStatement &row)
{
    PushMessage message;
    message.id = row.columnText(0);
    message.sessionId = row.columnText(1);
    message.serverSeq = row.columnInt64(2);
    message.clientMessageId = row.columnText(3);
    message.conversationId = row.columnText(4);
    // "pc" is the desktop agent's own reply (a voice call's spoken answer);
    // every other assistant message reads as the cloud's "ai".
    const QString sender = row.columnText(5);
    // The stored sender is turned into the name clients expect: "user" becomes "mobile", "pc"
    // stays, and "assistant" or anything else becomes "ai". The queries in this class therefore
    // test the stored names, not the ones sent out.
    message.sender = sender == QLatin1String("user") ? QStringLiteral("mobile")
                     : sender == QLatin1String("pc") ? sender
                                                     : QStringLiteral("ai");
    message.content = row.columnText(6);
    message.msgType = row.columnText(7);
    message.status = row.columnText(8);
    message.fileId = row.columnText(9);
    // A time that does not parse becomes a default DateTime, so one bad row does not cost the
    // reader the whole page.
    message.createdAt = DateTime::parse(row.columnText(10)).value_or(DateTime());
    // A file message names its file as the stored upload does.
    message.fileName = row.columnText(11);
    // The join is a left join: a message without a file, or one whose upload row is missing, still
    // comes back, with an empty name and size 0.
    message.fileSize = row.columnInt64(12);
    message.commandName = QStringLiteral("reply");
    message.sendStatus = SendStatus::sent;
    return message;
}

} // namespace

// Only keeps its collaborators; no request reaches this object until mount() has registered the
// routes.
Sessions::Sessions(Core &core, Sync &sync, Links &links)
    : m_core(core)
    , m_sync(sync)
    , m_links(links)
{
}

// Registers each handler under its method and path. The registered closures hold a plain pointer
// to this object, so it must live as long as the routes may be called. A handler takes the id that
// stands for the "*" from path segment 3, which ties the shape of these paths to the handlers.
void Sessions::mount()
{
    // Wraps a pointer to a member function in a closure that calls it on this object, so all
    // handlers share one signature.
    const auto bind = [this](FakeResponse (Sessions::*handler)(const FakeRequest &)) {
        return [this, handler](const FakeRequest &request) { return (this->*handler)(request); };
    };
    m_core.route("GET", QStringLiteral("/api/sessions"), bind(&Sessions::listSessions));
    m_core.route("POST", QStringLiteral("/api/sessions"), bind(&Sessions::createSession));
    m_core.route("POST", QStringLiteral("/api/sessions/meta"), bind(&Sessions::updateMeta));
    m_core.route("POST", QStringLiteral("/api/sessions/mark_read"), bind(&Sessions::markRead));
    m_core.route("POST", QStringLiteral("/api/sessions/*/archive"), bind(&Sessions::archive));
    m_core.route("POST", QStringLiteral("/api/sessions/*/conversation-project"), bind(&Sessions::setProject));
    m_core.route("DELETE", QStringLiteral("/api/sessions/*"), bind(&Sessions::deleteSession));
    m_core.route("GET", QStringLiteral("/api/sessions/*/files"), bind(&Sessions::files));
    m_core.route("GET", QStringLiteral("/api/sessions/*/agent-profile"), bind(&Sessions::getProfile));
    m_core.route("PUT", QStringLiteral("/api/sessions/*/agent-profile"), bind(&Sessions::putProfile));
    // The account default shares its handlers with the session profiles. They tell the two apart
    // by comparing the request path with this exact text, so a change here must be made in
    // getProfile and putProfile too.
    m_core.route("GET", QStringLiteral("/api/agent-default"), bind(&Sessions::getProfile));
    m_core.route("PUT", QStringLiteral("/api/agent-default"), bind(&Sessions::putProfile));
    m_core.route("GET", QStringLiteral("/api/messages"), bind(&Sessions::messages));
    m_core.route("GET", QStringLiteral("/api/projects"), bind(&Sessions::listProjects));
    m_core.route("POST", QStringLiteral("/api/projects"), bind(&Sessions::createProject));
    m_core.route("PATCH", QStringLiteral("/api/projects/*"), bind(&Sessions::updateProject));
    m_core.route("POST", QStringLiteral("/api/projects/*/sessions"), bind(&Sessions::projectSession));
    m_core.route("POST", QStringLiteral("/api/projects/*/mark-read"), bind(&Sessions::markProjectRead));
}

// Gives the document of a live session. A session that is unknown, marked deleted or owned by
// another account looks the same to the caller: no value. A stored document that does not parse
// gives no value either.
std::optional<Json> Sessions::session(const QString &email, const QString &sessionId) const
{
    SqliteStatement query =
        m_core.db->prepare("SELECT document FROM sessions WHERE email = ? AND session_id = ? AND deleted = 0");
    query.bind(1, email).bind(2, sessionId);
    if (!query.step())
        return std::nullopt;
    return json::parse(query.columnText(0));
}

bool Sessions::exists(const QString &email, const QString &sessionId) const
{
    return session(email, sessionId).has_value();
}

// Leaves an existing session untouched, title included. A deleted session counts as absent here:
// the upsert in saveSession then puts a fresh document in its row and clears the deleted mark,
// while the row's message counter carries on from where it stood.
void Sessions::ensureSession(const QString &email, const QString &sessionId, const QString &title)
{
    if (!exists(email, sessionId))
        saveSession(email, newSessionDocument(sessionId, title.isEmpty() ? QStringLiteral("新会话") : title));
}

// The single place in this class that writes session documents, so the row and its event cannot
// drift apart in what they say. It takes the document by value: the fresh "last_active" goes to
// the row and the event, not to the caller's copy. Deleting is the same write with the mark set,
// and the row stays.
void Sessions::saveSession(const QString &email, Json document, bool deleted)
{
    // The row is chosen by the document's own "id", so a caller that alters this field would write
    // to another session.
    const QString sessionId = json::textForm(document, "id");
    document["last_active"] = json::fromString(nowIso());
    // On conflict the update leaves out created_at and last_message_seq. The first keeps the
    // session's original time; the second belongs to appendMessage, and resetting it would hand
    // out message numbers twice.
    m_core.db
        ->prepare("INSERT INTO sessions(email, session_id, document, deleted, created_at, updated_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(email, session_id) DO UPDATE SET "
                  "document = excluded.document, deleted = excluded.deleted, updated_at = excluded.updated_at")
        .bind(1, email)
        .bind(2, sessionId)
        .bind(3, json::dump(document))
        .bind(4, deleted)
        .bind(5, nowIso())
        .step();
    // The event carries a little more than the row: "binding_kind" repeats the binding type, and
    // "deleted" appears just on a deletion. Both go into a copy, so they never enter the stored
    // document.
    Json payload = document;
    payload["binding_kind"] = document.value("binding_type", Json("none"));
    if (deleted)
        payload["deleted"] = true;
    m_sync.append(email, deleted ? QStringLiteral("session.deleted") : QStringLiteral("session.upsert"), sessionId,
                  sessionId, payload);
}

// Stores a message under the next number of its session, then announces it, then updates the
// session's summary. The order shows in the event stream: a "message.upsert" comes first and the
// "session.upsert" that mentions the message follows. The caller gets back the new id and number.
Sessions::StoredMessage Sessions::appendMessage(const QString &email, const NewMessage &message)
{
    // The counter lives in the session's row, so the row must exist before the transaction.
    // Without it the UPDATE below would match nothing, and the next message would be given number
    // 1 again.
    ensureSession(email, message.sessionId);
    StoredMessage stored;
    stored.messageId = newId(QStringLiteral("msg_"));
    const QString createdAt = nowIso();
    {
        // An immediate transaction takes the write lock before the counter is read. With a
        // deferred one, two connections could both read the same last number before either wrote.
        SqliteTransaction transaction(*m_core.db, SqliteTransaction::Mode::immediate);
        SqliteStatement last =
            m_core.db->prepare("SELECT last_message_seq FROM sessions WHERE email = ? AND session_id = ?");
        last.bind(1, email).bind(2, message.sessionId);
        // With a stored counter of 7 the message gets 8; a new session starts at 0, so its first
        // message gets 1. Numbers start at 1, which lets after_seq=0 in messages() mean "from the
        // beginning".
        stored.messageSeq = (last.step() ? last.columnInt64(0) : 0) + 1;
        m_core.db
            ->prepare("INSERT INTO messages(email, message_id, session_id, message_seq, client_message_id, turn_id, "
                      "sender, content, msg_type, status, file_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind(1, email)
            .bind(2, stored.messageId)
            .bind(3, message.sessionId)
            .bind(4, stored.messageSeq)
            .bind(5, message.clientMessageId)
            .bind(6, message.turnId)
            .bind(7, message.sender)
            .bind(8, message.content)
            .bind(9, message.msgType)
            .bind(10, message.status)
            .bind(11, message.fileId)
            .bind(12, createdAt)
            .step();
        // The counter moves in the same transaction as the insert, so a failure between the two
        // leaves neither a numbered message with an old counter nor a skipped number.
        m_core.db->prepare("UPDATE sessions SET last_message_seq = ? WHERE email = ? AND session_id = ?")
            .bind(1, stored.messageSeq)
            .bind(2, email)
            .bind(3, message.sessionId)
            .step();
        // The commit comes before the event is appended, so devices are not told of a message
        // whose insert was rolled back.
        transaction.commit();
    }

    // The event is richer than the row: client_turn_id and metadata have no column in messages and
    // travel here alone. Code that later rebuilds a payload from the table, as replaceFrom does,
    // cannot supply them.
    Json payload = Json::object();
    payload["message_id"] = json::fromString(stored.messageId);
    payload["session_id"] = json::fromString(message.sessionId);
    payload["message_seq"] = stored.messageSeq;
    payload["client_message_id"] = json::fromString(message.clientMessageId);
    payload["client_turn_id"] = json::fromString(message.clientTurnId);
    payload["turn_id"] = json::fromString(message.turnId);
    payload["sender"] = json::fromString(message.sender);
    payload["content"] = json::fromString(message.content);
    payload["msg_type"] = json::fromString(message.msgType);
    if (!message.fileId.isEmpty())
        payload["file_id"] = json::fromString(message.fileId);
    payload["status"] = json::fromString(message.status);
    payload["created_at"] = json::fromString(createdAt);
    payload["metadata"] = message.metadata;
    m_sync.append(email, QStringLiteral("message.upsert"), stored.messageId, message.sessionId, payload);

    // The session's own summary moves with its newest message.
    if (std::optional<Json> document = session(email, message.sessionId)) {
        (*document)["last_message"] = json::fromString(message.content.left(200));
        (*document)["last_msg_time"] = json::fromString(createdAt);
        (*document)["last_message_id"] = json::fromString(stored.messageId);
        (*document)["last_message_seq"] = stored.messageSeq;
        (*document)["last_message_at"] = json::fromString(createdAt);
        // A session still named the placeholder takes its name from the
        // user's first words, as the cloud names its sessions.
        const QString named = trimmedText(*document, "display_name").isEmpty() ? trimmedText(*document, "name")
                                                                                 : trimmedText(*document, "display_name");
        // The first line alone is considered, with its runs of white space reduced to single
        // spaces. A message that opens with a blank line gives an empty text here and leaves the
        // placeholder name for a later message to replace.
        const QString firstLine = message.content.section(QLatin1Char('\n'), 0, 0).simplified();
        if (message.sender == QLatin1String("user") && (named.isEmpty() || named == QStringLiteral("新会话"))
            && !firstLine.isEmpty()) {
            // The limit includes the ellipsis: a first line of 45 characters is cut to 39 plus the
            // ellipsis, 40 in all, while one of exactly 40 stays whole. QString counts UTF-16
            // units, so a character outside the basic plane counts as two.
            constexpr qsizetype kTitleLength = 40;
            const QString title =
                firstLine.size() > kTitleLength ? firstLine.left(kTitleLength - 1) + QChar(0x2026) : firstLine;
            (*document)["display_name"] = json::fromString(title);
        }
        // Saving even when the name is unchanged is what refreshes updated_at, and with it the
        // session's place at the top of listSessions.
        saveSession(email, std::move(*document));
    }
    return stored;
}

// Prepares an edit: marks the user's message and all that follow it as deleted, and returns the
// conversation before it as role and content pairs. No value means that no such live user message
// exists, and then nothing has been changed. An empty array is a valid result, for an edit of the
// very first message.
std::optional<Json> Sessions::replaceFrom(const QString &email, const QString &sessionId, const QString &messageId)
{
    // The id may be the server's or the client's own, since a device may know its message just by
    // the id it made up. If several rows match, the earliest is taken, which removes the longest
    // tail.
    SqliteStatement edited = m_core.db->prepare(
        "SELECT message_seq FROM messages WHERE email = ? AND session_id = ? AND deleted = 0 AND sender = 'user' "
        "AND (message_id = ? OR client_message_id = ?) ORDER BY message_seq LIMIT 1");
    edited.bind(1, email).bind(2, sessionId).bind(3, messageId).bind(4, messageId);
    if (!edited.step())
        return std::nullopt;
    const qint64 from = edited.columnInt64(0);

    Json transcript = Json::array();
    // The transcript holds text messages alone, so file messages leave no trace in it, and neither
    // do texts that are blank after trimming. Rows deleted by an earlier edit are left out, so
    // repeated edits do not bring replaced text back.
    SqliteStatement before = m_core.db->prepare(
        "SELECT sender, content FROM messages WHERE email = ? AND session_id = ? AND deleted = 0 AND message_seq < ? "
        "AND msg_type = 'text' ORDER BY message_seq");
    before.bind(1, email).bind(2, sessionId).bind(3, from);
    while (before.step()) {
        const QString sender = before.columnText(0);
        const QString content = before.columnText(1).trimmed();
        if (content.isEmpty())
            continue;
        const bool user = sender == QLatin1String("user") || sender == QLatin1String("mobile");
        transcript.push_back(Json{{"role", user ? "user" : "assistant"}, {"content", json::fromString(content)}});
    }

    // The payloads are gathered before the UPDATE, because this query asks for deleted = 0 and
    // would find none of the rows afterwards. The filter also keeps messages removed by an earlier
    // edit from being announced a second time.
    SqliteStatement replaced = m_core.db->prepare(
        "SELECT message_id, message_seq, client_message_id, turn_id, sender, content, msg_type, status, file_id, "
        "created_at FROM messages WHERE email = ? AND session_id = ? AND deleted = 0 AND message_seq >= ? "
        "ORDER BY message_seq");
    replaced.bind(1, email).bind(2, sessionId).bind(3, from);
    std::vector<Json> gone;
    while (replaced.step()) {
        Json payload = Json::object();
        payload["message_id"] = json::fromString(replaced.columnText(0));
        payload["session_id"] = json::fromString(sessionId);
        payload["message_seq"] = replaced.columnInt64(1);
        payload["client_message_id"] = json::fromString(replaced.columnText(2));
        payload["turn_id"] = json::fromString(replaced.columnText(3));
        payload["sender"] = json::fromString(replaced.columnText(4));
        payload["content"] = json::fromString(replaced.columnText(5));
        payload["msg_type"] = json::fromString(replaced.columnText(6));
        // Columns 7 and 8 are read out of order on purpose: 8 is file_id and 7 is status,
        // following the SELECT above. The key is left out when there is no file, as in
        // appendMessage.
        if (const QString file = replaced.columnText(8); !file.isEmpty())
            payload["file_id"] = json::fromString(file);
        payload["status"] = json::fromString(replaced.columnText(7));
        payload["created_at"] = json::fromString(replaced.columnText(9));
        payload["deleted"] = true;
        gone.push_back(std::move(payload));
    }
    // The session's counter is not wound back. If the last number is 9 and message 6 is edited, 6
    // to 9 are marked and the next message gets 10, so a device that has read past 9 still
    // receives it.
    m_core.db->prepare("UPDATE messages SET deleted = 1 WHERE email = ? AND session_id = ? AND message_seq >= ?")
        .bind(1, email)
        .bind(2, sessionId)
        .bind(3, from)
        .step();
    // One event for each removed message, in message order, and after the rows are marked: a
    // reader reacting to an event finds the table already changed.
    for (const Json &payload : gone)
        m_sync.append(email, QStringLiteral("message.deleted"), json::textForm(payload, "message_id"), sessionId,
                      payload);
    return transcript;
}

// Lists live sessions, the most recently saved first, with the id settling ties so that the order
// is stable. A document that does not parse is left out, and the rest of the list still arrives.
FakeResponse Sessions::listSessions(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    SqliteStatement query = m_core.db->prepare(
        "SELECT document FROM sessions WHERE email = ? AND deleted = 0 ORDER BY updated_at DESC, session_id");
    query.bind(1, caller->email);
    Json list = Json::array();
    while (query.step()) {
        if (std::optional<Json> document = json::parse(query.columnText(0)))
            list.push_back(std::move(*document));
    }
    Json body = Json::object();
    body["sessions"] = std::move(list);
    return ok(body);
}

// Safe to repeat with the same session_id: a live session is returned as it stands, and the names
// in the repeated request are ignored. Without an id a new one is made, so each such call creates
// another session. A missing or invalid body counts as an empty object.
FakeResponse Sessions::createSession(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const Json body = jsonObjectBody(request).value_or(Json::object());
    QString sessionId = trimmedText(body, "session_id");
    if (sessionId.isEmpty())
        sessionId = newId(QStringLiteral("session_"));
    if (std::optional<Json> existing = session(caller->email, sessionId))
        return ok(Json{{"ok", true}, {"session", *existing}});
    const QString name = trimmedText(body, "display_name");
    // The fallback text must match the one appendMessage compares with; under a different
    // placeholder the session would never take its name from the user's first message.
    Json document = newSessionDocument(sessionId, name.isEmpty() ? QStringLiteral("新会话") : name);
    document["conversation_project_id"] = json::fromString(trimmedText(body, "conversation_project_id"));
    document["conversation_project_name"] = json::fromString(trimmedText(body, "conversation_project_name"));
    saveSession(caller->email, document);
    return ok(Json{{"ok", true}, {"session", document}});
}

// Sets the name and the binding of a session, and creates the session if it is not there yet. The
// id comes from the body, not the path, so an absent body and an absent id get the same answer.
FakeResponse Sessions::updateMeta(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    const QString sessionId = body ? trimmedText(*body, "session_id") : QString();
    if (sessionId.isEmpty())
        return badRequest(QStringLiteral("session_id is required"));
    Json document = session(caller->email, sessionId).value_or(newSessionDocument(sessionId, QStringLiteral("新会话")));
    // A blank name keeps the current one. A real name is written to all three name fields as
    // given, since the trimming serves just the test.
    const QString displayName = json::textForm(*body, "display_name");
    if (!displayName.trimmed().isEmpty()) {
        document["display_name"] = json::fromString(displayName);
        document["name"] = json::fromString(displayName);
        document["title"] = json::fromString(displayName);
    }
    // Each of these keys is overwritten whether or not the body names it, so a client has to send
    // the complete binding with every call and not just the part that changed.
    for (const char *key : kMetaKeys)
        document[key] = json::fromString(json::textForm(*body, key));
    // The worker assignment stands in for the cloud's own scheduling: set
    // only when named, so that a client's binding update keeps it.
    for (const char *key : {"assigned_worker_id", "assignment_status"}) {
        if (json::member(*body, key))
            document[key] = json::fromString(json::textForm(*body, key));
    }
    document["binding_updated_at"] = json::fromString(nowIso());
    saveSession(caller->email, std::move(document));
    return ok(Json{{"ok", true}});
}

// Archives a session or restores it; "archived_at" alone carries the state, and an empty string
// means active.
FakeResponse Sessions::archive(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    std::optional<Json> document = session(caller->email, pathSegment(request, 3));
    if (!document)
        return notFound(QStringLiteral("session not found"));
    // A request without a usable "archived" value archives, so the route works with an empty body;
    // restoring needs an explicit false.
    const bool archived = json::booleanOr(jsonObjectBody(request).value_or(Json::object()), "archived", true);
    (*document)["archived_at"] = json::fromString(archived ? nowIso() : QString());
    // Archived or restored on its own, it no longer follows its project's.
    document->erase("archived_with_project");
    saveSession(caller->email, std::move(*document));
    return ok(Json{{"ok", true}});
}

// Puts a session into a project once. A session that already has a project is refused with 409,
// even when the request names the same project. The project id is taken as given and not looked
// up.
FakeResponse Sessions::setProject(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    std::optional<Json> document = session(caller->email, pathSegment(request, 3));
    if (!document)
        return notFound(QStringLiteral("session not found"));
    const Json body = jsonObjectBody(request).value_or(Json::object());
    if (!trimmedText(*document, "conversation_project_id").isEmpty())
        return failure(409, QStringLiteral("session already belongs to a conversation project"));
    (*document)["conversation_project_id"] = json::fromString(trimmedText(body, "conversation_project_id"));
    (*document)["conversation_project_name"] = json::fromString(trimmedText(body, "conversation_project_name"));
    saveSession(caller->email, std::move(*document));
    return ok(Json{{"ok", true}});
}

// Marks the session deleted and keeps its messages in their table. The event still carries the
// full document with "deleted" added, because the saved document is the one that was just loaded.
FakeResponse Sessions::deleteSession(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString sessionId = pathSegment(request, 3);
    std::optional<Json> document = session(caller->email, sessionId);
    if (!document)
        return notFound(QStringLiteral("session not found"));
    // A turn in one of these three states may still produce messages, and appendMessage would
    // bring a deleted session back through ensureSession. Hence the refusal until the turn has
    // left them.
    SqliteStatement running = m_core.db->prepare(
        "SELECT 1 FROM turns WHERE email = ? AND session_id = ? AND state IN ('queued', 'dispatched', 'running')");
    running.bind(1, caller->email).bind(2, sessionId);
    if (running.step())
        return failure(409, QStringLiteral("session has a running turn"));
    saveSession(caller->email, std::move(*document), true);
    return ok(Json{{"ok", true}});
}

// True when the session is bound to a cloud project and its work falls to the account's own cloud
// machine. No assigned worker counts as that machine; an assignment to any other worker makes the
// answer false. The comparison is case-sensitive, unlike the lowered type in bindingParams.
bool Sessions::isCloudBound(const QString &email, const QString &sessionId) const
{
    const std::optional<Json> document = session(email, sessionId);
    if (!document || json::textForm(*document, "binding_type") != QLatin1String("cloud_project"))
        return false;
    const QString worker = json::textForm(*document, "assigned_worker_id");
    return worker.isEmpty() || worker == CloudMachines::machineId(email);
}

// Extracts from a session what is needed to know where it runs. Empty values are left out instead
// of being sent as "", so a reader may test for the key alone. An unknown session gives just
// {"binding_type": "none"}.
Json Sessions::bindingParams(const QString &email, const QString &sessionId) const
{
    const Json document = session(email, sessionId).value_or(Json::object());
    Json params = Json::object();
    const QString type = trimmedText(document, "binding_type").toLower();
    params["binding_type"] = json::fromString(type.isEmpty() ? QStringLiteral("none") : type);
    for (const char *key : {"binding_project_path", "project_path", "binding_project_id", "project_id",
                            "binding_device_id", "workspace_id", "conversation_project_id"}) {
        const QString value = trimmedText(document, key);
        if (!value.isEmpty())
            params[key] = json::fromString(value);
    }
    // A cloud project without a workspace of its own gets the account's default one; a
    // workspace_id copied by the loop above wins over it.
    if (type == QLatin1String("cloud_project") && !params.contains("workspace_id"))
        params["workspace_id"] = json::fromString(CloudMachines::workspaceId(email));
    return params;
}

// Merges the fields into the document one top-level key at a time: a nested object replaces the
// old one whole. The keys are not limited to kMetaKeys, so the caller must keep "id" out, as
// saveSession picks the row by it. False means that no live session was found or the fields are no
// object, and nothing was saved.
bool Sessions::updateFields(const QString &email, const QString &sessionId, const Json &fields)
{
    std::optional<Json> document = session(email, sessionId);
    if (!document || !fields.is_object())
        return false;
    for (const auto &[key, value] : fields.items())
        (*document)[key] = value;
    saveSession(email, std::move(*document));
    return true;
}

// The deletion for callers inside the cloud. It does not look for running turns as deleteSession
// does, so a caller that cares must settle them first. A second call finds no live session and
// returns false, without a second event.
bool Sessions::markDeleted(const QString &email, const QString &sessionId)
{
    std::optional<Json> document = session(email, sessionId);
    if (!document)
        return false;
    saveSession(email, std::move(*document), true);
    return true;
}

// Answers with the resulting read state, so the device learns the unread count at once. A request
// without read_through_seq counts as 0, that is, nothing read.
FakeResponse Sessions::markRead(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const Json body = jsonObjectBody(request).value_or(Json::object());
    const QString sessionId = trimmedText(body, "session_id");
    if (!exists(caller->email, sessionId))
        return notFound(QStringLiteral("session not found"));
    return ok(markSessionRead(caller->email, sessionId, json::integerLenient(body, "read_through_seq").value_or(0)));
}

FakeResponse Sessions::markProjectRead(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString projectId = pathSegment(request, 3);
    // Projects are looked up with their kind, because the documents table also holds agent
    // profiles under the same account.
    SqliteStatement project =
        m_core.db->prepare("SELECT 1 FROM documents WHERE email = ? AND kind = 'project' AND id = ?");
    project.bind(1, caller->email).bind(2, projectId);
    if (!project.step())
        return notFound(QStringLiteral("project not found"));
    // Every session of the project, read through its latest reply.
    QStringList sessionIds;
    // The project id is inside the JSON document and not in a column, so all live sessions of the
    // account are read and compared here.
    SqliteStatement query = m_core.db->prepare("SELECT document FROM sessions WHERE email = ? AND deleted = 0");
    query.bind(1, caller->email);
    while (query.step()) {
        const Json document = json::parse(query.columnText(0)).value_or(Json::object());
        if (trimmedText(document, "conversation_project_id") == projectId)
            sessionIds << json::textForm(document, "id");
    }
    // The largest possible number stands for "everything": markSessionRead lowers it to the latest
    // reply, so it never reaches an event.
    for (const QString &sessionId : sessionIds)
        markSessionRead(caller->email, sessionId, std::numeric_limits<qint64>::max());
    return ok(Json{{"ok", true}});
}

// Works out the read state from the messages and announces it; the state is written to no table
// here, just to the event. For replies numbered 4, 7 and 9 and a mark of 5, the latest is 9 and
// the unread count is 2. With a mark of 20 it is lowered to 9 and the count is 0.
Json Sessions::markSessionRead(const QString &email, const QString &sessionId, qint64 readThroughSeq)
{
    // Every reply counts as incoming, the cloud machine's ("pc") as much
    // as the assistant's; only the user's own messages do not.
    SqliteStatement latest = m_core.db->prepare(
        "SELECT COALESCE(MAX(message_seq), 0) FROM messages WHERE email = ? AND session_id = ? AND sender IN "
        "('assistant', 'ai', 'pc')");
    latest.bind(1, email).bind(2, sessionId);
    const qint64 latestIncoming = latest.step() ? latest.columnInt64(0) : 0;
    // Holding the mark at the latest reply keeps future replies unread: a mark of 20 left as it is
    // would hide the replies numbered 10 to 20 before they were written.
    const qint64 readThrough = std::min(readThroughSeq, latestIncoming);
    SqliteStatement unread = m_core.db->prepare(
        "SELECT COUNT(*) FROM messages WHERE email = ? AND session_id = ? AND sender IN ('assistant', 'ai', 'pc') "
        "AND message_seq > ?");
    unread.bind(1, email).bind(2, sessionId).bind(3, readThrough);
    const qint64 unreadCount = unread.step() ? unread.columnInt64(0) : 0;
    Json state = Json::object();
    state["session_id"] = json::fromString(sessionId);
    state["read_through_seq"] = readThrough;
    state["latest_incoming_seq"] = latestIncoming;
    state["unread_count"] = unreadCount;
    m_sync.append(email, QStringLiteral("read_state.upsert"), sessionId, sessionId, state);
    return state;
}

// Pages through a session in ascending message number. The client passes the number it was given
// last as after_seq, so messages that arrive between two calls neither shift nor repeat a page. An
// unknown session gives an empty page, not an error.
FakeResponse Sessions::messages(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString sessionId = request.query(QStringLiteral("session_id")).value_or(QString()).trimmed();
    int limit = kDefaultMessagePage;
    // Text that is no number converts to 0 and is raised to 1, so "abc" asks for a single message,
    // while "500" is lowered to 200.
    if (const std::optional<QString> given = request.query(QStringLiteral("limit")))
        limit = std::clamp(given->toInt(), 1, kMaxMessagePage);
    const qint64 afterSeq = request.query(QStringLiteral("after_seq")).value_or(QStringLiteral("0")).toLongLong();
    SqliteStatement query = m_core.db->prepare(QString::fromLatin1(kMessageRowSelect)
                                               + QStringLiteral("WHERE m.email = ? AND m.session_id = ? AND m.deleted = 0 AND "
                                                                "m.message_seq > ? ORDER BY m.message_seq LIMIT ?"));
    // Asks for one row beyond the page. With a limit of 100, a 101st row proves that more follow,
    // without a separate count.
    query.bind(1, caller->email).bind(2, sessionId).bind(3, afterSeq).bind(4, limit + 1);
    Json list = Json::array();
    // Starting from the client's own position means that an empty page hands the same number back,
    // and the client can ask again from there.
    qint64 nextSeq = afterSeq;
    bool more = false;
    while (query.step()) {
        // The extra row is neither added nor counted in nextSeq; otherwise the next page would
        // start after it and the message would be lost to the client.
        if (int(list.size()) == limit) {
            more = true;
            break;
        }
        const PushMessage message = messageOfRow(query);
        nextSeq = message.serverSeq;
        list.push_back(message.toJson());
    }
    return messagesPage(std::move(list), more, nextSeq);
}

// Lists the session's file messages from the newest down, at most 200. The answer has the fields
// of a paged one but marks itself as the last page.
FakeResponse Sessions::files(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    SqliteStatement query = m_core.db->prepare(QString::fromLatin1(kMessageRowSelect)
                                               + QStringLiteral("WHERE m.email = ? AND m.session_id = ? AND m.deleted = 0 AND "
                                                                "m.msg_type = 'file' ORDER BY m.message_seq DESC LIMIT 200"));
    query.bind(1, caller->email).bind(2, pathSegment(request, 3));
    Json list = Json::array();
    while (query.step())
        list.push_back(messageOfRow(query).toJson());
    Json body = Json::object();
    body["files"] = std::move(list);
    body["has_more"] = false;
    body["next_before"] = "";
    body["next_before_id"] = "";
    return ok(body);
}

// Gives the profile stored for a scope, which is a session id or "default" for the account.
// Without a stored row it gives a built-in profile with revision 0. Stored revisions start at 1,
// so 0 reliably tells callers that nothing has been saved.
Json Sessions::profile(const QString &email, const QString &scope) const
{
    SqliteStatement query = m_core.db->prepare(
        "SELECT document, revision FROM documents WHERE email = ? AND kind = 'agent_profile' AND id = ?");
    query.bind(1, email).bind(2, scope);
    if (query.step()) {
        Json document = json::parse(query.columnText(0)).value_or(Json::object());
        // The revision is kept in its own column and placed in the document on reading, so the
        // column is the value that counts.
        document["revision"] = query.columnInt64(1);
        return document;
    }
    // Codex on this machine's own account is what the development cloud
    // can run without any key.
    Json document = Json::object();
    document["kernel_type"] = "codex";
    document["model_source"] = "codex";
    document["model_id"] = "";
    document["reasoning_effort"] = "";
    document["revision"] = 0;
    return document;
}

// Serves both the session route and the account route. A session is not checked for existence: one
// without a profile gets the inherited one. The answer also brings the catalogues, so that a
// client can show the choices beside the current selection.
FakeResponse Sessions::getProfile(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const bool isDefault = request.path == "/api/agent-default";
    const QString scope = isDefault ? QStringLiteral("default") : pathSegment(request, 3);
    Json body = Json::object();
    body["ok"] = true;
    body["profile"] = profile(caller->email, scope);
    if (!isDefault) {
        // A session that never saved a profile of its own starts on the
        // account's last selected model.
        if (json::integerOr(body["profile"], "revision", 0) == 0) {
            Json inherited = profile(caller->email, QStringLiteral("default"));
            // The default's revision must not leak into the session's answer. If the default
            // stands at 5 and the client sent 5 back on saving, putProfile would compare it with
            // the session's own 0 and refuse with 409.
            inherited["revision"] = 0;
            body["profile"] = std::move(inherited);
        }
        body["profile"]["session_id"] = json::fromString(scope);
    }
    body["catalogs"] = catalogs(caller->email);
    return ok(body);
}

Json Sessions::catalogs(const QString &email) const
{
    // The catalogue of each kernel as the account's workers last published
    // it; "kelvra" is the user's own endpoint, which profiles call
    // "user_api".
    SqliteStatement query = m_core.db->prepare(
        "SELECT c.kernel_type, c.catalog FROM kernel_catalogs c JOIN workers w ON w.worker_id = c.worker_id "
        "WHERE w.email = ? ORDER BY c.updated_at");
    query.bind(1, email);
    Json catalogs = Json::object();
    while (query.step()) {
        const QString kernel = query.columnText(0);
        const std::string key = kernel == QLatin1String("kelvra") ? std::string("user_api") : json::key(kernel);
        // A catalogue that does not parse becomes an empty object. Its key still exists, so a
        // broken "codex" entry is not replaced by the cloud machine's.
        catalogs[key] = json::parse(query.columnText(1)).value_or(Json::object());
    }
    // Without a Codex of its own on a worker, the account has the one on
    // its cloud machine.
    if (!catalogs.contains("codex"))
        catalogs["codex"] = CloudMachines::codexCatalog();
    return catalogs;
}

// Saves a profile, with the revision as a guard against overwriting another device's choice. For a
// session it also updates the account's default, appends an event and notifies open links; for the
// account route it does just the save.
FakeResponse Sessions::putProfile(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid profile"));
    const bool isDefault = request.path == "/api/agent-default";
    const QString scope = isDefault ? QStringLiteral("default") : pathSegment(request, 3);
    const Json held = profile(caller->email, scope);
    const qint64 revision = json::integerOr(held, "revision", 0);
    // With a stored revision of 3, a request that names 2 is refused, and one that names 3 is
    // saved as 4. A request without a revision skips the check and overwrites what is there.
    if (const std::optional<qint64> given = json::integerLenient(*body, "revision"); given && *given != revision)
        return failure(409, QStringLiteral("session AI profile changed on another device"));
    Json document = Json::object();
    // These four keys are the whole stored profile; anything else in the body is dropped. The old
    // document is replaced, not merged, so the client has to send all four.
    for (const char *key : {"kernel_type", "model_source", "model_id", "reasoning_effort"})
        document[key] = json::fromString(trimmedText(*body, key));
    // Writes the same document under whichever id it is given, so the session and the account
    // default receive identical choices and differ just in their revisions.
    const auto store = [&](const QString &id, qint64 nextRevision) {
        m_core.db
            ->prepare("INSERT INTO documents(email, kind, id, document, revision) VALUES (?, 'agent_profile', ?, ?, ?) "
                      "ON CONFLICT(email, kind, id) DO UPDATE SET document = excluded.document, "
                      "revision = excluded.revision")
            .bind(1, caller->email)
            .bind(2, id)
            .bind(3, json::dump(document))
            .bind(4, nextRevision)
            .step();
    };
    store(scope, revision + 1);
    // The account remembers the model last selected for a session: it is
    // what the next new session starts on.
    if (!isDefault) {
        const QString account = QStringLiteral("default");
        // The default counts its own revisions, apart from the session's. Raising it here means
        // that a device still holding the older default is refused when it tries to save that one.
        store(account, json::integerOr(profile(caller->email, account), "revision", 0) + 1);
    }
    // Read back after the save, so that the answer, the event and the link message all carry the
    // new revision, which the client needs for its next save.
    Json saved = profile(caller->email, scope);
    if (!isDefault) {
        saved["session_id"] = json::fromString(scope);
        // The event repeats the four choices under shorter keys; the copy keeps these out of the
        // answer and the link message.
        Json payload = saved;
        payload["kernel"] = saved["kernel_type"];
        payload["source"] = saved["model_source"];
        payload["model"] = saved["model_id"];
        payload["effort"] = saved["reasoning_effort"];
        m_sync.append(caller->email, QStringLiteral("agent_profile.upsert"), scope, scope, payload);
        // The session's open links hear of it at once: another device shows
        // the session on the model chosen here.
        m_links.sendToSession(caller->email, scope, Json{{"type", "session_agent_profile_updated"}, {"data", saved}});
    }
    Json answerBody = Json::object();
    answerBody["ok"] = true;
    answerBody["profile"] = saved;
    answerBody["catalogs"] = catalogs(caller->email);
    return ok(answerBody);
}

// Archived projects are listed just when include_archived is exactly "true"; "1" or "TRUE" leaves
// them out. The order is by id, not by name or time.
FakeResponse Sessions::listProjects(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const bool includeArchived = request.query(QStringLiteral("include_archived")).value_or(QString()) == QLatin1String("true");
    SqliteStatement query =
        m_core.db->prepare("SELECT document FROM documents WHERE email = ? AND kind = 'project' ORDER BY id");
    query.bind(1, caller->email);
    Json list = Json::array();
    while (query.step()) {
        const Json project = json::parse(query.columnText(0)).value_or(Json::object());
        if (includeArchived || !json::booleanOr(project, "archived", false))
            list.push_back(project);
    }
    Json body = Json::object();
    body["projects"] = std::move(list);
    return ok(body);
}

// Creates a project from the body with a fresh id on each call, so a repeated request makes a
// second project. Nothing in the body is required: a missing name is stored as it comes out of
// trimming. Unlike sessions, projects append no sync event here.
FakeResponse Sessions::createProject(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const Json body = jsonObjectBody(request).value_or(Json::object());
    Json project = Json::object();
    project["id"] = json::fromString(newId(QStringLiteral("project_")));
    project["name"] = json::fromString(trimmedText(body, "name"));
    project["execution_type"] = json::fromString(trimmedText(body, "execution_type"));
    for (const char *key : {"binding_device_id", "binding_device_name", "binding_project_id", "binding_project_name",
                            "binding_project_path"})
        project[key] = json::fromString(trimmedText(body, key));
    project["pinned"] = false;
    project["archived"] = false;
    project["archived_at"] = "";
    project["created_at"] = json::fromString(nowIso());
    // Names no revision, so the row takes the column's default of 1.
    m_core.db->prepare("INSERT INTO documents(email, kind, id, document) VALUES (?, 'project', ?, ?)")
        .bind(1, caller->email)
        .bind(2, json::textForm(project, "id"))
        .bind(3, json::dump(project))
        .step();
    return ok(Json{{"ok", true}, {"project", project}});
}

// A partial update: a key that the body does not name keeps its value. Unlike the profiles, a
// project has no revision check, so the last writer wins.
FakeResponse Sessions::updateProject(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString projectId = pathSegment(request, 3);
    SqliteStatement query =
        m_core.db->prepare("SELECT document FROM documents WHERE email = ? AND kind = 'project' AND id = ?");
    query.bind(1, caller->email).bind(2, projectId);
    if (!query.step())
        return notFound(QStringLiteral("project not found"));
    Json project = json::parse(query.columnText(0)).value_or(Json::object());
    const Json body = jsonObjectBody(request).value_or(Json::object());
    if (json::member(body, "name"))
        project["name"] = json::fromString(trimmedText(body, "name"));
    if (const std::optional<bool> pinned = json::boolean(body, "pinned"))
        project["pinned"] = *pinned;
    // Kept as an optional until the end: no value means the request does not touch archiving,
    // which is different from false, which restores.
    const std::optional<bool> archived = json::boolean(body, "archived");
    if (archived) {
        // An archived project is told by its archive time, and its active
        // sessions go with it.
        project["archived"] = *archived;
        project["archived_at"] = json::fromString(*archived ? nowIso() : QString());
    }
    m_core.db->prepare("UPDATE documents SET document = ? WHERE email = ? AND kind = 'project' AND id = ?")
        .bind(1, json::dump(project))
        .bind(2, caller->email)
        .bind(3, projectId)
        .step();
    // The project is stored before its sessions are changed, so a device that reacts to a
    // session's event already finds the project in its new state.
    if (archived)
        archiveProjectSessions(caller->email, projectId, *archived);
    return ok(Json{{"ok", true}, {"project", project}});
}

// Carries a project's archiving over to its sessions. If session A was archived by the user
// earlier and B is active, archiving the project changes B alone and flags it
// "archived_with_project". Restoring looks for that flag, so B returns and A stays archived.
void Sessions::archiveProjectSessions(const QString &email, const QString &projectId, bool archived)
{
    // Changed documents are collected first and saved after the loop, because saveSession updates
    // the very rows the query is walking through, and SQLite does not define whether such a change
    // shows up in the running SELECT.
    std::vector<Json> changed;
    SqliteStatement query = m_core.db->prepare("SELECT document FROM sessions WHERE email = ? AND deleted = 0");
    query.bind(1, email);
    while (query.step()) {
        Json document = json::parse(query.columnText(0)).value_or(Json::object());
        if (trimmedText(document, "conversation_project_id") != projectId)
            continue;
        // Restoring brings back what the project's archiving took, not a
        // session the user had archived on its own before.
        if (archived ? !trimmedText(document, "archived_at").isEmpty()
                     : !json::booleanOr(document, "archived_with_project", false))
            continue;
        // The flag is removed on restoring, not set to false, so a restored session looks like one
        // that was never archived with its project. That also lets a later archiving take it
        // again.
        document["archived_at"] = json::fromString(archived ? nowIso() : QString());
        if (archived)
            document["archived_with_project"] = true;
        else
            document.erase("archived_with_project");
        changed.push_back(std::move(document));
    }
    for (Json &document : changed)
        saveSession(email, std::move(document));
}

// Creates a session inside a project, with a new id on every call. The project's settings are
// copied and not linked, so a later change to the project's name or binding does not reach
// sessions made before.
FakeResponse Sessions::projectSession(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString projectId = pathSegment(request, 3);
    SqliteStatement query =
        m_core.db->prepare("SELECT document FROM documents WHERE email = ? AND kind = 'project' AND id = ?");
    query.bind(1, caller->email).bind(2, projectId);
    if (!query.step())
        return notFound(QStringLiteral("project not found"));
    const Json project = json::parse(query.columnText(0)).value_or(Json::object());
    const QString name = trimmedText(jsonObjectBody(request).value_or(Json::object()), "name");
    Json document = newSessionDocument(newId(QStringLiteral("session_")), name.isEmpty() ? QStringLiteral("新会话") : name);
    document["conversation_project_id"] = json::fromString(projectId);
    document["conversation_project_name"] = project.value("name", Json(""));
    // A session of a project runs where the project does: its execution
    // type and binding.
    const QString executionType = trimmedText(project, "execution_type");
    // Without an execution type the document keeps the "none" that newSessionDocument gave it.
    if (!executionType.isEmpty())
        document["binding_type"] = json::fromString(executionType);
    for (const char *key : {"binding_device_id", "binding_device_name", "binding_project_id", "binding_project_name",
                            "binding_project_path"}) {
        if (!trimmedText(project, key).isEmpty())
            document[key] = json::fromString(trimmedText(project, key));
    }
    // The plain project fields repeat the binding under a second set of names, and a path is the
    // condition for all three: an id or name without a path would not say where the session runs.
    if (!trimmedText(project, "binding_project_path").isEmpty()) {
        document["project_id"] = json::fromString(trimmedText(project, "binding_project_id"));
        document["project_name"] = json::fromString(trimmedText(project, "binding_project_name"));
        document["project_path"] = json::fromString(trimmedText(project, "binding_project_path"));
    }
    saveSession(caller->email, document);
    return ok(Json{{"ok", true}, {"session", document}});
}

} // namespace devcloud
