/*
 * Signs the Devin agent in and out over its ACP connection and reports the state. A key from the
 * credential store or, failing that, the CLI's credentials file goes to the agent in an
 * authenticate request. startLogin instead runs the CLI's login in the background, watches that
 * file for a new key and falls back to the browser method. The paths meet in m_authenticated, set
 * by a successful request and cleared by a sign-out or a status query without a live connection.
 * The account may be destroyed during a wait, so the flows take a lifetime token first and check
 * it afterwards.
 */
#include "agent_kernel/devin/devin_account.h"

#include "agent_kernel/acp/acp_agent_connection.h"
#include "agent_kernel/acp/acp_settled.h"
#include "agent_kernel/acp/devin_acp_client.h"
#include "agent_kernel/acp/devin_cli_login_process.h"
#include "agent_kernel/devin/devin_kernel_errors.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/credential_store.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

#include <optional>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::microseconds kTokenAuthenticateTimeout = 30s;
// With a look every 500 ms and a limit of 180 s, a CLI login that never ends is polled about 360
// times.
constexpr std::chrono::microseconds kCliLoginPoll = 500ms;
constexpr std::chrono::microseconds kCliLoginLimit = 180s;
constexpr std::chrono::microseconds kLogoutLimit = 15s;

// Sent as the method when a key is passed along too, and used for a browser sign-in when the agent
// names no method of its own.
const QString kBrowserMethod = QStringLiteral("devin-browser");

// The address of a sign-in page without what its query and fragment may
// carry (codes, states, tokens).
QString devinLoggableUrl(const QString &url)
{
    // A null string removes the marks as well: a page address ending in "?code=1#top" is logged
    // without anything from the question mark on.
    QUrl parsed(url);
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

// Sets the flag whether the wait ends with a code or an exception. The shared pointers keep the
// process object and the flag alive until then, even if the login flow has finished first.
QCoro::Task<void> devinNoteExit(std::shared_ptr<DevinCliLoginProcess> login, std::shared_ptr<bool> exited)
{
    try {
        co_await login->exitCode();
    } catch (const std::exception &) {
        // No exit code arrives: the process is gone all the same.
    }
    *exited = true;
}

} // namespace

// startAgent is awaited by startLogin and authenticateWithCredential before they look at
// m_authenticated, so they see what happened to the flag during the start.
DevinAccount::DevinAccount(AcpAgentConnection &connection, AgentDiagnosticLogService &log,
                           CredentialStore &credentials, DevinProcessLauncher launcher, Clock &clock, QString component,
                           std::function<QCoro::Task<void>()> startAgent)
    : m_connection(connection)
    , m_log(log)
    , m_credentials(credentials)
    , m_launcher(std::move(launcher))
    , m_clock(clock)
    , m_component(std::move(component))
    , m_startAgent(std::move(startAgent))
{
}

void DevinAccount::requireOpen(const LifetimeToken &alive) const
{
    // The token is tested first, because m_closed belongs to the account and cannot be read once
    // that is gone.
    if (!alive || m_closed)
        throw devin_kernel::disposedError();
}

void DevinAccount::record(const QString &event, const Json &fields)
{
    m_log.record(m_component, event, fields);
}

// ---- API key and credentials ----------------------------------------------------------

QCoro::Task<QString> DevinAccount::readApiKey()
{
    CredentialStore &credentials = m_credentials;
    const std::optional<QString> stored = co_await credentials.read(QString::fromLatin1(kApiKeyEntry));
    // An absent entry and a blank one both come out as the empty string, which callers take as "no
    // key".
    co_return stored.value_or(QString()).trimmed();
}

QCoro::Task<void> DevinAccount::saveApiKey(QString key)
{
    CredentialStore &credentials = m_credentials;
    const QString trimmed = key.trimmed();
    // Saving a blank key deletes the entry, so the store does not hold an empty one.
    if (trimmed.isEmpty())
        co_await credentials.remove(QString::fromLatin1(kApiKeyEntry));
    else
        co_await credentials.write(QString::fromLatin1(kApiKeyEntry), trimmed);
}

// The stored key wins over the CLI's. Only an AppError from the store leads on to the CLI's file;
// an exception of another type reaches the caller.
QCoro::Task<QString> DevinAccount::resolveCredential()
{
    QString stored;
    try {
        QCoro::Task<QString> reading = readApiKey();
        stored = co_await std::move(reading);
    } catch (const AppError &) {
        // An unreadable store counts as no stored key: the CLI's may serve.
        stored.clear();
    }
    if (!stored.isEmpty())
        co_return stored;
    co_return readCliCredential();
}

QString DevinAccount::readCliCredential()
{
    QFile file(devinCliCredentialsPath());
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return {};
    // The value may stand in double or single quotes but contain neither kind. An unquoted value
    // does not match and counts as no key.
    static const QRegularExpression pattern(
        QStringLiteral(R"re(windsurf_api_key[ \t]*=[ \t]*(?:"([^"']*)"|'([^"']*)'))re"));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(file.readAll()));
    if (!match.hasMatch())
        return {};
    // Only one of the two groups takes part in a match: for windsurf_api_key = 'abc' the first is
    // null and the second holds abc.
    const QString value = match.captured(1).isNull() ? match.captured(2) : match.captured(1);
    return value.trimmed();
}

// ---- Authentication -------------------------------------------------------------------

QCoro::Task<void> DevinAccount::authenticateWithToken(QString token, QString via)
{
    const LifetimeToken alive = m_lifetime.token();
    // The key travels in _meta beside the method id. The log record below names only the route
    // taken, not the key.
    const Json params{{"methodId", json::fromString(kBrowserMethod)}, {"_meta", {{"api_key", json::fromString(token)}}}};
    QCoro::Task<JsonValue> authenticating =
        m_connection.request(QStringLiteral("authenticate"), params, kTokenAuthenticateTimeout);
    // A refused or timed-out request throws here, which leaves m_authenticated as it was and
    // records no login_completed.
    co_await std::move(authenticating);
    requireOpen(alive);
    m_authenticated = true;
    record(QStringLiteral("login_completed"), Json{{"via", json::fromString(via)}});
}

QCoro::Task<void> DevinAccount::autoAuthenticate()
{
    const LifetimeToken alive = m_lifetime.token();
    QCoro::Task<QString> resolving = resolveCredential();
    const QString credential = co_await std::move(resolving);
    requireOpen(alive);
    if (credential.isEmpty())
        co_return;
    // From here on a failure is only logged, so a key the agent refuses does not fail the caller.
    // An account closed during the lookup above still throws.
    std::exception_ptr failure;
    try {
        QCoro::Task<void> authenticating = authenticateWithToken(credential, QStringLiteral("auto"));
        co_await std::move(authenticating);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && alive)
        record(QStringLiteral("auto_auth_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
}

QCoro::Task<bool> DevinAccount::authenticateWithCredential()
{
    const LifetimeToken alive = m_lifetime.token();
    QCoro::Task<QString> resolving = resolveCredential();
    const QString credential = co_await std::move(resolving);
    requireOpen(alive);
    // Without a key the agent is not even started. False therefore means that there was nothing to
    // sign in with, while a refused key is thrown.
    if (credential.isEmpty())
        co_return false;
    QCoro::Task<void> starting = m_startAgent();
    co_await std::move(starting);
    requireOpen(alive);
    // Read only after the start, since the flag may have been set during that wait; a second
    // authenticate request is then left out.
    if (!m_authenticated) {
        QCoro::Task<void> authenticating = authenticateWithToken(credential, QStringLiteral("credential"));
        co_await std::move(authenticating);
    }
    co_return true;
}

void DevinAccount::startBrowserAuth()
{
    // The first method the agent offers is taken. An empty list or a blank id leads to
    // kBrowserMethod.
    QString methodId;
    if (!m_authMethods.isEmpty())
        methodId = json::textForm(m_authMethods.constFirst().json(), "id").trimmed();
    if (methodId.isEmpty())
        methodId = kBrowserMethod;
    // Checked before rpc() is used below. The caller gets no exception, only the login_failed
    // record.
    if (!m_connection.isLive()) {
        record(QStringLiteral("login_failed"),
               Json{{"error", json::fromString(QStringLiteral("Devin ACP client is not started"))}});
        return;
    }
    // The agent's own time-out: the user may take long in the browser.
    const Json params{{"methodId", json::fromString(methodId)}};
    QCoro::Task<JsonValue> authentication =
        m_connection.rpc()->request(QStringLiteral("authenticate"), JsonObject(params));
    startDetached(m_log, m_lifetime.token(), m_component, QStringLiteral("login_failed"),
                  runBrowserAuth(std::move(authentication)));
}

QCoro::Task<void> DevinAccount::runBrowserAuth(QCoro::Task<JsonValue> authentication)
{
    const LifetimeToken alive = m_lifetime.token();
    // The outcome arrives as a value with the failure inside it, so the token can be checked
    // before either result touches the account.
    const AcpSettled authenticated = co_await settleAcpRequest(std::move(authentication));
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

QCoro::Task<KernelLoginChallenge> DevinAccount::startLogin()
{
    const LifetimeToken alive = m_lifetime.token();
    QCoro::Task<void> starting = m_startAgent();
    co_await std::move(starting);
    requireOpen(alive);
    if (m_authenticated)
        co_return KernelLoginChallenge{};
    std::unique_ptr<DevinCliLoginProcess> login;
    std::exception_ptr failure;
    // The copy lives in this coroutine's frame, so it is still there if the account is destroyed
    // while the launch is awaited.
    const DevinProcessLauncher launcher = m_launcher;
    try {
        QCoro::Task<std::unique_ptr<DevinCliLoginProcess>> launching = launcher.launchAuthLogin();
        login = co_await std::move(launching);
    } catch (...) {
        failure = std::current_exception();
    }
    requireOpen(alive);
    if (failure) {
        record(QStringLiteral("cli_login_spawn_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
        startBrowserAuth();
        co_return KernelLoginChallenge{};
    }
    // The key already in the file is the baseline for completeCliLogin. Without it, a key left by
    // an earlier login would be taken for the result of this one.
    const QString initial = readCliCredential();
    startDetached(m_log, m_lifetime.token(), m_component, QStringLiteral("cli_login_failed"),
                  completeCliLogin(std::shared_ptr<DevinCliLoginProcess>(std::move(login)), initial));
    co_return KernelLoginChallenge{};
}

QCoro::Task<void> DevinAccount::completeCliLogin(std::shared_ptr<DevinCliLoginProcess> login,
                                                 QString initialCredential)
{
    const LifetimeToken alive = m_lifetime.token();
    static const QRegularExpression address(QStringLiteral(R"(https?://\S+)"));
    // The subscription lives in this coroutine's frame and can outlast the account, so the
    // listener tests the token before it records. Only the first address of a line is logged.
    BroadcastSubscription watching = login->outputLines().listen([this, alive](const QString &line) {
        const QRegularExpressionMatch match = address.match(line);
        if (alive && match.hasMatch())
            record(QStringLiteral("cli_login_url"), Json{{"url", json::fromString(devinLoggableUrl(match.captured()))}});
    });
    // Shared with the detached devinNoteExit, which may still be waiting for the process when this
    // coroutine has returned.
    const auto exited = std::make_shared<bool>(false);
    startDetached(m_log, m_lifetime.token(), m_component, QStringLiteral("cli_login_failed"),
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
            if (!credential.isEmpty() && credential != initialCredential) {
                // The key is in the file, so the CLI has done its part and is ended before the
                // agent is asked. If the agent refuses the key, the catch below leads on to the
                // browser sign-in.
                login->kill();
                QCoro::Task<void> authenticating = authenticateWithToken(credential, QStringLiteral("cli_credentials"));
                co_await std::move(authenticating);
                signedIn = true;
                break;
            }
            if (over)
                break;
            co_await m_clock.sleep(kCliLoginPoll);
            // The next round uses the clock and may authenticate, so a closed or destroyed account
            // has to leave the loop here.
            requireOpen(alive);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    watching.cancel();
    // A destroyed account must not be touched below, and after a sign-in nothing is left to do.
    if (!alive || signedIn)
        co_return;
    // An exception is told apart in the log from a login that ended or ran out of time without a
    // new key. Both go on to the browser unless another route has signed in meanwhile.
    if (failure)
        record(QStringLiteral("cli_login_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
    else
        record(QStringLiteral("cli_login_incomplete"), Json::object());
    // A process still running after the limit is left to the user.
    if (!m_authenticated)
        startBrowserAuth();
}

// ---- Status and sign-out ---------------------------------------------------------------

QCoro::Task<KernelAccountStatus> DevinAccount::currentStatus()
{
    const LifetimeToken alive = m_lifetime.token();
    std::exception_ptr failure;
    const DevinProcessLauncher launcher = m_launcher;
    try {
        // The path itself is not used. The search only shows whether the CLI can be found, and its
        // failure is reported as the error state instead of being thrown.
        QCoro::Task<QString> resolving = launcher.resolveExecutable(m_clock);
        co_await std::move(resolving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return devinStatus(KernelAccountState::error, errorMessage(failure));
    // A status query on a destroyed account answers signed out, where the sign-in methods throw.
    if (!alive)
        co_return devinStatus(KernelAccountState::signedOut);
    if (m_authenticated && m_connection.isLive())
        co_return devinStatus(KernelAccountState::signedIn);
    // A sign-in counts only with a live connection. Clearing the flag makes a later
    // authenticateWithCredential send the key again after a restart, not rely on the lost session.
    m_authenticated = false;
    co_return devinStatus(KernelAccountState::signedOut);
}

QCoro::Task<void> DevinAccount::logout()
{
    const LifetimeToken alive = m_lifetime.token();
    // Cleared before the first wait, so a status query made during the sign-out does not find the
    // old sign-in.
    m_authenticated = false;
    CredentialStore &credentials = m_credentials;
    // The key, the connection and the CLI are handled in turn, and a failure of one is recorded
    // without stopping the next. Only a closed or destroyed account ends the sequence early.
    std::exception_ptr keyFailure;
    try {
        co_await credentials.remove(QString::fromLatin1(kApiKeyEntry));
    } catch (...) {
        keyFailure = std::current_exception();
    }
    requireOpen(alive);
    if (keyFailure)
        record(QStringLiteral("logout_failed"), Json{{"error", json::fromString(errorMessage(keyFailure))}});

    if (m_connection.hasClient()) {
        std::exception_ptr closeFailure;
        try {
            QCoro::Task<void> closing = m_connection.close({});
            co_await std::move(closing);
        } catch (...) {
            closeFailure = std::current_exception();
        }
        requireOpen(alive);
        if (closeFailure)
            record(QStringLiteral("logout_failed"), Json{{"error", json::fromString(errorMessage(closeFailure))}});
    }

    std::exception_ptr cliFailure;
    const DevinProcessLauncher launcher = m_launcher;
    try {
        // The CLI has its own login, whose file resolveCredential reads when the store is empty,
        // so removing the stored key alone would not be enough. The exit code is not looked at
        // here.
        const QStringList arguments{QStringLiteral("auth"), QStringLiteral("logout")};
        QCoro::Task<int> running = launcher.runCli(arguments, kLogoutLimit, m_clock);
        co_await std::move(running);
    } catch (...) {
        cliFailure = std::current_exception();
    }
    // Nothing follows this step, so a destroyed account just skips the record and does not throw.
    if (cliFailure && alive)
        record(QStringLiteral("logout_failed"), Json{{"error", json::fromString(errorMessage(cliFailure))}});
}
