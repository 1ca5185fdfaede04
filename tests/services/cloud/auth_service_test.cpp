/*
 * Checks how the account's sign-in state is loaded, refreshed, migrated, replaced and cleared.
 * That state is spread over the service itself, the credential store that holds the tokens, and
 * the preferences with email, expiry and device id, so tests compare these with one another after
 * a step. A test seeds the stores before the service loads them, scripts the cloud's routes, runs
 * a task and then looks at the request, the stores and the next timer on a virtual clock. Answers
 * held open as streams let two calls overlap in a known order.
 */
#include "services/cloud/auth_service.h"

#include "core/json_object.h"
#include "services/account_sync/account_snapshot_store.h"
#include "services/cloud/api_service.h"

#include "support/account_stack.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/sent_requests.h"
#include "support/temp_dir.h"

#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

constexpr const char *kAccount = "ann@example.com";
// The preference that holds this device's id. A device id in the cloud's answer replaces the value
// stored here.
const QString kDeviceKey = QStringLiteral("account_device.id");
// Sign-in, registration, refresh and migration: the cloud's sign-in routes
// read this field alone, and no credentials go with a form.
const FakeHeaders kFormHeaders{{"Content-Type", "application/json"}};

QByteArray signedIn(const char *token, const char *refresh, qint64 expiresAt, const char *deviceId = "")
{
    // The expiry is written as text here, while the sign-in test sends it as a number; the service
    // has to read both.
    Json body = {{"ok", true}, {"token", token}, {"refresh_token", refresh}, {"email", kAccount},
                 {"access_expires_at", std::to_string(expiresAt)}};
    // Without a device id the member is left out entirely. An empty refresh token, by contrast, is
    // still sent as an empty member.
    if (*deviceId)
        body["device_id"] = deviceId;
    return json::dump(body);
}

// The service is a member of this class and the stores, clock and cloud belong to its base, so the
// service is destroyed before what it uses.
class AuthServiceTest : public AccountStack, public ::testing::Test {
protected:
    // A fixed device id makes the request bodies predictable, so that tests can compare them as
    // whole texts.
    void SetUp() override { ASSERT_TRUE(preferences.setString(kDeviceKey, QStringLiteral("kelvra_1_dev"))); }

    AuthService &service()
    {
        // Created on first use and not yet loaded, which leaves a test time to fill the stores.
        // Later calls return the same object.
        if (!m_auth) {
            // The extra slashes at the end of the address have to be dropped when a route is
            // appended, since the scripted paths start with a single one.
            m_auth = std::make_unique<AuthService>([this]() -> QString { return cloud.url() + QStringLiteral("//"); },
                                                   authContext());
            // Counts notifications of this service only; tests that construct an AuthService of
            // their own leave the count alone.
            QObject::connect(m_auth.get(), &AuthService::changed, [this] { ++changes; });
        }
        return *m_auth;
    }

    // Follows the virtual clock, so an expiry computed as now() + 3600 stays exactly that far off
    // until a test advances time.
    qint64 now() const { return clock.now().secondsSinceEpoch(); }

    // The credentials a previous run left behind.
    void seed(const QString &access, const QString &refresh, qint64 expiresAt)
    {
        QMap<QString, QString> values;
        // An empty argument leaves its key out instead of storing an empty value, as if that token
        // had never been received.
        if (!access.isEmpty())
            values.insert(QStringLiteral("user_auth.token"), access);
        if (!refresh.isEmpty())
            values.insert(QStringLiteral("user_auth.refresh_token"), refresh);
        credentials.setValues(values);
        // ASSERT_TRUE returns from this function only, so after a failure here the calling test
        // still goes on.
        ASSERT_TRUE(preferences.setString(QStringLiteral("user_auth.email"), QString::fromUtf8(kAccount)));
        ASSERT_TRUE(preferences.setInteger(QStringLiteral("user_auth.access_expire_at"), expiresAt));
    }

    // Seeding comes before the load, which reads the stores. The load itself notifies once, so
    // tests that count a later change either note the number first or include that one.
    void loadSeeded(const QString &access, const QString &refresh, qint64 expiresAt)
    {
        seed(access, refresh, expiresAt);
        waitForTask(service().load());
    }

    std::optional<QString> stored(const char *key) const
    {
        // Kept in a local, so the iterator stays valid until its value has been copied out. A
        // missing key gives nullopt, which differs from a key with an empty value.
        const auto values = credentials.values();
        const auto it = values.constFind(QString::fromUtf8(key));
        return it == values.cend() ? std::nullopt : std::optional<QString>(*it);
    }

    int changes = 0;

private:
    std::unique_ptr<AuthService> m_auth;
};

// ---- loading and refreshing -------------------------------------------------

TEST_F(AuthServiceTest, RestoresFromARefreshTokenAlone)
{
    // With a refresh token alone the user is not logged in yet, but the session can be restored.
    // The spaces around r1 must be gone by the time it is sent.
    loadSeeded(QString(), QStringLiteral(" r1 "), 0);
    AuthService &auth = service();
    EXPECT_TRUE(auth.isLoaded());
    EXPECT_FALSE(auth.isLoggedIn());
    EXPECT_TRUE(auth.hasRestorableSession());
    EXPECT_EQ(clock.activeTimerCount(), 0) << "a refresh token without a known expiry gets no timer";

    // The answer's refresh token and device id are padded with spaces too, and both are expected
    // to be stored without them.
    cloud.on("POST", "/api/auth/refresh", FakeResponse::json(200, signedIn("a2", " r2 ", now() + 3600, " dev-9 ")));
    const int before = changes;
    waitForTask(auth.refreshSessionAfterStartup());

    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_EQ(auth.token(), QStringLiteral("a2"));
    EXPECT_EQ(auth.refreshToken(), QStringLiteral("r2"));
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(stored("user_auth.token"), QStringLiteral("a2"));
    EXPECT_EQ(stored("user_auth.refresh_token"), QStringLiteral("r2"));
    EXPECT_EQ(preferences.integer(QStringLiteral("user_auth.access_expire_at")), now() + 3600);
    EXPECT_EQ(preferences.string(kDeviceKey), QStringLiteral("dev-9"));
    // The timer runs 300 s ahead of the expiry: 3600 - 300 = 3300.
    EXPECT_EQ(clock.nextTimerIn(), std::chrono::seconds(3300));

    const FakeRequest &request = cloud.lastRequest();
    EXPECT_EQ(request.body, R"({"refresh_token":"r1"})");
    EXPECT_EQ(chosenHeaders(request), kFormHeaders);
}

TEST_F(AuthServiceTest, MovesAPlainTokenIntoTheCredentialStoreAndMigratesIt)
{
    // The token lies in the preferences here, not in the credential store. Loading has to move it
    // across, trim it and delete the plain copy.
    ASSERT_TRUE(preferences.setString(QStringLiteral("user_auth.token"), QStringLiteral(" legacy ")));
    ASSERT_TRUE(preferences.setString(QStringLiteral("user_auth.email"), QString::fromUtf8(kAccount)));
    AuthService &auth = service();
    waitForTask(auth.load());

    EXPECT_EQ(stored("user_auth.token"), QStringLiteral("legacy"));
    EXPECT_FALSE(preferences.contains(QStringLiteral("user_auth.token")));
    EXPECT_TRUE(auth.isLoggedIn());
    // A single token signs the user in but cannot restore a session, because that takes a refresh
    // token.
    EXPECT_FALSE(auth.hasRestorableSession());
    // No expiry is known for this token, so the next attempt to migrate it is set a fixed 300 s
    // ahead.
    EXPECT_EQ(clock.nextTimerIn(), std::chrono::seconds(300));

    // Accepted without a refresh token: still a single-token sign-in.
    cloud.onSequence("POST", "/api/auth/migrate",
                     {FakeResponse::json(200, R"({"ok":true,"token":"a2"})"),
                      FakeResponse::json(200, signedIn("a3", "r3", now() + 7200))});
    waitForTask(auth.refreshSessionAfterStartup());
    EXPECT_EQ(auth.token(), QStringLiteral("a2"));
    EXPECT_TRUE(auth.refreshToken().isEmpty());
    EXPECT_EQ(clock.nextTimerIn(), std::chrono::seconds(300));
    const Json expected = {{"legacy_token", "legacy"},
                           {"device_id", "kelvra_1_dev"},
                           {"device_name", DeviceRegistryService::deviceName().toStdString()},
                           {"platform", "linux"},
                           {"device_kind", "desktop"}};
    EXPECT_EQ(cloud.lastRequest().body, json::dump(expected));
    EXPECT_EQ(chosenHeaders(cloud.lastRequest()), kFormHeaders);

    // Fires the timer set after the first answer. The second migration has to send a2, the token
    // that answer brought, and not the original one.
    clock.advance(std::chrono::seconds(300));
    ASSERT_TRUE(waitUntil([&] { return !auth.refreshToken().isEmpty(); }));
    EXPECT_EQ(cloud.lastRequest().json()["legacy_token"], "a2");
    EXPECT_EQ(stored("user_auth.refresh_token"), QStringLiteral("r3"));
    // The expiry was 7200 s away when scripted and is 6900 s away after the advance. Taking off
    // the lead of 300 leaves 6600, which is cut to the longest wait of 3300.
    EXPECT_EQ(clock.nextTimerIn(), std::chrono::seconds(3300));
}

TEST_F(AuthServiceTest, AStartUpMigrationRefusedForGoodSignsOut)
{
    // A refusal with 400, 401, 403 or 410 is final and signs the user out. 500 and 429 may pass,
    // so the token and the email stay for a later try.
    const std::pair<int, bool> cases[] = {{400, true}, {401, true}, {403, true}, {410, true}, {500, false}, {429, false}};
    for (const auto &[status, cleared] : cases) {
        SCOPED_TRACE(status);
        // Seeded again in each round, as the round before may have cleared the stores.
        seed(QStringLiteral("legacy"), QString(), 0);
        AuthService auth([this] { return cloud.url(); }, authContext());
        cloud.on("POST", "/api/auth/migrate", FakeResponse::json(status, R"({"error":"nope"})"));
        // No load comes first: the start-up refresh is expected to read the stored credentials on
        // its own.
        waitForTask(auth.refreshSessionAfterStartup());
        EXPECT_EQ(auth.isLoggedIn(), !cleared);
        EXPECT_EQ(stored("user_auth.token").has_value(), !cleared);
        EXPECT_EQ(preferences.string(QStringLiteral("user_auth.email")), cleared ? QString() : QString::fromUtf8(kAccount));
    }
}

TEST_F(AuthServiceTest, ARefusalOfAnOverlappingMigrationKeepsTheTokenPairAnotherOneGot)
{
    loadSeeded(QStringLiteral("legacy"), QString(), 0);
    AuthService &auth = service();
    // Both answers send their head and then stay open, so the test decides when each is complete.
    // The first request gets the refusal and the second the token pair.
    cloud.onSequence("POST", "/api/auth/migrate", {FakeResponse::streamed(401), FakeResponse::streamed(200)});
    // Start-up converts the token while a request's 401 retry does the same;
    // the cloud honours the first conversion it sees and refuses the other.
    auto startUp = startTask(auth.refreshSessionAfterStartup());
    // Waiting for each stream before starting the next call fixes which request receives which
    // answer.
    ASSERT_TRUE(cloud.waitForStreams(1));
    auto retry = startTask(auth.refreshForRequest());
    ASSERT_TRUE(cloud.waitForStreams(2));
    // The second request is answered first, so the account already holds its new pair when the
    // refusal of the old token arrives.
    FakeStream converted = cloud.stream(1);
    converted.write(signedIn("a2", "r2", now() + 7200));
    converted.finish();
    ASSERT_TRUE(waitUntil([&] { return retry->done; }));
    EXPECT_TRUE(*retry->value);

    FakeStream refused = cloud.stream(0);
    refused.write(R"({"error":"legacy token already migrated"})");
    refused.finish();
    ASSERT_TRUE(waitUntil([&] { return startUp->done; }));

    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_EQ(auth.refreshToken(), QStringLiteral("r2"));
    // The refusal concerns a token that is no longer in use, so it must neither sign out nor mark
    // the new credentials as rejected.
    EXPECT_FALSE(auth.credentialsRejected());
    EXPECT_EQ(stored("user_auth.refresh_token"), QStringLiteral("r2"));
    EXPECT_EQ(clock.nextTimerIn(), std::chrono::seconds(3300));
}

TEST_F(AuthServiceTest, RefreshTimerLeadsTheExpiryWithinItsBounds)
{
    struct Case {
        const char *name;
        const char *access;
        const char *refresh;
        qint64 expiresIn; // 0: unknown
        std::optional<qint64> timerSeconds;
    };
    // The timer is set to the time left minus 300 s, held between 30 and 3300. So 600 gives 300,
    // 7200 gives 6900 and is cut to 3300, while 320 gives 20 and is raised to 30, as is an expiry
    // in the past. Without any token there is no timer, even if an expiry is stored.
    const Case cases[] = {
        {"ten_minutes", "a", "r", 600, 300},
        {"two_hours", "a", "r", 7200, 3300},
        {"just_under_the_lead", "a", "r", 320, 30},
        {"already_past", "a", "r", -60, 30},
        {"no_expiry", "a", "r", 0, std::nullopt},
        {"single_token", "a", "", 600, 300},
        {"nothing", "", "", 600, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An unknown expiry is stored as a plain 0; adding it to now() would turn it into an
        // expiry that is just being reached.
        seed(QString::fromUtf8(c.access), QString::fromUtf8(c.refresh), c.expiresIn ? now() + c.expiresIn : 0);
        // Lives for one case only. Its timer has to go with it, or the next case that expects no
        // timer would count this one.
        AuthService auth([this] { return cloud.url(); }, authContext());
        waitForTask(auth.load());
        if (c.timerSeconds)
            EXPECT_EQ(clock.nextTimerIn(), std::chrono::seconds(*c.timerSeconds));
        else
            EXPECT_EQ(clock.activeTimerCount(), 0);
    }
}

struct RejectionCase {
    const char *name;
    int status;
    const char *body;
    // Whether the answer counts as a final rejection. The refresh for a request then only records
    // it, and the refresh started by the timer signs out.
    bool cleared;
};

void PrintTo(const RejectionCase &c, std::ostream *out)
{
    *out << c.name;
}

// WithParamInterface supplies just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one AuthServiceTest already has.
class RefusedRefresh : public AuthServiceTest, public ::testing::WithParamInterface<RejectionCase> {};

TEST_P(RefusedRefresh, OnlyAnAuthoritativeRejectionClearsTheCredentials)
{
    const RejectionCase &c = GetParam();
    const QString snapshotKey = *AccountSnapshotStore::storageKeyFor(QString::fromUtf8(kAccount), QStringLiteral("devices"),
                                                                     QStringLiteral("list"));
    // Even an empty device list leaves a snapshot in the preferences, so the test can see whether
    // signing out removes it.
    waitForTask(devices.saveCachedDevices(QString::fromUtf8(kAccount), {}));
    loadSeeded(QStringLiteral("a1"), QStringLiteral("r1"), now() + 600);
    AuthService &auth = service();
    cloud.on("POST", "/api/auth/refresh", FakeResponse::text(c.status, c.body, "application/json"));

    // A refresh after a 401 never signs out, whatever the cloud says.
    EXPECT_FALSE(waitForTask(auth.refreshForRequest()));
    // The rejection is remembered while the session stays in place, leaving the decision to the
    // timer's refresh.
    EXPECT_EQ(auth.credentialsRejected(), c.cleared);
    EXPECT_TRUE(auth.hasRestorableSession());

    // The expiry was seeded 600 s ahead, so the timer is due after 600 - 300 = 300 s.
    clock.advance(std::chrono::seconds(300));
    if (c.cleared) {
        ASSERT_TRUE(waitUntil([&] { return !auth.hasRestorableSession(); }));
        // One request came from the refresh after a 401 and one from the timer.
        EXPECT_EQ(cloud.requestCount(), 2);
        EXPECT_FALSE(stored("user_auth.token"));
        EXPECT_FALSE(stored("user_auth.refresh_token"));
        EXPECT_FALSE(preferences.contains(snapshotKey)) << "the account's caches go with it";
        EXPECT_EQ(clock.activeTimerCount(), 0);
    } else {
        // Tried again, at the earliest after 30 s.
        ASSERT_TRUE(waitUntil([&] {
            // The new timer is set only after the answer has been handled, so request and timer
            // are awaited together. The expiry is now 300 s away; less the lead that leaves 0,
            // which is raised to 30.
            return cloud.requestCount() == 2 && clock.activeTimerCount() == 1 && clock.nextTimerIn() == 30s;
        }));
        EXPECT_TRUE(auth.hasRestorableSession());
        EXPECT_EQ(stored("user_auth.refresh_token"), QStringLiteral("r1"));
        EXPECT_TRUE(preferences.contains(snapshotKey));
    }
}

// A rejection needs both a status of 401 or 403 and a known text in the error member of an object.
// Case and surrounding spaces do not matter. The same text with 400 or 503, in an array or outside
// JSON leaves the credentials alone.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedRefresh, ::testing::Values(
    RejectionCase{"revoked_in_capitals", 401, R"({"error":" SESSION Revoked "})", true},
    RejectionCase{"invalid_refresh_token", 401, R"({"error":"invalid refresh token"})", true},
    RejectionCase{"account_disabled_403", 403, R"({"error":"account disabled"})", true},
    RejectionCase{"account_unavailable", 401, R"({"error":"Account Unavailable"})", true},
    RejectionCase{"other_401", 401, R"({"error":"token expired"})", false},
    RejectionCase{"revoked_text_on_400", 400, R"({"error":"session revoked"})", false},
    RejectionCase{"not_an_object", 401, R"(["session revoked"])", false},
    RejectionCase{"server_error", 503, R"({"error":"session revoked"})", false},
    RejectionCase{"not_json", 401, "session revoked", false}));

TEST_F(AuthServiceTest, ARefreshAnswerAfterSignOutChangesNothing)
{
    loadSeeded(QStringLiteral("a1"), QStringLiteral("r1"), now() + 600);
    AuthService &auth = service();
    // The answer is held open, so the sign-out can finish while the refresh is still waiting for
    // it.
    cloud.on("POST", "/api/auth/refresh", FakeResponse::streamed(200));
    cloud.on("POST", "/api/auth/logout", FakeResponse::json(200, "{}"));

    auto refresh = startTask(auth.refreshForRequest());
    ASSERT_TRUE(cloud.waitForStreams(1));
    waitForTask(auth.logout());
    EXPECT_FALSE(auth.hasRestorableSession());

    // A fully valid answer with tokens and a device id, so anything it changed would show. The
    // session it belongs to has ended, and the refresh must report failure and store nothing.
    const QByteArray late = signedIn("a2", "r2", now() + 3600, "dev-late");
    FakeStream stream = cloud.stream(0);
    stream.write(late);
    stream.finish();
    ASSERT_TRUE(waitUntil([&] { return refresh->done; }));
    EXPECT_FALSE(*refresh->value);
    EXPECT_FALSE(auth.isLoggedIn());
    EXPECT_TRUE(auth.email().isEmpty());
    EXPECT_FALSE(stored("user_auth.token"));
    EXPECT_FALSE(stored("user_auth.refresh_token"));
    EXPECT_EQ(preferences.string(kDeviceKey), QStringLiteral("kelvra_1_dev"));
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

TEST_F(AuthServiceTest, ConcurrentRefreshesShareOneRequest)
{
    loadSeeded(QStringLiteral("a1"), QStringLiteral("r1"), now() + 600);
    AuthService &auth = service();
    // Keeping the answer open guarantees that the first refresh is still running when the second
    // call comes.
    cloud.on("POST", "/api/auth/refresh", FakeResponse::streamed(200));
    auto first = startTask(auth.refreshForRequest());
    ASSERT_TRUE(cloud.waitForStreams(1));
    // The refresh timer's call joins the same request.
    auto second = startTask(auth.refreshAccessToken(true));
    FakeStream stream = cloud.stream(0);
    // The refresh token is empty here, which must not overwrite the one already held.
    stream.write(signedIn("a2", "", now() + 3600));
    stream.finish();
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    EXPECT_TRUE(*first->value);
    EXPECT_TRUE(*second->value);
    EXPECT_EQ(cloud.requests("POST", "/api/auth/refresh").size(), 1);
    EXPECT_EQ(auth.token(), QStringLiteral("a2"));
    EXPECT_EQ(auth.refreshToken(), QStringLiteral("r1")) << "an answer without a refresh token keeps the old one";
    // refreshForRequest stays silent, while the call that passes true asks for a notification.
    // Sharing one request therefore adds one change to the one from the load.
    EXPECT_EQ(changes, 2) << "the load, then only the notifying caller";
}

TEST_F(AuthServiceTest, AHangingCredentialStoreIsRetriedEveryTwoSeconds)
{
    seed(QStringLiteral("a1"), QStringLiteral("r1"), now() + 600);
    // Must be set before the load begins, so that the store gives no answer.
    credentials.setHold(true);
    AuthService &auth = service();
    auto loading = startTask(auth.load());
    // The load gives up on the store after 15 s. It then reports a failure instead of an empty
    // account, and notifies listeners of that as well.
    clock.advance(std::chrono::seconds(15));
    ASSERT_TRUE(waitUntil([&] { return loading->done; }));
    EXPECT_FALSE(auth.isLoaded());
    EXPECT_TRUE(auth.credentialLoadFailed());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(clock.nextTimerIn(), std::chrono::seconds(2));

    credentials.setHold(false);
    // Scripted before the clock moves, because the timer's retry goes straight on to the refresh
    // once the load succeeds.
    cloud.on("POST", "/api/auth/refresh", FakeResponse::json(200, signedIn("a2", "r2", now() + 3600)));
    clock.advance(std::chrono::seconds(2));
    // Loaded on the retry, then refreshed as at start.
    ASSERT_TRUE(waitUntil([&] { return auth.token() == QStringLiteral("a2"); }));
    EXPECT_TRUE(auth.isLoaded());
    EXPECT_FALSE(auth.credentialLoadFailed());
}

// ---- sign-in and registration ----------------------------------------------

TEST_F(AuthServiceTest, SignInStoresTheAnswerAndBindsTheDevice)
{
    waitForTask(service().load());
    AuthService &auth = service();
    // The expiry is a JSON number here, unlike in signedIn.
    Json answer = {{"ok", true}, {"token", "a1"}, {"refresh_token", "r1"}, {"email", kAccount},
                   {"access_expires_at", now() + 7200}, {"device_id", "dev-7"}};
    cloud.on("POST", "/api/auth/login", FakeResponse::json(200, json::dump(answer)));
    const int before = changes;

    // An empty result means success; otherwise it holds the text to show. The user signs in as
    // "ann", but the email kept for the account is the one from the answer.
    EXPECT_EQ(waitForTask(auth.login(QStringLiteral("ann"), QStringLiteral("pw"))), std::nullopt);
    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(auth.accessExpiresAt(), now() + 7200);
    EXPECT_EQ(stored("user_auth.refresh_token"), QStringLiteral("r1"));
    EXPECT_EQ(preferences.string(QStringLiteral("user_auth.email")), QString::fromUtf8(kAccount));
    EXPECT_EQ(preferences.string(kDeviceKey), QStringLiteral("dev-7"));
    EXPECT_EQ(clock.nextTimerIn(), std::chrono::seconds(3300));

    const FakeRequest &request = cloud.lastRequest();
    // The request still carries the old device id. The id from the answer, dev-7, takes its place
    // only afterwards.
    const Json expected = {{"username", "ann"},
                           {"password", "pw"},
                           {"device_id", "kelvra_1_dev"},
                           {"device_name", DeviceRegistryService::deviceName().toStdString()},
                           {"platform", "linux"},
                           {"device_kind", "desktop"}};
    EXPECT_EQ(request.body, json::dump(expected));
    EXPECT_EQ(chosenHeaders(request), kFormHeaders);
}

struct SignInCase {
    const char *name;
    bool registration;
    int status;
    const char *body;
    // Only the beginning of the message, since a connection failure adds its details after the
    // colon.
    const char *expected;
};

void PrintTo(const SignInCase &c, std::ostream *out)
{
    *out << c.name;
}

class SignInRefused : public AuthServiceTest, public ::testing::WithParamInterface<SignInCase> {};

TEST_P(SignInRefused, GivesTheUserText)
{
    const SignInCase &c = GetParam();
    const char *route = c.registration ? "/api/auth/register" : "/api/auth/login";
    cloud.on("POST", QString::fromUtf8(route), FakeResponse::text(c.status, c.body, "application/json"));
    // Nothing has been loaded at this point: both forms can be sent without a load before them.
    AuthService &auth = service();
    const std::optional<QString> error =
        c.registration ? waitForTask(auth.registerAccount(QStringLiteral("a@b.c"), QStringLiteral("pw"), QStringLiteral("INV")))
                       : waitForTask(auth.login(QStringLiteral("a@b.c"), QStringLiteral("pw")));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->startsWith(QString::fromUtf8(c.expected))) << error->toStdString();
    EXPECT_FALSE(auth.isLoggedIn());
    EXPECT_FALSE(stored("user_auth.token"));
}

// A listed error text goes before the status: 429 with a known invite error gives the invite
// message, and only an unknown text falls back to the one for too many attempts. Registration
// compares texts exactly, so a capital letter leads to the general message. Login adds an unknown
// error to its own message. An accepted answer must have ok as a real true, a token that is not
// blank and, for login, an email.
INSTANTIATE_TEST_SUITE_P(Cases, SignInRefused, ::testing::Values(
    SignInCase{"login_ok_false", false, 200, R"({"ok":false})", "登录失败"},
    SignInCase{"login_wrong_password", false, 401, R"({"error":"invalid account or password"})", "账号或密码错误"},
    SignInCase{"login_too_many", false, 429, R"({"error":"slow down"})", "尝试次数过多，请稍后再试"},
    SignInCase{"login_unknown_refusal", false, 403, R"({"error":"account locked"})", "登录失败：account locked"},
    SignInCase{"login_ok_as_text", false, 200, R"({"ok":"true","token":"t","email":"a@b.c"})", "登录失败"},
    SignInCase{"login_not_an_object", false, 500, R"(["error"])", "登录失败"},
    SignInCase{"login_not_json", false, 200, "<html>", "连接失败："},
    SignInCase{"login_accepted_without_token", false, 200, R"({"ok":true,"token":" ","email":"a@b.c"})", "登录失败"},
    SignInCase{"login_accepted_without_email", false, 200, R"({"ok":true,"token":"t"})", "登录失败"},
    SignInCase{"register_invalid_invite", true, 400, R"({"error":"invalid invite code"})", "邀请码无效"},
    SignInCase{"register_invite_expired", true, 400, R"({"error":"invite code expired"})", "邀请码已过期"},
    SignInCase{"register_invite_used_up", true, 400, R"({"error":"invite code used up"})", "邀请码已用完"},
    SignInCase{"register_exists", true, 409, R"({"error":"account already exists"})", "该邮箱已注册，请直接登录"},
    SignInCase{"register_fields", true, 400, R"({"error":"invalid registration fields"})", "请填写有效邮箱，密码至少 8 位"},
    SignInCase{"register_too_many", true, 400, R"({"error":"too many requests"})", "尝试次数过多，请稍后再试"},
    SignInCase{"register_429_unknown", true, 429, R"({"error":"slow down"})", "尝试次数过多，请稍后再试"},
    SignInCase{"register_429_listed", true, 429, R"({"error":"invalid invite code"})", "邀请码无效"},
    SignInCase{"register_compared_exactly", true, 400, R"({"error":"Invalid invite code"})", "注册失败"},
    SignInCase{"register_no_error", true, 200, R"({"ok":false})", "注册失败"},
    SignInCase{"register_accepted_without_token", true, 200, R"({"ok":true,"email":"a@b.c"})", "注册失败"},
    SignInCase{"register_connection", true, 200, "", "连接失败："}));

TEST_F(AuthServiceTest, RegistrationSendsTheInviteAndSignsIn)
{
    cloud.on("POST", "/api/auth/register", FakeResponse::json(200, signedIn("a1", "r1", now() + 600)));
    AuthService &auth = service();
    EXPECT_EQ(waitForTask(auth.registerAccount(QString::fromUtf8(kAccount), QStringLiteral("password1"), QStringLiteral("INV-1"))),
              std::nullopt);
    EXPECT_TRUE(auth.isLoggedIn());
    const Json sent = cloud.lastRequest().json();
    // The first member is email, where the login form has username.
    EXPECT_EQ(sent.begin().key(), "email");
    EXPECT_EQ(sent["invite_code"], "INV-1");
    EXPECT_EQ(sent["device_kind"], "desktop");
    EXPECT_EQ(chosenHeaders(cloud.lastRequest()), kFormHeaders);
}

TEST_F(AuthServiceTest, OverlappingSignInsShareTheFirstDeviceId)
{
    // With no stored id, the two forms each need a new one at the same time.
    ASSERT_TRUE(preferences.remove(kDeviceKey));
    cloud.on("POST", "/api/auth/login", FakeResponse::json(200, R"({"ok":false})"));
    cloud.on("POST", "/api/auth/register", FakeResponse::json(200, R"({"ok":false})"));
    AuthService &auth = service();
    // Both calls are started before either is awaited. If each made its own id, the cloud would
    // see two devices for one installation.
    auto login = startTask(auth.login(QStringLiteral("a"), QStringLiteral("b")));
    auto registration = startTask(auth.registerAccount(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")));
    ASSERT_TRUE(waitUntil([&] { return login->done && registration->done; }));
    ASSERT_EQ(cloud.requestCount(), 2);
    const Json first = cloud.request(0).json();
    // The requests may arrive in either order, so they are compared with each other and then with
    // the stored id, not with a fixed value.
    EXPECT_EQ(cloud.request(1).json()["device_id"], first["device_id"]);
    EXPECT_EQ(preferences.string(kDeviceKey), QString::fromStdString(first["device_id"].get<std::string>()));
}

// ---- sign-out and deletion -------------------------------------------------

TEST_F(AuthServiceTest, SignOutRunsHooksInOrderThenClearsEverything)
{
    const QString legacyCache = *sessionCache.legacyCacheFile(QString::fromUtf8(kAccount));
    // TempDir writes relative to its root, so the root and the slash after it are cut off: with a
    // root of 6 characters, mid(7) starts at the first character of the relative path.
    supportRoot.write(legacyCache.mid(supportRoot.path().size() + 1), "{}");
    ASSERT_TRUE(QFile::exists(legacyCache));
    waitForTask(devices.saveCachedDevices(QString::fromUtf8(kAccount), {AccountDevice{"d1", "", "", "", "", "", ""}}));
    loadSeeded(QStringLiteral("a1"), QStringLiteral("r1"), now() + 600);
    AuthService &auth = service();
    // The cloud refuses the sign-out with a body that is not JSON. The local state must be cleared
    // all the same.
    cloud.on("POST", "/api/auth/logout", FakeResponse::json(500, "not json"));

    QStringList events;
    const auto hook = [&](const char *name, bool fail) {
        // The returned function outlives this call, so name and fail are copied. cloud is a member
        // and not a local variable, so it takes an initialised capture to bind it by reference.
        return [&events, &cloud = cloud, name, fail](QString token) -> QCoro::Task<void> {
            // Notes the token the hook received and how many requests had been sent by then.
            // "push:a1:0" means that it ran before the sign-out request, with the token still in
            // hand.
            events.push_back(QString::fromUtf8(name) + QLatin1Char(':') + token + QLatin1Char(':')
                             + QString::number(cloud.requestCount()));
            // A failing hook must not stop the hooks after it or the sign-out itself.
            if (fail)
                throw StateError(QStringLiteral("hook failed"));
            co_return;
        };
    };
    auth.addBeforeLogoutHook(QStringLiteral("push"), hook("push", true));
    auth.addBeforeLogoutHook(QStringLiteral("second"), hook("second", false));
    // The name "push" is already taken. The expected events hold the first hook and not this one,
    // so a second registration under the same name has no effect.
    auth.addBeforeLogoutHook(QStringLiteral("push"), hook("push-again", false));
    auth.addBeforeLogoutHook(QStringLiteral("gone"), hook("gone", false));
    auth.removeBeforeLogoutHook(QStringLiteral("gone"));
    const auto cleanup = [&](const char *name) {
        return [&events, this, legacyCache, name]() -> QCoro::Task<void> {
            // Looks at the disk while the cleanup runs, which shows whether the cache file was
            // deleted before the cleanups or after them.
            events.push_back(QString::fromUtf8(name) + (QFile::exists(legacyCache) ? QStringLiteral(":cache-left")
                                                                                     : QStringLiteral(":cache-cleared")));
            co_return;
        };
    };
    auth.addSignOutCleanup(QStringLiteral("messages"), cleanup("messages"));
    auth.addSignOutCleanup(QStringLiteral("drafts"), cleanup("drafts"));
    const int before = changes;

    waitForTask(auth.logout());

    // Hooks run in the order they were added, then the account's caches are removed, and the
    // cleanups follow in their own order.
    EXPECT_EQ(events, (QStringList{QStringLiteral("push:a1:0"), QStringLiteral("second:a1:0"),
                                   QStringLiteral("messages:cache-cleared"), QStringLiteral("drafts:cache-cleared")}));
    ASSERT_EQ(cloud.requestCount(), 1);
    EXPECT_EQ(cloud.lastRequest().path, "/api/auth/logout");
    // The request carries the old token, so it has to be built before the credentials are cleared.
    EXPECT_EQ(chosenHeaders(cloud.lastRequest()), (FakeHeaders{{"Authorization", "Bearer a1"}}));
    EXPECT_EQ(changes, before + 1);
    EXPECT_FALSE(auth.isLoggedIn());
    EXPECT_FALSE(auth.hasRestorableSession());
    EXPECT_TRUE(credentials.values().isEmpty());
    EXPECT_EQ(preferences.string(QStringLiteral("user_auth.email")), QString());
    EXPECT_EQ(preferences.integer(QStringLiteral("user_auth.access_expire_at")), 0);
    EXPECT_FALSE(waitForTask(devices.loadCachedDevices(QString::fromUtf8(kAccount))));
    EXPECT_EQ(clock.activeTimerCount(), 0);
}

TEST_F(AuthServiceTest, SignOutWithoutATokenSendsNothingButStillClears)
{
    // A refresh token alone gives nothing to authorise a request or to pass to a hook, so both are
    // left out.
    loadSeeded(QString(), QStringLiteral("r1"), 0);
    AuthService &auth = service();
    int hookRuns = 0;
    auth.addBeforeLogoutHook(QStringLiteral("h"), [&](QString) -> QCoro::Task<void> {
        ++hookRuns;
        co_return;
    });
    const int before = changes;
    waitForTask(auth.logout());
    EXPECT_EQ(hookRuns, 0);
    EXPECT_EQ(cloud.requestCount(), 0);
    EXPECT_FALSE(auth.hasRestorableSession());
    EXPECT_FALSE(stored("user_auth.refresh_token"));
    // Listeners are still told once, because the session that could have been restored is gone.
    EXPECT_EQ(changes, before + 1);
}

TEST_F(AuthServiceTest, AccountDeletionRequest)
{
    AuthService &auth = service();
    // Refused before any load, although a password is given: being signed in is checked ahead of
    // the password.
    EXPECT_EQ(waitForTask(auth.requestAccountDeletion(QStringLiteral("pw"))), QStringLiteral("请先登录"));
    loadSeeded(QStringLiteral("a1"), QStringLiteral("r1"), now() + 600);
    EXPECT_EQ(waitForTask(auth.requestAccountDeletion(QString())), QStringLiteral("请输入当前密码"));
    EXPECT_EQ(cloud.requestCount(), 0);

    // Known error texts are matched after trimming and get their own message, while an unknown
    // text is shown as it came. An answer that is JSON but not an object gives the general
    // message, and one that is not JSON counts as a failed connection.
    const std::pair<FakeResponse, const char *> refusals[] = {
        {FakeResponse::json(409, R"({"error":"deletion already requested"})"), "删除申请已提交"},
        {FakeResponse::json(401, R"({"error":" invalid account or password "})"), "密码错误"},
        {FakeResponse::json(400, R"([1])"), "提交删除申请失败"},
        {FakeResponse::json(400, R"({"error":"something else"})"), "something else"},
        {FakeResponse::json(500, "oops"), "连接失败，请稍后重试"},
    };
    for (const auto &[response, expected] : refusals) {
        // Scripting the same route again replaces its earlier answer, so each round sees its own
        // refusal.
        cloud.on("POST", "/api/account/deletion-request", response);
        EXPECT_EQ(waitForTask(auth.requestAccountDeletion(QStringLiteral(" pw "))), QString::fromUtf8(expected));
        EXPECT_TRUE(auth.isLoggedIn()) << expected;
    }
    const FakeRequest &request = cloud.lastRequest();
    // The password goes out with its spaces, since they may be part of it.
    EXPECT_EQ(request.body, R"({"password":" pw ","confirmation":"DELETE"})");
    EXPECT_EQ(chosenHeaders(request), (FakeHeaders{{"Content-Type", "application/json"},
                                                   {"Authorization", "Bearer a1"},
                                                   {"X-Kelvra-Distribution", "direct"}}));

    // An accepted request also signs the user out, which is why the sign-out route needs an answer
    // and why its request is the last one recorded.
    cloud.on("POST", "/api/account/deletion-request", FakeResponse::json(202, "{}"));
    cloud.on("POST", "/api/auth/logout", FakeResponse::json(200, "{}"));
    EXPECT_EQ(waitForTask(auth.requestAccountDeletion(QStringLiteral("pw"))), std::nullopt);
    EXPECT_FALSE(auth.isLoggedIn());
    EXPECT_EQ(cloud.lastRequest().path, "/api/auth/logout");
}

TEST_F(AuthServiceTest, ApiClientTakesTokenAccountAndRefreshFromTheService)
{
    loadSeeded(QStringLiteral("a1"), QStringLiteral("r1"), now() + 600);
    AuthService &auth = service();
    // The token given to the constructor is not the one used: the options built by the service
    // supply the token, the account and the refresh.
    ApiService api(cloud.url(), QStringLiteral("fallback"), auth.apiServiceOptions({.clock = &clock}));
    EXPECT_EQ(api.userToken(), QStringLiteral("a1"));
    EXPECT_EQ(api.accountCacheId(), QString::fromUtf8(kAccount));
    cloud.on("POST", "/api/auth/refresh", FakeResponse::json(200, signedIn("a2", "r2", now() + 600)));
    EXPECT_TRUE(waitForTask(api.refreshAuthToken()));
    // The client shows the new token without being told of it, so it asks the service each time
    // instead of keeping a copy.
    EXPECT_EQ(api.userToken(), QStringLiteral("a2"));
    EXPECT_EQ(changes, 1) << "only the load notified; a refresh for a request does not";
}

} // namespace
