// The Antigravity adapter's side of what the server sends on its own
// (session updates, permission requests, sign-in URLs on its error output),
// and its model catalogue and account.

#include "agent_kernel/antigravity/antigravity_kernel_adapter.h"

#include "agent_kernel/acp/acp_permission_choice.h"
#include "agent_kernel/acp/acp_tool_call_events.h"
#include "agent_kernel/acp/devin_acp_client.h"
#include "agent_kernel/acp/devin_acp_error.h"
#include "agent_kernel/antigravity/antigravity_connection_error.h"
#include "agent_kernel/devin/devin_update_texts.h"
#include "agent_kernel/kernel_context_overflow.h"
#include "core/errors.h"
#include "core/with_timeout.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::microseconds kAgyAuthenticateTimeout = 600s;
constexpr std::chrono::microseconds kAgyLogoutTimeout = 30s;
constexpr std::chrono::microseconds kAgySignInUrlWait = 8s;
constexpr std::chrono::microseconds kAgyFreshStatusAge = 30s;
constexpr std::chrono::microseconds kAgySignedInStatusAge = 30min;
constexpr std::chrono::microseconds kAgyErrorStatusAge = 15min;
constexpr qint64 kAgyMethodNotFound = -32601;
const char kAgyAuthType[] = "antigravity";

KernelAccountStatus agyStatus(KernelAccountState state, const QString &planType = {}, const QString &error = {})
{
    return {state, QString::fromLatin1(kAgyAuthType), QString(), planType, error};
}

KernelModelOption agyModel(const QString &id, const QString &displayName, bool isDefault)
{
    KernelModelOption option;
    option.id = id;
    option.displayName = displayName;
    option.inputModalities = {QStringLiteral("text"), QStringLiteral("image")};
    option.isDefault = isDefault;
    return option;
}

Json agyOutcome(const QString &optionId)
{
    if (optionId.isEmpty())
        return Json{{"outcome", {{"outcome", "cancelled"}}}};
    return Json{{"outcome", {{"outcome", "selected"}, {"optionId", json::fromString(optionId)}}}};
}

// Every entry as "[<status>] <content>", one a line.
QString agyPlanText(const Json *entries)
{
    if (!entries || !entries->is_array())
        return QString();
    QStringList lines;
    for (const Json &entry : *entries) {
        if (entry.is_object())
            lines.append(QLatin1Char('[') + json::textForm(entry, "status") + QStringLiteral("] ")
                         + json::textForm(entry, "content"));
    }
    return lines.join(QLatin1Char('\n'));
}

Json agyProbeParams()
{
    return Json{{"cwd", json::fromString(QDir::toNativeSeparators(QDir::tempPath()))}, {"mcpServers", Json::array()}};
}

} // namespace

// ---- Updates ---------------------------------------------------------------------------

void AntigravityKernelAdapter::onNotification(const JsonRpcNotification &notification)
{
    if (notification.method == QLatin1String("session/update"))
        handleSessionUpdate(notification.params.json());
}

void AntigravityKernelAdapter::handleSessionUpdate(const Json &params)
{
    const QString acpSessionId = json::textForm(params, "sessionId");
    const QString sessionId = m_appSessionByAcpSession.value(acpSessionId, acpSessionId);
    const std::shared_ptr<AntigravitySessionState> state = m_sessions.value(sessionId);
    // An update after its turn ended has nothing to join.
    if (!state || !state->hasActiveTurn())
        return;
    const Json *given = json::member(params, "update");
    const Json &update = given && given->is_object() ? *given : params;
    const QString kind = json::textForm(update, "sessionUpdate");
    const QString turnId = state->activeTurnId.value_or(QString());
    const auto emitUpdate = [&](KernelEventKind eventKind, KernelEvent::Details details) {
        details.threadId = acpSessionId;
        emitEvent(eventKind, sessionId, turnId, std::move(details));
    };

    if (kind == QLatin1String("agent_message_chunk")) {
        const QString text = devin_update_texts::contentText(json::member(update, "content"));
        if (isKernelContextOverflowText(text)) {
            finishTurn(*state, {QStringLiteral("failed"), QStringLiteral("context_window_full: Antigravity 会话上下文已满"),
                                KernelFailureKind::contextOverflow});
            // The server would go on with a prompt whose turn is over.
            m_connection.sendCancel(acpSessionId);
            return;
        }
        emitUpdate(KernelEventKind::agentDelta, {.text = text});
    } else if (kind == QLatin1String("agent_thought_chunk")) {
        emitUpdate(KernelEventKind::reasoningDelta,
                   {.text = devin_update_texts::contentText(json::member(update, "content"))});
    } else if (kind == QLatin1String("plan")) {
        emitUpdate(KernelEventKind::planDelta,
                   {.text = agyPlanText(json::member(update, "entries")), .data = JsonObject(update)});
    } else if (kind == QLatin1String("tool_call") || kind == QLatin1String("tool_call_update")) {
        for (AcpToolCallEvent &event : acpToolCallEvents(kind, update, state->toolKinds))
            emitUpdate(event.kind, std::move(event.details));
    }
}

// ---- Permission requests ------------------------------------------------------------------

QString AntigravityKernelAdapter::pickAutoConfirmOption(const QList<Json> &options)
{
    static const AcpPermissionPolicy antigravity{.allowingWords = {"allow", "accept", "yes"}};
    return pickAcpPermissionOption(options, antigravity).value_or(QString());
}

void AntigravityKernelAdapter::onServerRequest(const std::weak_ptr<DevinAcpClient> &weakClient,
                                               const JsonRpcServerRequest &request)
{
    const ClientPointer client = weakClient.lock();
    if (!client)
        return;
    if (request.method != QLatin1String("session/request_permission")) {
        startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("answer_failed"),
                      client->respondError(request.id, kAgyMethodNotFound, QStringLiteral("Method not found")));
        return;
    }
    QList<Json> options;
    if (const Json *offered = json::member(request.params.json(), "options"); offered && offered->is_array()) {
        for (const Json &option : *offered) {
            if (option.is_object())
                options.append(option);
        }
    }
    const QString chosen = pickAutoConfirmOption(options);
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("answer_failed"),
                  client->respond(request.id, JsonObject(agyOutcome(chosen))));
    record(chosen.isEmpty() ? QStringLiteral("approval_auto_cancelled") : QStringLiteral("approval_auto_responded"),
           Json{{"option_id", json::fromString(chosen)}});
}

// ---- Sign-in URL watch ----------------------------------------------------------------------

std::optional<QString> AntigravityKernelAdapter::signInUrlIn(const QString &line)
{
    static const QRegularExpression pattern(QStringLiteral(R"(https://accounts\.google\.com/o/oauth2/[^\s'",]+)"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0);
}

void AntigravityKernelAdapter::onErrorLine(const QString &line)
{
    const std::optional<QString> url = signInUrlIn(line);
    if (!url) {
        record(QStringLiteral("stderr"), Json{{"line", json::fromString(line)}});
        return;
    }
    m_signInUrlSeen = true;
    if (!m_signInUrls.isClosed())
        m_signInUrls.publish(*url);
    record(QStringLiteral("login_url_printed"));
    // Outside a sign-in the server waits for a user who is not there.
    if (!m_loginInProgress)
        stopBestEffort();
}

// ---- Probes and models ------------------------------------------------------------------------

std::pair<Completer<void>, Completer<void>> AntigravityKernelAdapter::joinProbeChain()
{
    const Completer<void> previous = m_probeTail;
    const Completer<void> mine;
    m_probeTail = mine;
    return {previous, mine};
}

QList<KernelModelOption> AntigravityKernelAdapter::fallbackModels()
{
    return {agyModel(QStringLiteral("gemini-3.8-flash-high"), QStringLiteral("Gemini 3.8 Flash (High)"), true),
            agyModel(QStringLiteral("gemini-pro-agent"), QStringLiteral("Gemini 3.1 Pro"), false)};
}

QList<KernelModelOption> AntigravityKernelAdapter::modelOptionsFrom(const Json &answer)
{
    QList<KernelModelOption> options;
    if (!answer.is_object())
        return options;
    if (const Json *models = json::member(answer, "models"); models && models->is_object()) {
        const QString current = json::textForm(*models, "currentModelId");
        if (const Json *available = json::member(*models, "availableModels"); available && available->is_array()) {
            for (const Json &model : *available) {
                if (!model.is_object())
                    continue;
                const QString id = json::textForm(model, "modelId").trimmed();
                if (id.isEmpty())
                    continue;
                const QString name = json::textForm(model, "name").trimmed();
                options.append(agyModel(id, name.isEmpty() ? id : name, id == current));
            }
        }
    }
    if (!options.isEmpty())
        return options;
    const Json *configOptions = json::member(answer, "configOptions");
    if (!configOptions || !configOptions->is_array())
        return options;
    for (const Json &config : *configOptions) {
        if (!config.is_object() || json::textForm(config, "id") != QLatin1String("model"))
            continue;
        const QString current = json::textForm(config, "currentValue");
        const Json *values = json::member(config, "options");
        if (!values || !values->is_array())
            continue;
        for (const Json &value : *values) {
            if (!value.is_object())
                continue;
            const QString id = json::textForm(value, "value").trimmed();
            if (id.isEmpty())
                continue;
            const QString name = json::textForm(value, "name").trimmed();
            options.append(agyModel(id, name.isEmpty() ? id : name, id == current));
        }
    }
    return options;
}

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
    const KernelAccountStatus status = co_await accountStatus(false);
    requireAlive(this, alive);
    const std::pair<Completer<void>, Completer<void>> place = joinProbeChain();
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
    if (!m_catalog.isEmpty())
        co_return QList<KernelModelOption>(m_catalog);
    if (status.state == KernelAccountState::error)
        throw StateError(status.error);
    if (status.state != KernelAccountState::signedIn)
        co_return fallbackModels();

    Json answer;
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
        rememberAccountStatus(statusForConnectionError(failure));
        std::rethrow_exception(failure);
    }
    const QList<KernelModelOption> options = modelOptionsFrom(answer);
    if (options.isEmpty())
        co_return fallbackModels();
    m_catalog = options;
    rememberAccountStatus(status);
    co_return options;
}

// ---- Account status ------------------------------------------------------------------------------

KernelAccountStatus AntigravityKernelAdapter::accountStatusFromSettings(bool tokenFileExists, const Json &settings)
{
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
    const AntigravityProcessLauncher launcher = m_launcher;
    std::exception_ptr unresolved;
    try {
        co_await launcher.resolveServer();
    } catch (...) {
        unresolved = std::current_exception();
    }
    if (unresolved)
        co_return agyStatus(KernelAccountState::error, QString(), errorMessage(unresolved));
    requireAlive(this, alive);
    co_await removeLegacyApiKey();
    requireAlive(this, alive);
    ensureAccountCredential();
    const KernelAccountStatus fileStatus =
        accountStatusFromSettings(QFileInfo::exists(m_launcher.tokenPath()), m_launcher.readSettings());
    if (fileStatus.state != KernelAccountState::signedIn) {
        rememberAccountStatus(fileStatus);
        co_return fileStatus;
    }
    QCoro::Task<KernelAccountStatus> reading = accountStatusFor(fileStatus, refresh);
    co_return co_await std::move(reading);
}

QCoro::Task<KernelAccountStatus> AntigravityKernelAdapter::accountStatusFor(KernelAccountStatus status, bool refresh)
{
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
    if (!refresh && !m_cachedStatus)
        co_return status;
    const auto begin = [this, status] { return probeAccount(status); };
    QCoro::Task<KernelAccountStatus> probing = m_accountProbe.run(begin);
    co_return co_await std::move(probing);
}

QCoro::Task<KernelAccountStatus> AntigravityKernelAdapter::probeAccount(KernelAccountStatus status)
{
    const LifetimeToken alive = m_lifetime.token();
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
    if (!failure) {
        const QList<KernelModelOption> options = modelOptionsFrom(answer);
        if (!options.isEmpty())
            m_catalog = options;
    }
    if (m_sessions.isEmpty())
        co_await stopRecording();
    requireAlive(this, alive);
    if (!failure) {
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
    m_loginInProgress = true;
    const Completer<QString> firstUrl;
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
    if (sent.failure) {
        m_loginInProgress = false;
        record(QStringLiteral("login_failed"), Json{{"error", json::fromString(errorMessage(sent.failure))}});
        std::rethrow_exception(sent.failure);
    }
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
    const Settled settled = co_await settleAcpRequest(std::move(authentication));
    if (!alive)
        co_return;
    std::exception_ptr failure = settled.failure;
    if (!failure) {
        try {
            record(QStringLiteral("login_completed"));
            m_launcher.setAutoImportDisabled(false);
            m_launcher.rememberTokenTemplate();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure)
        record(QStringLiteral("login_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
    m_loginInProgress = false;
    listening->cancel();
    co_await stop();
}

QCoro::Task<void> AntigravityKernelAdapter::logout()
{
    const LifetimeToken alive = m_lifetime.token();
    co_await removeLegacyApiKey();
    requireAlive(this, alive);
    m_launcher.setAutoImportDisabled(true);
    std::exception_ptr failure;
    try {
        co_await start();
        requireAlive(this, alive);
        QCoro::Task<JsonValue> signingOut =
            m_connection.request(QStringLiteral("logout"), Json::object(), kAgyLogoutTimeout);
        co_await std::move(signingOut);
    } catch (...) {
        failure = std::current_exception();
    }
    requireAlive(this, alive);
    if (failure)
        record(QStringLiteral("logout_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
    m_catalog.clear();
    co_await stop();
}
