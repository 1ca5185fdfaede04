// The Antigravity adapter's model catalogue and account: the catalogue and
// the account status from the server's files and from probe sessions,
// cached; the Google sign-in and the sign-out.

#include "agent_kernel/antigravity/antigravity_kernel_adapter.h"

#include "agent_kernel/acp/devin_acp_error.h"
#include "agent_kernel/antigravity/antigravity_connection_error.h"
#include "agent_kernel/antigravity/antigravity_model_options.h"
#include "core/errors.h"
#include "core/with_timeout.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

// The sign-in request gets ten minutes because it stays open while the user works in the browser.
// The 8 s below limit only how long startLogin waits for the URL, not the sign-in itself.
constexpr std::chrono::microseconds kAgyAuthenticateTimeout = 600s;
constexpr std::chrono::microseconds kAgyLogoutTimeout = 30s;
constexpr std::chrono::microseconds kAgySignInUrlWait = 8s;
// Up to this age a remembered status of whatever state answers a call that asks for no refresh.
// The two longer ages below extend that for signed-in and error statuses.
constexpr std::chrono::microseconds kAgyFreshStatusAge = 30s;
constexpr std::chrono::microseconds kAgySignedInStatusAge = 30min;
constexpr std::chrono::microseconds kAgyErrorStatusAge = 15min;
const char kAgyAuthType[] = "antigravity";

// Builds each status of this file with the same auth type; the third field stays empty, since no
// account name is read here.
KernelAccountStatus agyStatus(KernelAccountState state, const QString &planType = {}, const QString &error = {})
{
    return {state, QString::fromLatin1(kAgyAuthType), QString(), planType, error};
}

// A probe session works in the temp folder and brings no MCP servers, so it is tied to no project
// of the user.
Json agyProbeParams()
{
    return Json{{"cwd", json::fromString(QDir::toNativeSeparators(QDir::tempPath()))}, {"mcpServers", Json::array()}};
}

} // namespace

// ---- Probes and models ------------------------------------------------------------------------

std::pair<Completer<void>, Completer<void>> AntigravityKernelAdapter::joinProbeChain()
{
    // Reading the old tail and storing the new one happens without a wait in between, so two
    // probes never get the same predecessor. If A joins and then B, B waits for A's step and a
    // later C for B's.
    const Completer<void> previous = m_probeTail;
    const Completer<void> mine;
    m_probeTail = mine;
    return {previous, mine};
}

// Concurrent callers share one probe through m_catalogProbe. Only a list that came from the server
// is stored, so after a fallback answer the next call probes again.
QCoro::Task<QList<KernelModelOption>> AntigravityKernelAdapter::listModels()
{
    // A copy: QCoro moves from a member named in co_return.
    if (!m_catalog.isEmpty())
        co_return QList<KernelModelOption>(m_catalog);
    const auto begin = [this] { return probeCatalog(); };
    QCoro::Task<QList<KernelModelOption>> probing = m_catalogProbe.run(begin);
    co_return co_await std::move(probing);
}

QCoro::Task<QList<KernelModelOption>> AntigravityKernelAdapter::probeCatalog()
{
    const LifetimeToken alive = m_lifetime.token();
    // Must come before joining the chain: accountStatus may run probeAccount, which joins the same
    // chain. Joined first, this probe would hold the step that the inner one waits for, and
    // neither would end.
    const KernelAccountStatus status = co_await accountStatus(false);
    requireAlive(this, alive);
    const std::pair<Completer<void>, Completer<void>> place = joinProbeChain();
    // The guard below holds its own copy of this step, so it completes even when the adapter has
    // gone. A shared_ptr made from nullptr with a deleter still runs that deleter.
    const Completer<void> mine = place.second;
    // Lets the next probe run however this one ends.
    const std::shared_ptr<void> release(nullptr, [mine](void *) { mine.complete(); });
    co_await place.first;
    requireAlive(this, alive);
    QCoro::Task<QList<KernelModelOption>> probing = probeCatalogLocked(status);
    co_return co_await std::move(probing);
}

QCoro::Task<QList<KernelModelOption>> AntigravityKernelAdapter::probeCatalogLocked(KernelAccountStatus status)
{
    const LifetimeToken alive = m_lifetime.token();
    // Looked at again after the wait: an account probe that ran earlier in the chain, perhaps the
    // one started by accountStatus just before, may have filled the catalogue already.
    if (!m_catalog.isEmpty())
        co_return QList<KernelModelOption>(m_catalog);
    // A remembered error becomes the caller's exception without a new session being tried. Signed
    // out and signing in are no errors and give the fallback models.
    if (status.state == KernelAccountState::error)
        throw StateError(status.error);
    if (status.state != KernelAccountState::signedIn)
        co_return antigravityFallbackModels();

    Json answer;
    // Kept for later instead of handled in the catch block, because co_await is not allowed there
    // and the server has to be stopped after a failure too.
    std::exception_ptr failure;
    try {
        answer = co_await requestSessionNew(agyProbeParams());
    } catch (...) {
        failure = std::current_exception();
    }
    requireAlive(this, alive);
    // The probe session's server goes unless a chat session uses it.
    if (m_sessions.isEmpty())
        co_await stopRecording();
    requireAlive(this, alive);
    if (failure) {
        record(QStringLiteral("model_probe_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
        // Remembering the error also holds back further probes: for 15 minutes accountStatus
        // returns it and listModels fails with its text, unless retryAccountNow drops it.
        rememberAccountStatus(statusForConnectionError(failure));
        std::rethrow_exception(failure);
    }
    const QList<KernelModelOption> options = antigravityModelOptionsFrom(answer);
    if (options.isEmpty())
        co_return antigravityFallbackModels();
    m_catalog = options;
    // The status is signed in here, as the other states left earlier. Storing it again restarts
    // its age, because the session just made confirms it.
    rememberAccountStatus(status);
    co_return options;
}

// ---- Account status ------------------------------------------------------------------------------

KernelAccountStatus AntigravityKernelAdapter::accountStatusFromSettings(bool tokenFileExists, const Json &settings)
{
    // A missing or non-object "auth" gives an empty type, which ends as signed out. Signed in
    // needs both the token file and one of the two known types: "oauth-personal" without the file
    // is still signed out.
    const Json *auth = json::member(settings, "auth");
    const QString type = auth && auth->is_object() ? json::textForm(*auth, "type").trimmed() : QString();
    if (!tokenFileExists)
        return agyStatus(KernelAccountState::signedOut);
    if (type == QLatin1String("oauth-personal"))
        return agyStatus(KernelAccountState::signedIn, QStringLiteral("Google 账号"));
    if (type == QLatin1String("oauth-business"))
        return agyStatus(KernelAccountState::signedIn, QStringLiteral("Gemini Enterprise"));
    return agyStatus(KernelAccountState::signedOut);
}

void AntigravityKernelAdapter::rememberAccountStatus(const KernelAccountStatus &status)
{
    m_cachedStatus = status;
    m_cachedStatusAt = std::chrono::microseconds(m_clock.nowUtc().microsecondsSinceEpoch());
}

KernelAccountStatus AntigravityKernelAdapter::statusForConnectionError(const std::exception_ptr &failure) const
{
    // Rethrown only to learn its type. An authentication error gets the fixed "auth" message in
    // place of the server's text; other errors, including a DevinAcpError of another kind, fall
    // through to the general conversion.
    try {
        std::rethrow_exception(failure);
    } catch (const DevinAcpError &error) {
        if (AntigravityConnectionError::isAuthError(error))
            return agyStatus(KernelAccountState::error, QString(),
                             AntigravityConnectionError(QStringLiteral("auth"), QString()).message());
    } catch (...) {
        // Read below as a connection error.
    }
    return agyStatus(KernelAccountState::error, QString(), AntigravityConnectionError::from(failure).message());
}

QCoro::Task<KernelAccountStatus> AntigravityKernelAdapter::accountStatus(bool refresh)
{
    const LifetimeToken alive = m_lifetime.token();
    // A copy, so that resolving does not depend on a member of an adapter that may be destroyed
    // during the wait.
    const AntigravityProcessLauncher launcher = m_launcher;
    std::exception_ptr unresolved;
    try {
        co_await launcher.resolveServer();
    } catch (...) {
        unresolved = std::current_exception();
    }
    // Not remembered, so the next call looks for the server again instead of repeating this error
    // from the cache.
    if (unresolved)
        co_return agyStatus(KernelAccountState::error, QString(), errorMessage(unresolved));
    requireAlive(this, alive);
    co_await removeLegacyApiKey();
    requireAlive(this, alive);
    ensureAccountCredential();
    const KernelAccountStatus fileStatus =
        accountStatusFromSettings(QFileInfo::exists(m_launcher.tokenPath()), m_launcher.readSettings());
    // The files overrule the cache: once the token file is gone, a remembered signed-in status is
    // replaced at once, without a probe.
    if (fileStatus.state != KernelAccountState::signedIn) {
        rememberAccountStatus(fileStatus);
        co_return fileStatus;
    }
    QCoro::Task<KernelAccountStatus> reading = accountStatusFor(fileStatus, refresh);
    co_return co_await std::move(reading);
}

QCoro::Task<KernelAccountStatus> AntigravityKernelAdapter::accountStatusFor(KernelAccountStatus status, bool refresh)
{
    // A signed-in status 10 minutes old answers an ordinary call but not a refresh. An error 10
    // minutes old answers both, so a refresh cannot restart a failing server again and again; at
    // 20 minutes it no longer does.
    if (m_cachedStatus && m_cachedStatusAt) {
        const auto age = std::chrono::microseconds(m_clock.nowUtc().microsecondsSinceEpoch()) - *m_cachedStatusAt;
        const KernelAccountState cached = m_cachedStatus->state;
        if ((!refresh && age <= kAgyFreshStatusAge)
            || (!refresh && cached == KernelAccountState::signedIn && age <= kAgySignedInStatusAge)
            || (cached == KernelAccountState::error && age <= kAgyErrorStatusAge))
            co_return KernelAccountStatus(*m_cachedStatus);
    }
    if (m_loginInProgress)
        co_return agyStatus(KernelAccountState::signingIn);
    // A probe would restart the server under a running session.
    if (!m_sessions.isEmpty())
        co_return m_cachedStatus.value_or(status);
    // With nothing remembered yet, the files' word is enough and no server is started. It is not
    // stored either, so it does not pass for a probed status.
    if (!refresh && !m_cachedStatus)
        co_return status;
    // Callers that arrive while a probe runs get its result. The status is captured by value
    // because it must outlive this call's frame.
    const auto begin = [this, status] { return probeAccount(status); };
    QCoro::Task<KernelAccountStatus> probing = m_accountProbe.run(begin);
    co_return co_await std::move(probing);
}

QCoro::Task<KernelAccountStatus> AntigravityKernelAdapter::probeAccount(KernelAccountStatus status)
{
    const LifetimeToken alive = m_lifetime.token();
    // Account and catalogue probes share one chain because each may stop the server when it is
    // done, which would cut off another probe's request.
    const std::pair<Completer<void>, Completer<void>> place = joinProbeChain();
    const Completer<void> mine = place.second;
    // Lets the next probe run however this one ends.
    const std::shared_ptr<void> release(nullptr, [mine](void *) { mine.complete(); });
    co_await place.first;
    requireAlive(this, alive);

    Json answer;
    std::exception_ptr failure;
    try {
        answer = co_await requestSessionNew(agyProbeParams());
    } catch (...) {
        failure = std::current_exception();
    }
    requireAlive(this, alive);
    // The answer to a new session also lists the models, which spares listModels a probe of its
    // own. An empty list leaves the earlier catalogue in place.
    if (!failure) {
        const QList<KernelModelOption> options = antigravityModelOptionsFrom(answer);
        if (!options.isEmpty())
            m_catalog = options;
    }
    // Asked only now, since a chat session may have been bound while the request ran; its server
    // must stay up.
    if (m_sessions.isEmpty())
        co_await stopRecording();
    requireAlive(this, alive);
    if (!failure) {
        // These steps can fail as well. The signed-in status stored first is then replaced by the
        // error status below, so the cache agrees with what the caller gets.
        try {
            rememberAccountStatus(status);
            record(QStringLiteral("account_probe_succeeded"));
            m_launcher.rememberTokenTemplate();
            co_return status;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    const KernelAccountStatus failed = statusForConnectionError(failure);
    rememberAccountStatus(failed);
    record(QStringLiteral("account_probe_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
    co_return failed;
}

QCoro::Task<void> AntigravityKernelAdapter::retryAccountNow()
{
    // Only an error is dropped, which lets the next status call go past the 15-minute hold. Other
    // statuses keep their age.
    if (m_cachedStatus && m_cachedStatus->state == KernelAccountState::error) {
        m_cachedStatus.reset();
        m_cachedStatusAt.reset();
    }
    co_return;
}

// ---- Sign-in and sign-out ------------------------------------------------------------------------------

QCoro::Task<KernelLoginChallenge> AntigravityKernelAdapter::startLogin()
{
    const LifetimeToken alive = m_lifetime.token();
    co_await retryAccountNow();
    co_await start();
    requireAlive(this, alive);
    // Set after the start, so that a server that fails to start does not leave the account shown
    // as signing in.
    m_loginInProgress = true;
    const Completer<QString> firstUrl;
    // Listening begins before the request goes out, so a URL printed right away is not missed.
    // runLogin shares the subscription and cancels it at the end, which keeps it alive after this
    // method returns.
    const auto listening = std::make_shared<BroadcastSubscription>(
        m_signInUrls.listen([firstUrl](const QString &url) { firstUrl.complete(url); }));
    const Json params{{"methodId", "oauth-personal"}};
    Settled sent;
    try {
        QCoro::Task<JsonValue> authenticating =
            m_connection.request(QStringLiteral("authenticate"), params, kAgyAuthenticateTimeout);
        startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("login_failed"),
                      runLogin(std::move(authenticating), listening));
    } catch (...) {
        // The client closed since the start: the sign-in ends at once.
        sent.failure = std::current_exception();
    }
    // runLogin did not take over on this path, so the flag it would have cleared is cleared here.
    if (sent.failure) {
        m_loginInProgress = false;
        record(QStringLiteral("login_failed"), Json{{"error", json::fromString(errorMessage(sent.failure))}});
        std::rethrow_exception(sent.failure);
    }
    // A URL printed after 3 s is returned then. If none came within 8 s the challenge has an empty
    // URL, while the sign-in request runs on for up to its ten minutes.
    const bool printed = co_await finishesWithin(m_clock, kAgySignInUrlWait, firstUrl.task());
    KernelLoginChallenge challenge;
    if (printed)
        challenge.authUrl = co_await firstUrl;
    else
        // Ends the lapsed wait's own waiter: once the sign-in ends nothing
        // else completes it, and it would stay suspended for good.
        firstUrl.complete(QString());
    co_return challenge;
}

QCoro::Task<void> AntigravityKernelAdapter::runLogin(QCoro::Task<JsonValue> authentication,
                                                     std::shared_ptr<BroadcastSubscription> listening)
{
    const LifetimeToken alive = m_lifetime.token();
    // Turns a failed or timed-out request into a value, so that the tidying below runs for both
    // outcomes.
    const Settled settled = co_await settleAcpRequest(std::move(authentication));
    if (!alive)
        co_return;
    std::exception_ptr failure = settled.failure;
    if (!failure) {
        try {
            record(QStringLiteral("login_completed"));
            // Lifts the opt-out that logout set, now that the user has signed in again.
            m_launcher.setAutoImportDisabled(false);
            m_launcher.rememberTokenTemplate();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure)
        record(QStringLiteral("login_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
    // Cleared before the wait on stop, after which no member is touched. The server is stopped
    // after a failed sign-in as well, and the next use launches a new one.
    m_loginInProgress = false;
    listening->cancel();
    co_await stop();
}

QCoro::Task<void> AntigravityKernelAdapter::logout()
{
    const LifetimeToken alive = m_lifetime.token();
    co_await removeLegacyApiKey();
    requireAlive(this, alive);
    // Set before start, which imports the CLI's sign-in and could otherwise bring back the account
    // being signed out. If the marker cannot be written, the exception leaves here with the server
    // and catalogue untouched.
    m_launcher.setAutoImportDisabled(true);
    std::exception_ptr failure;
    try {
        co_await start();
        requireAlive(this, alive);
        QCoro::Task<JsonValue> signingOut =
            m_connection.request(QStringLiteral("logout"), Json::object(), kAgyLogoutTimeout);
        co_await std::move(signingOut);
    } catch (...) {
        // A failed start or "logout" request is only recorded; the catalogue is still cleared and
        // the server still stopped.
        failure = std::current_exception();
    }
    requireAlive(this, alive);
    if (failure)
        record(QStringLiteral("logout_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
    // Otherwise listModels would go on answering with the signed-out account's models, since it
    // looks at the catalogue before the account.
    m_catalog.clear();
    co_await stop();
}
