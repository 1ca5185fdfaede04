/*
 * Works out which models the user can choose. A fresh cache is served at once; otherwise the
 * account status is read and, when signed in, the agent is started and a short-lived session is
 * opened to read its model and effort options. A successful probe replaces the cache, while a
 * failed or empty one leaves the older list, or the built-in one, as the answer. The object may be
 * closed or destroyed during a wait, so the coroutines take a lifetime token first and test it
 * before they go on with the members.
 */
#include "agent_kernel/claude/claude_model_catalogue.h"

#include "agent_kernel/acp/acp_agent_connection.h"
#include "agent_kernel/acp/acp_settled.h"
#include "agent_kernel/claude/claude_account.h"
#include "agent_kernel/claude/claude_config_options.h"
#include "agent_kernel/claude/claude_failures.h"
#include "agent_kernel/claude/claude_process_launcher.h"
#include "core/clock.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

// Each limit covers one request, so they add up: a probe with three model switches may take 60 + 3
// * 15 + 10 = 115 seconds.
constexpr std::chrono::microseconds kClaudeProbeNewTimeout = 60s;
constexpr std::chrono::microseconds kClaudeProbeSwitchTimeout = 15s;
constexpr std::chrono::microseconds kClaudeProbeDeleteTimeout = 10s;

// Without `efforts` the effort list stays empty, which offers the model with no effort choice.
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

// Trimmed, so that a value of mere blanks counts as empty in the callers' checks.
QString claudeOptionText(const Json &object, std::string_view key)
{
    return json::textForm(object, key).trimmed();
}

} // namespace

ClaudeModelCatalogue::ClaudeModelCatalogue(AcpAgentConnection &connection, ClaudeAccount &account,
                                           AgentDiagnosticLogService &log, Clock &clock, QString component,
                                           std::function<QCoro::Task<void>()> startAgent)
    : m_connection(connection)
    , m_account(account)
    , m_log(log)
    , m_clock(clock)
    , m_component(std::move(component))
    , m_startAgent(std::move(startAgent))
{
}

// Throws so that a probe unwinds from any depth. The token is tested first, because m_closed may
// only be read while the object exists.
void ClaudeModelCatalogue::requireOpen(const LifetimeToken &alive) const
{
    if (!alive || m_closed)
        throw claude_kernel::disposedError();
}

// This also drops the stale list that listModels() would fall back to, so a failed probe
// afterwards gives the fixed models. The gateway ids stay.
void ClaudeModelCatalogue::clearCache()
{
    m_cachedModels.clear();
    m_modelsCachedAt.reset();
}

QList<KernelModelOption> ClaudeModelCatalogue::fallbackModels()
{
    return {claudeFallbackEntry("default", "Default (recommended)", true, true),
            claudeFallbackEntry("opus", "Claude Opus", true, false),
            claudeFallbackEntry("sonnet", "Claude Sonnet", true, false),
            claudeFallbackEntry("haiku", "Claude Haiku", false, false)};
}

QString ClaudeModelCatalogue::gatewayModelDisplayName(const QString &modelId)
{
    // Groups: family, major, minor, "-thinking". The minor takes at most two digits, so an
    // eight-digit date cannot pass for one: "claude-sonnet-4-12345678-thinking" has no minor,
    // loses its date and becomes "Claude Sonnet 4 · Thinking".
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
    if (!match.captured(4).isEmpty())
        name += QStringLiteral(" · Thinking");
    return name;
}

// The efforts come from `options`, the session's configuration, and not from `value`, which
// describes the model alone.
KernelModelOption ClaudeModelCatalogue::modelOptionFor(const Json &value, const QList<Json> &options,
                                                       bool isDefault) const
{
    KernelModelOption option;
    option.id = claudeOptionText(value, "value");
    const QString name = claudeOptionText(value, "name");
    if (const std::optional<Json> effort = claude_config::findOption(options, "effort")) {
        for (const Json &entry : claude_config::selectValues(*effort)) {
            const QString supported = claudeOptionText(entry, "value");
            // "default" is no level of its own and is left out of the list.
            if (!supported.isEmpty() && supported != QLatin1String("default"))
                option.supportedReasoningEfforts.append(supported);
        }
        const QString current = claudeOptionText(*effort, "currentValue");
        // Taken only if it is one of the kept levels; a current value of "default" therefore sets
        // no default effort.
        if (option.supportedReasoningEfforts.contains(current))
            option.defaultReasoningEffort = current;
    }
    // An alias is named after the gateway model behind it: with "claude-opus-4-1" in the list,
    // "opus" shows as "Claude Opus 4.1" while its id stays "opus". The agent's description is then
    // dropped along with its name.
    const QString gatewayName =
        gatewayModelDisplayName(ClaudeProcessLauncher::gatewayModelForAlias(option.id, m_gatewayModelIds));
    option.displayName = !gatewayName.isEmpty() ? gatewayName : (!name.isEmpty() ? name : option.id);
    option.description = gatewayName.isEmpty() ? claudeOptionText(value, "description") : QString();
    option.inputModalities = QStringList{QStringLiteral("text"), QStringLiteral("image")};
    option.isDefault = isDefault;
    return option;
}

QCoro::Task<QList<KernelModelOption>> ClaudeModelCatalogue::listModels()
{
    const LifetimeToken alive = m_lifetime.token();
    // At an age of exactly 300 seconds the cache no longer counts as fresh.
    if (!m_cachedModels.isEmpty() && m_modelsCachedAt && m_clock.monotonic() - *m_modelsCachedAt < kModelCacheAge)
        co_return QList<KernelModelOption>(m_cachedModels);
    QCoro::Task<KernelAccountStatus> reading = m_account.currentStatus(false);
    const KernelAccountStatus status = co_await std::move(reading);
    // Once the object is gone only the static list can be given, since the cache went with it.
    if (!alive)
        co_return fallbackModels();
    if (status.state == KernelAccountState::signedIn) {
        std::exception_ptr failure;
        try {
            QCoro::Task<void> starting = m_startAgent();
            co_await std::move(starting);
            requireOpen(alive);
            QCoro::Task<QList<KernelModelOption>> probing = probeModelOptions();
            const QList<KernelModelOption> probed = co_await std::move(probing);
            requireOpen(alive);
            // An empty probe is not cached, so the next call tries again.
            if (!probed.isEmpty()) {
                m_cachedModels = probed;
                m_modelsCachedAt = m_clock.monotonic();
                co_return probed;
            }
        } catch (...) {
            // Kept for later, because writing the log needs members that may no longer exist.
            failure = std::current_exception();
        }
        // A disposal during the probe ends here as well and is not logged as a probe failure.
        if (!alive || m_closed)
            co_return fallbackModels();
        if (failure)
            m_log.record(m_component, QStringLiteral("model_probe_failed"),
                         Json{{"error", json::fromString(errorMessage(failure))}});
    }
    // Reached when signed out or after a failed or empty probe. The cache time is not renewed, so
    // a stale list does not hold off the next probe.
    co_return m_cachedModels.isEmpty() ? fallbackModels() : m_cachedModels;
}

// Opens a real session with the agent, so every way out after its creation, failures included, has
// to pass the deletion at the end.
QCoro::Task<QList<KernelModelOption>> ClaudeModelCatalogue::probeModelOptions()
{
    const LifetimeToken alive = m_lifetime.token();
    const Json params{{"cwd", json::fromString(QDir::toNativeSeparators(QDir::tempPath()))}, {"mcpServers", Json::array()}};
    QCoro::Task<JsonValue> creating =
        m_connection.request(QStringLiteral("session/new"), params, kClaudeProbeNewTimeout);
    const JsonValue created = co_await std::move(creating);
    requireOpen(alive);
    const Json &answer = created.json();
    // Without an object there is no session id either, hence nothing to delete.
    if (!answer.is_object())
        co_return QList<KernelModelOption>{};
    const QString probeId = json::textForm(answer, "sessionId");
    QList<KernelModelOption> catalogue;
    std::exception_ptr failure;
    try {
        const Json *given = json::member(answer, "configOptions");
        QList<Json> options = claude_config::configOptionsFrom(given ? *given : Json());
        if (const std::optional<Json> model = claude_config::findOption(options, "model")) {
            const QString current = json::textForm(*model, "currentValue");
            for (const Json &value : claude_config::selectValues(*model)) {
                const QString id = claudeOptionText(value, "value");
                if (id.isEmpty())
                    continue;
                if (id != current && !probeId.isEmpty()) {
                    const Json switching{{"sessionId", json::fromString(probeId)},
                                         {"configId", "model"},
                                         {"value", json::fromString(id)}};
                    QCoro::Task<JsonValue> switched =
                        m_connection.request(QStringLiteral("session/set_config_option"), switching,
                                             kClaudeProbeSwitchTimeout);
                    const AcpSettled settled = co_await settleAcpRequest(std::move(switched));
                    requireOpen(alive);
                    // A refused switch does not end the probe: with the options cleared the model
                    // is still listed, only without efforts.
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
        // A list that is not empty leaves here with a default: if no entry has the id "default",
        // the first one is marked.
        bool anyDefault = false;
        for (const KernelModelOption &entry : catalogue)
            anyDefault = anyDefault || entry.isDefault;
        if (!catalogue.isEmpty() && !anyDefault)
            catalogue.first().isDefault = true;
    } catch (...) {
        // Stored instead of handled here, since C++ allows no co_await inside a catch block and
        // the session must still be deleted.
        failure = std::current_exception();
    }
    // The token comes first in the test, as m_connection may only be used while this object
    // exists.
    if (alive && !probeId.isEmpty() && m_connection.isLive()) {
        const Json deleting{{"sessionId", json::fromString(probeId)}};
        QCoro::Task<JsonValue> deleted =
            m_connection.request(QStringLiteral("session/delete"), deleting, kClaudeProbeDeleteTimeout);
        // The probe session's end is the agent's affair.
        co_await settleAcpRequest(std::move(deleted));
    }
    // Rethrown after the clean-up; listModels() logs it and falls back.
    if (failure)
        std::rethrow_exception(failure);
    co_return catalogue;
}

