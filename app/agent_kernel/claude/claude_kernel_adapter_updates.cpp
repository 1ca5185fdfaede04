// The Claude adapter's side of what the agent sends on its own: session
// updates turned into kernel events and permission requests answered by the
// adapter itself.

#include "agent_kernel/acp/acp_permission_choice.h"
#include "agent_kernel/acp/acp_tool_call_events.h"
#include "agent_kernel/acp/devin_acp_client.h"
#include "agent_kernel/claude/claude_config_options.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "agent_kernel/devin/devin_update_texts.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <nlohmann/json.hpp>

namespace {

// JSON-RPC's reserved code for an unknown method, used as the answer to each server request other
// than the permission one.
constexpr qint64 kClaudeMethodNotFound = -32601;

// Asked only after the handled kinds have been ruled out, so a kind listed here is dropped without
// a diagnostic record; adding one silences it.
bool isQuietClaudeUpdate(const QString &kind)
{
    for (const char *quiet : {"available_commands_update", "current_mode_update", "session_info_update",
                              "usage_update", "user_message_chunk"}) {
        if (kind == QLatin1String(quiet))
            return true;
    }
    return false;
}

} // namespace

// The phrase must open the text, with white space before it allowed: "  API Error: 400" matches,
// "Got API Error: 400" does not. Case matters.
bool claude_kernel::startsWithApiError(const QString &text)
{
    qsizetype at = 0;
    while (at < text.size() && text.at(at).isSpace())
        ++at;
    return QStringView(text).mid(at).startsWith(QLatin1String("API Error:"));
}

// An empty result means that the policy picked nothing, which handlePermissionRequest() turns into
// a cancelled outcome.
QString claude_kernel::pickAutoConfirmOption(const QList<Json> &options)
{
    static const AcpPermissionPolicy policy{.allowingWords = {"allow", "accept", "yes", "bypass"}};
    return pickAcpPermissionOption(options, policy).value_or(QString());
}

void ClaudeKernelAdapter::onNotification(const JsonRpcNotification &notification)
{
    if (notification.method == QLatin1String("session/update"))
        handleSessionUpdate(notification.params.json());
    else if (notification.method == QLatin1String("_auth/status_update"))
        clearStatusCache();
}

void ClaudeKernelAdapter::onServerRequest(const std::weak_ptr<DevinAcpClient> &weakClient,
                                          const JsonRpcServerRequest &request)
{
    // The client may be gone by the time its request arrives; then nobody is left to answer.
    const ClientPointer client = weakClient.lock();
    if (!client)
        return;
    if (request.method == QLatin1String("session/request_permission")) {
        handlePermissionRequest(client, request);
        return;
    }
    // An unsupported request still gets an answer, so that the agent is not left waiting for one.
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("answer_failed"),
                  client->respondError(request.id, kClaudeMethodNotFound, QStringLiteral("Method not found")));
}

void ClaudeKernelAdapter::handleSessionUpdate(const Json &params)
{
    const QString acpSessionId = json::textForm(params, "sessionId");
    // An agent session without a binding is looked up under its own id.
    const QString sessionId = m_appSessionByAcpSession.value(acpSessionId, acpSessionId);
    const StatePointer state = m_sessions.value(sessionId);
    const Json *given = json::member(params, "update");
    // The fields may sit under "update" or directly in the parameters; both shapes are read the
    // same way.
    const Json &update = given && given->is_object() ? *given : params;
    const QString kind = json::textForm(update, "sessionUpdate");
    // Stamped before the early returns below, so that quiet kinds and updates between turns count
    // as activity too.
    if (state)
        state->lastActivityAt = m_clock.monotonic();
    // Handled ahead of the turn check, because options are session state and may change while no
    // turn runs.
    if (kind == QLatin1String("config_option_update")) {
        if (state) {
            const Json *options = json::member(update, "configOptions");
            state->configOptions = claude_config::configOptionsFrom(options ? *options : Json());
        }
        return;
    }
    // The remaining kinds belong to a turn. Without an active one they are dropped, and unknown
    // kinds are not recorded either.
    if (!state || !state->activeTurnId)
        return;
    const QString turnId = *state->activeTurnId;
    // The event is addressed by the application's session id, while threadId carries the agent's
    // own.
    const auto emitUpdate = [&](KernelEventKind eventKind, KernelEvent::Details details) {
        details.threadId = acpSessionId;
        emitEvent(eventKind, sessionId, turnId, std::move(details));
    };

    if (kind == QLatin1String("agent_message_chunk")) {
        const QString text = devin_update_texts::contentText(json::member(update, "content"));
        // Both tests must hold: a reply that merely talks about a full context, or an API error of
        // another sort, goes out as ordinary text.
        if (claude_kernel::startsWithApiError(text) && isContextFullText(text)) {
            state->endedEarly = true;
            finishTurn(*state, contextFullResult());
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
    } else if (kind == QLatin1String("tool_call") || kind == QLatin1String("tool_call_update")) {
        // One update may give several events. The session's toolKinds is passed each time, so what
        // is known of a call's kind can carry over to its later updates.
        for (AcpToolCallEvent &event : acpToolCallEvents(kind, update, state->toolKinds))
            emitUpdate(event.kind, std::move(event.details));
    } else if (!kind.isEmpty() && !isQuietClaudeUpdate(kind)) {
        record(QStringLiteral("unhandled_update"), Json{{"kind", json::fromString(kind)}}, sessionId);
    }
}

// Decides without asking the user: an option is picked, the reply is started and the decision is
// recorded. An unknown session is answered as well; it merely has no activity time to stamp.
void ClaudeKernelAdapter::handlePermissionRequest(const ClientPointer &client, const JsonRpcServerRequest &request)
{
    const Json &params = request.params.json();
    const QString acpSessionId = json::textForm(params, "sessionId");
    const QString sessionId = m_appSessionByAcpSession.value(acpSessionId, acpSessionId);
    if (const StatePointer state = m_sessions.value(sessionId))
        state->lastActivityAt = m_clock.monotonic();
    QList<Json> options;
    if (const Json *offered = json::member(params, "options"); offered && offered->is_array()) {
        // Entries that are not objects are skipped, and a missing or non-array list counts as no
        // options.
        for (const Json &option : *offered) {
            if (option.is_object())
                options.append(option);
        }
    }
    const QString chosen = claude_kernel::pickAutoConfirmOption(options);
    // The outer "outcome" holds an object whose own "outcome" names the result, as in {"outcome":
    // {"outcome": "selected", "optionId": "x"}}. A cancelled one carries no option id.
    const Json outcome = chosen.isEmpty()
                             ? Json{{"outcome", {{"outcome", "cancelled"}}}}
                             : Json{{"outcome", {{"outcome", "selected"}, {"optionId", json::fromString(chosen)}}}};
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), QStringLiteral("answer_failed"),
                  client->respond(request.id, JsonObject(outcome)));
    const Json *toolCall = json::member(params, "toolCall");
    // Written once the reply has been started, so it documents the choice and not its delivery.
    record(chosen.isEmpty() ? QStringLiteral("approval_auto_cancelled_no_allow_option")
                            : QStringLiteral("approval_auto_responded"),
           Json{{"request_id", json::fromString(json::asTextForm(request.id.json()).value_or(QString()))},
                {"option_id", json::fromString(chosen)},
                {"tool_kind",
                 json::fromString(toolCall && toolCall->is_object() ? json::textForm(*toolCall, "kind") : QString())}},
           sessionId);
}
