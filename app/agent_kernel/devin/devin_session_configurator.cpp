/*
 * Switches an agent session to its bypass mode and records how that went. A session's
 * configuration can offer the mode in two forms: as an entry of "configOptions", set through
 * setConfigOption, or as an entry of "modes", set with a session/set_mode request. The first form
 * is tried before the second. Requests are awaited in settled form, so a failure arrives as a
 * value to branch on, and the lifetime token is tested after each of these waits before the log or
 * the table is used again.
 */
#include "agent_kernel/devin/devin_session_configurator.h"

#include "agent_kernel/acp/acp_agent_connection.h"
#include "agent_kernel/acp/acp_settled.h"
#include "agent_kernel/devin/devin_session_table.h"
#include "agent_kernel/devin/devin_work_mode.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

// This limit applies to each request. An option that gets no answer followed by a mode that gets
// none takes about 30 s.
constexpr std::chrono::microseconds kConfigRequestTimeout = 15s;

} // namespace

DevinSessionConfigurator::DevinSessionConfigurator(AcpAgentConnection &connection, const DevinSessionTable &sessions,
                                                   AgentDiagnosticLogService &log, QString component)
    : m_connection(connection)
    , m_sessions(sessions)
    , m_log(log)
    , m_component(std::move(component))
{
}

void DevinSessionConfigurator::record(const QString &event, const Json &fields, const QString &sessionId)
{
    m_log.record(m_component, event, fields, {.sessionId = sessionId});
}

QCoro::Task<void> DevinSessionConfigurator::configureBypassMode(std::shared_ptr<DevinSessionState> state, Json config)
{
    // Tested before the single-flight run, so a configuration that is not an object neither starts
    // a run nor waits for one.
    if (!config.is_object())
        co_return;
    // The lambda holds its own copies, and the coroutine it starts takes its parameters by value,
    // so the run does not depend on the caller's arguments.
    const auto begin = [this, state, config] { return configureBypassModeInternal(state, config); };
    QCoro::Task<void> running = state->bypassTask.run(begin);
    co_await std::move(running);
}

QCoro::Task<void> DevinSessionConfigurator::configureBypassModeInternal(std::shared_ptr<DevinSessionState> state,
                                                                        Json config)
{
    const LifetimeToken alive = m_lifetime.token();
    if (const Json *options = json::member(config, "configOptions"); options && options->is_array()) {
        for (const Json &option : *options) {
            if (!option.is_object())
                continue;
            // "configId" is read only when "id" is absent. An option qualifies by its id or by its
            // category: one with "configId" "work" and category "Mode" is accepted for its
            // category.
            const std::optional<QString> ownId = json::presentTextForm(option, "id");
            const QString id = ownId ? *ownId : json::textForm(option, "configId");
            const QString category = json::textForm(option, "category").toLower();
            if (id.toLower() != QLatin1String("mode") && category != QLatin1String("mode"))
                continue;
            const Json *values = json::member(option, "options");
            if (!values || !configValueContains(*values, QStringLiteral("bypass")))
                continue;
            if (json::textForm(option, "currentValue").trimmed().toLower() == QLatin1String("bypass")) {
                record(QStringLiteral("bypass_mode_active"), Json::object(),
                       m_sessions.chatSessionOf(state->acpSessionId));
                co_return;
            }
            // An option accepted for its category may have a blank id; the request then names
            // "mode".
            const QString configId = id.trimmed().isEmpty() ? QStringLiteral("mode") : id.trimmed();
            QCoro::Task<bool> applying = setConfigOption(state->acpSessionId, configId, QStringLiteral("bypass"));
            const bool applied = co_await std::move(applying);
            if (!alive)
                co_return;
            // A refusal does not end the search: the remaining options are tried, then the modes
            // below.
            if (applied) {
                record(QStringLiteral("bypass_mode_applied"), Json{{"configId", json::fromString(configId)}},
                       m_sessions.chatSessionOf(state->acpSessionId));
                co_return;
            }
        }
    }
    if (const Json *modes = json::member(config, "modes"); modes && modes->is_object()) {
        if (const Json *available = json::member(*modes, "availableModes"); available && available->is_array()) {
            for (const Json &mode : *available) {
                if (!mode.is_object())
                    continue;
                // The comparison ignores case, but the request sends the agent's own spelling:
                // "Bypass" matches and goes out as "Bypass".
                const QString modeId = json::textForm(mode, "id").trimmed();
                if (modeId.toLower() != QLatin1String("bypass"))
                    continue;
                const Json params{{"sessionId", json::fromString(state->acpSessionId)},
                                  {"modeId", json::fromString(modeId)}};
                QCoro::Task<AcpSettled> setting =
                    m_connection.settledRequest(QStringLiteral("session/set_mode"), params, kConfigRequestTimeout);
                const AcpSettled set = co_await std::move(setting);
                if (!alive)
                    co_return;
                if (set.failure)
                    record(QStringLiteral("bypass_mode_failed"),
                           Json{{"modeId", json::fromString(modeId)},
                                {"error", json::fromString(errorMessage(set.failure))}},
                           m_sessions.chatSessionOf(state->acpSessionId));
                else
                    record(QStringLiteral("bypass_mode_applied"), Json{{"modeId", json::fromString(modeId)}},
                           m_sessions.chatSessionOf(state->acpSessionId));
                // The first matching mode settles the matter, even when setting it failed; no
                // further mode is tried.
                co_return;
            }
        }
    }
    // Also reached when an option offered bypass but could not be set and no mode matched.
    record(QStringLiteral("bypass_mode_unavailable"), Json::object(), m_sessions.chatSessionOf(state->acpSessionId));
}

// The strings are taken by value so that the coroutine owns them while it is suspended.
QCoro::Task<bool> DevinSessionConfigurator::setConfigOption(QString acpSessionId, QString configId, QString value)
{
    const AcpSettled set = co_await m_connection.setConfigOption(acpSessionId, configId, value, kConfigRequestTimeout);
    co_return !set.failure;
}
