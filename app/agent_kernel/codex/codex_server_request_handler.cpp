/*
 * Answers the requests that the Codex app server sends to the client. Each one is classified by
 * its method, noted in the turn table and the diagnostics, and then takes one of three paths.
 * Commands, file changes and permissions are accepted at once, tool calls run the handler
 * registered for the session, and the rest waits in a table of pending approvals until
 * respondToApproval supplies the answer. The first two paths are detached coroutines that may
 * outlive this object, so they test a lifetime token after a wait before they use members again.
 */
#include "agent_kernel/codex/codex_server_request_handler.h"

#include "agent_kernel/codex/codex_app_server_connection.h"
#include "agent_kernel/codex/codex_protocol.h"
#include "agent_kernel/codex/codex_rpc_client.h"
#include "agent_kernel/codex/codex_rpc_server_request.h"
#include "agent_kernel/codex/codex_turn_table.h"
#include "agent_kernel/codex/codex_values.h"
#include "core/clock.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <nlohmann/json.hpp>

namespace {

namespace protocol = codex_protocol;
using codex_values::list;
using codex_values::map;
using codex_values::text;

// The match is exact and case-sensitive. A method that is not listed becomes unknown, which
// handle() passes on as a pending approval and does not reject.
KernelApprovalKind approvalKindOf(const QString &method)
{
    namespace request = protocol::server_request;
    const auto is = [&method](const char *name) { return method == QLatin1String(name); };
    if (is(request::commandExecutionRequestApproval))
        return KernelApprovalKind::commandExecution;
    if (is(request::fileChangeRequestApproval))
        return KernelApprovalKind::fileChange;
    if (is(request::permissionsRequestApproval))
        return KernelApprovalKind::permissions;
    if (is(request::toolRequestUserInput))
        return KernelApprovalKind::userInput;
    if (is(request::toolCall))
        return KernelApprovalKind::dynamicTool;
    return KernelApprovalKind::unknown;
}

// Decides the path in handle() and also the "auto_approved" field of the record, so the log and
// the behaviour agree.
bool isAnsweredAutomatically(KernelApprovalKind kind)
{
    return kind == KernelApprovalKind::commandExecution || kind == KernelApprovalKind::fileChange
           || kind == KernelApprovalKind::permissions;
}

// Older app servers still call the file tool by its former name.
QString canonicalToolName(const QString &tool)
{
    return tool == QLatin1String("molvek_send_file") ? QStringLiteral("kelvra_send_file") : tool;
}

// {key: value, ...} with texts unquoted, nested values in the same form.
QString inlineForm(const Json &value)
{
    // Recurses through objects and arrays. For example {"a": 1, "b": ["x", null]} becomes {a: 1,
    // b: [x, null]}. The result is for display and cannot be parsed back, as texts lose their
    // quotes.
    if (value.is_object()) {
        QStringList members;
        for (auto it = value.begin(); it != value.end(); ++it)
            members.push_back(QString::fromStdString(it.key()) + QStringLiteral(": ") + inlineForm(it.value()));
        return QLatin1Char('{') + members.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    if (value.is_array()) {
        QStringList elements;
        for (const Json &element : value)
            elements.push_back(inlineForm(element));
        return QLatin1Char('[') + elements.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    if (value.is_null())
        return QStringLiteral("null");
    return json::asTextForm(value).value_or(QString());
}

QString approvalDetail(KernelApprovalKind kind, const Json &params)
{
    if (kind != KernelApprovalKind::userInput)
        return inlineForm(params);
    // A user-input request shows just its questions, one per line, and empty ones are skipped:
    // "A", "" and "B" give two lines. Other kinds show all their parameters.
    QStringList questions;
    for (const Json &question : list(json::member(params, "questions"))) {
        const QString line = text(json::member(question, "question"));
        if (!line.isEmpty())
            questions.push_back(line);
    }
    return questions.join(QLatin1Char('\n'));
}

// The id as text, used as lookup key and in the diagnostics. The original JSON id is kept beside
// it, because the answer has to carry the id in the type the server sent.
QString requestKey(const CodexRpcServerRequest &request)
{
    return json::asTextForm(request.id.json()).value_or(QString());
}

// Gives an object whatever arrives. An object is used as it is, and a text is parsed and used if
// it holds an object. Absent arguments, blank text, text such as [1] and values of other types all
// give an empty object.
Json toolArguments(const Json *value)
{
    if (!value)
        return Json::object();
    if (value->is_object())
        return *value;
    if (value->is_string()) {
        const QString encoded = json::asString(*value).value_or(QString());
        if (!encoded.trimmed().isEmpty()) {
            if (std::optional<Json> decoded = json::parse(encoded); decoded && decoded->is_object())
                return std::move(*decoded);
        }
    }
    return Json::object();
}

JsonObject dynamicToolResponse(bool success, const QString &text)
{
    // Success and failure share this shape, a flag plus one trimmed text item, so an error message
    // reaches the server as ordinary tool output.
    Json item = Json::object();
    item["type"] = "inputText";
    item["text"] = json::fromString(text.trimmed());
    Json response = Json::object();
    response["success"] = success;
    response["contentItems"] = Json::array({std::move(item)});
    return JsonObject(std::move(response));
}

} // namespace

CodexServerRequestHandler::CodexServerRequestHandler(CodexAppServerConnection &connection, CodexTurnTable &table,
                                                     Clock &clock, CodexAdapterDiagnostics diagnostics,
                                                     CodexServerRequestSinks sinks)
    : m_connection(connection)
    , m_table(table)
    , m_clock(clock)
    , m_diagnostics(diagnostics)
    , m_sinks(std::move(sinks))
{
}

JsonObject CodexServerRequestHandler::dynamicToolSuccess(const QString &text)
{
    return dynamicToolResponse(true, text);
}

JsonObject CodexServerRequestHandler::dynamicToolFailure(const QString &text)
{
    return dynamicToolResponse(false, text);
}

void CodexServerRequestHandler::handle(const CodexRpcServerRequest &request)
{
    const Json &params = request.params.json();
    const QString key = requestKey(request);
    const QString threadId = text(json::member(params, "threadId"));
    // The server names only the thread, so the session comes from the turn table. It is also the
    // key under which the tool handler is looked up.
    const QString sessionId = m_table.sessionOfThread(threadId);
    const KernelApprovalKind kind = approvalKindOf(request.method);
    const QString turnId = text(json::member(params, "turnId"));
    m_table.touch(turnId, QStringLiteral("server_request:") + request.method, m_clock.nowUtc());
    // Recorded before the request is dispatched, so the log shows its arrival even when the
    // handling fails.
    m_diagnostics.record(QStringLiteral("server_request_received"),
                         Json{{"request_id", json::fromString(key)},
                              {"method", json::fromString(request.method)},
                              {"kind", json::fromString(enumName(kind))},
                              {"item_id", json::fromString(text(json::member(params, "itemId")))},
                              {"call_id", json::fromString(text(json::member(params, "callId")))},
                              {"auto_approved", isAnsweredAutomatically(kind)}},
                         {.sessionId = sessionId, .threadId = threadId, .turnId = turnId});

    // These two paths have to wait for a tool or for a write, so they run detached. A pending
    // approval is only stored and announced, which needs no wait.
    if (kind == KernelApprovalKind::dynamicTool)
        m_diagnostics.startDetached(m_lifetime.token(), QStringLiteral("server_request_failed"),
                                    handleDynamicToolRequest(request, sessionId));
    else if (isAnsweredAutomatically(kind))
        m_diagnostics.startDetached(m_lifetime.token(), QStringLiteral("server_request_failed"),
                                    respondToFullAutoApproval(request, kind, sessionId));
    else
        addPendingApproval(request, kind, sessionId);
}

// The request is taken by value because handle() returns while this still runs. The params
// reference below points into that copy and stays valid across the wait.
QCoro::Task<void> CodexServerRequestHandler::respondToFullAutoApproval(CodexRpcServerRequest request,
                                                                       KernelApprovalKind kind, QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const Json &params = request.params.json();
    const QString key = requestKey(request);
    const QString kindName = enumName(kind);
    Json result;
    // A permissions answer returns the requested set itself, granted for the scope "turn". The
    // other two kinds need only the decision "accept".
    if (kind == KernelApprovalKind::permissions)
        result = Json{{"permissions", map(json::member(params, "permissions"))}, {"scope", "turn"}};
    else
        result = Json{{"decision", "accept"}};
    const JsonValue answer(std::move(result));

    // Keeping the failure in a variable lets one lifetime test below cover both outcomes before
    // the diagnostics or sinks are used.
    std::exception_ptr failure;
    try {
        const CodexAppServerConnection::ClientPointer client = m_connection.requireClient();
        co_await client->respond(request.id, answer);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    if (!failure) {
        m_diagnostics.record(QStringLiteral("approval_auto_responded"),
                             Json{{"request_id", json::fromString(key)}, {"kind", json::fromString(kindName)}}, {});
        co_return;
    }
    const QString error = errorMessage(failure);
    m_diagnostics.record(QStringLiteral("approval_auto_response_failed"),
                         Json{{"request_id", json::fromString(key)},
                              {"kind", json::fromString(kindName)},
                              {"error", json::fromString(error)}},
                         {.level = QStringLiteral("error")});
    // Nobody awaits this coroutine for a result, so the failure is also raised as an event that
    // names the session, turn and item.
    m_sinks.event(KernelEvent(AiKernel::codex, KernelEventKind::error, sessionId, text(json::member(params, "turnId")),
                              {.threadId = text(json::member(params, "threadId")),
                               .itemId = text(json::member(params, "itemId")),
                               .text = error,
                               .status = QStringLiteral("failed")}));
}

void CodexServerRequestHandler::addPendingApproval(const CodexRpcServerRequest &request, KernelApprovalKind kind,
                                                   const QString &sessionId)
{
    const Json &params = request.params.json();
    const QString key = requestKey(request);
    // Stored before the sinks are called, so a sink that answers straight away through
    // respondToApproval already finds the entry.
    m_pendingApprovals.insert(key, request.id);

    QString itemId = text(json::member(params, "itemId"));
    // Some requests identify their item by "callId" only. The approval and the event both carry
    // whichever id was found.
    if (itemId.isEmpty())
        itemId = text(json::member(params, "callId"));
    KernelApprovalRequest approval;
    approval.engineRequestKey = key;
    approval.kernel = AiKernel::codex;
    approval.kind = kind;
    approval.sessionId = sessionId;
    approval.threadId = text(json::member(params, "threadId"));
    approval.turnId = text(json::member(params, "turnId"));
    approval.itemId = itemId;
    approval.title = kind == KernelApprovalKind::userInput ? QStringLiteral("需要确认") : QStringLiteral("Codex 请求");
    approval.detail = approvalDetail(kind, params);
    approval.payload = request.params;
    m_sinks.approval(approval);
    m_sinks.event(KernelEvent(AiKernel::codex, KernelEventKind::approvalRequired, sessionId, approval.turnId,
                              {.threadId = approval.threadId,
                               .itemId = itemId,
                               .text = approval.detail,
                               .data = request.params}));
}

QCoro::Task<void> CodexServerRequestHandler::respondToApproval(QString engineRequestKey, JsonObject response)
{
    // Taken out first: a second answer to the same request, or an answer to
    // one of an app server that is gone, is refused.
    const auto pending = m_pendingApprovals.find(engineRequestKey);
    if (pending == m_pendingApprovals.end())
        throw StateError(QStringLiteral("Unknown Codex approval request"));
    // Copied before the erase, which invalidates the iterator.
    const JsonValue id = pending.value();
    // The entry stays removed even if no client is available or the write fails, so another call
    // with the same key ends in the StateError above.
    m_pendingApprovals.erase(pending);
    const CodexAppServerConnection::ClientPointer client = m_connection.requireClient();
    const JsonValue result(response.json());
    co_await client->respond(id, result);
}

void CodexServerRequestHandler::registerDynamicToolHandler(const QString &sessionId, CodexDynamicToolHandler handler)
{
    // Registering and unregistering trim alike, so " s1 " and "s1" name the same entry.
    // Registering a session again replaces its handler.
    const QString id = sessionId.trimmed();
    if (id.isEmpty())
        throw ArgumentError(QStringLiteral("sessionId is required"));
    m_dynamicToolHandlers.insert(id, std::move(handler));
}

void CodexServerRequestHandler::unregisterDynamicToolHandler(const QString &sessionId)
{
    // A call already under way is not stopped: it works on its own copy of the handler.
    m_dynamicToolHandlers.remove(sessionId.trimmed());
}

QCoro::Task<void> CodexServerRequestHandler::handleDynamicToolRequest(CodexRpcServerRequest request,
                                                                      QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const Json &params = request.params.json();
    // Copied out of the table, so that unregistering during the wait cannot destroy the function
    // while it runs. A session without a handler gives an empty function, which is tested below.
    const CodexDynamicToolHandler toolHandler = m_dynamicToolHandlers.value(sessionId);
    const QString threadId = text(json::member(params, "threadId"));
    const QString turnId = text(json::member(params, "turnId"));
    const QString callId = text(json::member(params, "callId"));
    const QString tool = canonicalToolName(text(json::member(params, "tool")));
    const AgentDiagnosticRecordOptions ids{.sessionId = sessionId, .threadId = threadId, .turnId = turnId};
    const Json callFields{{"call_id", json::fromString(callId)}, {"tool", json::fromString(tool)}};
    m_diagnostics.record(QStringLiteral("dynamic_tool_started"), callFields, ids);

    // The server still gets an answer here, a failed tool result, since its request would
    // otherwise stay open. The exceptions of this branch leave the coroutine.
    if (!toolHandler) {
        AgentDiagnosticRecordOptions failed = ids;
        failed.level = QStringLiteral("error");
        m_diagnostics.record(QStringLiteral("dynamic_tool_unavailable"), callFields, failed);
        const CodexAppServerConnection::ClientPointer client = m_connection.requireClient();
        const JsonValue unavailable(dynamicToolFailure(QStringLiteral("Tovira tool is unavailable")).json());
        co_await client->respond(request.id, unavailable);
        co_return;
    }

    // Kept in the coroutine's frame, so it lasts as long as the handler's wait.
    const CodexDynamicToolCall call{.sessionId = sessionId,
                                    .callId = callId,
                                    .tool = tool,
                                    .arguments = JsonObject(toolArguments(json::member(params, "arguments")))};
    std::exception_ptr failure;
    try {
        const JsonObject response = co_await toolHandler(call);
        // The handler may run for long, and this object may be gone when it returns. Then no
        // answer is sent, since m_connection is a member.
        if (!alive)
            co_return;
        const CodexAppServerConnection::ClientPointer client = m_connection.requireClient();
        const JsonValue answer(response.json());
        co_await client->respond(request.id, answer);
        if (!alive)
            co_return;
        // Only JSON true counts as success. A handler that returns false is still recorded as
        // completed; "dynamic_tool_failed" is kept for exceptions.
        const Json *success = response.value("success");
        Json fields = callFields;
        fields["success"] = success && success->is_boolean() && success->get<bool>();
        m_diagnostics.record(QStringLiteral("dynamic_tool_completed"), fields, ids);
        co_return;
    } catch (...) {
        // C++ allows no co_await inside a catch block, and the failure has to be answered with
        // one, so the exception is carried out of it. It may come from the handler, from
        // requireClient or from the write.
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    const QString error = errorMessage(failure);
    Json fields = callFields;
    fields["error"] = json::fromString(error);
    AgentDiagnosticRecordOptions failed = ids;
    failed.level = QStringLiteral("error");
    m_diagnostics.record(QStringLiteral("dynamic_tool_failed"), fields, failed);
    // Fetched anew, because the client used in the try block is out of scope and may never have
    // been obtained. The error text becomes the tool's output, and an exception thrown from here
    // on leaves the coroutine.
    const CodexAppServerConnection::ClientPointer client = m_connection.requireClient();
    const JsonValue answer(dynamicToolFailure(error).json());
    co_await client->respond(request.id, answer);
}
