// What the app server says besides its answers: notifications become kernel
// events and account events, server requests are answered automatically,
// handed to the session's tool handler or published as approvals.

#include "agent_kernel/codex/codex_kernel_adapter.h"

#include "agent_kernel/codex/codex_protocol.h"
#include "agent_kernel/codex/codex_rpc_client.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace {

namespace protocol = codex_protocol;
namespace notification = codex_protocol::notification;

bool is(const QString &method, const char *name)
{
    return method == QLatin1String(name);
}

// Deltas keep their blanks: they are pieces of a longer text.
QString deltaText(const Json &params, std::string_view key)
{
    const Json *value = json::member(params, key);
    return value ? json::asTextForm(*value).value_or(QString()) : QString();
}

// The named members through text(), empty ones left out.
QString joined(const Json &object, std::initializer_list<const char *> keys, const QString &separator)
{
    QStringList parts;
    for (const char *key : keys) {
        const QString part = CodexKernelAdapter::text(json::member(object, key));
        if (!part.isEmpty())
            parts.push_back(part);
    }
    return parts.join(separator);
}

// "[status] step" per plan entry, blank lines left out.
QString planText(const Json &params)
{
    QStringList lines;
    for (const Json &entry : CodexKernelAdapter::list(json::member(params, "plan"))) {
        const QString status = CodexKernelAdapter::text(json::member(entry, "status"));
        const QString step = CodexKernelAdapter::text(json::member(entry, "step"));
        // Status "completed" and step "Run tests" give "[completed] Run tests"; without a status
        // the step stands alone. Both texts are filled in by one arg() call, so a "%2" inside the
        // status is not taken for a placeholder.
        const QString line = status.isEmpty() ? step : QStringLiteral("[%1] %2").arg(status, step);
        if (!line.trimmed().isEmpty())
            lines.push_back(line);
    }
    return lines.join(QLatin1Char('\n'));
}

// Decides which items become events; none means that nothing is published. Messages, reasoning and
// plans count only when completed, while a file change has one kind for start and end and is told
// apart by the status that handleItemNotification adds.
std::optional<KernelEventKind> itemEventKind(const QString &type, bool completed)
{
    // The kind is wrapped in an optional because the two branches of the conditional would
    // otherwise have no common type with nullopt.
    if (type == QLatin1String("agentMessage"))
        return completed ? std::optional(KernelEventKind::agentMessage) : std::nullopt;
    if (type == QLatin1String("commandExecution"))
        return completed ? KernelEventKind::commandCompleted : KernelEventKind::commandStarted;
    if (type == QLatin1String("fileChange"))
        return KernelEventKind::fileChange;
    if (type == QLatin1String("reasoning"))
        return completed ? std::optional(KernelEventKind::reasoningDelta) : std::nullopt;
    if (type == QLatin1String("plan"))
        return completed ? std::optional(KernelEventKind::planDelta) : std::nullopt;
    // These tools are reported at both their start and their end, the next group only at the end.
    for (const char *tool : {"mcpToolCall", "webSearch", "imageGeneration", "collabAgentToolCall", "subAgentActivity"}) {
        if (type == QLatin1String(tool))
            return completed ? KernelEventKind::toolCompleted : KernelEventKind::toolStarted;
    }
    for (const char *tool : {"imageView", "enteredReviewMode", "exitedReviewMode", "contextCompaction"}) {
        if (type == QLatin1String(tool))
            return completed ? std::optional(KernelEventKind::toolCompleted) : std::nullopt;
    }
    return std::nullopt;
}

// A method that is not listed is not refused: it becomes unknown, and handleServerRequest then
// publishes it as an approval to be answered from outside.
KernelApprovalKind approvalKindOf(const QString &method)
{
    namespace request = protocol::server_request;
    if (is(method, request::commandExecutionRequestApproval))
        return KernelApprovalKind::commandExecution;
    if (is(method, request::fileChangeRequestApproval))
        return KernelApprovalKind::fileChange;
    if (is(method, request::permissionsRequestApproval))
        return KernelApprovalKind::permissions;
    if (is(method, request::toolRequestUserInput))
        return KernelApprovalKind::userInput;
    if (is(method, request::toolCall))
        return KernelApprovalKind::dynamicTool;
    return KernelApprovalKind::unknown;
}

// Lists the kinds accepted without asking anyone. A kind added here is answered by
// respondToFullAutoApproval, so its reply must fit one of the two forms built there.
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
    // {"path": "a.txt", "tags": ["x", null]} becomes {path: a.txt, tags: [x, null]}. Texts are
    // neither quoted nor escaped, so the result is for reading and cannot be parsed back.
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

// The text form serves as lookup key and in the records only. The reply must carry the id in its
// own JSON type, which is why addPendingApproval keeps the id itself beside this key.
QString requestKey(const CodexRpcServerRequest &request)
{
    return json::asTextForm(request.id.json()).value_or(QString());
}

} // namespace

// ---- Value readers -------------------------------------------------------------

QString CodexKernelAdapter::text(const Json *value)
{
    if (!value)
        return {};
    return json::asTextForm(*value).value_or(QString()).trimmed();
}

// Returns a copy, and an empty array for a missing or mistyped member, so callers can loop over
// the result without a test. map() does the same for objects.
Json CodexKernelAdapter::list(const Json *value)
{
    return value && value->is_array() ? *value : Json::array();
}

Json CodexKernelAdapter::map(const Json *value)
{
    return value && value->is_object() ? *value : Json::object();
}

// ---- Notifications ---------------------------------------------------------------

void CodexKernelAdapter::handleNotification(const CodexRpcNotification &notification)
{
    const QString &method = notification.method;
    const JsonObject &paramsObject = notification.params;
    const Json &params = paramsObject.json();

    // The two account notifications belong to no thread, so they are handled and left before any
    // thread or turn is looked up.
    if (is(method, notification::accountLoginCompleted)) {
        CodexAccountEvent event{.method = method};
        // With a missing or mistyped member the event keeps its default, so an absent result is
        // not reported as a failed sign-in.
        if (const Json *success = json::member(params, "success"); success && success->is_boolean())
            event.success = success->get<bool>();
        event.error = text(json::member(params, "error"));
        if (!m_streamsClosed)
            m_accountEvents.publish(event);
        return;
    }
    if (is(method, notification::accountUpdated)) {
        const CodexAccountEvent event{.method = method,
                                      .authMode = text(json::member(params, "authMode")),
                                      .planType = text(json::member(params, "planType"))};
        if (!m_streamsClosed)
            m_accountEvents.publish(event);
        return;
    }

    const QString threadId = text(json::member(params, "threadId"));
    QString turnId = text(json::member(params, "turnId"));
    // Some notifications carry the whole turn instead of its id, as in {"turn": {"id": "t1"}};
    // both forms give "t1".
    if (turnId.isEmpty())
        turnId = text(json::member(map(json::member(params, "turn")), "id"));
    // Late item and error notifications of a finished turn would otherwise
    // reappear under it (or start a capacity retry of a turn that is over).
    if (m_completedTurns.contains(physicalTurnKey(threadId, turnId))
        && (method.startsWith(QLatin1String("item/")) || is(method, notification::error)))
        return;
    // A thread that belongs to no session gives an empty id here. Its status is still recorded
    // below, but it starts no reconcile.
    const QString sessionId = m_threadSessions.value(threadId);
    // Comes after the filter for finished turns, so that their late items and errors do not count
    // as activity.
    touchTurn(turnId, method);

    const QString itemId = text(json::member(params, "itemId"));
    if (is(method, notification::threadStatusChanged)) {
        const JsonObject status(map(json::member(params, "status")));
        recordThreadStatus(threadId, status);
        // An idle thread may mean that the completion of its turn was missed, which
        // reconcileSession finds out. The task is not awaited, so the handling of notifications
        // goes on meanwhile.
        if (text(status.value("type")) == QLatin1String("idle") && !sessionId.isEmpty())
            reconcileSession(sessionId);
    } else if (is(method, notification::threadClosed)) {
        // Only the binding from session to thread goes. The map from thread to session stays, so
        // later notifications of this thread still find their session.
        m_threadBindings.remove(sessionId);
    } else if (is(method, notification::agentMessageDelta)) {
        // A phase named by the delta itself wins; otherwise the one remembered by
        // handleItemNotification when the message started is used. It is written into the event
        // data, so that a delta without its own phase can still be assigned.
        QString phase = text(json::member(params, "phase")).toLower();
        if (phase.isEmpty())
            phase = m_agentMessagePhases.value(agentMessageKey(threadId, turnId, itemId));
        JsonObject data = paramsObject;
        if (!phase.isEmpty())
            data.set("phase", json::fromString(phase));
        emitForSession(sessionId, KernelEventKind::agentDelta, data, deltaText(params, "delta"), threadId, turnId,
                       itemId);
    } else if (is(method, notification::reasoningSummaryTextDelta)) {
        emitForSession(sessionId, KernelEventKind::reasoningDelta, paramsObject, deltaText(params, "delta"), threadId,
                       turnId, itemId);
    } else if (is(method, notification::planDelta)) {
        emitForSession(sessionId, KernelEventKind::planDelta, paramsObject, deltaText(params, "delta"), threadId,
                       turnId, itemId);
    } else if (is(method, notification::commandExecutionOutputDelta) || is(method, notification::fileChangeOutputDelta)) {
        // The output may stand under either member. The test is for an empty text, so an empty
        // "delta" also falls back to "message".
        QString output = deltaText(params, "delta");
        if (output.isEmpty())
            output = deltaText(params, "message");
        emitForSession(sessionId, KernelEventKind::commandOutput, paramsObject, output, threadId, turnId, itemId);
    } else if (is(method, notification::turnPlanUpdated)) {
        // Carries the whole plan, not a piece of it. The fixed item id and the status "snapshot"
        // set it apart from the plan deltas, whose texts are to be joined.
        emitForSession(sessionId, KernelEventKind::planDelta, paramsObject, planText(params), threadId, turnId,
                       QStringLiteral("turn-plan"), QStringLiteral("snapshot"));
    } else if (is(method, notification::itemStarted) || is(method, notification::itemCompleted)) {
        handleItemNotification(method, paramsObject, sessionId, threadId, turnId);
    } else if (is(method, notification::error)) {
        handleErrorNotification(paramsObject, sessionId, threadId, turnId);
    } else if (is(method, notification::turnCompleted)) {
        // Completions are not held back by the filter for finished turns above, so this can be
        // called for a turn that is already over.
        resolveTurnCompleted(paramsObject);
    }
    // turn/started, reasoning text deltas, tool progress, diffs and unknown
    // methods only count as activity of the turn.
}

// Every error is recorded, but not every one is published. A capacity error is only remembered
// under its turn id, so the session sees no error while a retry is still possible. Others are
// published as "retrying" when the server announces its own retry, and as "failed" otherwise.
void CodexKernelAdapter::handleErrorNotification(const JsonObject &params, const QString &sessionId,
                                                 const QString &threadId, const QString &turnId)
{
    const Json error = map(params.value("error"));
    const QString message = text(json::member(error, "message"));
    const Json *willRetryValue = params.value("willRetry");
    // Without a proper boolean the error counts as final.
    const bool willRetry = willRetryValue && willRetryValue->is_boolean() && willRetryValue->get<bool>();
    const bool capacity = isModelCapacityError(message);
    if (capacity)
        m_capacityErrors.insert(turnId, JsonObject(error));

    Json fields{{"will_retry", willRetry}, {"kelvra_capacity_retry", capacity}, {"error", json::fromString(message)}};
    // The two optional members are copied as they are and only when present, so the record shows
    // whether the server sent them.
    if (const Json *info = json::member(error, "codexErrorInfo"))
        fields["codex_error_info"] = *info;
    if (const Json *details = json::member(error, "additionalDetails"))
        fields["additional_details"] = *details;
    // The condition reads as (willRetry || capacity): an error that may still be overcome is a
    // warning, only a final one an error.
    record(QStringLiteral("turn_error_received"), fields,
           {.level = willRetry || capacity ? QStringLiteral("warning") : QStringLiteral("error"),
            .sessionId = sessionId,
            .threadId = threadId,
            .turnId = turnId});
    // The turn's completion decides about a capacity retry.
    if (capacity)
        return;
    emitForSession(sessionId, KernelEventKind::error, params, message, threadId, turnId, {},
                   willRetry ? QStringLiteral("retrying") : QStringLiteral("failed"));
}

void CodexKernelAdapter::handleItemNotification(const QString &method, const JsonObject &params,
                                                const QString &sessionId, const QString &threadId,
                                                const QString &turnId)
{
    const Json item = map(params.value("item"));
    const QString type = text(json::member(item, "type"));
    const QString itemId = text(json::member(item, "id"));
    const bool completed = is(method, notification::itemCompleted);
    // Written before any of the early returns below, so repeated completions and items without an
    // event still leave a record.
    record(completed ? QStringLiteral("item_completed") : QStringLiteral("item_started"),
           Json{{"item_id", json::fromString(itemId)}, {"item_type", json::fromString(type)}, {"item_status", json::fromString(text(json::member(item, "status")))}},
           {.sessionId = sessionId, .threadId = threadId, .turnId = turnId});

    // The event data is the item itself, not the whole notification as with the deltas.
    JsonObject data(item);
    if (type == QLatin1String("agentMessage")) {
        const QString key = agentMessageKey(threadId, turnId, itemId);
        // Points to the list of messages already reported for this turn. While the turn runs, the
        // list belongs to the logical turn, so all its physical turns share it; afterwards it is
        // that of the completed turn. The pointer reaches into that state and must not be kept
        // across a wait or a change of the tables.
        QStringList *completionSet = nullptr;
        if (const LogicalTurn logical = m_logicalTurnsByPhysicalId.value(turnId))
            completionSet = &logical->agentMessageKeys;
        else if (CodexCompletedTurnState *done = m_completedTurns.find(physicalTurnKey(threadId, turnId)))
            completionSet = &done->agentMessageKeys;
        // Only completions are entered. Without an item id, or for a turn in neither table, a
        // repeat cannot be recognised and the message is passed on.
        if (completed && !itemId.isEmpty() && completionSet) {
            // The same message completed twice (a replay by reconcile, or a
            // repeat of the server) is reported once.
            if (completionSet->contains(key))
                return;
            completionSet->push_back(key);
        }
        // The phase usually matters before the message is complete: stored at the start, it serves
        // the deltas that name none, and a completion that lacks it.
        QString phase = text(json::member(item, "phase")).toLower();
        if (!phase.isEmpty())
            m_agentMessagePhases.insert(key, phase);
        else
            phase = m_agentMessagePhases.value(key);
        if (!phase.isEmpty())
            data.set("phase", json::fromString(phase));
        // No further delta is expected after the completion, so the entry is removed and the map
        // does not grow with each message.
        if (completed)
            m_agentMessagePhases.remove(key);
    }

    // Must stay below the phase handling: the start of an agent message has no event kind and
    // returns here, but its phase has to be stored first.
    const std::optional<KernelEventKind> kind = itemEventKind(type, completed);
    if (!kind)
        return;
    // The item's own status wins, so a completed item may still report "failed"; the default only
    // fills a gap.
    QString status = text(json::member(item, "status"));
    if (status.isEmpty())
        status = completed ? QStringLiteral("completed") : QStringLiteral("inProgress");
    emitForSession(sessionId, *kind, data, itemText(item), threadId, turnId, itemId, status);
}

// Gives the readable text of an item by its type. Missing members just leave the text shorter or
// empty, so no item can make the notification fail here.
QString CodexKernelAdapter::itemText(const Json &item)
{
    const QString type = text(json::member(item, "type"));
    const QString newline = QStringLiteral("\n");
    if (type == QLatin1String("agentMessage") || type == QLatin1String("plan"))
        return text(json::member(item, "text"));
    if (type == QLatin1String("reasoning")) {
        QStringList parts;
        // The order of the keys puts the summary before the content: summary ["A"] and content
        // ["B", ""] give "A" and "B" on two lines.
        for (const char *key : {"summary", "content"}) {
            for (const Json &entry : list(json::member(item, key))) {
                const QString part = text(&entry);
                if (!part.isEmpty())
                    parts.push_back(part);
            }
        }
        return parts.join(newline);
    }
    if (type == QLatin1String("commandExecution"))
        return joined(item, {"command", "aggregatedOutput"}, newline);
    if (type == QLatin1String("fileChange")) {
        QStringList lines;
        for (const Json &change : list(json::member(item, "changes"))) {
            // One line per change: kind "update" and path "a.cpp" give "update a.cpp". A change
            // with none of the three members adds no line.
            const QString line = joined(change, {"kind", "path", "filePath"}, QStringLiteral(" "));
            if (!line.isEmpty())
                lines.push_back(line);
        }
        return lines.join(newline);
    }
    // Server "docs" and tool "search" give "docs search". The final trim removes the separating
    // blank when one of the two is missing.
    if (type == QLatin1String("mcpToolCall"))
        return QString(text(json::member(item, "server")) + QLatin1Char(' ') + text(json::member(item, "tool"))).trimmed();
    if (type == QLatin1String("dynamicToolCall"))
        return text(json::member(item, "tool"));
    if (type == QLatin1String("webSearch")) {
        // The query may stand on the item or inside its action; the item's own comes first.
        const QString query = text(json::member(item, "query"));
        return query.isEmpty() ? text(json::member(map(json::member(item, "action")), "query")) : query;
    }
    if (type == QLatin1String("imageView"))
        return text(json::member(item, "path"));
    if (type == QLatin1String("imageGeneration"))
        return joined(item, {"revisedPrompt", "savedPath"}, newline);
    if (type == QLatin1String("collabAgentToolCall"))
        return joined(item, {"tool", "prompt"}, newline);
    if (type == QLatin1String("enteredReviewMode") || type == QLatin1String("exitedReviewMode"))
        return text(json::member(item, "review"));
    if (type == QLatin1String("contextCompaction"))
        return QStringLiteral("Context compacted");
    // A type without a branch shows its own name, so a subAgentActivity item reads
    // "subAgentActivity".
    return type;
}

// Each event renews the last name and time, even one that no counter covers, so a turn that sends
// only uncounted notifications still shows as active. Command output and file-change output share
// one counter.
void CodexKernelAdapter::CodexTurnDiagnosticState::touch(const QString &eventName, const DateTime &now)
{
    lastEvent = eventName;
    lastEventAt = now;
    if (eventName == QLatin1String(notification::agentMessageDelta))
        ++agentDeltaCount;
    else if (eventName == QLatin1String(notification::reasoningSummaryTextDelta))
        ++reasoningDeltaCount;
    else if (eventName == QLatin1String(notification::commandExecutionOutputDelta)
             || eventName == QLatin1String(notification::fileChangeOutputDelta))
        ++commandDeltaCount;
    else if (eventName == QLatin1String(notification::itemStarted))
        ++itemStartedCount;
    else if (eventName == QLatin1String(notification::itemCompleted))
        ++itemCompletedCount;
    else if (eventName.startsWith(QLatin1String("server_request:")))
        ++serverRequestCount;
}

// Notes activity for a turn. An id that is not being tracked changes nothing.
void CodexKernelAdapter::touchTurn(const QString &turnId, const QString &eventName)
{
    QString id = turnId.trimmed();
    // Some notifications name no turn; with one turn running it is theirs.
    if (id.isEmpty() && m_turnDiagnostics.size() == 1)
        id = m_turnDiagnostics.keys().constFirst();
    if (CodexTurnDiagnosticState *state = m_turnDiagnostics.find(id))
        state->touch(eventName, m_clock.nowUtc());
}

// ---- Server requests ---------------------------------------------------------------

void CodexKernelAdapter::handleServerRequest(const CodexRpcServerRequest &request)
{
    const Json &params = request.params.json();
    const QString key = requestKey(request);
    const QString threadId = text(json::member(params, "threadId"));
    const QString sessionId = m_threadSessions.value(threadId);
    // The kind alone chooses the route below: a dynamic tool goes to the session's handler,
    // commands, file changes and permissions are accepted at once, and the rest, unknown methods
    // included, wait as approvals.
    const KernelApprovalKind kind = approvalKindOf(request.method);
    const QString turnId = text(json::member(params, "turnId"));
    // The prefix is what CodexTurnDiagnosticState::touch looks for to count server requests;
    // change both together.
    touchTurn(turnId, QStringLiteral("server_request:") + request.method);
    record(QStringLiteral("server_request_received"),
           Json{{"request_id", json::fromString(key)},
                {"method", json::fromString(request.method)},
                {"kind", json::fromString(enumName(kind))},
                {"item_id", json::fromString(text(json::member(params, "itemId")))},
                {"call_id", json::fromString(text(json::member(params, "callId")))},
                {"auto_approved", isAnsweredAutomatically(kind)}},
           {.sessionId = sessionId, .threadId = threadId, .turnId = turnId});

    // The answers are not waited for: several requests may be in progress.
    if (kind == KernelApprovalKind::dynamicTool)
        handleDynamicToolRequest(request, sessionId);
    else if (isAnsweredAutomatically(kind))
        respondToFullAutoApproval(request, kind, sessionId);
    else
        addPendingApproval(request, kind, sessionId);
}

// The caller does not await this task, so the request is taken by value: the coroutine may go on
// after the caller's reference is gone, and `params` below refers to its own copy.
QCoro::Task<void> CodexKernelAdapter::respondToFullAutoApproval(CodexRpcServerRequest request, KernelApprovalKind kind,
                                                                QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const Json &params = request.params.json();
    const QString key = requestKey(request);
    const QString kindName = enumName(kind);
    Json result;
    // A permissions request is granted exactly what it asked for, limited to the turn, and an
    // empty object if it named nothing. The other two kinds expect a plain decision.
    if (kind == KernelApprovalKind::permissions)
        result = Json{{"permissions", map(json::member(params, "permissions"))}, {"scope", "turn"}};
    else
        result = Json{{"decision", "accept"}};
    const JsonValue answer(std::move(result));

    std::exception_ptr failure;
    try {
        // Inside the try block, so that a missing client ends in the failure record and event
        // below; nobody awaits this task to receive an exception.
        const ClientPointer client = requireClient();
        co_await client->respond(request.id, answer);
    } catch (...) {
        failure = std::current_exception();
    }
    // The adapter may have been destroyed while the answer was being sent; recording and
    // publishing both need it.
    if (!alive)
        co_return;
    if (!failure) {
        record(QStringLiteral("approval_auto_responded"), Json{{"request_id", json::fromString(key)}, {"kind", json::fromString(kindName)}}, {});
        co_return;
    }
    const QString error = failureText(failure);
    record(QStringLiteral("approval_auto_response_failed"),
           Json{{"request_id", json::fromString(key)}, {"kind", json::fromString(kindName)}, {"error", json::fromString(error)}},
           {.level = QStringLiteral("error")});
    // The answer did not get through, so the session is told with an error event on the item
    // concerned, not only in the records.
    emitEvent(KernelEvent(AiKernel::codex, KernelEventKind::error, sessionId, text(json::member(params, "turnId")),
                          {.threadId = text(json::member(params, "threadId")),
                           .itemId = text(json::member(params, "itemId")),
                           .text = error,
                           .status = QStringLiteral("failed")}));
}

void CodexKernelAdapter::addPendingApproval(const CodexRpcServerRequest &request, KernelApprovalKind kind,
                                            const QString &sessionId)
{
    const Json &params = request.params.json();
    const QString key = requestKey(request);
    // Stored before anything is published: a subscriber may answer at once, and respondToApproval
    // refuses a key it does not find.
    m_pendingApprovals.insert(key, request.id);

    // Requests that name no item are tied to their call instead, so that the approval and the
    // event share one usable id.
    QString itemId = text(json::member(params, "itemId"));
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
    // Announced twice on purpose: as a request that can be answered with its key, and as an event
    // in the course of the session. Thread, item and detail are the same in both.
    if (!m_streamsClosed)
        approvalRequests().publish(approval);
    emitEvent(KernelEvent(AiKernel::codex, KernelEventKind::approvalRequired, sessionId, approval.turnId,
                          {.threadId = approval.threadId,
                           .itemId = itemId,
                           .text = approval.detail,
                           .data = request.params}));
}

// For a question to the user only the question texts are shown, one per line. Any other kind shows
// all its parameters, since their form is not known here.
QString CodexKernelAdapter::approvalDetail(KernelApprovalKind kind, const Json &params)
{
    if (kind != KernelApprovalKind::userInput)
        return inlineForm(params);
    QStringList questions;
    for (const Json &question : list(json::member(params, "questions"))) {
        const QString line = text(json::member(question, "question"));
        if (!line.isEmpty())
            questions.push_back(line);
    }
    return questions.join(QLatin1Char('\n'));
}

QCoro::Task<void> CodexKernelAdapter::respondToApproval(QString engineRequestKey, JsonObject response)
{
    // Taken out first: a second answer to the same request, or an answer to
    // one of an app server that is gone, is refused.
    const auto pending = m_pendingApprovals.find(engineRequestKey);
    if (pending == m_pendingApprovals.end())
        throw StateError(QStringLiteral("Unknown Codex approval request"));
    // Copied before the erase, which makes the iterator invalid. This is the id as received, not
    // the text key, so the reply keeps its JSON type.
    const JsonValue id = pending.value();
    // Erased before the wait, so a second answer given while the first is being sent is refused. A
    // failed send does not put the entry back.
    m_pendingApprovals.erase(pending);
    const ClientPointer client = requireClient();
    const JsonValue result(response.json());
    co_await client->respond(id, result);
}

// ---- Dynamic tools ---------------------------------------------------------------------

void CodexKernelAdapter::registerDynamicToolHandler(const QString &sessionId, CodexDynamicToolHandler handler)
{
    const QString id = sessionId.trimmed();
    // A blank id must never be a key: a thread without a session also yields an empty session id,
    // and its tool calls would then find this handler.
    if (id.isEmpty())
        throw ArgumentError(QStringLiteral("sessionId is required"));
    m_dynamicToolHandlers.insert(id, std::move(handler));
}

namespace {

JsonObject dynamicToolResponse(bool success, const QString &text)
{
    Json item = Json::object();
    item["type"] = "inputText";
    item["text"] = json::fromString(text.trimmed());
    Json response = Json::object();
    response["success"] = success;
    // Json::array is named because bare braces around a single Json value may be read as a copy of
    // it instead of a list with one element.
    response["contentItems"] = Json::array({std::move(item)});
    return JsonObject(std::move(response));
}

} // namespace

JsonObject CodexKernelAdapter::dynamicToolSuccess(const QString &text)
{
    return dynamicToolResponse(true, text);
}

JsonObject CodexKernelAdapter::dynamicToolFailure(const QString &text)
{
    return dynamicToolResponse(false, text);
}

// Accepts the arguments as an object or as JSON text that encodes one: the text {"path": "a.txt"}
// gives the same as the object. Anything else, such as a list or text that does not parse, becomes
// an empty object, so the handler is still called and has to check for what it needs.
Json CodexKernelAdapter::toolArguments(const Json *value)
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

// Runs one tool call: looks up the session's handler, waits for it and sends its response. A
// missing handler and an exception are both answered with a failure response, so that the app
// server is not left waiting for the call. Not awaited by the caller, hence the parameters by
// value.
QCoro::Task<void> CodexKernelAdapter::handleDynamicToolRequest(CodexRpcServerRequest request, QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const Json &params = request.params.json();
    // A copy, so that replacing or removing the handler during the wait does not destroy the
    // callable that is still running.
    const CodexDynamicToolHandler handler = m_dynamicToolHandlers.value(sessionId);
    const QString threadId = text(json::member(params, "threadId"));
    const QString turnId = text(json::member(params, "turnId"));
    const QString callId = text(json::member(params, "callId"));
    const QString tool = canonicalToolName(text(json::member(params, "tool")));
    // Shared by all records of this call; the failure paths raise the level on a copy.
    const AgentDiagnosticRecordOptions ids{.sessionId = sessionId, .threadId = threadId, .turnId = turnId};
    const Json callFields{{"call_id", json::fromString(callId)}, {"tool", json::fromString(tool)}};
    record(QStringLiteral("dynamic_tool_started"), callFields, ids);

    // Also reached when the thread belongs to no session, since no handler is ever registered
    // under an empty id.
    if (!handler) {
        AgentDiagnosticRecordOptions failed = ids;
        failed.level = QStringLiteral("error");
        record(QStringLiteral("dynamic_tool_unavailable"), callFields, failed);
        const ClientPointer client = requireClient();
        const JsonValue unavailable(dynamicToolFailure(QStringLiteral("Tovira tool is unavailable")).json());
        co_await client->respond(request.id, unavailable);
        co_return;
    }

    const CodexDynamicToolCall call{.sessionId = sessionId,
                                    .callId = callId,
                                    .tool = tool,
                                    .arguments = JsonObject(toolArguments(json::member(params, "arguments")))};
    // Kept for use after the catch block, because the failure response has to be awaited and
    // co_await is not allowed inside a handler.
    std::exception_ptr failure;
    try {
        const JsonObject response = co_await handler(call);
        // The tool may run for long, and the adapter can be gone when it returns; its result is
        // then dropped.
        if (!alive)
            co_return;
        const ClientPointer client = requireClient();
        const JsonValue answer(response.json());
        co_await client->respond(request.id, answer);
        if (!alive)
            co_return;
        const Json *success = response.value("success");
        Json fields = callFields;
        // "Completed" means that the handler returned and its response was sent. The handler may
        // itself have reported a failure through dynamicToolFailure, which shows here as false.
        fields["success"] = success && success->is_boolean() && success->get<bool>();
        record(QStringLiteral("dynamic_tool_completed"), fields, ids);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Needed again here, because the exception may have come out of a wait during which the
    // adapter was destroyed.
    if (!alive)
        co_return;
    const QString error = failureText(failure);
    Json fields = callFields;
    fields["error"] = json::fromString(error);
    AgentDiagnosticRecordOptions failed = ids;
    failed.level = QStringLiteral("error");
    record(QStringLiteral("dynamic_tool_failed"), fields, failed);
    const ClientPointer client = requireClient();
    // The same error text goes into the record and to the app server as the tool's output, so the
    // text of a handler's exception leaves the application.
    const JsonValue answer(dynamicToolFailure(error).json());
    co_await client->respond(request.id, answer);
}
