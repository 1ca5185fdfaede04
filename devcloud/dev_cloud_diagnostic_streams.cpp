/*
 * Keeps the event streams of diagnostic sessions in memory and hands requests for other sessions
 * to the ordinary turn and session code. A push is checked, numbered and appended to its stream,
 * and certain kinds also go out live over the session's links. Reading pages through the same
 * stream by sequence number, and deleting drops it. Whether the session exists is still decided by
 * Sessions, so it must be there before the first push.
 */
#include "devcloud/dev_cloud_parts.h"

namespace devcloud {

namespace {

constexpr int kDiagnosticPageDefault = 100;
constexpr int kDiagnosticPageMost = 200;

} // namespace

DiagnosticStreams::DiagnosticStreams(Core &core, Sessions &sessions, Turns &turns, Links &links)
    : m_core(core)
    , m_sessions(sessions)
    , m_turns(turns)
    , m_links(links)
{
}

bool DiagnosticStreams::isDiagnosticSession(const QString &sessionId)
{
    return sessionId.startsWith(QLatin1String("session_stream_smoke_"));
}

void DiagnosticStreams::mount()
{
    // Turns a member function into a route handler. The handler keeps this pointer, so the object
    // has to outlive the routes mounted here.
    const auto bind = [this](FakeResponse (DiagnosticStreams::*handler)(const FakeRequest &)) {
        return [this, handler](const FakeRequest &request) { return (this->*handler)(request); };
    };
    m_core.route("POST", QStringLiteral("/api/push"), bind(&DiagnosticStreams::push));
    m_core.route("GET", QStringLiteral("/api/messages"), bind(&DiagnosticStreams::messages));
    m_core.route("DELETE", QStringLiteral("/api/diagnostics/stream-sessions/*"),
                 bind(&DiagnosticStreams::deleteSession));
}

FakeResponse DiagnosticStreams::push(const FakeRequest &request)
{
    const std::optional<Json> body = jsonObjectBody(request);
    // A body that is not a JSON object gives an empty id and so goes to the turn code, which
    // answers for it. Past that branch the body is known to be there.
    const QString sessionId = body ? trimmedText(*body, "session_id") : QString();
    if (!isDiagnosticSession(sessionId))
        return m_turns.push(request);
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString eventId = trimmedText(*body, "event_id");
    if (eventId.isEmpty())
        return badRequest(QStringLiteral("event_id is required"));
    if (!m_sessions.exists(caller->email, sessionId))
        return notFound(QStringLiteral("session not found"));

    // Looked up only after the session check, because the lookup creates an empty stream when
    // there is none. The e-mail is part of the key, so equal session ids of two accounts stay
    // apart.
    Stream &stream = m_streams[{caller->email, sessionId}];
    if (const auto known = stream.bodies.find(eventId); known != stream.bodies.end()) {
        // The same event_id with an equal body is a harmless repeat; with a different body it is a
        // conflict. The comparison needs the body as received, so that is what gets stored,
        // without the fields added below.
        if (known->second != *body)
            return failure(409, QStringLiteral("event_id payload conflict"));
        return ok(Json{{"success", true}, {"ok", true}, {"inserted", false}});
    }

    stream.bodies.emplace(eventId, *body);
    Json event = *body;
    event["id"] = json::fromString(eventId);
    event["sender"] = "pc";
    event["status"] = "committed";
    event["created_at"] = json::fromString(nowIso());
    // Counted up before use: the first event gets 1, so after_seq=0 reads from the start.
    event["server_seq"] = ++stream.lastSeq;
    stream.events.push_back(event);
    // Only a new event goes out live: a repeated delivery is not news.
    const QString msgType = trimmedText(*body, "msg_type");
    if (msgType == QLatin1String("stream") || msgType == QLatin1String("stream_error"))
        m_links.sendToSession(caller->email, sessionId, Json{{"type", json::fromString(msgType)}, {"data", event}});
    return ok(Json{{"success", true}, {"ok", true}, {"inserted", true}, {"server_seq", stream.lastSeq}});
}

FakeResponse DiagnosticStreams::messages(const FakeRequest &request)
{
    const QString sessionId = request.query(QStringLiteral("session_id")).value_or(QString()).trimmed();
    if (!isDiagnosticSession(sessionId))
        return m_sessions.messages(request);
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    int limit = kDiagnosticPageDefault;
    // Text that is no number converts to 0 and is raised to 1; limit=500 is lowered to 200.
    if (const std::optional<QString> given = request.query(QStringLiteral("limit")))
        limit = std::clamp(given->toInt(), 1, kDiagnosticPageMost);
    const qint64 afterSeq = request.query(QStringLiteral("after_seq")).value_or(QStringLiteral("0")).toLongLong();

    Json list = Json::array();
    // An empty page hands back the position it was given, so a reader can ask again from there.
    qint64 nextSeq = afterSeq;
    bool more = false;
    if (const auto found = m_streams.find({caller->email, sessionId}); found != m_streams.end()) {
        for (const Json &event : found->second.events) {
            const qint64 seq = event.value("server_seq", qint64(0));
            if (seq <= afterSeq)
                continue;
            // Tested before adding, so has_more is set only when a further event really exists.
            // With events 1, 2, 3 and limit 2, the page holds 1 and 2, more becomes true and
            // next_seq is 2; with just events 1 and 2, more stays false.
            if (int(list.size()) == limit) {
                more = true;
                break;
            }
            list.push_back(event);
            nextSeq = seq;
        }
    }
    return messagesPage(std::move(list), more, nextSeq);
}

FakeResponse DiagnosticStreams::deleteSession(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString sessionId = pathSegment(request, 4);
    if (!isDiagnosticSession(sessionId))
        return badRequest(QStringLiteral("not a diagnostic stream session"));
    // The stream goes first, so its events and known event ids are dropped even when the session
    // turns out to be unknown and the answer is 404.
    m_streams.erase({caller->email, sessionId});
    if (!m_sessions.markDeleted(caller->email, sessionId))
        return notFound(QStringLiteral("session not found"));
    return ok(Json{{"ok", true}});
}

} // namespace devcloud
