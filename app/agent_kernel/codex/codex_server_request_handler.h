#pragma once

#include "agent_kernel/codex/codex_adapter_diagnostics.h"
#include "agent_kernel/codex/codex_dynamic_tool_call.h"
#include "agent_kernel/kernel_approval_request.h"
#include "agent_kernel/kernel_event.h"
#include "core/json.h"
#include "core/json_object.h"
#include "core/json_value.h"
#include "core/lifetime.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>

class Clock;
class CodexAppServerConnection;
class CodexTurnTable;
struct JsonRpcServerRequest;
using CodexRpcServerRequest = JsonRpcServerRequest;

// Where the handler publishes what the user sees.
struct CodexServerRequestSinks {
    std::function<void(const KernelEvent &)> event;
    std::function<void(const KernelApprovalRequest &)> approval;
};

// Answers the app server's requests to the client: command, file and
// permission approvals at once (the agent runs with full access), tool calls
// through the session's dynamic-tool handler, and everything else by the
// user, through a published approval request.
class CodexServerRequestHandler {
public:
    CodexServerRequestHandler(CodexAppServerConnection &connection, CodexTurnTable &table, Clock &clock,
                              CodexAdapterDiagnostics diagnostics, CodexServerRequestSinks sinks);
    CodexServerRequestHandler(const CodexServerRequestHandler &) = delete;
    CodexServerRequestHandler &operator=(const CodexServerRequestHandler &) = delete;

    // The answers are not waited for: several requests may be in progress.
    void handle(const CodexRpcServerRequest &request);
    // The user's answer to a published request; a second answer, or one to
    // a request of an app server that is gone, is refused.
    QCoro::Task<void> respondToApproval(QString engineRequestKey, JsonObject response);

    // Replaces the session's handler. Raises ArgumentError for a blank id.
    void registerDynamicToolHandler(const QString &sessionId, CodexDynamicToolHandler handler);
    void unregisterDynamicToolHandler(const QString &sessionId);

    qsizetype pendingApprovalCount() const { return m_pendingApprovals.size(); }
    // Their ids were the app server's that is gone; the next one would not
    // know them.
    void forgetPendingApprovals() { m_pendingApprovals.clear(); }

    // {"success": true|false, "contentItems": [{"type": "inputText", "text"}]}
    static JsonObject dynamicToolSuccess(const QString &text);
    static JsonObject dynamicToolFailure(const QString &text);

private:
    QCoro::Task<void> respondToFullAutoApproval(CodexRpcServerRequest request, KernelApprovalKind kind,
                                                QString sessionId);
    void addPendingApproval(const CodexRpcServerRequest &request, KernelApprovalKind kind, const QString &sessionId);
    QCoro::Task<void> handleDynamicToolRequest(CodexRpcServerRequest request, QString sessionId);

    CodexAppServerConnection &m_connection;
    CodexTurnTable &m_table;
    Clock &m_clock;
    CodexAdapterDiagnostics m_diagnostics;
    CodexServerRequestSinks m_sinks;

    // Engine request key -> the server request's id as received.
    QHash<QString, JsonValue> m_pendingApprovals;
    QHash<QString, CodexDynamicToolHandler> m_dynamicToolHandlers;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
