// The Devin adapter's model catalogue and account: catalogues from live
// sessions, the cache or a probe session; the API key; signing the agent in
// with a stored or the CLI's credential, through the CLI's sign-in or in the
// browser; the account status and sign-out.

#include "agent_kernel/devin/devin_kernel_adapter.h"

#include "agent_kernel/acp/devin_acp_client.h"
#include "agent_kernel/devin/devin_cli_login_process.h"
#include "agent_kernel/devin/devin_model_catalog.h"
#include "core/credential_store.h"
#include "core/errors.h"
#include "core/with_timeout.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

// Upper limits of one listing, which can follow one another: 3 s for a live session's catalogue,
// 30 s to make a probe session and 5 s for the probe's own report. A listing that gets nothing
// from any of them therefore answers after about 38 s.
constexpr std::chrono::microseconds kSessionModelsWait = 3s;
constexpr std::chrono::microseconds kProbeSessionTimeout = 30s;
constexpr std::chrono::microseconds kProbeModelsWait = 5s;
// Limits a request that runs detached, so it adds nothing to the time a listing takes.
constexpr std::chrono::microseconds kProbeDeleteTimeout = 10s;
constexpr std::chrono::microseconds kTokenAuthenticateTimeout = 30s;
// Together with the limit below, this makes about 360 reads of the credentials file (180 s / 500
// ms) before a CLI sign-in is given up.
constexpr std::chrono::microseconds kCliLoginPoll = 500ms;
constexpr std::chrono::microseconds kCliLoginLimit = 180s;
constexpr std::chrono::microseconds kLogoutLimit = 15s;

// The method named with every token sign-in, and the one the browser sign-in falls back to when
// the agent's first listed method has no id.
const QString kBrowserMethod = QStringLiteral("devin-browser");

// The address of a sign-in page without what its query and fragment may
// carry (codes, states, tokens).
QString devinLoggableUrl(const QString &url)
{
    QUrl parsed(url);
    // A null string removes the part together with its mark, where an empty one would leave a lone
    // `?` or `#`: `/login?state=abc#top` is given as `/login`.
    parsed.setQuery(QString());
    parsed.setFragment(QString());
    return parsed.toString();
}

KernelAccountStatus devinStatus(KernelAccountState state, const QString &error = {})
{
    KernelAccountStatus status;
    status.state = state;
    status.authType = QStringLiteral("devin");
    status.error = error;
    return status;
}

// Awaits a request whose answer nobody needs; its failure is the agent's
// and changes nothing here.

QCoro::Task<void> devinNoteExit(std::shared_ptr<DevinCliLoginProcess> login, std::shared_ptr<bool> exited)
{
    // The flag lets the poll loop of completeCliLogin learn of the end without awaiting the
    // process itself. Flag and process are shared pointers taken by value, so both stay valid here
    // after that loop has finished.
    try {
        co_await login->exitCode();
    } catch (const std::exception &) {
        // No exit code arrives: the process is gone all the same.
    }
    *exited = true;
}

// The catalogue the waiter is given within the limit; none when the limit
// passes first. A lapsed wait completes the waiter itself: once its session
// is gone nothing else would, and the wait on it would stay suspended for
// good, holding what it waits on.
QCoro::Task<QList<KernelModelOption>> devinCatalogueWithin(Clock &clock, std::chrono::microseconds limit,
                                                           Completer<QList<KernelModelOption>> waiter)
{
    // The task and the caller's waiter share one result, so whoever completes the session's waiter
    // ends this wait as well.
    QCoro::Task<bool> waiting = finishesWithin(clock, limit, waiter.task());
    const bool reported = co_await std::move(waiting);
    if (!reported) {
        // listModels later recognises the lapsed waiter by its being completed. Another listing
        // waiting on the same waiter is ended by this too, with an empty catalogue.
        waiter.complete(QList<KernelModelOption>());
        co_return QList<KernelModelOption>();
    }
    co_return waiter.result();
}

} // namespace

// ---- Models ---------------------------------------------------------------------------

void DevinKernelAdapter::cacheCatalog(const QList<KernelModelOption> &models)
{
    m_cachedModels = models;
    // Monotonic time, so that a change of the system's date neither ages nor renews the cache.
    // listModels passes only lists that are not empty, so a failed lookup leaves the earlier
    // catalogue and its age alone.
    m_modelsCachedAt = m_clock.monotonic();
}

// Sources are tried in a fixed order: a live session, a cache younger than kModelCacheAge, a probe
// when signed in, the cache at whatever age, the fixed list. An empty answer from one leads on to
// the next.
QCoro::Task<QList<KernelModelOption>> DevinKernelAdapter::listModels()
{
    const LifetimeToken alive = m_lifetime.token();
    std::shared_ptr<DevinSessionState> live;
    for (const std::shared_ptr<DevinSessionState> &state : m_sessions.states()) {
        // Without an agent session id there is no agent session that could report models. The
        // first state with one settles the choice; the others are not asked even if it stays
        // silent.
        if (!state->acpSessionId.isEmpty()) {
            // A shared hold, because the state is used again after the wait below, and the session
            // may be forgotten in the meantime.
            live = state;
            break;
        }
    }
    if (live) {
        if (!live->sessionModels.isEmpty()) {
            cacheCatalog(live->sessionModels);
            co_return QList<KernelModelOption>(live->sessionModels);
        }
        if (!live->modelsWaiter)
            live->modelsWaiter = Completer<QList<KernelModelOption>>();
        // Listings that overlap share the session's waiter instead of replacing it. The copy stays
        // usable if the session's own waiter is reset during the wait.
        const Completer<QList<KernelModelOption>> waiter = *live->modelsWaiter;
        QCoro::Task<QList<KernelModelOption>> waiting = devinCatalogueWithin(m_clock, kSessionModelsWait, waiter);
        const QList<KernelModelOption> reported = co_await std::move(waiting);
        // With the adapter gone only locals may be touched, so the answer comes from the fixed
        // list and the cache is left alone.
        if (!alive)
            co_return DevinModelCatalog::fallback();
        // An empty list means the wait lapsed or nothing useful came: it is not cached and the
        // next source is tried. Below, only a completed waiter is dropped, so that a pending one
        // which another listing has just placed stays.
        if (!reported.isEmpty()) {
            cacheCatalog(reported);
            co_return reported;
        }
        // The next listing waits afresh.
        if (live->modelsWaiter && live->modelsWaiter->isCompleted())
            live->modelsWaiter.reset();
    }
    // The comparison is strict: at exactly kModelCacheAge the cache counts as old. It is kept all
    // the same, as the answer for when the probe brings nothing.
    if (!m_cachedModels.isEmpty() && m_modelsCachedAt && m_clock.monotonic() - *m_modelsCachedAt < kModelCacheAge)
        co_return QList<KernelModelOption>(m_cachedModels);
    if (m_authenticated) {
        QCoro::Task<QList<KernelModelOption>> probing = probeModelOptions();
        const QList<KernelModelOption> probed = co_await std::move(probing);
        // A list already in hand is still worth returning, but caching it would write to an
        // adapter that no longer exists.
        if (!alive)
            co_return probed.isEmpty() ? DevinModelCatalog::fallback() : probed;
        if (!probed.isEmpty()) {
            cacheCatalog(probed);
            co_return probed;
        }
    }
    if (!m_cachedModels.isEmpty())
        co_return QList<KernelModelOption>(m_cachedModels);
    co_return DevinModelCatalog::fallback();
}

// Makes a throwaway agent session and takes the catalogue from the reply or, when the reply has
// none, from a later report that reaches a temporary state in the session table. The state and the
// agent session are removed afterwards; failures come out as an empty list, not as a raise.
QCoro::Task<QList<KernelModelOption>> DevinKernelAdapter::probeModelOptions()
{
    const LifetimeToken alive = m_lifetime.token();
    const QString probeKey = QString::fromLatin1(kModelProbeSessionKey);
    QString acpSessionId;
    std::shared_ptr<DevinSessionState> probe;
    QList<KernelModelOption> models;
    std::exception_ptr failure;
    try {
        // The system's temporary folder stands in for a project folder, so the probe is tied to
        // none of the user's chats.
        const Json params{{"cwd", json::fromString(QDir::toNativeSeparators(QDir::tempPath()))},
                          {"mcpServers", Json::array()}};
        QCoro::Task<JsonValue> creating =
            m_connection.request(QStringLiteral("session/new"), params, kProbeSessionTimeout);
        const JsonValue result = co_await std::move(creating);
        // The raise lands in the catch below, so that a probe outliving its adapter ends with an
        // empty list.
        requireAlive(this, alive);
        if (result.json().is_object()) {
            // Read even when the reply already carries the models, since the deletion at the end
            // needs the id.
            acpSessionId = json::textForm(result.json(), "sessionId");
            models = DevinModelCatalog::fromConfig(result.json());
        }
        if (models.isEmpty() && !acpSessionId.isEmpty()) {
            probe = std::make_shared<DevinSessionState>();
            probe->acpSessionId = acpSessionId;
            probe->modelsWaiter = Completer<QList<KernelModelOption>>();
            // Bound only once its id and waiter are set, so the table never holds a probe that
            // could miss a report. From here a catalogue sent after the reply can complete the
            // waiter.
            m_sessions.bind(probeKey, probe);
            QCoro::Task<QList<KernelModelOption>> waiting =
                devinCatalogueWithin(m_clock, kProbeModelsWait, *probe->modelsWaiter);
            models = co_await std::move(waiting);
        }
    } catch (...) {
        // Kept instead of returning at once, so that the unbinding and the deletion below also run
        // when the probe failed after its session was made.
        failure = std::current_exception();
    }
    if (!alive)
        co_return QList<KernelModelOption>();
    // Overlapping probes use the same key, so the entry may by now belong to another one; only
    // this probe's own state is removed.
    if (probe && m_sessions.stateOf(probeKey) == probe)
        m_sessions.unbind(probeKey);
    // The id is empty when the session was never made or its reply did not arrive in time; then
    // there is nothing to name in a deletion.
    if (!acpSessionId.isEmpty() && m_connection.isLive()) {
        const Json params{{"sessionId", json::fromString(acpSessionId)}};
        // A probe session the agent cannot delete dies with the agent: the
        // answer is not read.
        startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("probe_delete_failed"),
                      dropAnswer(m_connection.request(QStringLiteral("session/delete"), params, kProbeDeleteTimeout)));
    }
    // Any failure means no catalogue from the probe.
    co_return failure ? QList<KernelModelOption>() : models;
}

// ---- API key and credentials ----------------------------------------------------------

QCoro::Task<QString> DevinKernelAdapter::readApiKey()
{
    CredentialStore &credentials = m_credentials;
    const std::optional<QString> stored = co_await credentials.read(QString::fromLatin1(kApiKeyEntry));
    // A missing entry and one of blanks only both give an empty string, which the callers read as
    // no key.
    co_return stored.value_or(QString()).trimmed();
}

QCoro::Task<void> DevinKernelAdapter::saveApiKey(QString key)
{
    CredentialStore &credentials = m_credentials;
    const QString trimmed = key.trimmed();
    if (trimmed.isEmpty())
        co_await credentials.remove(QString::fromLatin1(kApiKeyEntry));
    else
        co_await credentials.write(QString::fromLatin1(kApiKeyEntry), trimmed);
}

QCoro::Task<QString> DevinKernelAdapter::resolveCredential()
{
    QString stored;
    // Only an AppError is taken as a missing key; any other exception goes on to the caller.
    try {
        QCoro::Task<QString> reading = readApiKey();
        stored = co_await std::move(reading);
    } catch (const AppError &) {
        // An unreadable store counts as no stored key: the CLI's may serve.
        stored.clear();
    }
    // The user's own key takes precedence; the CLI's credentials file is opened only when there is
    // none.
    if (!stored.isEmpty())
        co_return stored;
    co_return readCliCredential();
}

QString DevinKernelAdapter::readCliCredential()
{
    // Read anew at each call, which the polling in completeCliLogin relies on. A file that is
    // missing or cannot be opened counts as no credential.
    QFile file(devinCliCredentialsPath());
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return {};
    // Static, so that polling does not compile it each time. The value may stand in double or
    // single quotes but may contain neither kind: an assignment such as `"ab'c"` does not match.
    static const QRegularExpression pattern(
        QStringLiteral(R"re(windsurf_api_key[ \t]*=[ \t]*(?:"([^"']*)"|'([^"']*)'))re"));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(file.readAll()));
    if (!match.hasMatch())
        return {};
    // A group that took no part in the match is null: for `windsurf_api_key = 'abc'` group 1 is
    // null and group 2 gives `abc`.
    const QString value = match.captured(1).isNull() ? match.captured(2) : match.captured(1);
    return value.trimmed();
}

// ---- Authentication -------------------------------------------------------------------

QCoro::Task<void> DevinKernelAdapter::authenticateWithToken(QString token, QString via)
{
    const LifetimeToken alive = m_lifetime.token();
    // The credential travels in `_meta.api_key`, while the method named is kBrowserMethod whatever
    // methods the agent listed.
    const Json params{{"methodId", json::fromString(kBrowserMethod)}, {"_meta", {{"api_key", json::fromString(token)}}}};
    QCoro::Task<JsonValue> authenticating =
        m_connection.request(QStringLiteral("authenticate"), params, kTokenAuthenticateTimeout);
    // A refusal or time-out raises here, before the flag is set. autoAuthenticate only records it,
    // authenticateWithCredential passes it on, and completeCliLogin turns to the browser.
    co_await std::move(authenticating);
    requireAlive(this, alive);
    m_authenticated = true;
    record(QStringLiteral("login_completed"), Json{{"via", json::fromString(via)}});
}

QCoro::Task<void> DevinKernelAdapter::autoAuthenticate()
{
    const LifetimeToken alive = m_lifetime.token();
    QCoro::Task<QString> resolving = resolveCredential();
    const QString credential = co_await std::move(resolving);
    requireAlive(this, alive);
    // Having no credential is no failure: nothing is recorded and the agent stays as it is.
    if (credential.isEmpty())
        co_return;
    std::exception_ptr failure;
    try {
        QCoro::Task<void> authenticating = authenticateWithToken(credential, QStringLiteral("auto"));
        co_await std::move(authenticating);
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure may also be the raise for an adapter that is gone, in which case there is no log
    // to reach through it.
    if (failure && alive)
        record(QStringLiteral("auto_auth_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
}

QCoro::Task<bool> DevinKernelAdapter::authenticateWithCredential()
{
    const LifetimeToken alive = m_lifetime.token();
    QCoro::Task<QString> resolving = resolveCredential();
    const QString credential = co_await std::move(resolving);
    requireAlive(this, alive);
    // Decided before start(), so that no agent is launched when there is nothing to sign it in
    // with.
    if (credential.isEmpty())
        co_return false;
    co_await start();
    requireAlive(this, alive);
    // start() may already have signed the agent in with the same credential. If that attempt
    // failed it was only recorded; this second one lets the caller see the error.
    if (!m_authenticated) {
        QCoro::Task<void> authenticating = authenticateWithToken(credential, QStringLiteral("credential"));
        co_await std::move(authenticating);
    }
    co_return true;
}

void DevinKernelAdapter::startBrowserAuth()
{
    QString methodId;
    // The agent's first listed method is used, whatever it is; an id that is missing or blank
    // leads to kBrowserMethod.
    if (!m_authMethods.isEmpty())
        methodId = json::textForm(m_authMethods.constFirst().json(), "id").trimmed();
    if (methodId.isEmpty())
        methodId = kBrowserMethod;
    // Reported as a record and not as a raise, since the caller of startLogin gets an empty
    // challenge either way.
    if (!m_connection.isLive()) {
        record(QStringLiteral("login_failed"),
               Json{{"error", json::fromString(QStringLiteral("Devin ACP client is not started"))}});
        return;
    }
    // The agent's own time-out: the user may take long in the browser.
    const Json params{{"methodId", json::fromString(methodId)}};
    QCoro::Task<JsonValue> authentication =
        m_connection.rpc()->request(QStringLiteral("authenticate"), JsonObject(params));
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("login_failed"),
                  runBrowserAuth(std::move(authentication)));
}

QCoro::Task<void> DevinKernelAdapter::dropAnswer(QCoro::Task<JsonValue> request)
{
    // The settled result carries a failure as a value; leaving it unread is what keeps it from
    // being raised.
    co_await settleAcpRequest(std::move(request));
}

QCoro::Task<void> DevinKernelAdapter::runBrowserAuth(QCoro::Task<JsonValue> authentication)
{
    const LifetimeToken alive = m_lifetime.token();
    // Settling brings a failure back as a value, so that the adapter's lifetime is checked once,
    // before either outcome is recorded.
    const Settled authenticated = co_await settleAcpRequest(std::move(authentication));
    if (!alive)
        co_return;
    if (authenticated.failure) {
        record(QStringLiteral("login_failed"), Json{{"error", json::fromString(errorMessage(authenticated.failure))}});
        co_return;
    }
    m_authenticated = true;
    record(QStringLiteral("login_completed"), Json::object());
}

// ---- Sign-in ----------------------------------------------------------------------------

QCoro::Task<KernelLoginChallenge> DevinKernelAdapter::startLogin()
{
    const LifetimeToken alive = m_lifetime.token();
    co_await start();
    requireAlive(this, alive);
    // start() signs in with a stored credential if it can, and then no sign-in by the user is
    // needed.
    if (m_authenticated)
        co_return KernelLoginChallenge{};
    std::unique_ptr<DevinCliLoginProcess> login;
    std::exception_ptr failure;
    // A copy kept in the coroutine's frame: the launch uses it across the wait, during which the
    // adapter and its own launcher may be destroyed.
    const DevinProcessLauncher launcher = m_launcher;
    try {
        QCoro::Task<std::unique_ptr<DevinCliLoginProcess>> launching = launcher.launchAuthLogin();
        login = co_await std::move(launching);
    } catch (...) {
        failure = std::current_exception();
    }
    requireAlive(this, alive);
    if (failure) {
        record(QStringLiteral("cli_login_spawn_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
        startBrowserAuth();
        co_return KernelLoginChallenge{};
    }
    // The baseline for the polling: a credential already in the file must not pass for the outcome
    // of this sign-in. With `old` in the file, only a different value such as `new` counts.
    const QString initial = readCliCredential();
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("cli_login_failed"),
                  completeCliLogin(std::shared_ptr<DevinCliLoginProcess>(std::move(login)), initial));
    co_return KernelLoginChallenge{};
}

QCoro::Task<void> DevinKernelAdapter::completeCliLogin(std::shared_ptr<DevinCliLoginProcess> login,
                                                       QString initialCredential)
{
    const LifetimeToken alive = m_lifetime.token();
    static const QRegularExpression address(QStringLiteral(R"(https?://\S+)"));
    // The listener can be called after the adapter has gone, so it checks the token before
    // recording. It takes the first address of a line, up to the next blank.
    BroadcastSubscription watching = login->outputLines().listen([this, alive](const QString &line) {
        const QRegularExpressionMatch match = address.match(line);
        if (alive && match.hasMatch())
            record(QStringLiteral("cli_login_url"), Json{{"url", json::fromString(devinLoggableUrl(match.captured()))}});
    });
    const auto exited = std::make_shared<bool>(false);
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("cli_login_failed"),
                  devinNoteExit(login, exited));

    std::exception_ptr failure;
    bool signedIn = false;
    try {
        const Stopwatch elapsed(m_clock);
        for (;;) {
            // Noted before the read, so that a credential the CLI wrote just
            // before it ended is still seen.
            const bool over = *exited || elapsed.elapsed() >= kCliLoginLimit;
            const QString credential = readCliCredential();
            // A file that is briefly empty or unreadable while the CLI rewrites it gives an empty
            // string and simply means another round.
            if (!credential.isEmpty() && credential != initialCredential) {
                // The credential is all that was wanted from the CLI, so its process is ended
                // before the agent is signed in.
                login->kill();
                QCoro::Task<void> authenticating = authenticateWithToken(credential, QStringLiteral("cli_credentials"));
                co_await std::move(authenticating);
                signedIn = true;
                break;
            }
            if (over)
                break;
            // An exit is noticed at the next round: a process that ends at 0.7 s is seen at about
            // 1 s, and the file is read once more before the loop ends.
            co_await m_clock.sleep(kCliLoginPoll);
            requireAlive(this, alive);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached however the loop ended, so no address is recorded once this sign-in is over.
    watching.cancel();
    // After a success authenticateWithToken has already recorded the completion. Otherwise a
    // record follows, then the browser sign-in, unless the agent was signed in by another way
    // meanwhile.
    if (!alive || signedIn)
        co_return;
    if (failure)
        record(QStringLiteral("cli_login_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
    else
        record(QStringLiteral("cli_login_incomplete"), Json::object());
    // A process still running after the limit is left to the user.
    if (!m_authenticated)
        startBrowserAuth();
}

// ---- Status and sign-out ---------------------------------------------------------------

QCoro::Task<KernelAccountStatus> DevinKernelAdapter::accountStatus(bool)
{
    return accountStatus();
}

QCoro::Task<KernelAccountStatus> DevinKernelAdapter::accountStatus()
{
    const LifetimeToken alive = m_lifetime.token();
    std::exception_ptr failure;
    const DevinProcessLauncher launcher = m_launcher;
    try {
        // The path found is not used; only whether the search raises matters. An agent that cannot
        // be found is reported as an error even if a sign-in is still noted.
        QCoro::Task<QString> resolving = launcher.resolveExecutable(m_clock);
        co_await std::move(resolving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return devinStatus(KernelAccountState::error, errorMessage(failure));
    // Answers instead of raising, because callers count on a status in every case.
    if (!alive)
        co_return devinStatus(KernelAccountState::signedOut);
    if (m_authenticated && m_connection.isLive())
        co_return devinStatus(KernelAccountState::signedIn);
    // A sign-in belongs to the running agent. Clearing the flag once the connection is down keeps
    // startLogin and authenticateWithCredential from taking a later agent for signed in.
    m_authenticated = false;
    co_return devinStatus(KernelAccountState::signedOut);
}

QCoro::Task<void> DevinKernelAdapter::logout()
{
    const LifetimeToken alive = m_lifetime.token();
    // Cleared before the first wait, so that a status asked for during the sign-out already says
    // signed out.
    m_authenticated = false;
    CredentialStore &credentials = m_credentials;
    std::exception_ptr keyFailure;
    try {
        co_await credentials.remove(QString::fromLatin1(kApiKeyEntry));
    } catch (...) {
        // Each of the three steps keeps its failure and records it, so that a key that cannot be
        // removed still lets the agent end and the CLI sign out.
        keyFailure = std::current_exception();
    }
    requireAlive(this, alive);
    if (keyFailure)
        record(QStringLiteral("logout_failed"), Json{{"error", json::fromString(errorMessage(keyFailure))}});

    if (m_connection.hasClient()) {
        std::exception_ptr closeFailure;
        try {
            // The running agent was signed in with the credential being given up, so it is ended
            // and not kept for later turns.
            QCoro::Task<void> closing = m_connection.close({});
            co_await std::move(closing);
        } catch (...) {
            closeFailure = std::current_exception();
        }
        requireAlive(this, alive);
        if (closeFailure)
            record(QStringLiteral("logout_failed"), Json{{"error", json::fromString(errorMessage(closeFailure))}});
    }

    std::exception_ptr cliFailure;
    const DevinProcessLauncher launcher = m_launcher;
    try {
        const QStringList arguments{QStringLiteral("auth"), QStringLiteral("logout")};
        // The exit code is not looked at: only a failure that raises is recorded.
        QCoro::Task<int> running = launcher.runCli(arguments, kLogoutLimit, m_clock);
        co_await std::move(running);
    } catch (...) {
        cliFailure = std::current_exception();
    }
    // This is the last step, so a vanished adapter just skips the record instead of raising.
    if (cliFailure && alive)
        record(QStringLiteral("logout_failed"), Json{{"error", json::fromString(errorMessage(cliFailure))}});
}
