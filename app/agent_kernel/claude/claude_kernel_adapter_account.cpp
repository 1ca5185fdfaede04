// The Claude adapter's model catalogue and account: the catalogue from the
// cache or a probe session, the account status, the stored key and base URL,
// the console sign-in and the sign-out.

#include "agent_kernel/acp/devin_acp_client.h"
#include "agent_kernel/claude/claude_config_options.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "agent_kernel/devin/devin_cli_login_process.h"
#include "core/credential_store.h"
#include "core/errors.h"
#include "core/with_timeout.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::microseconds kClaudeProbeNewTimeout = 60s;
constexpr std::chrono::microseconds kClaudeProbeSwitchTimeout = 15s;
constexpr std::chrono::microseconds kClaudeProbeDeleteTimeout = 10s;
// Bounds only startLogin's wait for an address. The sign-in process itself may go on until
// kClaudeLoginLimit, under watchLogin.
constexpr std::chrono::microseconds kClaudeLoginUrlWait = 8s;
constexpr std::chrono::microseconds kClaudeLoginLimit = 600s;

const QString kClaudeBusyText = QStringLiteral("Claude 有任务正在运行，请等待任务结束再修改连接。");
const QString kClaudeHint =
    QStringLiteral("请在设置 → Claude 中填写你自己的 Anthropic API key，或用 Anthropic Console 账号登录。");

// The error text is not tied to the error state: accountStatusFromCli also passes one with
// signedOut, to tell the user why the sign-in at hand does not count.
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

// Without efforts the list stays empty, as for "haiku" in fallbackModels().
KernelModelOption claudeFallbackEntry(const char *id, const char *name, bool efforts, bool isDefault)
{
    KernelModelOption option;
    option.id = QString::fromLatin1(id);
    option.displayName = QString::fromLatin1(name);
    if (efforts)
        option.supportedReasoningEfforts = QStringList{QStringLiteral("low"), QStringLiteral("medium"),
                                                       QStringLiteral("high"), QStringLiteral("max")};
    option.inputModalities = QStringList{QStringLiteral("text"), QStringLiteral("image")};
    option.isDefault = isDefault;
    return option;
}

QString claudeTrimmedText(const Json &object, std::string_view key)
{
    return json::textForm(object, key).trimmed();
}

// Takes shared ownership of the process and of the code's storage, so that both stay valid for as
// long as this coroutine waits, even after watchLogin has given up on it.
QCoro::Task<void> noteClaudeLoginExit(std::shared_ptr<DevinCliLoginProcess> login, std::shared_ptr<int> code)
{
    *code = co_await login->exitCode();
}

} // namespace

// ---- Caches --------------------------------------------------------------------------

void ClaudeKernelAdapter::clearStatusCache()
{
    m_cachedStatus.reset();
    m_statusCachedAt.reset();
}

// Drops the models as well as their age, so listModels() has no stale list to fall back on
// afterwards and gives fallbackModels() if the next probe yields nothing.
void ClaudeKernelAdapter::clearModelCache()
{
    m_cachedModels.clear();
    m_modelsCachedAt.reset();
}

// ---- Models ----------------------------------------------------------------------------

QList<KernelModelOption> ClaudeKernelAdapter::fallbackModels()
{
    return {claudeFallbackEntry("default", "Default (recommended)", true, true),
            claudeFallbackEntry("opus", "Claude Opus", true, false),
            claudeFallbackEntry("sonnet", "Claude Sonnet", true, false),
            claudeFallbackEntry("haiku", "Claude Haiku", false, false)};
}

QString ClaudeKernelAdapter::gatewayModelDisplayName(const QString &modelId)
{
    // The minor version takes at most two digits, which keeps a date from being read as one:
    // "claude-sonnet-4-20250514" gives "Claude Sonnet 4", while "claude-opus-4-1-20250805" gives
    // "Claude Opus 4.1". The anchors refuse ids with anything else before or behind.
    static const QRegularExpression pattern(
        QStringLiteral("^claude-(opus|sonnet|haiku)-(\\d+)(?:-(\\d{1,2}))?(?:-\\d{8})?(-thinking)?$"));
    const QRegularExpressionMatch match = pattern.match(modelId);
    if (!match.hasMatch())
        return {};
    const QString family = match.captured(1);
    QString name = QStringLiteral("Claude ") + family.left(1).toUpper() + family.mid(1) + QLatin1Char(' ')
                   + match.captured(2);
    if (!match.captured(3).isEmpty())
        name += QLatin1Char('.') + match.captured(3);
    // Group 4 is the "-thinking" suffix; the date has no group of its own and is left out of the
    // name.
    if (!match.captured(4).isEmpty())
        name += QStringLiteral(" · Thinking");
    return name;
}

KernelModelOption ClaudeKernelAdapter::modelOptionFor(const Json &value, const QList<Json> &options,
                                                      bool isDefault) const
{
    KernelModelOption option;
    option.id = claudeTrimmedText(value, "value");
    const QString name = claudeTrimmedText(value, "name");
    // The effort values come from the options passed in, not from the model's own entry, so the
    // caller decides which model's options apply. Without an "effort" option the model has no
    // efforts.
    if (const std::optional<Json> effort = claude_config::findOption(options, "effort")) {
        for (const Json &entry : claude_config::selectValues(*effort)) {
            const QString supported = claudeTrimmedText(entry, "value");
            if (!supported.isEmpty() && supported != QLatin1String("default"))
                option.supportedReasoningEfforts.append(supported);
        }
        const QString current = claudeTrimmedText(*effort, "currentValue");
        // The current effort becomes the default only if it is in the list just built. A current
        // value of "default" was filtered out above, so it leaves defaultReasoningEffort unset.
        if (option.supportedReasoningEfforts.contains(current))
            option.defaultReasoningEffort = current;
    }
    // An alias that stands for a gateway model is shown under that model's name. If the gateway id
    // does not fit the name pattern, the agent's own name is used, and failing that the bare id.
    const QString gatewayName =
        gatewayModelDisplayName(ClaudeProcessLauncher::gatewayModelForAlias(option.id, m_gatewayModelIds));
    option.displayName = !gatewayName.isEmpty() ? gatewayName : (!name.isEmpty() ? name : option.id);
    // The agent's description belongs to its own name for the alias, so it is dropped when a
    // gateway name replaces that.
    option.description = gatewayName.isEmpty() ? claudeTrimmedText(value, "description") : QString();
    option.inputModalities = QStringList{QStringLiteral("text"), QStringLiteral("image")};
    option.isDefault = isDefault;
    return option;
}

QCoro::Task<QList<KernelModelOption>> ClaudeKernelAdapter::listModels()
{
    const LifetimeToken alive = m_lifetime.token();
    // An empty list never counts as cached, whatever its age.
    if (!m_cachedModels.isEmpty() && m_modelsCachedAt && m_clock.monotonic() - *m_modelsCachedAt < kModelCacheAge)
        co_return QList<KernelModelOption>(m_cachedModels);
    const KernelAccountStatus status = co_await accountStatus();
    if (!alive)
        co_return fallbackModels();
    if (status.state == KernelAccountState::signedIn) {
        std::exception_ptr failure;
        try {
            co_await start();
            // Raises when the adapter is gone; the handler below catches that too, and the check
            // after it then returns without touching a member.
            requireAlive(this, alive);
            QCoro::Task<QList<KernelModelOption>> probing = probeModelOptions();
            const QList<KernelModelOption> probed = co_await std::move(probing);
            requireAlive(this, alive);
            // An empty probe result is not cached, so it neither replaces an older list nor holds
            // off the next probe.
            if (!probed.isEmpty()) {
                m_cachedModels = probed;
                m_modelsCachedAt = m_clock.monotonic();
                co_return probed;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive || m_disposed)
            co_return fallbackModels();
        if (failure)
            record(QStringLiteral("model_probe_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
    }
    // Reached when signed out, or when the probe failed or found nothing: a list past its age is
    // still preferred to the fixed one.
    co_return m_cachedModels.isEmpty() ? fallbackModels() : m_cachedModels;
}

QCoro::Task<QList<KernelModelOption>> ClaudeKernelAdapter::probeModelOptions()
{
    const LifetimeToken alive = m_lifetime.token();
    // The probe session works in the temporary folder and without MCP servers, so it is tied to no
    // project of the user.
    const Json params{{"cwd", json::fromString(QDir::toNativeSeparators(QDir::tempPath()))}, {"mcpServers", Json::array()}};
    QCoro::Task<JsonValue> creating = request(QStringLiteral("session/new"), params, kClaudeProbeNewTimeout);
    const JsonValue created = co_await std::move(creating);
    requireAlive(this, alive);
    const Json &answer = created.json();
    if (!answer.is_object())
        co_return QList<KernelModelOption>{};
    const QString probeId = json::textForm(answer, "sessionId");
    QList<KernelModelOption> catalogue;
    std::exception_ptr failure;
    // Failures from here on are kept and raised again at the end, because the probe session must
    // be deleted first and C++ allows no co_await inside a catch handler.
    try {
        const Json *given = json::member(answer, "configOptions");
        QList<Json> options = claude_config::configOptionsFrom(given ? *given : Json());
        if (const std::optional<Json> model = claude_config::findOption(options, "model")) {
            const QString current = json::textForm(*model, "currentValue");
            for (const Json &value : claude_config::selectValues(*model)) {
                const QString id = claudeTrimmedText(value, "value");
                if (id.isEmpty())
                    continue;
                // Switching needs the session's id. Without one, the catalogue is built from the
                // options that session/new returned.
                if (id != current && !probeId.isEmpty()) {
                    const Json switching{{"sessionId", json::fromString(probeId)},
                                         {"configId", "model"},
                                         {"value", json::fromString(id)}};
                    QCoro::Task<JsonValue> switched =
                        request(QStringLiteral("session/set_config_option"), switching, kClaudeProbeSwitchTimeout);
                    const Settled settled = co_await settleAcpRequest(std::move(switched));
                    requireAlive(this, alive);
                    // A model that cannot be selected stays in the catalogue but without efforts;
                    // keeping the old options would credit it with those of the model before it.
                    if (settled.failure) {
                        options.clear();
                    } else if (settled.result.json().is_object()) {
                        const Json *next = json::member(settled.result.json(), "configOptions");
                        options = claude_config::configOptionsFrom(next ? *next : Json());
                    }
                }
                catalogue.append(modelOptionFor(value, options, id == QLatin1String("default")));
            }
        }
        // A non-empty catalogue must have a default. If no model has the id "default", the first
        // one is marked: "opus", "sonnet" gives "opus".
        bool anyDefault = false;
        for (const KernelModelOption &entry : catalogue)
            anyDefault = anyDefault || entry.isDefault;
        if (!catalogue.isEmpty() && !anyDefault)
            catalogue.first().isDefault = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // Tested without raising, so that a failure kept above is the one reported. After the
    // adapter's end, alive is false and the members behind clientIsLive() are not reached.
    if (alive && !probeId.isEmpty() && clientIsLive()) {
        const Json deleting{{"sessionId", json::fromString(probeId)}};
        QCoro::Task<JsonValue> deleted = request(QStringLiteral("session/delete"), deleting, kClaudeProbeDeleteTimeout);
        // The probe session's end is the agent's affair.
        co_await settleAcpRequest(std::move(deleted));
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return catalogue;
}

// ---- Account status --------------------------------------------------------------------

KernelAccountStatus ClaudeKernelAdapter::accountStatusFromCli(const Json &status)
{
    const Json *loggedIn = json::member(status, "loggedIn");
    // Only a JSON true counts as signed in: a missing field, the text "true" or the number 1 all
    // read as signed out.
    if (!loggedIn || !loggedIn->is_boolean() || !loggedIn->get<bool>())
        return claudeStatus(KernelAccountState::signedOut);
    const QString provider = claudeTrimmedText(status, "apiProvider");
    const QString tokenSource = claudeTrimmedText(status, "tokenSource");
    const QString keySource = claudeTrimmedText(status, "apiKeySource");
    const QString email = claudeTrimmedText(status, "email");
    // No provider named counts as first party.
    const bool firstParty = provider.isEmpty() || provider == QLatin1String("firstParty");
    const bool keyed = keySource == QLatin1String("ANTHROPIC_API_KEY") || keySource == QLatin1String("apiKeyHelper")
                       || keySource == QLatin1String("/login managed key");
    // A first-party sign-in needs a token source or one of the three key sources above. With
    // neither, the account is reported as signed out although the command said loggedIn, with a
    // hint that tells what to do. Other providers are not held to this.
    if (firstParty && tokenSource.isEmpty() && !keyed) {
        // A Claude subscription's sign-in, which cannot drive the agent.
        const bool subscribed = !claudeTrimmedText(status, "subscriptionType").isEmpty();
        return claudeStatus(KernelAccountState::signedOut, email, {},
                            subscribed ? QStringLiteral("Claude 订阅（claude.ai 的 Pro / Max 套餐）不支持第三方应用接入。")
                                             + kClaudeHint
                                       : kClaudeHint);
    }
    const QString organisation = claudeTrimmedText(status, "orgName");
    QString plan;
    // The first match wins: an organisation "Acme" gives "Console · Acme" even with a key from the
    // environment; without an organisation that key gives "ANTHROPIC_API_KEY".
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

QCoro::Task<KernelAccountStatus> ClaudeKernelAdapter::accountStatus(bool refresh)
{
    const LifetimeToken alive = m_lifetime.token();
    if (!refresh && m_cachedStatus && m_statusCachedAt && m_clock.monotonic() - *m_statusCachedAt < kStatusCacheAge)
        co_return KernelAccountStatus(*m_cachedStatus);
    QCoro::Task<KernelAccountStatus> reading = readAccountStatus();
    const KernelAccountStatus status = co_await std::move(reading);
    // The caller still gets its status, but the cache went with the adapter and must not be
    // written.
    if (!alive)
        co_return status;
    m_cachedStatus = status;
    m_statusCachedAt = m_clock.monotonic();
    co_return status;
}

QCoro::Task<KernelAccountStatus> ClaudeKernelAdapter::readAccountStatus()
{
    const LifetimeToken alive = m_lifetime.token();
    // A copy, because the reading goes on after suspensions during which the adapter, and
    // m_launcher with it, may be destroyed.
    const ClaudeProcessLauncher launcher = m_launcher;
    Clock &clock = m_clock;
    // A missing Node.js or ACP entry is reported as a status in the error state rather than
    // raised, and comes before any look at the key: without them a stored key is of no use.
    try {
        co_await launcher.resolveNode(clock);
        co_await launcher.resolveAcpEntry(clock);
    } catch (const AppError &error) {
        co_return claudeStatus(KernelAccountState::error, {}, {}, error.message());
    } catch (const std::exception &error) {
        co_return claudeStatus(KernelAccountState::error, {}, {}, QString::fromUtf8(error.what()));
    }
    if (!alive)
        co_return claudeStatus(KernelAccountState::signedOut);
    const QString key = co_await readApiKey();
    // A stored key settles the matter, so `claude auth status` is not run. Nothing after this
    // point uses a member, so no further check of alive is needed.
    if (!key.isEmpty())
        co_return claudeStatus(KernelAccountState::signedIn, {}, QStringLiteral("API key"));
    const JsonObject printed = co_await launcher.runAuthStatus(clock);
    co_return accountStatusFromCli(printed.json());
}

// ---- Stored connection -------------------------------------------------------------------

QCoro::Task<QString> ClaudeKernelAdapter::readApiKey()
{
    CredentialStore &credentials = m_credentials;
    std::optional<QString> stored;
    try {
        stored = co_await credentials.read(QString::fromLatin1(kApiKeyEntry));
    } catch (const CredentialStoreError &) {
        // An unreadable entry reads as no key.
    }
    // A stored entry of blanks alone reads as no key, too.
    co_return stored.value_or(QString()).trimmed();
}

QCoro::Task<void> ClaudeKernelAdapter::saveApiKey(QString key)
{
    const LifetimeToken alive = m_lifetime.token();
    // Checked before anything is written, because the stop() at the end would cut a running turn
    // short as cancelled.
    if (anyTurnRunning())
        throw StateError(kClaudeBusyText);
    const QString trimmed = key.trimmed();
    CredentialStore &credentials = m_credentials;
    if (trimmed.isEmpty())
        co_await credentials.remove(QString::fromLatin1(kApiKeyEntry));
    else
        co_await credentials.write(QString::fromLatin1(kApiKeyEntry), trimmed);
    requireAlive(this, alive);
    // Cleared before the stop, which may suspend: a caller that comes in meanwhile must not be
    // given the status or models of the old key.
    clearStatusCache();
    clearModelCache();
    co_await stop();
}

QCoro::Task<QString> ClaudeKernelAdapter::readBaseUrl()
{
    const JsonObject current = co_await m_endpoint.readCurrent();
    co_return json::textForm(current.json(), "baseUrl").trimmed();
}

QCoro::Task<void> ClaudeKernelAdapter::saveBaseUrl(QString url)
{
    const LifetimeToken alive = m_lifetime.token();
    if (anyTurnRunning())
        throw StateError(kClaudeBusyText);
    co_await m_endpoint.saveBaseUrl(url);
    requireAlive(this, alive);
    // The models may come from another gateway and the status from another connection, so both are
    // read afresh. The agent is not stopped here.
    clearModelCache();
    clearStatusCache();
}

// ---- Sign-in and sign-out -----------------------------------------------------------------

QCoro::Task<KernelLoginChallenge> ClaudeKernelAdapter::startLogin()
{
    const LifetimeToken alive = m_lifetime.token();
    const ClaudeProcessLauncher launcher = m_launcher;
    std::unique_ptr<DevinCliLoginProcess> started = co_await launcher.launchConsoleLogin();
    requireAlive(this, alive);
    // Shared, because watchLogin keeps the process after this method has returned its challenge.
    const std::shared_ptr<DevinCliLoginProcess> login(std::move(started));
    const Completer<QString> url;
    static const QRegularExpression address(QStringLiteral("https?://\\S+"));
    // The listener holds its own handle on the completer, so it may outlive this call. Only the
    // first address counts: a completer that is done, by an address or by the lapsed wait, is left
    // alone.
    auto watching = std::make_shared<BroadcastSubscription>(login->outputLines().listen([url](const QString &line) {
        const QRegularExpressionMatch match = address.match(line);
        if (match.hasMatch() && !url.isCompleted())
            url.complete(match.captured());
    }));
    // Runs beside this method and past its end: it owns the subscription, ends an overdue process
    // and lets the agent restart with the new sign-in.
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("console_login_failed"),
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

QCoro::Task<void> ClaudeKernelAdapter::watchLogin(std::shared_ptr<DevinCliLoginProcess> login,
                                                  std::shared_ptr<BroadcastSubscription> watching)
{
    const LifetimeToken alive = m_lifetime.token();
    // Stays -1 until the process has ended; it is read below only when exited is true.
    const auto code = std::make_shared<int>(-1);
    std::exception_ptr failure;
    bool exited = false;
    try {
        // False when the limit passes, and still false when the wait raises. Both cases kill the
        // process below, and failure tells them apart in the log.
        exited = co_await finishesWithin(m_clock, kClaudeLoginLimit, noteClaudeLoginExit(login, code));
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancelling and killing use only what this coroutine owns, so they come before the check of
    // alive and happen even when the adapter is gone.
    watching->cancel();
    if (!exited)
        login->kill();
    if (!alive)
        co_return;
    if (exited)
        record(QStringLiteral("console_login_exited"), Json{{"exitCode", *code}});
    else
        record(QStringLiteral("console_login_failed"),
               Json{{"error", json::fromString(failure ? errorMessage(failure)
                                                       : QStringLiteral("The sign-in did not end in time"))}});
    // Done after a failed sign-in as well. The running agent is ended, so the next start launches
    // one that can take up the changed sign-in.
    clearStatusCache();
    co_await stop();
}

QCoro::Task<void> ClaudeKernelAdapter::logout()
{
    const LifetimeToken alive = m_lifetime.token();
    CredentialStore &credentials = m_credentials;
    try {
        co_await credentials.remove(QString::fromLatin1(kApiKeyEntry));
    } catch (const CredentialStoreError &) {
        // Signing out goes on: the command's own sign-out still runs.
    }
    requireAlive(this, alive);
    const ClaudeProcessLauncher launcher = m_launcher;
    std::exception_ptr failure;
    // A failing command is only logged: the cached status must still be dropped and the agent
    // stopped.
    try {
        co_await launcher.logout(m_clock);
    } catch (...) {
        failure = std::current_exception();
    }
    requireAlive(this, alive);
    if (failure)
        record(QStringLiteral("logout_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
    clearStatusCache();
    // Turns still running end as cancelled here.
    co_await stop();
}
