/*
 * Gives the route handlers their shared groundwork: registering a handler on the servers, finding
 * the account behind a bearer token, and building JSON answers. A handler usually resolves its
 * caller first, answers 401 when there is none, then reads path segments or the body with the
 * helpers here. Tokens, devices and the meta table live in the one SQLite database behind db, so a
 * sign-in holds on whichever server a request reaches. The error helpers funnel through failure()
 * and answer(), which keeps the shape of an error body in one place.
 */
#include "devcloud/dev_cloud_core.h"

#include "core/secure_random.h"
#include "core/sqlite_database.h"

#include <QtCore/QDateTime>
#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

namespace devcloud {

void Core::route(const QByteArray &method, const QString &pattern, FakeCloud::Handler handler)
{
    // The handler is passed on without a move: a move would leave the next server with an empty
    // one.
    for (const auto &server : servers)
        server->onRequest(method, pattern, handler);
}

void Core::bodyLimit(const QByteArray &method, const QString &pattern, qint64 limit)
{
    for (const auto &server : servers)
        server->setBodyLimit(method, pattern, limit);
}

void Core::deferred(const QByteArray &method, const QString &pattern, FakeCloud::DeferredHandler handler)
{
    for (const auto &server : servers)
        server->onDeferred(method, pattern, handler);
}

std::optional<Caller> Core::caller(const FakeRequest &request) const
{
    // A missing header becomes empty text and fails the prefix test like a malformed one. The
    // prefix is seven characters long, hence mid(7) below. Trimming comes first, so a header of
    // just "Bearer " loses its space and is refused here too.
    const QByteArray header = request.header("Authorization").value_or(QByteArray()).trimmed();
    if (!header.startsWith("Bearer "))
        return std::nullopt;
    return callerOfToken(QString::fromUtf8(header.mid(7)).trimmed());
}

std::optional<Caller> Core::callerOfToken(const QString &accessToken) const
{
    if (accessToken.isEmpty())
        return std::nullopt;
    // A revoked device's tokens open nothing; only the device registration
    // tells it why (revokedDeviceOfToken).
    SqliteStatement query = db->prepare(
        "SELECT t.email, t.device_id FROM tokens t JOIN accounts a ON a.email = t.email "
        "WHERE t.token = ? AND t.kind = 'access' AND t.expires_at > ? AND NOT EXISTS ("
        "SELECT 1 FROM devices d WHERE d.email = t.email AND d.device_id = t.device_id AND d.revoked = 1)");
    // The expiry test is strict: a token with expires_at 1000 no longer counts once the clock
    // reads 1000.
    query.bind(1, accessToken).bind(2, nowSeconds());
    if (!query.step())
        return std::nullopt;
    return Caller{query.columnText(0), query.columnText(1)};
}

std::optional<Caller> Core::revokedDeviceOfToken(const FakeRequest &request) const
{
    const QByteArray header = request.header("Authorization").value_or(QByteArray()).trimmed();
    if (!header.startsWith("Bearer "))
        return std::nullopt;
    // The counterpart of callerOfToken: the inner join demands a device row with revoked = 1, the
    // very row that query excludes. An expired token matches neither.
    SqliteStatement query = db->prepare(
        "SELECT t.email, t.device_id FROM tokens t JOIN devices d ON d.email = t.email AND d.device_id = t.device_id "
        "WHERE t.token = ? AND t.kind = 'access' AND t.expires_at > ? AND d.revoked = 1");
    query.bind(1, QString::fromUtf8(header.mid(7)).trimmed()).bind(2, nowSeconds());
    if (!query.step())
        return std::nullopt;
    return Caller{query.columnText(0), query.columnText(1)};
}

QString Core::meta(const QString &key) const
{
    // A missing key and a key stored with empty text look the same to the caller.
    SqliteStatement query = db->prepare("SELECT value FROM meta WHERE key = ?");
    query.bind(1, key);
    return query.step() ? query.columnText(0) : QString();
}

void Core::setMeta(const QString &key, const QString &value)
{
    // Inserts the key or, when it is already there, overwrites its value in the same statement.
    db->prepare("INSERT INTO meta(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind(1, key)
        .bind(2, value)
        .step();
}

FakeResponse answer(int status, const Json &body)
{
    return FakeResponse::json(status, json::dump(body));
}

FakeResponse ok(const Json &body)
{
    return answer(200, body);
}

FakeResponse messagesPage(Json messages, bool more, qint64 nextSeq)
{
    Json page = Json::object();
    page["messages"] = std::move(messages);
    page["has_more"] = more;
    page["next_seq"] = nextSeq;
    return ok(page);
}

FakeResponse failure(int status, const QString &message)
{
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = json::fromString(message);
    return answer(status, body);
}

FakeResponse unauthorized()
{
    return failure(401, QStringLiteral("unauthorized"));
}

FakeResponse badRequest(const QString &message)
{
    return failure(400, message);
}

FakeResponse notFound(const QString &message)
{
    return failure(404, message);
}

QString newId(const QString &prefix)
{
    return prefix + QString::fromLatin1(secureRandomBytes(12).toHex());
}

QString nowIso()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

qint64 nowMillis()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString accountKey(const QString &email)
{
    return email.trimmed().toLower();
}

QString pathSegment(const FakeRequest &request, int index)
{
    // Splitting comes before decoding, so an encoded slash stays inside its segment: in
    // "/api/a%2Fb" segment 2 is "a/b". An index past the last segment gives empty text.
    return QUrl::fromPercentEncoding(request.path.split('/').value(index));
}

std::optional<Json> jsonObjectBody(const FakeRequest &request)
{
    std::optional<Json> parsed = request.jsonOrNone();
    // Valid JSON that is an array, a number or text is refused as well, so callers can look up
    // members straight away.
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

QString trimmedText(const Json &object, std::string_view key)
{
    return json::textForm(object, key).trimmed();
}

} // namespace devcloud
