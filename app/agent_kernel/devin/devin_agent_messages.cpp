#include "agent_kernel/devin/devin_agent_messages.h"

#include "agent_kernel/acp/acp_agent_connection.h"
#include "agent_kernel/acp/acp_tool_call_events.h"
#include "agent_kernel/acp/devin_acp_client.h"
#include "agent_kernel/devin/devin_model_catalog.h"
#include "agent_kernel/devin/devin_permission_choice.h"
#include "agent_kernel/devin/devin_session_configurator.h"
#include "agent_kernel/devin/devin_session_table.h"
#include "agent_kernel/devin/devin_update_texts.h"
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
    const std::shared_ptr<DevinSessionState> bound = sessions.stateOf(sessions.chatSessionOf(acpSessionId));
    return bound ? bound->workspaceRoots : QStringList();
}

Json outcomeOf(const std::optional<QString> &optionId)
{
    if (!optionId)
        return Json{{"outcome", {{"outcome", "cancelled"}}}};
    return Json{{"outcome", {{"outcome", "selected"}, {"optionId", json::fromString(*optionId)}}}};
}

} // namespace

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

void DevinAgentMessages::handleUpdate(const JsonRpcNotification &notification)
{
    if (notification.method == QLatin1String("session/update"))
        handleSessionUpdate(notification.params.json());
}

void DevinAgentMessages::answerRequest(const std::weak_ptr<DevinAcpClient> &weakClient,
                                       const JsonRpcServerRequest &request)
{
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

void DevinAgentMessages::handleSessionUpdate(const Json &params)
{
    const QString acpSessionId = json::textForm(params, "sessionId");
    const QString sessionId = m_sessions.chatSessionOrSelf(acpSessionId);
    const std::shared_ptr<DevinSessionState> state = m_sessions.stateOf(sessionId);
    const Json *given = json::member(params, "update");
    const Json &update = given && given->is_object() ? *given : params;
    const QString kind = json::textForm(update, "sessionUpdate");
    if (kind.isEmpty() || isQuietAcpUpdate(kind))
        return;
    const QString turnId = state ? state->activeTurnId.value_or(QString()) : QString();
    const auto emitUpdate = [&](KernelEventKind eventKind, KernelEvent::Details details) {
        details.threadId = acpSessionId;
        m_sinks.publish(KernelEvent(AiKernel::devin, eventKind, sessionId, turnId, std::move(details)));
    };

    if (kind == QLatin1String("agent_message_chunk")) {
        const QString text = devin_update_texts::contentText(json::member(update, "content"));
        if (state && isKernelContextOverflowText(text)) {
            m_sinks.contextFull(*state);
            // The agent would go on with a prompt whose turn is over.
            m_connection.sendCancel(acpSessionId);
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
        const bool command = json::textForm(update, "kind") == QLatin1String("execute");
        emitUpdate(command ? KernelEventKind::commandStarted : KernelEventKind::toolStarted,
                   {.itemId = json::textForm(update, "toolCallId"),
                    .text = json::textForm(update, "title"),
                    .status = json::textForm(update, "status"),
                    .data = JsonObject(update)});
    } else if (kind == QLatin1String("tool_call_update")) {
        const QString status = json::textForm(update, "status");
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

void DevinAgentMessages::handleConfigOptionUpdate(const std::shared_ptr<DevinSessionState> &state, const Json &update)
{
    const Json *given = json::member(update, "configOptions");
    const Json configOptions = given ? *given : Json();
    const QList<KernelModelOption> models = DevinModelCatalog::fromList(configOptions);
    if (!models.isEmpty()) {
        if (state)
            state->sessionModels = models;
        m_sinks.catalogue(models);
        if (state && state->modelsWaiter)
            state->modelsWaiter->complete(models);
    }
    if (!state)
        return;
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
    if (!m_sessions.isBound(sessionId)) {
        answer(client, request.id, outcomeOf(std::nullopt));
        return;
    }
    const Json *toolCall = json::member(params, "toolCall");
    QList<Json> options;
    if (const Json *offered = json::member(params, "options"); offered && offered->is_array()) {
        for (const Json &option : *offered) {
            if (option.is_object())
                options.append(option);
        }
    }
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
    if (!result.result) {
        answerError(client, request.id, result.errorCode, result.errorMessage);
        return;
    }
    m_sinks.publish(KernelEvent(AiKernel::devin, KernelEventKind::fileChange, m_sessions.chatSessionOf(acpSessionId),
                                QString(),
                                {.threadId = acpSessionId,
                                 .itemId = result.path,
                                 .data = JsonObject(Json{{"path", json::fromString(result.path)}})}));
    answer(client, request.id, result.result->json());
}
