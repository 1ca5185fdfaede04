// Temporary stand-ins for the notification, server-request and account
// operations of CodexKernelAdapter until their own files land. Just enough
// for turns to complete: turn/completed, capacity errors, thread status and
// agent-message items are handled; everything else is ignored or refused.

#include "agent_kernel/codex/codex_kernel_adapter.h"

#include "agent_kernel/codex/codex_rpc_client.h"
#include "core/errors.h"

#include <nlohmann/json.hpp>

// Turns app-server notifications and requests into kernel events, recorded state and pending
// approvals, and sends a caller's answer back to the server. handleNotification reads the thread
// and turn ids, finds the session through m_threadSessions and picks a handler by method name.
// Capacity errors are stored in m_capacityErrors without an event, and resolveTurnCompleted reads
// them when the completion carries no error of its own. The text, map and list helpers turn
// missing or wrongly typed JSON into empty values, so handlers can chain lookups without type
// checks. Account, model and health operations give fixed results.
void CodexKernelAdapter::CodexTurnDiagnosticState::touch(const QString &eventName, const DateTime &now)
{
    lastEvent = eventName;
    lastEventAt = now;
}

void CodexKernelAdapter::handleNotification(const CodexRpcNotification &notification)
{
    const Json &params = notification.params.json();
    const QString threadId = text(json::member(params, "threadId"));
    QString turnId = text(json::member(params, "turnId"));
    // The turn id can stand at the top level or inside the turn object as turn.id; the nested one
    // is read when the first is empty.
    if (turnId.isEmpty())
        turnId = text(json::member(map(json::member(params, "turn")), "id"));
    const QString &method = notification.method;
    // Late item and error notifications of a settled turn stop here, before they touch diagnostics
    // or emit anything. turn/completed passes, since resolveTurnCompleted makes the same check
    // itself.
    if (m_completedTurns.contains(physicalTurnKey(threadId, turnId))
        && (method.startsWith(QStringLiteral("item/")) || method == QLatin1String("error")))
        return;
    const QString sessionId = m_threadSessions.value(threadId);
    // Must run before the dispatch, because a completion removes the turn's diagnostics entry. The
    // time stored here is what recordTurnHeartbeats measures idleness from.
    touchTurn(turnId, method);
    if (method == QLatin1String("turn/completed")) {
        resolveTurnCompleted(notification.params);
    } else if (method == QLatin1String("item/started") || method == QLatin1String("item/completed")) {
        handleItemNotification(method, notification.params, sessionId, threadId, turnId);
    } else if (method == QLatin1String("error")) {
        handleErrorNotification(notification.params, sessionId, threadId, turnId);
    } else if (method == QLatin1String("thread/status/changed")) {
        const JsonObject status(map(json::member(params, "status")));
        recordThreadStatus(threadId, status);
        // An idle thread whose turn still counts as running may have ended without its completion
        // being seen, so the server is asked. The task is not awaited; reconcileSession swallows
        // its own failures.
        if (text(status.value("type")) == QLatin1String("idle") && !sessionId.isEmpty())
            reconcileSession(sessionId);
    } else if (method == QLatin1String("item/agentMessage/delta")) {
        // The delta avoids text(), which trims: a fragment such as " world" would lose its leading
        // space and the joined words would run together.
        emitForSession(sessionId, KernelEventKind::agentDelta, notification.params,
                       json::asTextForm(params.value("delta", Json())).value_or(QString()), threadId, turnId,
                       text(json::member(params, "itemId")));
    }
}

void CodexKernelAdapter::handleServerRequest(const CodexRpcServerRequest &request)
{
    const QString threadId = text(request.params.value("threadId"));
    if (request.method == QLatin1String("item/tool/requestUserInput"))
        addPendingApproval(request, KernelApprovalKind::userInput, m_threadSessions.value(threadId));
}

void CodexKernelAdapter::handleItemNotification(const QString &method, const JsonObject &params,
                                                const QString &sessionId, const QString &threadId,
                                                const QString &turnId)
{
    const Json item = map(params.value("item"));
    // item/started and items other than agent messages end here without an event.
    if (method != QLatin1String("item/completed") || text(json::member(item, "type")) != QLatin1String("agentMessage"))
        return;
    const QString itemId = text(json::member(item, "id"));
    // The same message can come live and again from reconcileOnce, so its key is kept on the
    // logical turn and a second arrival is dropped. Without a logical turn or an item id there is
    // no such check.
    if (const auto logical = m_logicalTurnsByPhysicalId.value(turnId); logical && !itemId.isEmpty()) {
        const QString key = agentMessageKey(threadId, turnId, itemId);
        if (logical->agentMessageKeys.contains(key))
            return;
        logical->agentMessageKeys.push_back(key);
    }
    emitForSession(sessionId, KernelEventKind::agentMessage, JsonObject(item), itemText(item), threadId, turnId, itemId,
                   QStringLiteral("completed"));
}

void CodexKernelAdapter::handleErrorNotification(const JsonObject &params, const QString &sessionId,
                                                 const QString &threadId, const QString &turnId)
{
    const Json error = map(params.value("error"));
    const QString message = text(json::member(error, "message"));
    // No error event yet: the turn may be retried, and the listener should not see a failure that
    // a later attempt repairs.
    if (isModelCapacityError(message)) {
        m_capacityErrors.insert(turnId, JsonObject(error));
        return;
    }
    emitForSession(sessionId, KernelEventKind::error, params, message, threadId, turnId, {}, QStringLiteral("failed"));
}

void CodexKernelAdapter::touchTurn(const QString &turnId, const QString &eventName)
{
    if (auto *state = m_turnDiagnostics.find(turnId.trimmed()))
        state->touch(eventName, m_clock.nowUtc());
}

QCoro::Task<void> CodexKernelAdapter::respondToFullAutoApproval(CodexRpcServerRequest, KernelApprovalKind, QString)
{
    co_return;
}

void CodexKernelAdapter::addPendingApproval(const CodexRpcServerRequest &request, KernelApprovalKind kind,
                                            const QString &sessionId)
{
    // The text form of the id is the key callers answer with, while the id itself is stored
    // unchanged for the reply.
    const QString key = json::asTextForm(request.id.json()).value_or(QString());
    m_pendingApprovals.insert(key, request.id);
    KernelApprovalRequest approval;
    approval.engineRequestKey = key;
    approval.kernel = AiKernel::codex;
    approval.kind = kind;
    approval.sessionId = sessionId;
    approval.threadId = text(request.params.value("threadId"));
    approval.turnId = text(request.params.value("turnId"));
    approval.payload = request.params;
    // Once the streams are closed the approval is still stored, but no longer published.
    if (!m_streamsClosed)
        approvalRequests().publish(approval);
}

QCoro::Task<void> CodexKernelAdapter::handleDynamicToolRequest(CodexRpcServerRequest, QString)
{
    co_return;
}

QString CodexKernelAdapter::itemText(const Json &item)
{
    return text(json::member(item, "text"));
}

QString CodexKernelAdapter::approvalDetail(KernelApprovalKind, const Json &)
{
    return {};
}

Json CodexKernelAdapter::toolArguments(const Json *)
{
    return Json::object();
}

QString CodexKernelAdapter::text(const Json *value)
{
    if (!value)
        return {};
    return json::asTextForm(*value).value_or(QString()).trimmed();
}

Json CodexKernelAdapter::list(const Json *value)
{
    return value && value->is_array() ? *value : Json::array();
}

Json CodexKernelAdapter::map(const Json *value)
{
    return value && value->is_object() ? *value : Json::object();
}

QCoro::Task<void> CodexKernelAdapter::respondToApproval(QString engineRequestKey, JsonObject response)
{
    if (!m_pendingApprovals.contains(engineRequestKey))
        throw StateError(QStringLiteral("Unknown Codex approval request"));
    // Taking the id before the first await makes a second answer to the same key fail with
    // StateError instead of being sent twice. The key is spent even if sending then fails.
    const JsonValue id = m_pendingApprovals.take(engineRequestKey);
    const ClientPointer client = requireClient();
    co_await client->respond(id, JsonValue(response.json()));
}

void CodexKernelAdapter::registerDynamicToolHandler(const QString &sessionId, CodexDynamicToolHandler handler)
{
    const QString id = sessionId.trimmed();
    // The id is trimmed first, so a session id of blanks is refused as well.
    if (id.isEmpty())
        throw ArgumentError(QStringLiteral("sessionId is required"));
    m_dynamicToolHandlers.insert(id, std::move(handler));
}

JsonObject CodexKernelAdapter::dynamicToolSuccess(const QString &text)
{
    Json item = {{"type", "inputText"}, {"text", text.trimmed().toStdString()}};
    return JsonObject(Json{{"success", true}, {"contentItems", Json::array({item})}});
}

JsonObject CodexKernelAdapter::dynamicToolFailure(const QString &text)
{
    Json item = {{"type", "inputText"}, {"text", text.trimmed().toStdString()}};
    return JsonObject(Json{{"success", false}, {"contentItems", Json::array({item})}});
}

QCoro::Task<KernelAccountStatus> CodexKernelAdapter::accountStatus()
{
    co_return KernelAccountStatus{};
}

QCoro::Task<KernelLoginChallenge> CodexKernelAdapter::startLogin()
{
    throw StateError(QStringLiteral("not available"));
    // Not reached, but the co_return makes this a coroutine, so the error surfaces when the task
    // is awaited and not at the call.
    co_return KernelLoginChallenge{};
}

QCoro::Task<void> CodexKernelAdapter::logout()
{
    co_return;
}

QCoro::Task<QList<KernelModelOption>> CodexKernelAdapter::listModels()
{
    co_return QList<KernelModelOption>{};
}

QCoro::Task<bool> CodexKernelAdapter::healthCheck()
{
    co_return false;
}

QCoro::Task<JsonValue> CodexKernelAdapter::withTransportRetry(ClientOperation operation)
{
    // The client is fetched after start has finished. The operation runs once, and its exception
    // goes straight to the caller.
    co_await start();
    co_return co_await operation(requireClient());
}
