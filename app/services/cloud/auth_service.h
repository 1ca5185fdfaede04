#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/single_flight.h"
#include "services/cloud/api_request.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AccountSnapshotStorage;
class ApiService;
class CredentialStore;
class DeviceRegistryService;
class PreferenceStore;
class QNetworkAccessManager;
class SessionCacheService;
struct ApiServiceOptions;

// Whether a refused refresh proves the stored credentials dead: 401 or 403
// with an `error` (trimmed, any case) of "invalid refresh token", "session
// revoked", "account disabled" or "account unavailable". Any other refusal
// may pass.
bool isAuthoritativeCredentialRejection(int status, const Json &body);

struct AuthServiceContext {
    // Where the tokens live (entries "user_auth.token" and
    // "user_auth.refresh_token").
    CredentialStore &credentials;
    PreferenceStore &preferences;
    // Binds the device id the cloud assigns and gives the id and name sent
    // with sign-in, registration and migration.
    DeviceRegistryService &devices;
    // The account's legacy session cache files and snapshots, cleared on
    // sign-out.
    SessionCacheService &sessionCache;
    AccountSnapshotStorage &snapshots;
    // Timers, request deadlines and "now"; the system clock when none.
    Clock *clock = nullptr;
    // An HTTP client installed for the whole process, used instead of the
    // service's own; not owned.
    QNetworkAccessManager *client = nullptr;
};

// The credentials of the signed-in cloud account, kept valid: loading at
// start, moving a plain token of older versions into the credential store,
// refreshing the access token before it expires, converting a single-token
// sign-in into a token pair, sign-in, registration, sign-out and the
// account-deletion request. Every change others must see ends with one
// changed() signal.
class AuthService : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kTokenKey = "user_auth.token";
    static constexpr const char *kRefreshTokenKey = "user_auth.refresh_token";
    static constexpr const char *kEmailKey = "user_auth.email";
    static constexpr const char *kAccessExpiryKey = "user_auth.access_expire_at";

    using BaseUrlProvider = std::function<QString()>;
    // Runs before the cloud is told about a sign-out; gets the access token.
    using BeforeLogoutHook = std::function<QCoro::Task<void>(QString accessToken)>;
    // Removes local data of every account after a sign-out.
    using SignOutCleanup = std::function<QCoro::Task<void>()>;

    // The provider is asked for the cloud address on every request.
    AuthService(BaseUrlProvider baseUrl, AuthServiceContext context);
    ~AuthService() override;

    // The access expiry is known and "now" (whole epoch seconds) has reached it.
    bool accessExpired() const;
    // Access token and e-mail present and the access token not expired.
    bool isLoggedIn() const;
    // Loaded, with a refresh token and an e-mail.
    bool hasRestorableSession() const;
    // The access token while signed in, else "".
    QString token() const;
    const QString &email() const { return m_email; }
    const QString &refreshToken() const { return m_refreshToken; }
    // Epoch seconds; 0 when unknown.
    qint64 accessExpiresAt() const { return m_accessExpiresAt; }
    bool isLoaded() const { return m_loaded; }
    // The last read of the stored credentials failed (it is retried every
    // 2 s); false again once one succeeds.
    bool credentialLoadFailed() const { return m_loadFailed; }
    // Set by the last refresh or migration whose answer proved the stored
    // credentials dead.
    bool credentialsRejected() const { return m_rejected; }

    // Reads the stored credentials once; callers that overlap share one
    // read. A failed read is retried every 2 s.
    QCoro::Task<void> load();
    // One refresh (or migration) at start; a proven rejection signs out
    // locally, anything else reschedules.
    QCoro::Task<void> refreshSessionAfterStartup();
    // After a 401: true when a new access token was obtained. Does not notify
    // and never clears the credentials.
    QCoro::Task<bool> refreshForRequest();
    // Single-flight refresh with the refresh token; never raises.
    QCoro::Task<bool> refreshAccessToken(bool notify = true);
    // Trades a single access token for a token pair; true only when a refresh
    // token is held afterwards. Never raises.
    QCoro::Task<bool> migrateLegacyToken(QString legacyToken, bool notify = true);

    // None on success, else the text to show.
    QCoro::Task<std::optional<QString>> login(QString account, QString password);
    QCoro::Task<std::optional<QString>> registerAccount(QString email, QString password, QString inviteCode);
    static QString registrationErrorMessage(const QString &error, int status);
    // A sign-in the cloud refused, in the program's words: its known
    // refusals by their own text, any other one after "登录失败：".
    static QString loginErrorMessage(const QString &error, int status);
    // Hooks, the cloud's sign-out, then local clearing; always ends signed out.
    // Raises only when the cleared credentials cannot be stored.
    QCoro::Task<void> logout();
    // None when the request was accepted (and then signed out).
    QCoro::Task<std::optional<QString>> requestAccountDeletion(QString password);

    // Hooks run in the order added; adding under a key already present
    // changes nothing.
    void addBeforeLogoutHook(const QString &key, BeforeLogoutHook hook);
    void removeBeforeLogoutHook(const QString &key);
    // The removal of chat messages, drafts and other data of every account
    // that a sign-out (not a rejection) clears; run in the order added,
    // after the account's own caches.
    void addSignOutCleanup(const QString &key, SignOutCleanup cleanup);
    void removeSignOutCleanup(const QString &key);

    // The token, account and refresh providers of an API client, tied to
    // this service (they give nothing once it is gone).
    ApiServiceOptions apiServiceOptions(ApiServiceOptions options);

    // Cancels both timers, closes the HTTP client, drops the listeners.
    void dispose();

Q_SIGNALS:
    void changed();

private:
    template<typename Operation>
    struct Keyed {
        QString key;
        Operation operation;
    };

    QCoro::Task<void> loadFromStorage();
    void scheduleCredentialLoadRetry();
    QCoro::Task<void> retryCredentialLoad();
    void scheduleRefresh();
    QCoro::Task<void> refreshFromTimer();
    QCoro::Task<void> migrateFromTimer();
    QCoro::Task<bool> performRefreshAccessToken(QString refreshToken, qint64 generation);
    QCoro::Task<void> acceptSignedInResponse(Json body);
    // Takes the e-mail and expiry of an accepted token answer, binds the
    // device it names and stores the credentials; false (and printed) when
    // that failed.
    QCoro::Task<bool> storeTokenAnswer(Json body);
    void bindAuthenticatedDevice(const Json &body);
    QCoro::Task<void> persist();
    QCoro::Task<void> clearRejectedCredentials();
    QCoro::Task<void> clearSessionCache(QString email);
    QCoro::Task<void> runSignOutCleanups();
    void clearCredentialFields();

    void addDeviceFields(Json &body);
    static bool signsIn(const Json &body);

    // The request through the sign-in client, to the provider's address.
    QCoro::Task<ApiAnswer> send(ApiRequest request);
    // send() with the answer body decoded; a body that is not JSON is a
    // failure of the request.
    struct Answer;
    QCoro::Task<Answer> post(ApiRequest request);
    // Sends a sign-in or registration form (the route under /api/auth) with
    // the device fields; an accepted answer that signs in is taken over
    // (none), any other answer is given back for its error text.
    QCoro::Task<std::optional<Answer>> submitAccountForm(const char *route, Json body, QString closedText);
    ApiService &api();
    qint64 nowSeconds() const;

    BaseUrlProvider m_baseUrl;
    AuthServiceContext m_context;
    Clock &m_clock;
    // The sign-in client; every request carries the provider's address.
    std::unique_ptr<ApiService> m_api;
    bool m_disposed = false;

    QString m_accessToken;
    QString m_email;
    QString m_refreshToken;
    qint64 m_accessExpiresAt = 0;
    ClockTimer m_refreshTimer;
    ClockTimer m_loadRetryTimer;
    SingleFlight<void> m_load;
    SingleFlight<bool> m_refresh;
    qint64 m_generation = 0;
    QList<Keyed<BeforeLogoutHook>> m_beforeLogoutHooks;
    QList<Keyed<SignOutCleanup>> m_signOutCleanups;
    bool m_loaded = false;
    bool m_loadFailed = false;
    bool m_rejected = false;
};
