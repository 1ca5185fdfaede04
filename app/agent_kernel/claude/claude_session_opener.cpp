/*
 * Gives a chat session its ACP session: one already bound in the session table is returned at
 * once, else the id kept in the store is resumed or loaded, else a new one is created and stored.
 * Resumed and new sessions alike pass through bindState, which fills the config options, and then
 * applyPermissionMode, which reads them. The work runs as coroutines on shared members, so each
 * takes a lifetime token before its first wait and checks it after every wait. A sign-in refusal
 * ends the opening, while other ACP errors during a resume only lead to the next attempt.
 */
#include "agent_kernel/claude/claude_session_opener.h"

#include "agent_kernel/acp/acp_agent_connection.h"
#include "agent_kernel/acp/acp_settled.h"
#include "agent_kernel/acp/devin_acp_error.h"
#include "agent_kernel/acp/devin_session_store.h"
#include "agent_kernel/claude/claude_account.h"
#include "agent_kernel/claude/claude_config_options.h"
#include "agent_kernel/claude/claude_failures.h"
#include "agent_kernel/claude/claude_session_table.h"
#include "core/clock.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

// The limit of one request, not of the whole opening: when resume and load both run out of time,
// up to 180 s pass before "session/new" is sent with another 90 s.
constexpr std::chrono::microseconds kClaudeSessionTimeout = 90s;
constexpr std::chrono::microseconds kClaudeSetConfigTimeout = 30s;

// Compares the text of the absolute, cleaned paths, so "/work/a/../b/" equals "/work/b". Symbolic
// links are not resolved, and a relative path counts from the process's current folder.
bool sameClaudePath(const QString &left, const QString &right)
{
    return QDir::cleanPath(QFileInfo(left).absoluteFilePath()) == QDir::cleanPath(QFileInfo(right).absoluteFilePath());
}

} // namespace

ClaudeSessionOpener::ClaudeSessionOpener(AcpAgentConnection &connection, ClaudeSessionTable &sessions,
                                         ClaudeAccount &account, std::shared_ptr<DevinSessionStore> store,
                                         AgentDiagnosticLogService &log, Clock &clock, QString component)
    : m_connection(connection)
    , m_sessions(sessions)
    , m_account(account)
    , m_store(std::move(store))
    , m_log(log)
    , m_clock(clock)
    , m_component(std::move(component))
{
}

// The token must be taken before the caller's first wait; one taken afterwards could not tell that
// the opener went away in between.
void ClaudeSessionOpener::requireOpen(const LifetimeToken &alive) const
{
    if (!alive || m_closed)
        throw claude_kernel::disposedError();
}

// Returns normally for every other error, so the caller must still handle it. For a refusal the
// cached status is dropped first, then a StateError with the hint replaces the ACP error.
void ClaudeSessionOpener::failOnSignInRefusal(const DevinAcpError &error)
{
    if (!claude_kernel::isSignInRefusal(error))
        return;
    m_account.clearStatusCache();
    throw StateError(claude_kernel::signInRefusalHint(error));
}

void ClaudeSessionOpener::logEvent(const QString &event, const Json &fields, const QString &sessionId)
{
    m_log.record(m_component, event, fields, {.sessionId = sessionId});
}

// An object without "configOptions" still replaces the state's options, with what a null value
// yields; an answer that is no object leaves them alone. The state is bound in both cases.
void ClaudeSessionOpener::bindState(const QString &sessionId, const StatePointer &state, const Json &answer)
{
    if (answer.is_object()) {
        const Json *options = json::member(answer, "configOptions");
        state->configOptions = claude_config::configOptionsFrom(options ? *options : Json());
    }
    m_sessions.bind(sessionId, state);
}

// Tries the modes in order of preference and stops at the first one set. With "acceptEdits"
// current and "bypassPermissions" offered, it still asks for the latter; if that fails, the second
// round finds "acceptEdits" current and ends without a request. Ending with no mode set is no
// error.
QCoro::Task<void> ClaudeSessionOpener::applyPermissionMode(StatePointer state)
{
    const LifetimeToken alive = m_lifetime.token();
    const QStringList modes{QStringLiteral("bypassPermissions"), QStringLiteral("acceptEdits")};
    for (const QString &mode : modes) {
        const std::optional<Json> option = claude_config::findOption(state->configOptions, "mode");
        if (!option)
            co_return;
        if (!claude_config::offersValue(*option, mode))
            continue;
        if (json::textForm(*option, "currentValue") == mode)
            co_return;
        QCoro::Task<bool> setting = setConfigOption(state, QStringLiteral("mode"), mode);
        const bool set = co_await std::move(setting);
        requireOpen(alive);
        if (set) {
            logEvent(QStringLiteral("permission_mode_applied"), Json{{"mode", json::fromString(mode)}},
                     m_sessions.chatSessionOf(state->acpSessionId));
            co_return;
        }
    }
}

// Any failure of the request, a timeout included, becomes false and leaves the options as they
// were. Only disposal throws.
QCoro::Task<bool> ClaudeSessionOpener::setConfigOption(StatePointer state, QString configId, QString value)
{
    const LifetimeToken alive = m_lifetime.token();
    const AcpSettled settled =
        co_await m_connection.setConfigOption(state->acpSessionId, configId, value, kClaudeSetConfigTimeout);
    requireOpen(alive);
    if (settled.failure)
        co_return false;
    const Json &answer = settled.result.json();
    // Only an array replaces the known options; a successful answer without one keeps the old
    // list, including its old "currentValue".
    if (const Json *options = answer.is_object() ? json::member(answer, "configOptions") : nullptr;
        options && options->is_array())
        state->configOptions = claude_config::configOptionsFrom(*options);
    co_return true;
}

QCoro::Task<ClaudeSessionOpener::StatePointer> ClaudeSessionOpener::ensureSession(KernelTurnRequest request)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString sessionId = request.sessionId.trimmed();
    if (StatePointer bound = m_sessions.stateOf(sessionId); bound && !bound->acpSessionId.isEmpty())
        co_return bound;

    auto state = std::make_shared<ClaudeSessionState>();
    state->lastActivityAt = m_clock.monotonic();
    state->turnStartedAtUtc = m_clock.nowUtc();
    QString cwd = request.workingDirectory.trimmed();
    if (cwd.isEmpty())
        cwd = QDir::toNativeSeparators(QDir::currentPath());
    Json sessionParams{{"cwd", json::fromString(cwd)}, {"mcpServers", Json::array()}};
    if (request.executionEnvironment) {
        QStringList extra;
        // With cwd "/work", the roots " /work/. ", "" and "/lib" leave just "/lib" as an
        // additional directory.
        for (const QString &root : request.executionEnvironment->runtimeWorkspaceRoots) {
            const QString trimmed = root.trimmed();
            if (!trimmed.isEmpty() && !sameClaudePath(trimmed, cwd))
                extra.append(trimmed);
        }
        if (!extra.isEmpty())
            sessionParams["additionalDirectories"] = json::fromStringList(extra);
    }

    // This copy shares ownership, so the store outlives the waits below even if the opener does
    // not.
    const std::shared_ptr<DevinSessionStore> store = m_store;
    const std::optional<DevinSessionBinding> stored = co_await store->read(sessionId);
    requireOpen(alive);
    if (stored && !stored->acpSessionId.isEmpty()) {
        const QStringList methods{QStringLiteral("session/resume"), QStringLiteral("session/load")};
        for (const QString &method : methods) {
            Json params = sessionParams;
            params["sessionId"] = json::fromString(stored->acpSessionId);
            QCoro::Task<JsonValue> resuming = m_connection.request(method, params, kClaudeSessionTimeout);
            const AcpSettled resumed = co_await settleAcpRequest(std::move(resuming));
            requireOpen(alive);
            if (!resumed.failure) {
                state->acpSessionId = stored->acpSessionId;
                bindState(sessionId, state, resumed.result.json());
                logEvent(QStringLiteral("session_resumed"),
                         Json{{"acpSessionId", json::fromString(state->acpSessionId)},
                              {"method", json::fromString(method)}},
                         sessionId);
                QCoro::Task<void> mode = applyPermissionMode(state);
                co_await std::move(mode);
                requireOpen(alive);
                co_return state;
            }
            // Rethrown to sort the failure by type. A sign-in refusal, or a type not caught here,
            // leaves the function before the removal below, so the stored id survives for a later
            // try.
            try {
                std::rethrow_exception(resumed.failure);
            } catch (const DevinAcpError &error) {
                failOnSignInRefusal(error);
                logEvent(QStringLiteral("session_resume_failed"),
                         Json{{"method", json::fromString(method)}, {"error", json::fromString(error.message())}},
                         sessionId);
            } catch (const TimeoutError &error) {
                logEvent(QStringLiteral("session_resume_failed"),
                         Json{{"method", json::fromString(method)}, {"error", json::fromString(error.message())}},
                         sessionId);
            }
        }
        // Reached only after both methods failed. Should "session/new" fail too, the next call
        // goes straight to it instead of retrying the old id.
        co_await store->remove(sessionId);
        requireOpen(alive);
    }

    QCoro::Task<JsonValue> creating =
        m_connection.request(QStringLiteral("session/new"), sessionParams, kClaudeSessionTimeout);
    const AcpSettled created = co_await settleAcpRequest(std::move(creating));
    requireOpen(alive);
    if (created.failure) {
        try {
            std::rethrow_exception(created.failure);
        } catch (const DevinAcpError &error) {
            failOnSignInRefusal(error);
            throw;
        }
    }
    const Json &answer = created.result.json();
    // An answer that is no object counts as one without an id, so nothing is bound or stored for
    // it.
    state->acpSessionId = answer.is_object() ? json::textForm(answer, "sessionId") : QString();
    if (state->acpSessionId.isEmpty())
        throw StateError(QStringLiteral("claude-agent-acp did not return a sessionId"));
    bindState(sessionId, state, answer);
    DevinSessionBinding binding;
    binding.sessionId = sessionId;
    binding.acpSessionId = state->acpSessionId;
    binding.cwd = cwd;
    // Written after the binding in memory, so if the write throws, the table already holds the
    // session.
    co_await store->write(binding);
    requireOpen(alive);
    logEvent(QStringLiteral("session_created"),
             Json{{"acpSessionId", json::fromString(state->acpSessionId)}, {"cwd", json::fromString(cwd)}}, sessionId);
    QCoro::Task<void> mode = applyPermissionMode(state);
    co_await std::move(mode);
    requireOpen(alive);
    co_return state;
}
