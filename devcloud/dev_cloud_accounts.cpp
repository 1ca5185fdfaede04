/*
 * Answers the sign-in, device and account routes from the accounts, tokens, devices and invites
 * tables. Login, registration and refresh all end in signedIn, which records the device and issues
 * a new pair of tokens; most other routes first ask the core who the caller is. The revoked flag
 * of a device row ties them together: it is checked before a device id is given tokens or
 * registered again. WebSocket tickets are the exception to the stored state, as they live in a map
 * in memory from wsTicket until takeTicket.
 */
#include "devcloud/dev_cloud_parts.h"

#include "core/secure_random.h"
#include "core/sha256.h"
#include "core/sqlite_database.h"
#include "models/account_device.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

namespace devcloud {

namespace {

constexpr qint64 kTicketSeconds = 60;
// Thirty days, or 2,592,000 seconds. The span starts anew with each refresh, because signedIn then
// issues another refresh token.
constexpr qint64 kRefreshTokenSeconds = 30LL * 24 * 3600;

// Hashes the salt, a colon and the password as UTF-8: salt "ab" and password "pw" give the digest
// of "ab:pw". Stored hashes depend on this exact form, so changing it makes every existing
// password fail to match.
QString passwordHash(const QString &salt, const QString &password)
{
    return sha256Hex((salt + QLatin1Char(':') + password).toUtf8());
}

// A random text of letters and digits that reads well on a terminal.
QString readableSecret(int length)
{
    // Leaves out i, l, o, I, O, 0 and 1, which are easily mistaken for one another.
    static const char alphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    const QByteArray random = secureRandomBytes(length);
    QString text;
    // The size less one skips the terminating null and leaves 55 characters. A byte of 200 gives
    // index 200 % 55 = 35, the letter N. The cast keeps bytes above 127 from counting as negative
    // where char is signed.
    for (const char byte : random)
        text.append(QLatin1Char(alphabet[static_cast<unsigned char>(byte) % (sizeof(alphabet) - 1)]));
    return text;
}

// Reads the columns by position, so the SELECT in listDevices must keep the order id, name,
// platform, kind, version, created, last seen.
Json deviceJson(const SqliteStatement &row)
{
    AccountDevice device;
    device.id = row.columnText(0);
    device.name = row.columnText(1);
    device.platform = row.columnText(2);
    device.kind = row.columnText(3);
    device.appVersion = row.columnText(4);
    device.createdAt = row.columnText(5);
    device.lastSeen = row.columnText(6);
    return device.toJson();
}

} // namespace

Accounts::Accounts(Core &core, Sync &sync)
    : m_core(core)
    , m_sync(sync)
{
}

// The handlers hold this object's address, so it has to outlive the servers they are mounted on.
// The small body limit covers only the listed paths; the device and deletion routes keep the
// default limit that DevCloud::start sets.
void Accounts::mount()
{
    const auto bind = [this](FakeResponse (Accounts::*handler)(const FakeRequest &)) {
        return [this, handler](const FakeRequest &request) { return (this->*handler)(request); };
    };
    for (const char *small : {"/api/auth/login", "/api/auth/register", "/api/auth/refresh", "/api/auth/migrate",
                              "/api/auth/logout", "/api/auth/ws-ticket"})
        m_core.bodyLimit("POST", QString::fromLatin1(small), Core::kSmallBodyLimit);
    m_core.route("POST", QStringLiteral("/api/auth/login"), bind(&Accounts::login));
    m_core.route("POST", QStringLiteral("/api/auth/register"), bind(&Accounts::registerAccount));
    m_core.route("POST", QStringLiteral("/api/auth/refresh"), bind(&Accounts::refresh));
    m_core.route("POST", QStringLiteral("/api/auth/migrate"), [](const FakeRequest &) {
        // There never was an older token scheme here: the client's stored
        // legacy token is dead, which 410 says for good.
        return failure(410, QStringLiteral("legacy tokens are not accepted"));
    });
    m_core.route("POST", QStringLiteral("/api/auth/logout"), bind(&Accounts::logout));
    m_core.route("POST", QStringLiteral("/api/auth/ws-ticket"), bind(&Accounts::wsTicket));
    m_core.route("POST", QStringLiteral("/api/account/deletion-request"), bind(&Accounts::deletionRequest));
    m_core.route("POST", QStringLiteral("/api/devices/register"), bind(&Accounts::registerDevice));
    m_core.route("GET", QStringLiteral("/api/devices"), bind(&Accounts::listDevices));
    m_core.route("DELETE", QStringLiteral("/api/devices/*"), bind(&Accounts::revokeDevice));
}

// Password and invite code go in and out by reference. Each is settled in the same order: the
// value given, else the one kept in the meta table, else a random one. On a second start with an
// empty password, the stored one is read back, matches the hash and changes nothing in the
// account.
void Accounts::ensureDevelopmentAccount(const QString &email, QString &password, QString &inviteCode)
{
    const QString key = accountKey(email);
    SqliteStatement existing = m_core.db->prepare("SELECT 1 FROM accounts WHERE email = ?");
    existing.bind(1, key);
    const bool known = existing.step();
    if (password.isEmpty())
        password = m_core.meta(QStringLiteral("dev_password"));
    if (password.isEmpty())
        password = readableSecret(16);
    if (!known) {
        createAccount(key, password);
    } else if (!passwordMatches(key, password)) {
        // A password given on the command line replaces the stored one.
        const QString salt = QString::fromLatin1(secureRandomBytes(16).toHex());
        // A replaced password gets a new salt as well, so salt and hash are always written
        // together.
        m_core.db->prepare("UPDATE accounts SET password_salt = ?, password_hash = ? WHERE email = ?")
            .bind(1, salt)
            .bind(2, passwordHash(salt, password))
            .bind(3, key)
            .step();
    }
    // Kept so that every start can print the development account's password
    // again; the state file is a development file on this machine only.
    m_core.setMeta(QStringLiteral("dev_password"), password);

    if (inviteCode.isEmpty())
        inviteCode = m_core.meta(QStringLiteral("invite_code"));
    if (inviteCode.isEmpty())
        inviteCode = QStringLiteral("DEV-") + readableSecret(8).toUpper();
    m_core.setMeta(QStringLiteral("invite_code"), inviteCode);
    // A code that is already in the table keeps its remaining uses: with 990 left, a restart
    // leaves it at 990 and does not go back to 1000.
    m_core.db->prepare("INSERT OR IGNORE INTO invites(code, uses_left) VALUES (?, 1000)").bind(1, inviteCode).step();
}

// Expects an email already normalised by accountKey, since every later lookup compares with that
// form. Callers check first that the account does not exist.
void Accounts::createAccount(const QString &email, const QString &password)
{
    const QString salt = QString::fromLatin1(secureRandomBytes(16).toHex());
    m_core.db->prepare("INSERT INTO accounts(email, password_salt, password_hash, created_at) VALUES (?, ?, ?, ?)")
        .bind(1, email)
        .bind(2, salt)
        .bind(3, passwordHash(salt, password))
        .bind(4, nowIso())
        .step();
}

// Hashes the given password with the account's own salt and compares the hexadecimal texts. An
// unknown email is simply false, so login answers it just like a wrong password.
bool Accounts::passwordMatches(const QString &email, const QString &password) const
{
    SqliteStatement query = m_core.db->prepare("SELECT password_salt, password_hash FROM accounts WHERE email = ?");
    query.bind(1, email);
    if (!query.step())
        return false;
    const QByteArray expected = query.columnText(1).toLatin1();
    const QByteArray given = passwordHash(query.columnText(0), password).toLatin1();
    // CRYPTO_memcmp takes the same time wherever the first difference is, but it reads one length
    // from both sides, so the sizes have to be compared first.
    return expected.size() == given.size() && CRYPTO_memcmp(expected.constData(), given.constData(), std::size_t(given.size())) == 0;
}

// A device without a row counts as not revoked, which lets a new device id through.
bool Accounts::isRevoked(const QString &email, const QString &deviceId) const
{
    SqliteStatement query = m_core.db->prepare("SELECT revoked FROM devices WHERE email = ? AND device_id = ?");
    query.bind(1, email).bind(2, deviceId);
    return query.step() && query.columnInt(0) != 0;
}

// Inserts the device or updates its row. On an update an empty text keeps the stored value, so a
// caller that knows only the id erases nothing. The creation time and the revoked flag are not in
// the update, so touching a device neither makes it look new nor brings it back.
void Accounts::touchDevice(const QString &email, const QString &deviceId, const Json &body)
{
    // The presence of device_name decides, not its text: when it is there but empty, name is not
    // consulted. The device kind is chosen in the same way.
    const QString name = trimmedText(body, json::member(body, "device_name") ? "device_name" : "name");
    const QString platform = trimmedText(body, "platform");
    const QString kind = trimmedText(body, json::member(body, "device_kind") ? "device_kind" : "kind");
    const QString appVersion = trimmedText(body, "app_version");
    // One reading serves both times, so a new row starts with equal created_at and last_seen.
    const QString now = nowIso();
    m_core.db
        ->prepare("INSERT INTO devices(email, device_id, name, platform, kind, app_version, created_at, last_seen) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(email, device_id) DO UPDATE SET "
                  "name = CASE WHEN excluded.name = '' THEN devices.name ELSE excluded.name END, "
                  "platform = CASE WHEN excluded.platform = '' THEN devices.platform ELSE excluded.platform END, "
                  "kind = CASE WHEN excluded.kind = '' THEN devices.kind ELSE excluded.kind END, "
                  "app_version = CASE WHEN excluded.app_version = '' THEN devices.app_version "
                  "ELSE excluded.app_version END, last_seen = excluded.last_seen")
        .bind(1, email)
        .bind(2, deviceId)
        .bind(3, name)
        .bind(4, platform)
        .bind(5, kind)
        .bind(6, appVersion)
        .bind(7, now)
        .bind(8, now)
        .step();
}

// The common end of login, registration and refresh. Callers must have proved the account already,
// as nothing here checks it. The answer carries the device id because it may not be the one the
// client sent.
FakeResponse Accounts::signedIn(const QString &email, QString deviceId, const Json &body)
{
    deviceId = deviceId.trimmed();
    // An empty, overlong or revoked id is replaced rather than refused. A revoked device whose
    // user signs in again with the password thus goes on as a new device, while the old row stays
    // revoked.
    if (deviceId.isEmpty() || deviceId.size() > 255 || isRevoked(email, deviceId))
        deviceId = newId(QStringLiteral("device_"));
    touchDevice(email, deviceId, body);
    const QString access = newId(QStringLiteral("tva_"));
    const QString refreshToken = newId(QStringLiteral("tvr_"));
    // With the default lifetime of 3600, a sign-in at second 1,000,000 gives a token that expires
    // at 1,003,600. The same number goes into the table and into the answer, so client and server
    // agree.
    const qint64 accessExpiresAt = nowSeconds() + m_core.options.accessTokenLifetime.count();
    SqliteStatement insert =
        m_core.db->prepare("INSERT INTO tokens(token, kind, email, device_id, expires_at) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, access).bind(2, "access").bind(3, email).bind(4, deviceId).bind(5, accessExpiresAt).step();
    // SQLite takes new bindings only on a statement that has been reset after its last step.
    insert.reset();
    insert.bind(1, refreshToken)
        .bind(2, "refresh")
        .bind(3, email)
        .bind(4, deviceId)
        .bind(5, nowSeconds() + kRefreshTokenSeconds)
        .step();
    Json answerBody = Json::object();
    answerBody["ok"] = true;
    answerBody["token"] = json::fromString(access);
    answerBody["refresh_token"] = json::fromString(refreshToken);
    answerBody["email"] = json::fromString(email);
    answerBody["access_expires_at"] = accessExpiresAt;
    answerBody["device_id"] = json::fromString(deviceId);
    return ok(answerBody);
}

FakeResponse Accounts::login(const FakeRequest &request)
{
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid request"));
    // Accounts are stored under the normalised email, so the name typed by the user goes through
    // the same accountKey before the lookup.
    const QString email = accountKey(json::textForm(*body, "username"));
    if (!passwordMatches(email, json::textForm(*body, "password")))
        return failure(401, QStringLiteral("invalid account or password"));
    return signedIn(email, json::textForm(*body, "device_id"), *body);
}

// The checks run from the cheapest to the account lookup, and nothing is written until all have
// passed. An attempt that ends in 409 therefore costs the invite code no use.
FakeResponse Accounts::registerAccount(const FakeRequest &request)
{
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid registration fields"));
    const QString email = accountKey(json::textForm(*body, "email"));
    const QString password = json::textForm(*body, "password");
    if (!email.contains(QLatin1Char('@')) || email.startsWith(QLatin1Char('@')) || password.size() < 8)
        return badRequest(QStringLiteral("invalid registration fields"));
    SqliteStatement invite = m_core.db->prepare("SELECT uses_left FROM invites WHERE code = ?");
    invite.bind(1, trimmedText(*body, "invite_code"));
    if (!invite.step())
        return badRequest(QStringLiteral("invalid invite code"));
    // The code's row stays after its last use: with one use left, a registration brings it to 0,
    // and the next one hears that it is used up and not that it is invalid.
    if (invite.columnInt64(0) <= 0)
        return badRequest(QStringLiteral("invite code used up"));
    SqliteStatement existing = m_core.db->prepare("SELECT 1 FROM accounts WHERE email = ?");
    existing.bind(1, email);
    if (existing.step())
        return failure(409, QStringLiteral("account already exists"));
    // The new account and the spent invite use are committed together, so neither can be stored
    // without the other. The sign-in comes after the commit and is not part of it.
    SqliteTransaction transaction(*m_core.db);
    createAccount(email, password);
    m_core.db->prepare("UPDATE invites SET uses_left = uses_left - 1 WHERE code = ?")
        .bind(1, trimmedText(*body, "invite_code"))
        .step();
    transaction.commit();
    return signedIn(email, json::textForm(*body, "device_id"), *body);
}

// Trades a valid refresh token for a new pair on the same device. A missing body, an unknown
// token, an expired one and an access token all get the same 401.
FakeResponse Accounts::refresh(const FakeRequest &request)
{
    const std::optional<Json> body = jsonObjectBody(request);
    const QString token = body ? trimmedText(*body, "refresh_token") : QString();
    SqliteStatement query =
        m_core.db->prepare("SELECT email, device_id FROM tokens WHERE token = ? AND kind = 'refresh' AND expires_at > ?");
    query.bind(1, token).bind(2, nowSeconds());
    if (token.isEmpty() || !query.step())
        return failure(401, QStringLiteral("invalid refresh token"));
    const QString email = query.columnText(0);
    const QString deviceId = query.columnText(1);
    // This has to come before signedIn, which would otherwise give a revoked device a fresh id and
    // sign it in again without a password.
    if (isRevoked(email, deviceId))
        return failure(401, QStringLiteral("session revoked"));
    // Refresh tokens turn over: the one just used is spent.
    m_core.db->prepare("DELETE FROM tokens WHERE token = ?").bind(1, token).step();
    // The empty object brings no device details, so the stored name and platform stay and only
    // last_seen moves on.
    return signedIn(email, deviceId, Json::object());
}

FakeResponse Accounts::logout(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    // Without a valid caller there is nothing left to end, so logging out twice succeeds both
    // times.
    if (!caller)
        return ok(Json{{"ok", true}});
    // Removes the access and refresh tokens of this one device. The account's other devices stay
    // signed in.
    m_core.db->prepare("DELETE FROM tokens WHERE email = ? AND device_id = ?")
        .bind(1, caller->email)
        .bind(2, caller->deviceId)
        .step();
    return ok(Json{{"ok", true}});
}

// Asks for the password again besides a valid token, and for the exact word DELETE in capitals. It
// only sets a flag: the account, its devices and its tokens stay as they are, and a second request
// gets 409.
FakeResponse Accounts::deletionRequest(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body || json::textForm(*body, "confirmation") != QLatin1String("DELETE"))
        return badRequest(QStringLiteral("confirmation required"));
    if (!passwordMatches(caller->email, json::textForm(*body, "password")))
        return failure(403, QStringLiteral("invalid account or password"));
    SqliteStatement query = m_core.db->prepare("SELECT deletion_requested FROM accounts WHERE email = ?");
    query.bind(1, caller->email);
    if (query.step() && query.columnInt(0) != 0)
        return failure(409, QStringLiteral("deletion already requested"));
    m_core.db->prepare("UPDATE accounts SET deletion_requested = 1 WHERE email = ?").bind(1, caller->email).step();
    return ok(Json{{"ok", true}});
}

// Issues a short-lived ticket that stands for one account and one session. Tickets are kept only
// in m_tickets, so they do not survive a restart even when the state is in a file.
FakeResponse Accounts::wsTicket(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    const QString sessionId = body ? trimmedText(*body, "session_id") : QString();
    if (sessionId.isEmpty())
        return badRequest(QStringLiteral("session_id is required"));
    // Tickets left unused expire; drop them as new ones are made.
    const qint64 now = nowSeconds();
    // Erasing returns the next entry, so the iterator is advanced by hand only when an entry is
    // kept.
    for (auto it = m_tickets.begin(); it != m_tickets.end();) {
        if (it->expiresAt <= now)
            it = m_tickets.erase(it);
        else
            ++it;
    }
    const QString ticket = newId(QStringLiteral("wst_"));
    m_tickets.insert(ticket, HeldTicket{Ticket{caller->email, sessionId}, now + kTicketSeconds});
    Json answerBody = Json::object();
    answerBody["ok"] = true;
    answerBody["ticket"] = json::fromString(ticket);
    return ok(answerBody);
}

// A ticket works once: it is removed before its age is looked at, so even an expired one is gone
// after the first try. One made at second 100 expires at 160, so it is accepted at 159 and refused
// at 160.
std::optional<Accounts::Ticket> Accounts::takeTicket(const QString &ticket)
{
    const auto it = m_tickets.constFind(ticket);
    if (it == m_tickets.cend())
        return std::nullopt;
    // Copied before the erase, which makes the iterator invalid.
    const HeldTicket held = *it;
    m_tickets.erase(it);
    if (held.expiresAt <= nowSeconds())
        return std::nullopt;
    return held.ticket;
}

FakeResponse Accounts::registerDevice(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    // A revoked device no longer counts as a caller, so the core is asked again about its token.
    // That lets the client tell a revocation (403) from a sign-in that is merely missing or out of
    // date (401).
    if (!caller)
        return m_core.revokedDeviceOfToken(request) ? failure(403, QStringLiteral("device revoked")) : unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return badRequest(QStringLiteral("invalid request"));
    const QString deviceId = trimmedText(*body, "id");
    if (deviceId.isEmpty())
        return badRequest(QStringLiteral("device id is required"));
    // The id in the body need not be the one the caller's token belongs to, so it needs a check of
    // its own. Registering a known id again just updates its details.
    if (isRevoked(caller->email, deviceId))
        return failure(403, QStringLiteral("device revoked"));
    touchDevice(caller->email, deviceId, *body);
    return ok(Json{{"ok", true}});
}

FakeResponse Accounts::listDevices(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    // The device id settles the order of rows created at the same time, so the list does not
    // change between calls.
    SqliteStatement query = m_core.db->prepare(
        "SELECT device_id, name, platform, kind, app_version, created_at, last_seen FROM devices "
        "WHERE email = ? AND revoked = 0 ORDER BY created_at, device_id");
    query.bind(1, caller->email);
    Json devices = Json::array();
    while (query.step())
        devices.push_back(deviceJson(query));
    Json answerBody = Json::object();
    answerBody["devices"] = std::move(devices);
    return ok(answerBody);
}

FakeResponse Accounts::revokeDevice(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    // Counting the empty text before the first slash as 0, "/api/devices/abc" has api at 1,
    // devices at 2 and the id abc at 3.
    const QString deviceId = pathSegment(request, 3);
    SqliteTransaction transaction(*m_core.db);
    // Matching only rows that are not yet revoked makes a second revocation change nothing, so it
    // gets 404 and appends no second event. The email keeps a caller to the devices of their own
    // account.
    m_core.db->prepare("UPDATE devices SET revoked = 1 WHERE email = ? AND device_id = ? AND revoked = 0")
        .bind(1, caller->email)
        .bind(2, deviceId)
        .step();
    // The count belongs to the latest statement, so no other write may come between the update and
    // this test.
    if (m_core.db->changes() == 0)
        return notFound(QStringLiteral("device not found"));
    // The revoked device's sign-in ends with it: its tokens open nothing
    // from now on, and its next registration hears that it was revoked.
    transaction.commit();
    Json payload = Json::object();
    payload["device_id"] = json::fromString(deviceId);
    // Appended after the commit, so that a revocation is announced only once it is stored.
    m_sync.append(caller->email, QStringLiteral("device.revoked"), deviceId, QString(), payload);
    return ok(Json{{"ok", true}});
}

} // namespace devcloud
