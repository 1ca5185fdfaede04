// The Devin adapter's side of what the agent sends on its own: session
// updates turned into kernel events, permission requests answered in the
// bypass work mode, and file requests served inside the session's folders.

#include "agent_kernel/devin/devin_kernel_adapter.h"

#include "agent_kernel/acp/devin_acp_client.h"
#include "agent_kernel/devin/devin_model_catalog.h"
#include "agent_kernel/devin/devin_permission_choice.h"
#include "agent_kernel/devin/devin_update_texts.h"
#include "agent_kernel/devin/devin_workspace_files.h"
#include "agent_kernel/kernel_context_overflow.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

// Given to each settings request on its own, so a refused config option followed by a mode switch
// can wait up to 15 s twice.
constexpr std::chrono::microseconds kConfigRequestTimeout = 15s;
// The JSON-RPC 2.0 code for an unknown method.
constexpr qint64 kMethodNotFound = -32601;

// The update kinds that carry nothing the kernel reports.
bool isQuietUpdate(const QString &kind)
{
    // The match is exact and case-sensitive. A kind that is neither listed here nor handled in
    // handleSessionUpdate ends up there as an unhandled_update record.
    for (const char *quiet : {"available_commands_update", "current_mode_update", "session_info_update",
                              "usage_update", "user_message_chunk"}) {
        if (kind == QLatin1String(quiet))
            return true;
    }
    return false;
}

// The outer "outcome" is the field of the result, the inner one says which case it is. No option
// gives {"outcome":{"outcome":"cancelled"}}; an option "a1" gives
// {"outcome":{"outcome":"selected","optionId":"a1"}}.
Json outcomeOf(const std::optional<QString> &optionId)
{
    if (!optionId)
        return Json{{"outcome", {{"outcome", "cancelled"}}}};
    return Json{{"outcome", {{"outcome", "selected"}, {"optionId", json::fromString(*optionId)}}}};
}

} // namespace

// Notifications with any other method are dropped without a record.
void DevinKernelAdapter::onNotification(const JsonRpcNotification &notification)
{
    if (notification.method == QLatin1String("session/update"))
        handleSessionUpdate(notification.params.json());
}

void DevinKernelAdapter::onServerRequest(const std::weak_ptr<DevinAcpClient> &weakClient,
                                         const JsonRpcServerRequest &request)
{
    // The strong pointer keeps the client alive while the request is dispatched. If the client is
    // already gone, there is no one left to reply to.
    const ClientPointer client = weakClient.lock();
    if (!client)
        return;
    if (request.method == QLatin1String("session/request_permission"))
        handlePermissionRequest(client, request);
    else if (request.method == QLatin1String("fs/read_text_file"))
        handleFsRead(client, request);
    else if (request.method == QLatin1String("fs/write_text_file"))
        handleFsWrite(client, request);
    else
        answerError(client, request.id, kMethodNotFound, QStringLiteral("Method not found"));
}

// The reply goes out as a detached task, so the caller continues at once and does not learn
// whether it was delivered.
void DevinKernelAdapter::answer(const ClientPointer &client, const JsonValue &id, const Json &result)
{
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("answer_failed"),
                  client->respond(id, JsonObject(result)));
}

void DevinKernelAdapter::answerError(const ClientPointer &client, const JsonValue &id, qint64 code,
                                     const QString &message)
{
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("answer_failed"),
                  client->respondError(id, code, message));
}

// Takes the agent's own session id, not the app's. With no client, or a closed one, it does
// nothing.
void DevinKernelAdapter::sendCancel(const QString &acpSessionId)
{
    if (!m_client || m_client->isClosed())
        return;
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("cancel_failed"),
                  m_client->notify(JsonObject(Json{{"sessionId", json::fromString(acpSessionId)}})));
}

// ---- Session updates -------------------------------------------------------------------

void DevinKernelAdapter::handleSessionUpdate(const Json &params)
{
    const QString acpSessionId = json::textForm(params, "sessionId");
    // Events carry the app's session id. Where no mapping exists, the agent's id stands in for it,
    // so the event still names a session.
    const QString sessionId = m_appSessionByAcpSession.value(acpSessionId, acpSessionId);
    // Null for a session the adapter does not hold. Its updates are still emitted, but with an
    // empty turn id.
    const std::shared_ptr<DevinSessionState> state = m_sessions.value(sessionId);
    const Json *given = json::member(params, "update");
    // The update may be nested under "update" or lie directly in params; both shapes are read the
    // same way from here on.
    const Json &update = given && given->is_object() ? *given : params;
    const QString kind = json::textForm(update, "sessionUpdate");
    if (kind.isEmpty() || isQuietUpdate(kind))
        return;
    const QString turnId = state ? state->activeTurnId.value_or(QString()) : QString();
    // Fills in what the events have in common: the agent's id goes into threadId, while sessionId
    // holds the app's. It captures locals by reference, so it must not outlive this call.
    const auto emitUpdate = [&](KernelEventKind eventKind, KernelEvent::Details details) {
        details.threadId = acpSessionId;
        emitEvent(KernelEvent(AiKernel::devin, eventKind, sessionId, turnId, std::move(details)));
    };

    if (kind == QLatin1String("agent_message_chunk")) {
        const QString text = devin_update_texts::contentText(json::member(update, "content"));
        // The agent reports a full context as ordinary message text, so the text itself has to be
        // checked. On a match the turn ends with the overflow result and the chunk is not emitted
        // as a delta. Without a state there is no turn to finish, and the text passes through like
        // any other.
        if (state && isKernelContextOverflowText(text)) {
            finishTurn(*state, contextOverflowResult());
            // The agent would go on with a prompt whose turn is over.
            sendCancel(acpSessionId);
            return;
        }
        emitUpdate(KernelEventKind::agentDelta, {.text = text});
    } else if (kind == QLatin1String("agent_thought_chunk")) {
        emitUpdate(KernelEventKind::reasoningDelta,
                   {.text = devin_update_texts::contentText(json::member(update, "content"))});
    } else if (kind == QLatin1String("plan")) {
        emitUpdate(KernelEventKind::planDelta,
                   {.text = devin_update_texts::planText(json::member(update, "entries")), .data = JsonObject(update)});
    } else if (kind == QLatin1String("tool_call")) {
        // Only the kind "execute" counts as a command; any other kind, or a missing one, starts as
        // a tool.
        const bool command = json::textForm(update, "kind") == QLatin1String("execute");
        emitUpdate(command ? KernelEventKind::commandStarted : KernelEventKind::toolStarted,
                   {.itemId = json::textForm(update, "toolCallId"),
                    .text = json::textForm(update, "title"),
                    .status = json::textForm(update, "status"),
                    .data = JsonObject(update)});
    } else if (kind == QLatin1String("tool_call_update")) {
        const QString status = json::textForm(update, "status");
        // Both endings become toolCompleted, and only the status field tells "failed" from
        // "completed". Any other status, including an empty one, is reported as commandOutput,
        // even when the call began as toolStarted.
        const bool ended = status == QLatin1String("completed") || status == QLatin1String("failed");
        emitUpdate(ended ? KernelEventKind::toolCompleted : KernelEventKind::commandOutput,
                   {.itemId = json::textForm(update, "toolCallId"),
                    .text = devin_update_texts::toolCallUpdateText(update),
                    .status = status,
                    .data = JsonObject(update)});
    } else if (kind == QLatin1String("config_option_update")) {
        handleConfigOptionUpdate(state, update);
    } else {
        record(QStringLiteral("unhandled_update"), Json{{"kind", json::fromString(kind)}}, sessionId);
    }
}

// Takes over a changed model list first, then has the bypass mode checked against the same
// options, so a mode that has moved away from bypass is set again.
void DevinKernelAdapter::handleConfigOptionUpdate(const std::shared_ptr<DevinSessionState> &state, const Json &update)
{
    const Json *given = json::member(update, "configOptions");
    // A missing list becomes JSON null. The catalog then yields no models, and the bypass check
    // below finds no option to set.
    const Json configOptions = given ? *given : Json();
    const QList<KernelModelOption> models = DevinModelCatalog::fromList(configOptions);
    // An empty result means the update held no usable model selector, so the models known so far
    // stay in place.
    if (!models.isEmpty()) {
        if (state)
            state->sessionModels = models;
        // The shared catalog is refreshed even when the session is unknown; only the per-session
        // steps need a state.
        cacheCatalog(models);
        if (state && state->modelsWaiter)
            state->modelsWaiter->complete(models);
    }
    if (!state)
        return;
    // Wraps the bare list into the shape configureBypassMode reads. If the options already show
    // bypass as current, no request is sent, so an update that reports the switch does not cause
    // another one.
    const Json config{{"configOptions", configOptions}};
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("bypass_mode_failed"),
                  configureBypassMode(state, config));
}

// ---- Permission requests -----------------------------------------------------------------

void DevinKernelAdapter::handlePermissionRequest(const ClientPointer &client, const JsonRpcServerRequest &request)
{
    const Json &params = request.params.json();
    const QString acpSessionId = json::textForm(params, "sessionId");
    const QString sessionId = m_appSessionByAcpSession.value(acpSessionId, acpSessionId);
    // A request for an unknown session is still answered, as cancelled, so the agent is not left
    // waiting. Nothing is recorded for it.
    if (!m_sessions.contains(sessionId)) {
        answer(client, request.id, outcomeOf(std::nullopt));
        return;
    }
    // Used only for the record below; it has no influence on the choice.
    const Json *toolCall = json::member(params, "toolCall");
    QList<Json> options;
    // Entries that are not objects are skipped, and a missing or malformed list leaves the options
    // empty.
    if (const Json *offered = json::member(params, "options"); offered && offered->is_array()) {
        for (const Json &option : *offered) {
            if (option.is_object())
                options.append(option);
        }
    }
    // No value means that no option was picked. The agent then gets "cancelled" and the record
    // says that no allow option was found.
    const std::optional<QString> chosen = pickAutoConfirmOption(options);
    answer(client, request.id, outcomeOf(chosen));
    record(chosen ? QStringLiteral("approval_auto_responded") : QStringLiteral("approval_auto_cancelled_no_allow_option"),
           Json{{"request_id", json::fromString(json::asTextForm(request.id.json()).value_or(QString()))},
                {"option_id", json::fromString(chosen.value_or(QString()))},
                {"tool_kind",
                 json::fromString(toolCall && toolCall->is_object() ? json::textForm(*toolCall, "kind") : QString())},
                {"work_mode", json::fromString(devinWorkModeName(m_workMode))}},
           sessionId);
}

// ---- File requests -------------------------------------------------------------------------

QStringList DevinKernelAdapter::workspaceRootsOf(const QString &acpSessionId) const
{
    // Unlike handleSessionUpdate, this does not fall back to the agent's id: a session without a
    // mapping or a state gets an empty list of roots.
    const auto mapped = m_appSessionByAcpSession.constFind(acpSessionId);
    if (mapped == m_appSessionByAcpSession.cend())
        return {};
    const std::shared_ptr<DevinSessionState> state = m_sessions.value(mapped.value());
    return state ? state->workspaceRoots : QStringList();
}

void DevinKernelAdapter::handleFsRead(const ClientPointer &client, const JsonRpcServerRequest &request)
{
    const Json &params = request.params.json();
    const QStringList roots = workspaceRootsOf(json::textForm(params, "sessionId"));
    // The roots are passed along even when empty; the answer holds either a result or an error
    // code with its message, and exactly one reply is sent.
    const DevinWorkspaceFiles::Answer result = DevinWorkspaceFiles::read(roots, json::textForm(params, "path"));
    if (result.result)
        answer(client, request.id, result.result->json());
    else
        answerError(client, request.id, result.errorCode, result.errorMessage);
}

void DevinKernelAdapter::handleFsWrite(const ClientPointer &client, const JsonRpcServerRequest &request)
{
    const Json &params = request.params.json();
    const QString acpSessionId = json::textForm(params, "sessionId");
    const DevinWorkspaceFiles::Answer result = DevinWorkspaceFiles::write(
        workspaceRootsOf(acpSessionId), json::textForm(params, "path"), json::textForm(params, "content"));
    // A failed write is answered with its error and emits no fileChange event.
    if (!result.result) {
        answerError(client, request.id, result.errorCode, result.errorMessage);
        return;
    }
    // The event comes before the reply and carries the path from the write's answer, not the one
    // the agent asked for. Its turn id is empty, so it belongs to the session rather than to a
    // turn.
    emitEvent(KernelEvent(AiKernel::devin, KernelEventKind::fileChange, chatSessionOf(acpSessionId), QString(),
                          {.threadId = acpSessionId,
                           .itemId = result.path,
                           .data = JsonObject(Json{{"path", json::fromString(result.path)}})}));
    answer(client, request.id, result.result->json());
}

// ---- Work mode ------------------------------------------------------------------------------

QCoro::Task<void> DevinKernelAdapter::configureBypassMode(std::shared_ptr<DevinSessionState> state, Json config)
{
    // Without a config object there is nothing to search, so the task ends with no record.
    if (!config.is_object())
        co_return;
    // The lambda holds its own copies of state and config, so it does not depend on this
    // coroutine's parameters. Runs go through the session's bypassTask instead of calling the
    // internal method directly.
    const auto begin = [this, state, config] { return configureBypassModeInternal(state, config); };
    QCoro::Task<void> running = state->bypassTask.run(begin);
    co_await std::move(running);
}

// Looks for bypass among the config options first and among the modes second. The parameters are
// taken by value because the coroutine suspends, and references could dangle by the time it
// resumes.
QCoro::Task<void> DevinKernelAdapter::configureBypassModeInternal(std::shared_ptr<DevinSessionState> state,
                                                                  Json config)
{
    // Taken before the first suspension. After each await it must be checked before any member is
    // touched, since the adapter may be gone by then.
    const LifetimeToken alive = m_lifetime.token();
    if (const Json *options = json::member(config, "configOptions"); options && options->is_array()) {
        for (const Json &option : *options) {
            if (!option.is_object())
                continue;
            const std::optional<QString> ownId = json::presentTextForm(option, "id");
            const QString id = ownId ? *ownId : json::textForm(option, "configId");
            const QString category = json::textForm(option, "category").toLower();
            // An option counts as the mode selector by its id or by its category, ignoring case,
            // so a selector with another id is found through the category "mode".
            if (id.toLower() != QLatin1String("mode") && category != QLatin1String("mode"))
                continue;
            const Json *values = json::member(option, "options");
            if (!values || !configValueContains(*values, QStringLiteral("bypass")))
                continue;
            // Already in bypass: record it and stop without a request. Case and surrounding spaces
            // are ignored, so " Bypass " counts.
            if (json::textForm(option, "currentValue").trimmed().toLower() == QLatin1String("bypass")) {
                record(QStringLiteral("bypass_mode_active"), Json::object(), chatSessionOf(state->acpSessionId));
                co_return;
            }
            // An option found by its category may have a blank id, and then "mode" is sent.
            // Otherwise the id keeps the agent's spelling: " Mode " is sent as "Mode".
            const QString configId = id.trimmed().isEmpty() ? QStringLiteral("mode") : id.trimmed();
            QCoro::Task<bool> applying = setConfigOption(state->acpSessionId, configId, QStringLiteral("bypass"));
            const bool applied = co_await std::move(applying);
            if (!alive)
                co_return;
            // A refusal does not end the search: the next matching option is tried, then the
            // modes. setConfigOption has already recorded the failure.
            if (applied) {
                record(QStringLiteral("bypass_mode_applied"), Json{{"configId", json::fromString(configId)}},
                       chatSessionOf(state->acpSessionId));
                co_return;
            }
        }
    }
    if (const Json *modes = json::member(config, "modes"); modes && modes->is_object()) {
        if (const Json *available = json::member(*modes, "availableModes"); available && available->is_array()) {
            for (const Json &mode : *available) {
                if (!mode.is_object())
                    continue;
                const QString modeId = json::textForm(mode, "id").trimmed();
                // Compared in lower case, but the request below sends the agent's own spelling of
                // the id.
                if (modeId.toLower() != QLatin1String("bypass"))
                    continue;
                const Json params{{"sessionId", json::fromString(state->acpSessionId)},
                                  {"modeId", json::fromString(modeId)}};
                QCoro::Task<JsonValue> setting = request(QStringLiteral("session/set_mode"), params, kConfigRequestTimeout);
                // Settling turns a failed request into a value, so the failure can be recorded
                // here.
                const Settled set = co_await settleAcpRequest(std::move(setting));
                if (!alive)
                    co_return;
                if (set.failure)
                    record(QStringLiteral("bypass_mode_failed"),
                           Json{{"modeId", json::fromString(modeId)},
                                {"error", json::fromString(errorMessage(set.failure))}},
                           chatSessionOf(state->acpSessionId));
                else
                    record(QStringLiteral("bypass_mode_applied"), Json{{"modeId", json::fromString(modeId)}},
                           chatSessionOf(state->acpSessionId));
                // The first bypass mode decides the outcome, accepted or not; no further mode is
                // tried.
                co_return;
            }
        }
    }
    // Reached when bypass was not offered at all, and also when every matching config option was
    // refused and the modes offer no bypass.
    record(QStringLiteral("bypass_mode_unavailable"), Json::object(), chatSessionOf(state->acpSessionId));
}

// Gives true once the agent has accepted the value and false on failure, so a caller can try
// another way.
QCoro::Task<bool> DevinKernelAdapter::setConfigOption(QString acpSessionId, QString configId, QString value)
{
    const LifetimeToken alive = m_lifetime.token();
    const Json params{{"sessionId", json::fromString(acpSessionId)},
                      {"configId", json::fromString(configId)},
                      {"value", json::fromString(value)}};
    QCoro::Task<JsonValue> setting = request(QStringLiteral("session/set_config_option"), params, kConfigRequestTimeout);
    const Settled set = co_await settleAcpRequest(std::move(setting));
    // Success is returned without checking the token, so the caller has to check its own before
    // using the adapter.
    if (!set.failure)
        co_return true;
    if (alive)
        record(QStringLiteral("set_config_failed"),
               Json{{"configId", json::fromString(configId)}, {"error", json::fromString(errorMessage(set.failure))}});
    co_return false;
}
