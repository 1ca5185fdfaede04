/*
 * Holds one account's tokens, e-mail and expiry in memory, mirrors them to the credential store
 * and the preferences, and renews them over HTTP. Loading fills the fields and arms a timer; the
 * timer, start-up and an API client's refresh request lead to the same refresh or migration
 * coroutines, which check an answer against the current state before taking it over. Sign-in,
 * sign-out, load and rejection raise a shared generation number so that older answers are dropped.
 * Coroutines that use members after a wait first check a QPointer, because the object can be
 * destroyed while they are suspended.
 */
#include "services/cloud/auth_service.h"

#include "core/credential_store.h"
#include "core/errors.h"
#include "core/preference_store.h"
#include "core/with_timeout.h"
#include "platform/client_platform.h"
#include "services/account_sync/account_snapshot_store.h"
#include "services/account_sync/session_cache_service.h"
#include "services/cloud/api_request.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/routes/api_route.h"

#include <QtCore/QPointer>

#include <nlohmann/json.hpp>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

constexpr auto kStoreTimeout = 15s;
constexpr auto kRequestTimeout = 15s;
constexpr auto kLogoutTimeout = 5s;
constexpr auto kLoadRetryDelay = 2s;
// Used both for the first migration attempt from the timer and between later ones, since
// scheduleRefresh() arms the same delay after a failed try.
constexpr auto kLegacyMigrationDelay = 300s;
constexpr qint64 kRefreshLeadSeconds = 300;
// The floor keeps an expired or nearly expired token from producing a zero or negative delay,
// which would turn repeated failures into a tight loop of requests.
constexpr qint64 kMinRefreshDelaySeconds = 30;
constexpr qint64 kMaxRefreshDelaySeconds = 3300;

const QString kLoginFailed = QStringLiteral("登录失败");
const QString kConnectionFailedPrefix = QStringLiteral("连接失败：");
const QString kConnectionFailedRetryLater = QStringLiteral("连接失败，请稍后重试");

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

QStringList authPath(const char *route)
{
    return {QStringLiteral("api"), QStringLiteral("auth"), QString::fromLatin1(route)};
}

// A form of the sign-in routes: it carries no credentials but those in it,
// and the cloud reads its content type and nothing else.
ApiRequest formRequest(const char *route, const Json &body)
{
    ApiRequest request = api_routes::routeRequest("POST", authPath(route), body, kRequestTimeout);
    request.exactHeaders = HttpHeaders{{"Content-Type", "application/json"}};
    return request;
}

// The member's text form read as a decimal integer.
std::optional<qint64> decimalInteger(const Json &object, std::string_view name)
{
    // The ok flag is needed because toLongLong() returns 0 on failure, and 0 is itself a
    // meaningful expiry here (unknown). "1700000000" gives 1700000000, while "12.5", an empty text
    // or a number beyond 64 bits gives nothing.
    const std::optional<QString> text = json::presentTextForm(object, name);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Adds the operation under the key; a key already present keeps its own.
template<typename Entry, typename Operation>
void addUnlessPresent(QList<Entry> &entries, const QString &key, Operation operation)
{
    // The linear scan keeps insertion order, which is the order the hooks run in. std::as_const
    // avoids detaching the implicitly shared list just to read it.
    for (const Entry &entry : std::as_const(entries)) {
        if (entry.key == key)
            return;
    }
    entries.push_back(Entry{key, std::move(operation)});
}

// Gives the refresh provider a finished task to return when the service is gone, so that its
// lambda can stay an ordinary function and need not be a coroutine itself.
QCoro::Task<bool> noRefresh()
{
    co_return false;
}

} // namespace

bool isAuthoritativeCredentialRejection(int status, const Json &body)
{
    if (status != 401 && status != 403)
        return false;
    // An answer may be valid JSON without being an object, such as a bare string or an array; that
    // carries no error member and so proves nothing about the credentials.
    if (!body.is_object())
        return false;
    // Trimming and lower-casing come before the comparison, so a 401 with " Session Revoked "
    // counts as a rejection, while a 401 with "token expired" or a 500 with "session revoked" does
    // not.
    const QString error = json::presentTextForm(body, "error").value_or(QString()).trimmed().toLower();
    return error == QLatin1String("invalid refresh token") || error == QLatin1String("session revoked")
           || error == QLatin1String("account disabled") || error == QLatin1String("account unavailable");
}

struct AuthService::Answer {
    int status = 0;
    Json body;

    // Status 200 with "ok" the boolean true.
    bool accepted() const { return status == 200 && json::boolean(body, "ok") == true; }
};

// The initializers read m_context and not the parameter, which has already been moved from. This
// relies on the declaration order in the class: m_context before m_clock, and m_clock before
// m_api, which receives its address.
AuthService::AuthService(BaseUrlProvider baseUrl, AuthServiceContext context)
    : m_baseUrl(std::move(baseUrl))
    , m_context(std::move(context))
    , m_clock(m_context.clock ? *m_context.clock : Clock::system())
    , m_api(std::make_unique<ApiService>(ApiService::builtInBaseUrl(), QString(),
                                         ApiServiceOptions{.client = m_context.client, .clock = &m_clock}))
{
}

AuthService::~AuthService()
{
    // Requests still in flight fail here, while every member still exists,
    // rather than in the middle of the members' destruction.
    dispose();
}

bool AuthService::accessExpired() const
{
    // An expiry of 0 means unknown and counts as not expired, so such a token stays usable. With
    // an expiry of 1000 the token is valid at 999 and expired at 1000.
    return m_accessExpiresAt > 0 && nowSeconds() >= m_accessExpiresAt;
}

bool AuthService::isLoggedIn() const
{
    return !m_accessToken.isEmpty() && !m_email.isEmpty() && !accessExpired();
}

bool AuthService::hasRestorableSession() const
{
    // The access expiry plays no part here: an expired access token can still be replaced by means
    // of the refresh token.
    return m_loaded && !m_refreshToken.isEmpty() && !m_email.isEmpty();
}

QString AuthService::token() const
{
    // An expired token is withheld from API clients although m_accessToken still holds it.
    // Migration and sign-out read the field directly, so they can still send it.
    return isLoggedIn() ? m_accessToken : QString();
}

qint64 AuthService::nowSeconds() const
{
    return m_clock.now().secondsSinceEpoch();
}

// ---- loading ---------------------------------------------------------------

QCoro::Task<void> AuthService::load()
{
    // After one successful read the store is not read again by this method. A failure does not
    // come out of here as an exception but leaves m_loaded false, so callers test that flag after
    // awaiting and a later call starts a new read.
    if (m_loaded)
        co_return;
    const auto start = [this] { return loadFromStorage(); };
    QCoro::Task<void> loading = m_load.run(start);
    co_await loading;
}

QCoro::Task<void> AuthService::loadFromStorage()
{
    QPointer self(this);
    const QString timeoutMessage = QStringLiteral("the credential store did not answer");
    try {
        CredentialStore &credentials = m_context.credentials;
        // Each store call has its own 15 s limit, so the two reads together can take up to 30 s
        // before the load gives up.
        auto accessRead = withTimeout(m_clock, kStoreTimeout, credentials.read(key(kTokenKey)), timeoutMessage);
        const std::optional<QString> storedAccess = co_await accessRead;
        if (!self)
            co_return;
        auto refreshRead = withTimeout(m_clock, kStoreTimeout, credentials.read(key(kRefreshTokenKey)), timeoutMessage);
        const std::optional<QString> storedRefresh = co_await refreshRead;
        if (!self)
            co_return;

        QString access = storedAccess.value_or(QString()).trimmed();
        const QString refresh = storedRefresh.value_or(QString()).trimmed();
        if (access.isEmpty()) {
            // Older versions kept the token as a plain preference.
            const QString plain = m_context.preferences.string(key(kTokenKey)).value_or(QString()).trimmed();
            if (!plain.isEmpty()) {
                // The token is written to the credential store before the plain copy is removed
                // below. If the write fails, the plain copy is still there for the next attempt.
                auto moving = withTimeout(m_clock, kStoreTimeout, credentials.write(key(kTokenKey), plain), timeoutMessage);
                co_await moving;
                if (!self)
                    co_return;
                access = plain;
            }
        }
        // Runs even when the credential store already had a token, to drop a leftover plain copy.
        // A failure here throws before any field is assigned, so the load counts as failed and is
        // retried; a token already moved is then found in the store at once.
        if (!m_context.preferences.remove(key(kTokenKey)))
            throw StateError(QStringLiteral("the plain token could not be removed from the preferences"));

        QString email = m_context.preferences.string(key(kEmailKey)).value_or(QString()).trimmed();
        qint64 expiresAt = m_context.preferences.integer(key(kAccessExpiryKey)).value_or(0);
        // Without either token the stored e-mail and expiry describe nobody, so they are dropped
        // instead of showing an account that cannot be used.
        if (access.isEmpty() && refresh.isEmpty()) {
            email.clear();
            expiresAt = 0;
        }
        // Everything that can fail or wait lies above, so the fields change together and a failed
        // load leaves the former values in place.
        m_accessToken = access;
        m_refreshToken = refresh;
        m_email = email;
        m_accessExpiresAt = expiresAt;
        // Makes the answer of a refresh or migration begun before this load stale, since it
        // belongs to the replaced credentials.
        ++m_generation;
        m_loaded = true;
        m_loadFailed = false;
    } catch (...) {
        printFailure(QStringLiteral("[auth] cached credential load failed: "), std::current_exception());
        m_loadFailed = true;
    }
    if (!self)
        co_return;
    // The flag decides and not the outcome of this run alone: once loaded, the refresh timer is
    // armed; until then another read is planned. The signal below goes out in both cases, so
    // listeners also learn of a failed load.
    if (m_loaded) {
        m_loadRetryTimer = ClockTimer();
        scheduleRefresh();
    } else {
        scheduleCredentialLoadRetry();
    }
    Q_EMIT changed();
}

void AuthService::scheduleCredentialLoadRetry()
{
    // A retry already waiting keeps its time, so several failures close together do not push it
    // back or arm a second one.
    if (m_loadRetryTimer.isActive())
        return;
    m_loadRetryTimer = m_clock.singleShot(kLoadRetryDelay, [this] { retryCredentialLoad(); });
}

QCoro::Task<void> AuthService::retryCredentialLoad()
{
    QPointer self(this);
    // The fired timer is dropped before loading, so that the isActive() test in
    // scheduleCredentialLoadRetry() cannot stop a new retry from being armed when this read fails
    // as well.
    m_loadRetryTimer = ClockTimer();
    QCoro::Task<void> loading = load();
    co_await loading;
    if (!self || !m_loaded)
        co_return;
    // The start-up call gave up when its load failed, so the first refresh is made up for here as
    // soon as a retry succeeds.
    QCoro::Task<void> refreshing = refreshSessionAfterStartup();
    co_await refreshing;
}

// ---- refresh ---------------------------------------------------------------

QCoro::Task<void> AuthService::refreshSessionAfterStartup()
{
    QPointer self(this);
    if (!m_loaded) {
        QCoro::Task<void> loading = load();
        co_await loading;
        if (!self)
            co_return;
    }
    // Nothing is lost by leaving: the failed load has armed the retry timer, which comes back to
    // this method once the credentials are read.
    if (!m_loaded)
        co_return;
    // A refresh token takes precedence. An access token on its own is the older single-token form
    // and has to be migrated. Both calls pass false for notify because this method emits changed()
    // itself at the end, which keeps it to one signal.
    if (!m_refreshToken.isEmpty()) {
        QCoro::Task<bool> refreshing = refreshAccessToken(false);
        co_await refreshing;
    } else if (!m_accessToken.isEmpty()) {
        QCoro::Task<bool> migrating = migrateLegacyToken(m_accessToken, false);
        co_await migrating;
    }
    if (!self)
        co_return;
    // The flag tells a proven rejection from a passing failure such as a timeout, since both come
    // back as false. The clearing reschedules and notifies by itself, hence the early return.
    if (m_rejected) {
        QCoro::Task<void> clearing = clearRejectedCredentials();
        co_await clearing;
        co_return;
    }
    // After a success the timer has been armed already and is merely replaced; this call matters
    // after a failure, which armed nothing.
    scheduleRefresh();
    Q_EMIT changed();
}

// The result tells the API client whether a new token was obtained. On failure the refresh timer
// stays as it was, so the periodic attempts go on independently of the failed request.
QCoro::Task<bool> AuthService::refreshForRequest()
{
    QPointer self(this);
    if (!m_loaded) {
        QCoro::Task<void> loading = load();
        co_await loading;
        if (!self)
            co_return false;
    }
    if (!m_loaded)
        co_return false;
    if (!m_refreshToken.isEmpty()) {
        QCoro::Task<bool> refreshing = refreshAccessToken(false);
        co_return co_await refreshing;
    }
    if (!m_accessToken.isEmpty()) {
        QCoro::Task<bool> migrating = migrateLegacyToken(m_accessToken, false);
        co_return co_await migrating;
    }
    co_return false;
}

void AuthService::scheduleRefresh()
{
    // The old timer goes first, so at most one refresh or migration is pending, and none when both
    // tokens are empty or when a refresh token has no known expiry.
    m_refreshTimer = ClockTimer();
    if (!m_refreshToken.isEmpty() && m_accessExpiresAt > 0) {
        // Aims at 300 s before expiry, held between 30 s and 3300 s. With 3600 s left the delay is
        // 3300; with 7200 s left, 6900 is cut to 3300; with 200 s left, -100 is raised to 30.
        const qint64 delay = std::clamp(m_accessExpiresAt - nowSeconds() - kRefreshLeadSeconds, kMinRefreshDelaySeconds,
                                        kMaxRefreshDelaySeconds);
        m_refreshTimer = m_clock.singleShot(std::chrono::seconds(delay), [this] { refreshFromTimer(); });
    } else if (m_refreshToken.isEmpty() && !m_accessToken.isEmpty()) {
        m_refreshTimer = m_clock.singleShot(kLegacyMigrationDelay, [this] { migrateFromTimer(); });
    }
}

QCoro::Task<void> AuthService::refreshFromTimer()
{
    QPointer self(this);
    QCoro::Task<bool> refreshing = refreshAccessToken(true);
    const bool refreshed = co_await refreshing;
    // After a success refreshAccessToken() has already armed the next timer and emitted the
    // signal, so nothing remains to be done.
    if (!self || refreshed)
        co_return;
    if (m_rejected) {
        QCoro::Task<void> clearing = clearRejectedCredentials();
        co_await clearing;
        co_return;
    }
    // A passing failure is retried against the unchanged expiry. If the timer fired 300 s before
    // expiry, the next delay works out at 0 or less and becomes 30 s, so attempts follow every 30
    // s until one succeeds or is rejected.
    scheduleRefresh();
}

QCoro::Task<void> AuthService::migrateFromTimer()
{
    QPointer self(this);
    QCoro::Task<bool> migrating = migrateLegacyToken(m_accessToken, true);
    const bool migrated = co_await migrating;
    if (!self || migrated)
        co_return;
    // A refused migration is tried again too: only a start-up refusal signs out.
    scheduleRefresh();
}

QCoro::Task<bool> AuthService::refreshAccessToken(bool notify)
{
    QPointer self(this);
    const QString refresh = m_refreshToken.trimmed();
    if (refresh.isEmpty())
        co_return false;
    // The token and the generation are captured before the wait, so the flight can later tell
    // whether the credentials it was started with are still the current ones.
    const qint64 generation = m_generation;
    const auto start = [this, refresh, generation] { return performRefreshAccessToken(refresh, generation); };
    QCoro::Task<bool> flight = m_refresh.run(start);
    const bool refreshed = co_await flight;
    if (!self)
        co_return false;
    // This part runs for each caller that shares the flight. A caller with notify set therefore
    // gets its signal even if the request was started by one that did not want any; arming the
    // timer again just replaces it.
    if (refreshed) {
        scheduleRefresh();
        if (notify)
            Q_EMIT changed();
    }
    co_return refreshed;
}

QCoro::Task<bool> AuthService::performRefreshAccessToken(QString refreshToken, qint64 generation)
{
    QPointer self(this);
    // Clears the verdict of an earlier attempt. Otherwise a mere network failure now would leave
    // the old flag set, and the timer or start-up path would sign the user out.
    m_rejected = false;
    Answer answer;
    try {
        Json body = Json::object();
        body["refresh_token"] = json::fromString(refreshToken);
        QCoro::Task<Answer> request = post(formRequest("refresh", body));
        // Throws on a failed connection and also on an answer that is not JSON. Both end as an
        // ordinary failure without a rejection, so an HTML error page from a proxy cannot cost the
        // user the sign-in.
        answer = co_await request;
    } catch (...) {
        printFailure(QStringLiteral("[auth] token refresh failed: "), std::current_exception());
        co_return false;
    }
    if (!self)
        co_return false;
    // A sign-in, sign-out, load or clear since the request makes its answer
    // stale, and so does a refresh token replaced meanwhile.
    const bool current = generation == m_generation && m_refreshToken.trimmed() == refreshToken;
    if (!answer.accepted()) {
        // A refusal counts only for the credentials it was about. If token A is refused after the
        // user has signed in again with token B, current is false and B is not marked as rejected.
        if (current)
            m_rejected = isAuthoritativeCredentialRejection(answer.status, answer.body);
        co_return false;
    }
    if (!current)
        co_return false;
    m_rejected = false;
    m_accessToken = json::textForm(answer.body, "token");
    // The cloud may or may not send a new refresh token. An empty one leaves the current token in
    // use, since overwriting it would end the ability to refresh.
    if (const QString next = json::textForm(answer.body, "refresh_token").trimmed(); !next.isEmpty())
        m_refreshToken = next;
    // The new tokens are in memory before the store is written. If writing fails the result is
    // false although the fields keep them; self is tested because the service may have gone during
    // the write.
    QCoro::Task<bool> storing = storeTokenAnswer(answer.body);
    const bool stored = co_await storing;
    co_return stored && self;
}

QCoro::Task<bool> AuthService::migrateLegacyToken(QString legacyToken, bool notify)
{
    QPointer self(this);
    // A held refresh token means the conversion is already done. An empty token has nothing to
    // convert, which also covers a timer firing after the fields were cleared.
    if (legacyToken.trimmed().isEmpty() || !m_refreshToken.isEmpty())
        co_return false;
    m_rejected = false;
    // Migration is not single-flight, so the generation and the refresh-token test after the wait
    // take over the job of sorting out overlapping attempts.
    const qint64 generation = m_generation;
    Answer answer;
    try {
        Json body = Json::object();
        body["legacy_token"] = json::fromString(legacyToken);
        addDeviceFields(body);
        QCoro::Task<Answer> request = post(formRequest("migrate", body));
        answer = co_await request;
    } catch (...) {
        printFailure(QStringLiteral("[auth] token migration failed: "), std::current_exception());
        co_return false;
    }
    // An answer that arrives after a sign-out or another sign-in must not
    // bring the old account back. Start-up and a request's 401 retry may
    // convert the same token at once: once one of them holds a token pair,
    // the cloud's refusal of the other must not count as a rejection.
    if (!self || generation != m_generation || !m_refreshToken.isEmpty())
        co_return false;
    if (!answer.accepted()) {
        const int status = answer.status;
        // Here the status alone decides, unlike for a refresh, where the error text must match
        // too. A 429 or 500 leaves the flag false, so the token is kept and tried again.
        m_rejected = status == 400 || status == 401 || status == 403 || status == 410;
        co_return false;
    }
    m_rejected = false;
    m_accessToken = json::textForm(answer.body, "token");
    m_refreshToken = json::textForm(answer.body, "refresh_token");
    QCoro::Task<bool> storing = storeTokenAnswer(answer.body);
    const bool stored = co_await storing;
    if (!stored || !self)
        co_return false;
    // Looks at the fields just taken over: with a refresh token and an expiry it plans a refresh;
    // if the accepted answer brought an access token but an empty refresh token, it plans another
    // migration in 300 s and the result below is false.
    scheduleRefresh();
    if (notify)
        Q_EMIT changed();
    co_return !m_refreshToken.isEmpty();
}

// ---- storing ---------------------------------------------------------------

QCoro::Task<bool> AuthService::storeTokenAnswer(Json body)
{
    if (const auto email = json::presentTextForm(body, "email"))
        m_email = *email;
    if (const auto expiresAt = decimalInteger(body, "access_expires_at"))
        m_accessExpiresAt = *expiresAt;
    // Nothing of this object is touched after the wait: the callers check
    // their own guard.
    try {
        bindAuthenticatedDevice(body);
        QCoro::Task<void> storing = persist();
        co_await storing;
    } catch (...) {
        printFailure(QStringLiteral("[auth] new credentials not stored: "), std::current_exception());
        co_return false;
    }
    co_return true;
}

void AuthService::bindAuthenticatedDevice(const Json &body)
{
    const QString deviceId = json::textForm(body, "device_id").trimmed();
    // An answer that names no device leaves the existing binding as it is.
    if (!deviceId.isEmpty())
        m_context.devices.bindAuthenticatedDeviceId(deviceId);
}

// Writes whatever the fields hold at the time, and an empty token removes its entry, so the same
// method stores a sign-in and wipes a sign-out. The fields must be set before the call. Errors are
// passed to the caller.
QCoro::Task<void> AuthService::persist()
{
    QPointer self(this);
    CredentialStore &credentials = m_context.credentials;
    const QString refreshKey = key(kRefreshTokenKey);
    const QString tokenKey = key(kTokenKey);
    // The refresh token goes first: if the process ends between the two writes, the stored refresh
    // token can still obtain a new access token.
    if (const QString refresh = m_refreshToken; refresh.isEmpty()) {
        co_await credentials.remove(refreshKey);
    } else {
        co_await credentials.write(refreshKey, refresh);
    }
    if (!self)
        co_return;
    if (const QString access = m_accessToken; access.isEmpty()) {
        co_await credentials.remove(tokenKey);
    } else {
        co_await credentials.write(tokenKey, access);
    }
    if (!self)
        co_return;
    PreferenceStore &preferences = m_context.preferences;
    // The plain token is removed here as well. A leftover one would be picked up by
    // loadFromStorage() after a sign-out, when the credential store is empty, and would bring the
    // account back. The chain stops at the first step that fails.
    if (!preferences.remove(tokenKey) || !preferences.setString(key(kEmailKey), m_email)
        || !preferences.setInteger(key(kAccessExpiryKey), m_accessExpiresAt))
        throw StateError(QStringLiteral("the sign-in could not be stored in the preferences"));
}

// Changes memory only. Both callers raise m_generation just before, without a wait in between, and
// call persist() afterwards to carry the cleared state to the stores.
void AuthService::clearCredentialFields()
{
    m_accessToken.clear();
    m_email.clear();
    m_refreshToken.clear();
    m_accessExpiresAt = 0;
    m_rejected = false;
}

QCoro::Task<void> AuthService::clearRejectedCredentials()
{
    QPointer self(this);
    // Copied before the fields are cleared, because the session cache below is found by this
    // e-mail.
    const QString email = m_email;
    ++m_generation;
    clearCredentialFields();
    try {
        QCoro::Task<void> storing = persist();
        co_await storing;
    } catch (...) {
        // Nobody awaits this clear; the credentials are gone from memory.
        printFailure(QStringLiteral("[auth] cleared credentials not stored: "), std::current_exception());
    }
    if (!self)
        co_return;
    QCoro::Task<void> clearing = clearSessionCache(email);
    co_await clearing;
    if (!self)
        co_return;
    // With both tokens empty this just cancels the timer. If someone signed in during the waits
    // above, it arms the timer for the new credentials instead.
    scheduleRefresh();
    Q_EMIT changed();
}

// No member is used after the first wait, which is why there is no QPointer here, unlike in the
// neighbouring coroutines.
QCoro::Task<void> AuthService::clearSessionCache(QString email)
{
    SessionCacheService &files = m_context.sessionCache;
    const QString prefix = QStringLiteral("[session-cache] clear failed: ");
    // Both start at once; each failure is reported and neither is passed on.
    QCoro::Task<void> fileClear = files.clearAccount(email);
    QCoro::Task<void> snapshotClear = AccountSnapshotStore::clearAccount(m_context.snapshots, email);
    // Each wait has its own handler, so a failure to clear the files does not skip waiting for the
    // snapshots.
    try {
        co_await fileClear;
    } catch (...) {
        printFailure(prefix, std::current_exception());
    }
    try {
        co_await snapshotClear;
    } catch (...) {
        printFailure(prefix, std::current_exception());
    }
}

// ---- sign-in ---------------------------------------------------------------

void AuthService::addDeviceFields(Json &body)
{
    body["device_id"] = json::fromString(m_context.devices.deviceId());
    body["device_name"] = json::fromString(DeviceRegistryService::deviceName());
    body["platform"] = clientPlatformName();
    body["device_kind"] = "desktop";
}

bool AuthService::signsIn(const Json &body)
{
    // Accepted without a token or an account would leave nobody signed in
    // while the caller is told it worked.
    return !json::textForm(body, "token").trimmed().isEmpty() && !json::textForm(body, "email").trimmed().isEmpty();
}

QCoro::Task<std::optional<QString>> AuthService::login(QString account, QString password)
{
    try {
        Json body = Json::object();
        body["username"] = json::fromString(account);
        body["password"] = json::fromString(password);
        QCoro::Task<std::optional<Answer>> submitting =
            submitAccountForm("login", std::move(body), QStringLiteral("sign-in closed"));
        const std::optional<Answer> refused = co_await submitting;
        // An empty optional means the answer was accepted and taken over; a value is the refusal
        // whose text and status pick the message. Only locals and static functions are used from
        // here on, so the service may be gone by now.
        if (!refused)
            co_return std::nullopt;
        const QString error =
            refused->body.is_object() ? json::presentTextForm(refused->body, "error").value_or(QString()) : QString();
        co_return loginErrorMessage(error, refused->status);
    } catch (...) {
        co_return kConnectionFailedPrefix + errorMessage(std::current_exception());
    }
}

QCoro::Task<std::optional<QString>> AuthService::registerAccount(QString email, QString password, QString inviteCode)
{
    try {
        Json body = Json::object();
        body["email"] = json::fromString(email);
        body["password"] = json::fromString(password);
        body["invite_code"] = json::fromString(inviteCode);
        QCoro::Task<std::optional<Answer>> submitting =
            submitAccountForm("register", std::move(body), QStringLiteral("registration closed"));
        const std::optional<Answer> refused = co_await submitting;
        if (!refused)
            co_return std::nullopt;
        co_return registrationErrorMessage(json::textForm(refused->body, "error"), refused->status);
    } catch (...) {
        co_return kConnectionFailedPrefix + errorMessage(std::current_exception());
    }
}

QCoro::Task<std::optional<AuthService::Answer>> AuthService::submitAccountForm(const char *route, Json body,
                                                                               QString closedText)
{
    QPointer self(this);
    addDeviceFields(body);
    QCoro::Task<Answer> request = post(formRequest(route, body));
    Answer answer = co_await request;
    // The caller must be told something even though the service is gone, and an empty result would
    // mean success. The exception becomes the connection-failure text in login() and
    // registerAccount().
    if (!self)
        throw ConnectionError(closedText);
    if (answer.accepted() && signsIn(answer.body)) {
        QCoro::Task<void> accepting = acceptSignedInResponse(answer.body);
        co_await accepting;
        co_return std::nullopt;
    }
    // Also reached by an accepted answer that lacks a token or an e-mail. For a sign-in with
    // status 200 and no error text, loginErrorMessage() then gives the plain "登录失败".
    co_return answer;
}

QString AuthService::loginErrorMessage(const QString &error, int status)
{
    const QString refusal = error.trimmed();
    if (refusal == QLatin1String("invalid account or password"))
        return QStringLiteral("账号或密码错误");
    // Either sign is enough: the error text with another status, or status 429 with a different
    // text. Wrong credentials are tested first and keep their message even with 429.
    if (refusal == QLatin1String("too many requests") || status == 429)
        return QStringLiteral("尝试次数过多，请稍后再试");
    if (refusal.isEmpty())
        return kLoginFailed;
    return kLoginFailed + QStringLiteral("：") + refusal;
}

QString AuthService::registrationErrorMessage(const QString &error, int status)
{
    static const QList<std::pair<QString, QString>> known{
        {QStringLiteral("invalid invite code"), QStringLiteral("邀请码无效")},
        {QStringLiteral("invite code expired"), QStringLiteral("邀请码已过期")},
        {QStringLiteral("invite code used up"), QStringLiteral("邀请码已用完")},
        {QStringLiteral("account already exists"), QStringLiteral("该邮箱已注册，请直接登录")},
        {QStringLiteral("invalid registration fields"), QStringLiteral("请填写有效邮箱，密码至少 8 位")},
    };
    // The comparison is exact, without trimming or change of case. Known texts win over status
    // 429, and an unknown refusal ends in the general message below without showing the cloud's
    // text, unlike a sign-in.
    for (const auto &[cloudError, text] : known) {
        if (error == cloudError)
            return text;
    }
    if (error == QLatin1String("too many requests") || status == 429)
        return QStringLiteral("尝试次数过多，请稍后再试");
    return QStringLiteral("注册失败");
}

QCoro::Task<void> AuthService::acceptSignedInResponse(Json body)
{
    QPointer self(this);
    // Raised before the first wait, so a refresh or migration still running for the previous
    // credentials cannot overwrite the new ones.
    ++m_generation;
    m_accessToken = json::textForm(body, "token");
    m_refreshToken = json::textForm(body, "refresh_token");
    m_email = json::textForm(body, "email");
    // Accepts the expiry as a number or as text: 1700000000 and "1700000000" give the same value.
    // If neither can be read it becomes 0, so the token counts as not expiring and no refresh is
    // scheduled.
    std::optional<qint64> expiresAt = json::integer(body, "access_expires_at");
    if (!expiresAt)
        expiresAt = decimalInteger(body, "access_expires_at");
    m_accessExpiresAt = expiresAt.value_or(0);
    bindAuthenticatedDevice(body);
    m_rejected = false;
    QCoro::Task<void> storing = persist();
    co_await storing;
    if (!self)
        co_return;
    scheduleRefresh();
    Q_EMIT changed();
}

// ---- sign-out --------------------------------------------------------------

QCoro::Task<void> AuthService::logout()
{
    QPointer self(this);
    // Both values are copied before the waits, since hooks run in between and the fields are
    // cleared further down, while the cache clearing still needs the e-mail.
    const QString email = m_email;
    const QString accessToken = m_accessToken;
    // Stops a timed refresh from starting and replacing the tokens while the hooks and the cloud
    // request are running.
    m_refreshTimer = ClockTimer();
    // Without an access token there is nothing to give the hooks or the cloud, so only the local
    // part runs. An expired token is still sent, because the field is tested and not token().
    if (!accessToken.isEmpty()) {
        // A copy: a hook may add or remove hooks while it runs.
        const QList<Keyed<BeforeLogoutHook>> hooks = m_beforeLogoutHooks;
        for (const Keyed<BeforeLogoutHook> &entry : hooks) {
            try {
                // The callable is held in a local for as long as its task runs: a lambda that is
                // itself a coroutine reads its captures from the closure object, which must
                // outlive the task.
                const BeforeLogoutHook hook = entry.operation;
                QCoro::Task<void> running = hook(accessToken);
                co_await running;
            } catch (...) {
                printFailure(QStringLiteral("[auth] sign-out hook failed: "), std::current_exception());
            }
            if (!self)
                co_return;
        }
        try {
            // The token being signed out, whatever a hook did meanwhile.
            ApiRequest request = api_routes::routeRequest("POST", authPath("logout"), kLogoutTimeout);
            request.headerSet = ApiHeaderSet::authorization;
            request.token = accessToken;
            // Uses send() and not post(), as the answer's status and body make no difference to
            // the local sign-out and need not be decoded.
            QCoro::Task<ApiAnswer> sending = send(std::move(request));
            co_await sending;
        } catch (...) {
            // The local sign-out goes on whatever became of the cloud's.
            printFailure(QStringLiteral("[auth] cloud sign-out failed: "), std::current_exception());
        }
        if (!self)
            co_return;
    }

    ++m_generation;
    clearCredentialFields();
    // Cancelled a second time because a refresh that was already in flight may have finished
    // during the waits above and armed a new timer.
    m_refreshTimer = ClockTimer();
    // The error is kept for the end, so that a store failure does not prevent the cache clearing,
    // the cleanups and the signal.
    std::exception_ptr notStored;
    try {
        QCoro::Task<void> storing = persist();
        co_await storing;
    } catch (...) {
        notStored = std::current_exception();
    }
    if (!self)
        co_return;
    QCoro::Task<void> clearing = clearSessionCache(email);
    co_await clearing;
    if (!self)
        co_return;
    // Copied for the same reason as the hooks: a cleanup may change the list while it runs. A
    // failing cleanup is printed and the next one still runs.
    const QList<Keyed<SignOutCleanup>> cleanups = m_signOutCleanups;
    for (const Keyed<SignOutCleanup> &entry : cleanups) {
        try {
            const SignOutCleanup cleanup = entry.operation;
            QCoro::Task<void> running = cleanup();
            co_await running;
        } catch (...) {
            printFailure(QStringLiteral("[auth] sign-out cleanup failed: "), std::current_exception());
        }
        if (!self)
            co_return;
    }
    // Memory is signed out whatever the store said; listeners must see it.
    Q_EMIT changed();
    if (notStored)
        std::rethrow_exception(notStored);
}

QCoro::Task<std::optional<QString>> AuthService::requestAccountDeletion(QString password)
{
    if (!isLoggedIn())
        co_return QStringLiteral("请先登录");
    if (password.isEmpty())
        co_return QStringLiteral("请输入当前密码");
    QPointer self(this);
    try {
        Json body = Json::object();
        body["password"] = json::fromString(password);
        body["confirmation"] = "DELETE";
        const QStringList path{QStringLiteral("api"), QStringLiteral("account"), QStringLiteral("deletion-request")};
        ApiRequest request = api_routes::routeRequest("POST", path, body, kRequestTimeout);
        request.exactHeaders = HttpHeaders{
            {"Content-Type", "application/json"}, authorizationSlot(), {"X-Kelvra-Distribution", "direct"}};
        request.token = m_accessToken;
        QCoro::Task<Answer> deleting = post(std::move(request));
        const Answer answer = co_await deleting;
        if (!self)
            co_return kConnectionFailedRetryLater;
        // Any 2xx status counts, for example 202, and the body's "ok" is not looked at, unlike in
        // Answer::accepted(). The local sign-out follows at once.
        if (answer.status >= 200 && answer.status <= 299) {
            QCoro::Task<void> signingOut = logout();
            co_await signingOut;
            co_return std::nullopt;
        }
        // Two known refusals get their own wording and any other text is shown as the cloud sent
        // it; the general message appears only when there is no text.
        const QString error = json::textForm(answer.body, "error").trimmed();
        if (error == QLatin1String("invalid account or password"))
            co_return QStringLiteral("密码错误");
        if (error == QLatin1String("deletion already requested"))
            co_return QStringLiteral("删除申请已提交");
        if (error.isEmpty())
            co_return QStringLiteral("提交删除申请失败");
        co_return error;
    } catch (...) {
        co_return kConnectionFailedRetryLater;
    }
}

// ---- hooks, wiring, disposal -------------------------------------------------

void AuthService::addBeforeLogoutHook(const QString &hookKey, BeforeLogoutHook hook)
{
    addUnlessPresent(m_beforeLogoutHooks, hookKey, std::move(hook));
}

void AuthService::removeBeforeLogoutHook(const QString &hookKey)
{
    m_beforeLogoutHooks.removeIf([&](const auto &entry) { return entry.key == hookKey; });
}

void AuthService::addSignOutCleanup(const QString &cleanupKey, SignOutCleanup cleanup)
{
    addUnlessPresent(m_signOutCleanups, cleanupKey, std::move(cleanup));
}

void AuthService::removeSignOutCleanup(const QString &cleanupKey)
{
    m_signOutCleanups.removeIf([&](const auto &entry) { return entry.key == cleanupKey; });
}

ApiServiceOptions AuthService::apiServiceOptions(ApiServiceOptions options)
{
    // The lambdas hold a QPointer and not this, so an API client may outlive the service. Token
    // and e-mail are read at each call, so a refreshed token is seen without building new options.
    // The other members of the options pass through unchanged.
    QPointer self(this);
    options.userTokenProvider = [self]() -> std::optional<QString> {
        return self ? std::optional<QString>(self->token()) : std::nullopt;
    };
    options.accountIdProvider = [self]() -> std::optional<QString> {
        return self ? std::optional<QString>(self->email()) : std::nullopt;
    };
    // The lambda is not a coroutine but hands on the task of one, so nothing in that task depends
    // on the lambda's captures staying alive.
    options.authRefreshProvider = [self]() -> QCoro::Task<bool> {
        return self ? self->refreshForRequest() : noRefresh();
    };
    return options;
}

void AuthService::dispose()
{
    // The timers are cancelled before the client is closed so that they start no new request.
    // m_disposed is set before m_api->dispose(), so a coroutine resumed by a failing request gets
    // an error from api() and not the closed client.
    m_refreshTimer = ClockTimer();
    m_loadRetryTimer = ClockTimer();
    m_disposed = true;
    m_api->dispose();
    QObject::disconnect(this, &AuthService::changed, nullptr, nullptr);
}

// ---- HTTP --------------------------------------------------------------------

ApiService &AuthService::api()
{
    // send() calls this inside its coroutine, so the error reaches callers when they await the
    // task, where their handlers treat it like a failed connection.
    if (m_disposed)
        throw ConnectionError(QStringLiteral("the sign-in client is closed"));
    return *m_api;
}

QCoro::Task<ApiAnswer> AuthService::send(ApiRequest request)
{
    // Raises ArgumentError for an address the tokens must not go to.
    request.baseUrl = m_baseUrl ? m_baseUrl() : QString();
    ApiService &service = api();
    co_return co_await service.fetch(std::move(request));
}

// The status is passed on without judgement: a 401 with a JSON body is an Answer, not an
// exception, so callers can read its error text. A 502 with an HTML page raises FormatError with
// "HTTP 502" in its message.
QCoro::Task<AuthService::Answer> AuthService::post(ApiRequest request)
{
    QCoro::Task<ApiAnswer> exchange = send(std::move(request));
    const ApiAnswer answer = co_await exchange;
    std::optional<Json> decoded = json::parse(answer.body);
    if (!decoded)
        throw FormatError(QStringLiteral("the answer is not JSON (HTTP ") + QString::number(answer.statusCode)
                          + QLatin1Char(')'));
    co_return Answer{answer.statusCode, std::move(*decoded)};
}
