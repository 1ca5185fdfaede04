#pragma once

// What the parts of the development cloud share: its servers, its state file
// and the answers every route gives the same way. Internal to devcloud/.

#include "core/json.h"
#include "devcloud/dev_cloud.h"
#include "devcloud/fake_cloud.h"

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class SqliteDatabase;
struct SqliteMigration;

namespace devcloud {

// The signed-in account of a request.
struct Caller {
    QString email;
    QString deviceId;
};

struct Core {
    DevCloudOptions options;
    // The HTTP server first, then the HTTPS one when there is one. Every
    // route is served by both, over the same state.
    std::vector<std::unique_ptr<FakeCloud>> servers;
    std::unique_ptr<SqliteDatabase> db;
    QString adminToken;

    void route(const QByteArray &method, const QString &pattern, FakeCloud::Handler handler);
    void deferred(const QByteArray &method, const QString &pattern, FakeCloud::DeferredHandler handler);
    // The largest body the route takes; a larger one is refused from its
    // head. Routes not named here take kJsonBodyLimit.
    void bodyLimit(const QByteArray &method, const QString &pattern, qint64 limit);
    static constexpr qint64 kJsonBodyLimit = qint64(16) * 1024 * 1024;
    static constexpr qint64 kSmallBodyLimit = qint64(64) * 1024;
    static constexpr qint64 kUploadBodyLimit = qint64(256) * 1024 * 1024;

    // The account of an unexpired access token in the request's
    // "Authorization: Bearer" header.
    std::optional<Caller> caller(const FakeRequest &request) const;
    std::optional<Caller> callerOfToken(const QString &accessToken) const;
    // The signed-in device of a request whose device was revoked, so that
    // its registration can answer that instead of an unknown token.
    std::optional<Caller> revokedDeviceOfToken(const FakeRequest &request) const;

    // The value of a key of the state's meta table, or empty.
    QString meta(const QString &key) const;
    void setMeta(const QString &key, const QString &value);
};

// The schema of the state file, step by step.
std::vector<SqliteMigration> schema();

// A JSON answer of the given status.
FakeResponse answer(int status, const Json &body);
FakeResponse ok(const Json &body);
// One page of a session's messages: the messages, whether more follow and
// the sequence number to read on from.
FakeResponse messagesPage(Json messages, bool more, qint64 nextSeq);
// {"ok": false, "error": message} with the status.
FakeResponse failure(int status, const QString &message);
FakeResponse unauthorized();
FakeResponse badRequest(const QString &message);
FakeResponse notFound(const QString &message = QStringLiteral("not found"));

// An id with the prefix and 24 random hex digits.
QString newId(const QString &prefix);
// Now, in UTC: ISO-8601 with milliseconds, epoch seconds, epoch milliseconds.
QString nowIso();
qint64 nowSeconds();
qint64 nowMillis();

// The trimmed, lower-cased e-mail address that keys an account.
QString accountKey(const QString &email);
// A path segment percent-decoded; the request's segment `index` counted
// from the leading empty segment ("/api/x" has "api" at 1).
QString pathSegment(const FakeRequest &request, int index);
// The request's body as a JSON object; none when it is not one.
std::optional<Json> jsonObjectBody(const FakeRequest &request);
// Text of a member in its text form, trimmed.
QString trimmedText(const Json &object, std::string_view key);

} // namespace devcloud
