/*
 * Takes what the agent sends unasked and turns it into sink calls, published events and replies. A
 * session update has its agent session id mapped to the chat session, counts as activity, and is
 * then routed by kind to the configurator, the log, the context-full sink or the event stream. A
 * request is routed by method name and answered over the client it came on. Replies and mode
 * changes are started detached, so handlers return without waiting for them. The session table is
 * only read here, but the states it hands out are changed.
 */
#include "agent_kernel/devin/devin_agent_messages.h"

#include "agent_kernel/acp/acp_agent_connection.h"
#include "agent_kernel/acp/acp_update_events.h"
#include "agent_kernel/acp/devin_acp_client.h"
#include "agent_kernel/devin/devin_model_catalog.h"
#include "agent_kernel/devin/devin_permission_choice.h"
#include "agent_kernel/devin/devin_session_configurator.h"
#include "agent_kernel/devin/devin_session_table.h"
#include "agent_kernel/devin/devin_workspace_files.h"
#include "agent_kernel/kernel_context_overflow.h"
#include "core/json_object.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace {

constexpr qint64 kMethodNotFound = -32601;

// The folders of the chat session an agent session is bound to; none when it
// is not bound.
QStringList workspaceRootsOf(const DevinSessionTable &sessions, const QString &acpSessionId)
{
    // Two lookups in a row: agent session id to chat session id, then chat session id to state. An
    // unbound id ends in a null state and so in an empty folder list.
    const std::shared_ptr<DevinSessionState> bound = sessions.stateOf(sessions.chatSessionOf(acpSessionId));
    return bound ? bound->workspaceRoots : QStringList();
}

// Builds the permission answer, in which an outer "outcome" holds an object with an "outcome" of
// its own. No option gives {"outcome":{"outcome":"cancelled"}}; the option "a1" gives
// {"outcome":{"outcome":"selected","optionId":"a1"}}.
Json outcomeOf(const std::optional<QString> &optionId)
{
    if (!optionId)
        return Json{{"outcome", {{"outcome", "cancelled"}}}};
    return Json{{"outcome", {{"outcome", "selected"}, {"optionId", json::fromString(*optionId)}}}};
}

} // namespace

// The table, connection, configurator and log are kept by reference and must outlive this object;
// the sinks are owned.
DevinAgentMessages::DevinAgentMessages(const DevinSessionTable &sessions, AcpAgentConnection &connection,
                                       DevinSessionConfigurator &configurator, AgentDiagnosticLogService &log,
                                       QString component, DevinAcpWorkMode workMode, DevinAgentMessageSinks sinks)
    : m_sessions(sessions)
    , m_connection(connection)
    , m_configurator(configurator)
    , m_log(log)
    , m_component(std::move(component))
    , m_workMode(workMode)
    , m_sinks(std::move(sinks))
{
}

void DevinAgentMessages::answerRequest(const std::weak_ptr<DevinAcpClient> &weakClient,
                                       const JsonRpcServerRequest &request)
{
    // The locked pointer keeps the client alive while the request is handled.
    const ClientPointer client = weakClient.lock();
    if (!client)
        return;
    // Noted before the method is looked at, so a request that ends in "Method not found" still
    // counts as a sign of life.
    noteActivity(json::textForm(request.params.json(), "sessionId"));
    if (request.method == QLatin1String("session/request_permission"))
        handlePermissionRequest(client, request);
    else if (request.method == QLatin1String("fs/read_text_file"))
        handleFsRead(client, request);
    else if (request.method == QLatin1String("fs/write_text_file"))
        handleFsWrite(client, request);
    else
        answerError(client, request.id, kMethodNotFound, QStringLiteral("Method not found"));
}

void DevinAgentMessages::noteActivity(const QString &acpSessionId)
{
    if (const std::shared_ptr<DevinSessionState> state = m_sessions.stateOf(m_sessions.chatSessionOrSelf(acpSessionId)))
        m_sinks.activity(*state);
}

// The result must be a JSON object, since it is wrapped as one. The caller gets no word of a
// failed send; it goes under "answer_failed".
void DevinAgentMessages::answer(const ClientPointer &client, const JsonValue &id, const Json &result)
{
    startDetached(m_log, m_lifetime.token(), m_component, QStringLiteral("answer_failed"),
                  client->respond(id, JsonObject(result)));
}

void DevinAgentMessages::answerError(const ClientPointer &client, const JsonValue &id, qint64 code,
                                     const QString &message)
{
    startDetached(m_log, m_lifetime.token(), m_component, QStringLiteral("answer_failed"),
                  client->respondError(id, code, message));
}

void DevinAgentMessages::record(const QString &event, const Json &fields, const QString &sessionId)
{
    m_log.record(m_component, event, fields, {.sessionId = sessionId});
}

// ---- Session updates -------------------------------------------------------------------

void DevinAgentMessages::handleSessionUpdate(const AcpSessionUpdate &update)
{
    using Kind = AcpSessionUpdate::Kind;
    // Dropped before activity is noted, so these kinds do not count as a sign of life.
    if (update.kind == Kind::none || update.kind == Kind::quiet)
        return;
    const QString acpSessionId = update.acpSessionId;
    const QString sessionId = m_sessions.chatSessionOrSelf(acpSessionId);
    const std::shared_ptr<DevinSessionState> state = m_sessions.stateOf(sessionId);
    if (state)
        m_sinks.activity(*state);
    // Passed on even without a bound state: the models in it still reach the catalogue.
    if (update.kind == Kind::configOptionUpdate) {
        handleConfigOptionUpdate(state, update.configOptions.json());
        return;
    }
    if (update.kind == Kind::other) {
        record(QStringLiteral("unhandled_update"), Json{{"kind", json::fromString(update.kindName)}}, sessionId);
        return;
    }
    // Checked before events are made, so the overflow text is not published as an agent message.
    // Without a bound session there is no turn to end, and the text goes on as an ordinary update.
    if (update.kind == Kind::agentMessageChunk && state && isKernelContextOverflowText(update.text)) {
        // The turn is ended before the cancel goes out, so the prompt's later answer finds it over
        // and cannot replace the overflow result.
        m_sinks.contextFull(*state);
        // The agent would go on with a prompt whose turn is over.
        m_connection.sendCancel(acpSessionId);
        return;
    }
    // Devin's own file requests tell its file changes: no tool kinds are
    // followed.
    const QString turnId = state ? state->activeTurnId.value_or(QString()) : QString();
    // An update outside a turn is still published, with an empty turn id.
    for (AcpUpdateEvent &event : acpUpdateEvents(update, {})) {
        event.details.threadId = acpSessionId;
        m_sinks.publish(KernelEvent(AiKernel::devin, event.kind, sessionId, turnId, std::move(event.details)));
    }
}

void DevinAgentMessages::handleConfigOptionUpdate(const std::shared_ptr<DevinSessionState> &state,
                                                  const Json &configOptions)
{
    const QList<KernelModelOption> models = DevinModelCatalog::fromList(configOptions);
    // An update that lists no models leaves the session's list, the catalogue and the waiter as
    // they are.
    if (!models.isEmpty()) {
        if (state)
            state->sessionModels = models;
        m_sinks.catalogue(models);
        // Completed last, so whoever waits for the models finds the session's list and the
        // catalogue already set.
        if (state && state->modelsWaiter)
            state->modelsWaiter->complete(models);
    }
    if (!state)
        return;
    // The bare list goes under its key again, because the configurator is otherwise handed a whole
    // session/load or session/new answer.
    const Json config{{"configOptions", configOptions}};
    startDetached(m_log, m_lifetime.token(), m_component, QStringLiteral("bypass_mode_failed"),
                  m_configurator.configureBypassMode(state, config));
}

// ---- Permission requests -----------------------------------------------------------------

void DevinAgentMessages::handlePermissionRequest(const ClientPointer &client, const JsonRpcServerRequest &request)
{
    const Json &params = request.params.json();
    const QString acpSessionId = json::textForm(params, "sessionId");
    const QString sessionId = m_sessions.chatSessionOrSelf(acpSessionId);
    // An unbound id stays as it is in the mapping above and is not found as bound, so the request
    // is answered as cancelled and nothing is recorded.
    if (!m_sessions.isBound(sessionId)) {
        answer(client, request.id, outcomeOf(std::nullopt));
        return;
    }
    const Json *toolCall = json::member(params, "toolCall");
    QList<Json> options;
    // A missing or non-array "options" leaves the list empty, and entries that are not objects are
    // skipped.
    if (const Json *offered = json::member(params, "options"); offered && offered->is_array()) {
        for (const Json &option : *offered) {
            if (option.is_object())
                options.append(option);
        }
    }
    // The choice is made from the offered options alone; the work mode goes only into the record.
    // With no choice the agent is told "cancelled", and the event name tells the two cases apart.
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

void DevinAgentMessages::handleFsRead(const ClientPointer &client, const JsonRpcServerRequest &request)
{
    const Json &params = request.params.json();
    // An unbound session gives no folders here; the read then decides on an empty list.
    const QStringList roots = workspaceRootsOf(m_sessions, json::textForm(params, "sessionId"));
    const DevinWorkspaceFiles::Answer result = DevinWorkspaceFiles::read(roots, json::textForm(params, "path"));
    if (result.result)
        answer(client, request.id, result.result->json());
    else
        answerError(client, request.id, result.errorCode, result.errorMessage);
}

void DevinAgentMessages::handleFsWrite(const ClientPointer &client, const JsonRpcServerRequest &request)
{
    const Json &params = request.params.json();
    const QString acpSessionId = json::textForm(params, "sessionId");
    const DevinWorkspaceFiles::Answer result = DevinWorkspaceFiles::write(
        workspaceRootsOf(m_sessions, acpSessionId), json::textForm(params, "path"), json::textForm(params, "content"));
    // A refused or failed write is answered with its error and publishes no file change.
    if (!result.result) {
        answerError(client, request.id, result.errorCode, result.errorMessage);
        return;
    }
    // Published before the answer is sent, so the change is out before the agent can react to it.
    // The event carries the path the write reported, not the one requested, and no turn id.
    m_sinks.publish(KernelEvent(AiKernel::devin, KernelEventKind::fileChange, m_sessions.chatSessionOf(acpSessionId),
                                QString(),
                                {.threadId = acpSessionId,
                                 .itemId = result.path,
                                 .data = JsonObject(Json{{"path", json::fromString(result.path)}})}));
    answer(client, request.id, result.result->json());
}
