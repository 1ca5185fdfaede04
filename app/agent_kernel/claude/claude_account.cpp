/*
 * Works out whether the Claude kernel is signed in and carries out the changes to that sign-in. A
 * stored API key decides the status by itself; only without one is the command asked, and its JSON
 * is then judged by accountStatusFromCli. The result stays cached until it ages or a change clears
 * it. Changes reach the owning kernel through the hooks. Coroutines that use members after a wait
 * take a lifetime token before it and test the token afterwards, because the account can be
 * destroyed while they are suspended.
 */
#include "agent_kernel/claude/claude_account.h"

#include "agent_kernel/claude/claude_failures.h"
#include "agent_kernel/acp/devin_cli_login_process.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/credential_store.h"
#include "core/errors.h"
#include "core/json_object.h"
#include "core/with_timeout.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::microseconds kClaudeLoginUrlWait = 8s;
// Bounds the whole sign-in in the browser, whereas the 8 s above only bound the wait for a URL to
// show.
constexpr std::chrono::microseconds kClaudeLoginLimit = 600s;

const QString kClaudeBusyText = QStringLiteral("Claude 有任务正在运行，请等待任务结束再修改连接。");

KernelAccountStatus claudeStatus(KernelAccountState state, const QString &email = {}, const QString &plan = {},
                                 const QString &error = {})
{
    KernelAccountStatus status;
    status.state = state;
    status.authType = QStringLiteral("claude");
    status.email = email;
    status.planType = plan;
    status.error = error;
    return status;
}

QString claudeTrimmedText(const Json &object, std::string_view key)
{
    return json::textForm(object, key).trimmed();
}

// The exit code goes into shared storage because the timed wait in watchLogin reports only whether
// this task ended, not its value. Both pointers are held by value, so process and result live as
// long as this coroutine.
QCoro::Task<void> noteClaudeLoginExit(std::shared_ptr<DevinCliLoginProcess> login, std::shared_ptr<int> code)
{
    *code = co_await login->exitCode();
}

} // namespace

ClaudeAccount::ClaudeAccount(AgentDiagnosticLogService &log, CredentialStore &credentials, PreferenceStore &preferences,
                             ClaudeProcessLauncher launcher, Clock &clock, QString component, ClaudeAccountHooks hooks)
    : m_log(log)
    , m_credentials(credentials)
    , m_endpoint(preferences)
    , m_launcher(std::move(launcher))
    , m_clock(clock)
    , m_component(std::move(component))
    , m_hooks(std::move(hooks))
{
}

void ClaudeAccount::requireOpen(const LifetimeToken &alive) const
{
    // The token comes first: once it is dead, m_closed may no longer exist.
    if (!alive || m_closed)
        throw claude_kernel::disposedError();
}

void ClaudeAccount::clearStatusCache()
{
    m_cachedStatus.reset();
    m_statusCachedAt.reset();
}

// ---- Account status --------------------------------------------------------------------

KernelAccountStatus ClaudeAccount::accountStatusFromCli(const Json &status)
{
    // A missing or non-boolean "loggedIn" counts as signed out, without an error text.
    const Json *loggedIn = json::member(status, "loggedIn");
    if (!loggedIn || !loggedIn->is_boolean() || !loggedIn->get<bool>())
        return claudeStatus(KernelAccountState::signedOut);
    const QString provider = claudeTrimmedText(status, "apiProvider");
    const QString tokenSource = claudeTrimmedText(status, "tokenSource");
    const QString keySource = claudeTrimmedText(status, "apiKeySource");
    const QString email = claudeTrimmedText(status, "email");
    // A report that names no provider is treated as first party. Other providers skip the
    // credential check below and are accepted on "loggedIn" alone.
    const bool firstParty = provider.isEmpty() || provider == QLatin1String("firstParty");
    const bool keyed = keySource == QLatin1String("ANTHROPIC_API_KEY") || keySource == QLatin1String("apiKeyHelper")
                       || keySource == QLatin1String("/login managed key");
    // Being logged in is not enough for the first party: a token source or one of the three key
    // sources must be named too. For example, {"loggedIn": true, "subscriptionType": "max"} gives
    // signedOut with the refusal and the hint, and without "subscriptionType" the hint alone.
    if (firstParty && tokenSource.isEmpty() && !keyed) {
        // A Claude subscription's sign-in, which cannot drive the agent.
        const bool subscribed = !claudeTrimmedText(status, "subscriptionType").isEmpty();
        return claudeStatus(KernelAccountState::signedOut, email, {},
                            subscribed ? claude_kernel::subscriptionRefusedText() + claude_kernel::signInHint()
                                       : claude_kernel::signInHint());
    }
    const QString organisation = claudeTrimmedText(status, "orgName");
    // The first label that fits wins: an organisation hides the key source, and "apiKeyHelper"
    // without an organisation reads as plain "Console".
    QString plan;
    if (!organisation.isEmpty())
        plan = QStringLiteral("Console · ") + organisation;
    else if (keySource == QLatin1String("ANTHROPIC_API_KEY"))
        plan = keySource;
    else if (firstParty)
        plan = QStringLiteral("Console");
    else
        plan = provider;
    return claudeStatus(KernelAccountState::signedIn, email, plan);
}

QCoro::Task<KernelAccountStatus> ClaudeAccount::currentStatus(bool refresh)
{
    const LifetimeToken alive = m_lifetime.token();
    // Measured on the monotonic clock, so changing the system time neither prolongs nor ends the
    // cache. At exactly 30 s the status is read again.
    if (!refresh && m_cachedStatus && m_statusCachedAt && m_clock.monotonic() - *m_statusCachedAt < kStatusCacheAge)
        co_return KernelAccountStatus(*m_cachedStatus);
    QCoro::Task<KernelAccountStatus> reading = readAccountStatus();
    const KernelAccountStatus status = co_await std::move(reading);
    // The caller still gets its answer when the account is gone, but there is no cache left to
    // write to.
    if (!alive)
        co_return status;
    // An error status is cached like any other and stands until it ages, is refreshed or is
    // cleared.
    m_cachedStatus = status;
    m_statusCachedAt = m_clock.monotonic();
    co_return status;
}

QCoro::Task<KernelAccountStatus> ClaudeAccount::readAccountStatus()
{
    const LifetimeToken alive = m_lifetime.token();
    // Launcher and clock are taken into the coroutine's frame, so the steps after a wait do not go
    // through the account's members.
    const ClaudeProcessLauncher launcher = m_launcher;
    Clock &clock = m_clock;
    try {
        // Both lookups come before the key, so an agent that cannot be started reports an error
        // even when a key is stored.
        co_await launcher.resolveNode(clock);
        co_await launcher.resolveAcpEntry(clock);
    } catch (const AppError &error) {
        co_return claudeStatus(KernelAccountState::error, {}, {}, error.message());
    } catch (const std::exception &error) {
        co_return claudeStatus(KernelAccountState::error, {}, {}, QString::fromUtf8(error.what()));
    }
    // readApiKey needs the credential store member, so a destroyed account stops here with a
    // neutral status.
    if (!alive)
        co_return claudeStatus(KernelAccountState::signedOut);
    const QString key = co_await readApiKey();
    if (!key.isEmpty())
        co_return claudeStatus(KernelAccountState::signedIn, {}, QStringLiteral("API key"));
    const JsonObject printed = co_await launcher.runAuthStatus(clock);
    co_return accountStatusFromCli(printed.json());
}

// ---- Stored connection -------------------------------------------------------------------

QCoro::Task<QString> ClaudeAccount::readApiKey()
{
    CredentialStore &credentials = m_credentials;
    std::optional<QString> stored;
    try {
        stored = co_await credentials.read(QString::fromLatin1(kApiKeyEntry));
    } catch (const CredentialStoreError &) {
        // An unreadable entry reads as no key.
    }
    co_return stored.value_or(QString()).trimmed();
}

QCoro::Task<void> ClaudeAccount::saveApiKey(QString key)
{
    const LifetimeToken alive = m_lifetime.token();
    // Asked before the store is touched, so a refusal leaves the old key in place.
    if (m_hooks.turnRunning())
        throw StateError(kClaudeBusyText);
    const QString trimmed = key.trimmed();
    CredentialStore &credentials = m_credentials;
    if (trimmed.isEmpty())
        co_await credentials.remove(QString::fromLatin1(kApiKeyEntry));
    else
        co_await credentials.write(QString::fromLatin1(kApiKeyEntry), trimmed);
    // The key is already stored or removed at this point; a closed account only skips the
    // follow-up and raises.
    requireOpen(alive);
    clearStatusCache();
    m_hooks.connectionChanged();
    QCoro::Task<void> stopping = m_hooks.stopAgent();
    co_await std::move(stopping);
}

QCoro::Task<QString> ClaudeAccount::readBaseUrl()
{
    const JsonObject current = co_await m_endpoint.readCurrent();
    co_return json::textForm(current.json(), "baseUrl").trimmed();
}

QCoro::Task<void> ClaudeAccount::saveBaseUrl(QString url)
{
    const LifetimeToken alive = m_lifetime.token();
    if (m_hooks.turnRunning())
        throw StateError(kClaudeBusyText);
    // A refused address raises here, before the hook and the cache are touched. Unlike saveApiKey,
    // this method does not stop the agent itself.
    co_await m_endpoint.saveBaseUrl(url);
    requireOpen(alive);
    m_hooks.connectionChanged();
    clearStatusCache();
}

// ---- Sign-in and sign-out -----------------------------------------------------------------

QCoro::Task<KernelLoginChallenge> ClaudeAccount::startLogin()
{
    const LifetimeToken alive = m_lifetime.token();
    const ClaudeProcessLauncher launcher = m_launcher;
    std::unique_ptr<DevinCliLoginProcess> started = co_await launcher.launchConsoleLogin();
    requireOpen(alive);
    // Shared between this coroutine and the detached watcher, so the process object lives until
    // the later of the two lets go.
    const std::shared_ptr<DevinCliLoginProcess> login(std::move(started));
    const Completer<QString> url;
    static const QRegularExpression address(QStringLiteral("https?://\\S+"));
    // The completer takes one value only, hence the isCompleted test: later lines may hold further
    // URLs, or arrive after the wait below has completed it with "".
    auto watching = std::make_shared<BroadcastSubscription>(login->outputLines().listen([url](const QString &line) {
        const QRegularExpressionMatch match = address.match(line);
        if (match.hasMatch() && !url.isCompleted())
            url.complete(match.captured());
    }));
    // Started before the wait for the URL, so the time limit and the clean-up apply even when no
    // URL is printed. The sign-in goes on after the challenge is returned.
    startDetached(m_log, m_lifetime.token(), m_component, QStringLiteral("console_login_failed"),
                  watchLogin(login, watching));
    Clock &clock = m_clock;
    const bool printed = co_await finishesWithin(clock, kClaudeLoginUrlWait, url.task());
    KernelLoginChallenge challenge;
    if (printed)
        challenge.authUrl = co_await url.task();
    else
        // Ends the lapsed wait's own waiter, which would stay suspended.
        url.complete(QString());
    co_return challenge;
}

QCoro::Task<void> ClaudeAccount::watchLogin(std::shared_ptr<DevinCliLoginProcess> login,
                                            std::shared_ptr<BroadcastSubscription> watching)
{
    const LifetimeToken alive = m_lifetime.token();
    const auto code = std::make_shared<int>(-1);
    std::exception_ptr failure;
    bool exited = false;
    try {
        // Three outcomes follow: true when the process ended, false with no failure when the limit
        // passed, and a kept exception when waiting failed.
        exited = co_await finishesWithin(m_clock, kClaudeLoginLimit, noteClaudeLoginExit(login, code));
    } catch (...) {
        failure = std::current_exception();
    }
    // Done before the token is tested, because the subscription and the process must be released
    // even when the account is gone; neither needs a member.
    watching->cancel();
    if (!exited)
        login->kill();
    if (!alive)
        co_return;
    if (exited)
        m_log.record(m_component, QStringLiteral("console_login_exited"), Json{{"exitCode", *code}});
    else
        m_log.record(m_component, QStringLiteral("console_login_failed"),
                     Json{{"error", json::fromString(failure ? errorMessage(failure)
                                                             : QStringLiteral("The sign-in did not end in time"))}});
    // Runs for every outcome, whatever the exit code, so the next status is read anew and the next
    // agent starts with the sign-in that then holds.
    clearStatusCache();
    QCoro::Task<void> stopping = m_hooks.stopAgent();
    co_await std::move(stopping);
}

QCoro::Task<void> ClaudeAccount::logout()
{
    const LifetimeToken alive = m_lifetime.token();
    CredentialStore &credentials = m_credentials;
    try {
        co_await credentials.remove(QString::fromLatin1(kApiKeyEntry));
    } catch (const CredentialStoreError &) {
        // Signing out goes on: the command's own sign-out still runs.
    }
    requireOpen(alive);
    const ClaudeProcessLauncher launcher = m_launcher;
    std::exception_ptr failure;
    try {
        co_await launcher.logout(m_clock);
    } catch (...) {
        // Kept instead of rethrown: the account must be checked before m_log is used, and the
        // cache and the agent are still reset after a failed sign-out.
        failure = std::current_exception();
    }
    requireOpen(alive);
    if (failure)
        m_log.record(m_component, QStringLiteral("logout_failed"),
                     Json{{"error", json::fromString(errorMessage(failure))}});
    clearStatusCache();
    QCoro::Task<void> stopping = m_hooks.stopAgent();
    co_await std::move(stopping);
}
