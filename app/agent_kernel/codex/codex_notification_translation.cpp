/*
 * Turns one notification of the Codex server, a method name with its JSON parameters, into a
 * CodexNotificationEffects value: events for the session, records, an account event and the
 * changes to make to the turn table. The table is only read here; what should change in it travels
 * back in effects.changes, so the caller has to apply those before it translates the next
 * notification, or phases and repeated messages are judged on stale state. notificationEffects
 * picks the case by method and hands items to itemEffects. Events made from notifications go
 * through sessionEvent, which may refuse one, while logicalCompletion builds its event from the
 * state of a logical turn.
 */
#include "agent_kernel/codex/codex_notification_translation.h"

#include "agent_kernel/codex/codex_protocol.h"
#include "agent_kernel/codex/codex_values.h"

#include <nlohmann/json.hpp>

#include <initializer_list>

namespace {

namespace notification = codex_protocol::notification;
using codex_values::list;
using codex_values::map;
using codex_values::text;

bool is(const QString &method, const char *name)
{
    return method == QLatin1String(name);
}

// Deltas keep their blanks: they are pieces of a longer text.
QString deltaText(const Json &params, std::string_view key)
{
    // A missing member and a value without a text form both give an empty string, so a caller
    // cannot tell them from an empty delta.
    const Json *value = json::member(params, key);
    return value ? json::asTextForm(*value).value_or(QString()) : QString();
}

// The named members through text(), empty ones left out.
QString joined(const Json &object, std::initializer_list<const char *> keys, const QString &separator)
{
    QStringList parts;
    for (const char *key : keys) {
        const QString part = text(json::member(object, key));
        // Skipping empty parts keeps stray separators out: a command "ls" without output gives
        // "ls", not "ls" and a line break.
        if (!part.isEmpty())
            parts.push_back(part);
    }
    return parts.join(separator);
}

// "[status] step" per plan entry, blank lines left out.
QString planText(const Json &params)
{
    QStringList lines;
    for (const Json &entry : list(json::member(params, "plan"))) {
        const QString status = text(json::member(entry, "status"));
        const QString step = text(json::member(entry, "step"));
        // Status "completed" and step "Build" give "[completed] Build"; without a status the step
        // stands alone. The two-argument arg() fills both places in one pass, so a "%2" inside the
        // status text is not replaced by the step.
        const QString line = status.isEmpty() ? step : QStringLiteral("[%1] %2").arg(status, step);
        if (!line.trimmed().isEmpty())
            lines.push_back(line);
    }
    return lines.join(QLatin1Char('\n'));
}

// Chooses the event kind of an item that starts or completes; nullopt means that no event is sent.
// Messages, reasoning and plans are silent at their start, and the full text of the latter two
// goes out under the delta kinds at completion. A file change has the same kind at both ends, so
// the kind alone does not tell its start from its end.
std::optional<KernelEventKind> itemEventKind(const QString &type, bool completed)
{
    // The explicit optional gives both arms of the conditional a common type; a bare kind and
    // std::nullopt have none.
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
    for (const char *tool : {"mcpToolCall", "webSearch", "imageGeneration", "collabAgentToolCall", "subAgentActivity"}) {
        if (type == QLatin1String(tool))
            return completed ? KernelEventKind::toolCompleted : KernelEventKind::toolStarted;
    }
    // These items are reported once, at completion, so no started event announces them.
    for (const char *tool : {"imageView", "enteredReviewMode", "exitedReviewMode", "contextCompaction"}) {
        if (type == QLatin1String(tool))
            return completed ? std::optional(KernelEventKind::toolCompleted) : std::nullopt;
    }
    return std::nullopt;
}

// Takes the optional as sessionEvent returns it, so a refused event is dropped here and callers
// need no check of their own.
void addEvent(CodexNotificationEffects &effects, std::optional<KernelEvent> event)
{
    if (event)
        effects.events.push_back(std::move(*event));
}

// Records every error that reaches it, but sends an event only for those that are not about model
// capacity. A capacity error is left in effects.changes instead.
void translateError(CodexNotificationEffects &effects, const JsonObject &params, const CodexTurnTable &table)
{
    const Json error = map(params.value("error"));
    const QString message = text(json::member(error, "message"));
    const Json *willRetryValue = params.value("willRetry");
    // Only a JSON true counts: a missing member, null or the string "true" all mean that the
    // server will not retry.
    const bool willRetry = willRetryValue && willRetryValue->is_boolean() && willRetryValue->get<bool>();
    const bool capacity = CodexTurnTable::isModelCapacityError(message);
    if (capacity)
        effects.changes.capacityError = JsonObject(error);

    Json fields{{"will_retry", willRetry}, {"kelvra_capacity_retry", capacity}, {"error", json::fromString(message)}};
    if (const Json *info = json::member(error, "codexErrorInfo"))
        fields["codex_error_info"] = *info;
    if (const Json *details = json::member(error, "additionalDetails"))
        fields["additional_details"] = *details;
    // Added before the capacity return below, so an error that the session never sees still leaves
    // a record. Its level is "error" only when neither the server retries nor capacity is the
    // cause.
    effects.records.push_back({.event = QStringLiteral("turn_error_received"),
                               .fields = JsonObject(std::move(fields)),
                               .level = willRetry || capacity ? QStringLiteral("warning") : QStringLiteral("error"),
                               .sessionId = effects.sessionId,
                               .threadId = effects.threadId,
                               .turnId = effects.turnId});
    // The turn's completion decides about a capacity retry.
    if (capacity)
        return;
    addEvent(effects, codex_translation::sessionEvent(table, effects.sessionId, KernelEventKind::error, params, message,
                                                      effects.threadId, effects.turnId, {},
                                                      willRetry ? QStringLiteral("retrying") : QStringLiteral("failed")));
}

} // namespace

namespace codex_translation {

// Account notifications are answered first, since they need neither thread nor turn. For the
// others the ids are read, late notifications of a finished turn are dropped, and the session is
// looked up before the method selects what to add.
CodexNotificationEffects notificationEffects(const QString &method, const JsonObject &paramsObject,
                                             const CodexTurnTable &table)
{
    const Json &params = paramsObject.json();
    CodexNotificationEffects effects;

    if (is(method, notification::accountLoginCompleted)) {
        CodexAccountEvent event{.method = method};
        // Without a boolean "success" the event keeps its default, so an unclear answer is not
        // turned into true or false.
        if (const Json *success = json::member(params, "success"); success && success->is_boolean())
            event.success = success->get<bool>();
        event.error = text(json::member(params, "error"));
        effects.accountEvent = event;
        return effects;
    }
    if (is(method, notification::accountUpdated)) {
        effects.accountEvent = CodexAccountEvent{.method = method,
                                                 .authMode = text(json::member(params, "authMode")),
                                                 .planType = text(json::member(params, "planType"))};
        return effects;
    }

    effects.threadId = text(json::member(params, "threadId"));
    effects.turnId = text(json::member(params, "turnId"));
    // Some notifications carry the id inside the turn object: {"threadId":"t1","turn":{"id":"u1"}}
    // gives the turn id "u1".
    if (effects.turnId.isEmpty())
        effects.turnId = text(json::member(map(json::member(params, "turn")), "id"));
    const QString &threadId = effects.threadId;
    const QString &turnId = effects.turnId;
    // Late item and error notifications of a finished turn would otherwise
    // reappear under it (or start a capacity retry of a turn that is over).
    if (table.completedTurn(threadId, turnId)
        && (method.startsWith(QLatin1String("item/")) || is(method, notification::error)))
        return effects;
    // Set only after the check above, so a dropped notification returns without a session and
    // without changes, and does not count as activity. If the session id found is blank,
    // sessionEvent refuses the events, but records and changes are still returned.
    effects.sessionId = table.sessionOfThread(threadId);
    const QString &sessionId = effects.sessionId;
    effects.changes.threadId = threadId;
    effects.changes.turnId = turnId;
    effects.changes.activity = method;

    const QString itemId = text(json::member(params, "itemId"));
    if (is(method, notification::threadStatusChanged)) {
        effects.threadStatus = JsonObject(map(json::member(params, "status")));
    } else if (is(method, notification::threadClosed)) {
        effects.threadClosed = true;
    } else if (is(method, notification::agentMessageDelta)) {
        QString phase = text(json::member(params, "phase")).toLower();
        // A delta may lack the phase that the start of its message named. If the item started with
        // "Final", itemEffects asked the table to remember "final", and the delta gets that value
        // here.
        if (phase.isEmpty())
            phase = table.agentMessagePhase(CodexTurnTable::agentMessageKey(threadId, turnId, itemId));
        // The phase goes into a copy because the parameters are const; it replaces the server's
        // spelling with the lower-case one.
        JsonObject data = paramsObject;
        if (!phase.isEmpty())
            data.set("phase", json::fromString(phase));
        addEvent(effects, sessionEvent(table, sessionId, KernelEventKind::agentDelta, data, deltaText(params, "delta"),
                                       threadId, turnId, itemId));
    } else if (is(method, notification::reasoningSummaryTextDelta)) {
        addEvent(effects, sessionEvent(table, sessionId, KernelEventKind::reasoningDelta, paramsObject,
                                       deltaText(params, "delta"), threadId, turnId, itemId));
    } else if (is(method, notification::planDelta)) {
        addEvent(effects, sessionEvent(table, sessionId, KernelEventKind::planDelta, paramsObject,
                                       deltaText(params, "delta"), threadId, turnId, itemId));
    } else if (is(method, notification::commandExecutionOutputDelta) || is(method, notification::fileChangeOutputDelta)) {
        QString output = deltaText(params, "delta");
        // The text may arrive as "message" instead; an empty delta also falls through to it.
        if (output.isEmpty())
            output = deltaText(params, "message");
        addEvent(effects, sessionEvent(table, sessionId, KernelEventKind::commandOutput, paramsObject, output, threadId,
                                       turnId, itemId));
    } else if (is(method, notification::turnPlanUpdated)) {
        // The text is built from the whole plan, not from a piece of it, hence the status
        // "snapshot". The fixed item id gives successive updates of a turn the same item.
        addEvent(effects, sessionEvent(table, sessionId, KernelEventKind::planDelta, paramsObject, planText(params),
                                       threadId, turnId, QStringLiteral("turn-plan"), QStringLiteral("snapshot")));
    } else if (is(method, notification::itemStarted) || is(method, notification::itemCompleted)) {
        // The result of the item replaces effects entirely, so anything added to effects before
        // this point would be lost. The activity has to be set again for the same reason.
        CodexNotificationEffects effectsOfItem = itemEffects(method, paramsObject, sessionId, threadId, turnId, table);
        effectsOfItem.changes.activity = method;
        return effectsOfItem;
    } else if (is(method, notification::error)) {
        translateError(effects, paramsObject, table);
    } else if (is(method, notification::turnCompleted)) {
        // Only a flag: no completion event is made here, so the caller decides whether the turn is
        // really over or goes on.
        effects.turnCompleted = true;
    }
    // turn/started, reasoning text deltas, tool progress, diffs and unknown
    // methods only count as activity of the turn.
    return effects;
}

// Builds the effects of one item from ids that the caller has already resolved. It adds the record
// first, then settles repeats and the phase of agent messages, and last adds the event if the type
// has one. changes.activity stays unset; notificationEffects fills it in afterwards.
CodexNotificationEffects itemEffects(const QString &method, const JsonObject &params, const QString &sessionId,
                                     const QString &threadId, const QString &turnId, const CodexTurnTable &table)
{
    CodexNotificationEffects effects;
    effects.sessionId = sessionId;
    effects.threadId = threadId;
    effects.turnId = turnId;
    effects.changes.threadId = threadId;
    effects.changes.turnId = turnId;

    const Json item = map(params.value("item"));
    const QString type = text(json::member(item, "type"));
    const QString itemId = text(json::member(item, "id"));
    const bool completed = is(method, notification::itemCompleted);
    // Added before the check for repeats, so a message completed twice leaves two records but one
    // event.
    effects.records.push_back({.event = completed ? QStringLiteral("item_completed") : QStringLiteral("item_started"),
                               .fields = JsonObject(Json{{"item_id", json::fromString(itemId)},
                                                         {"item_type", json::fromString(type)},
                                                         {"item_status", json::fromString(text(json::member(item, "status")))}}),
                               .sessionId = sessionId,
                               .threadId = threadId,
                               .turnId = turnId});

    // The event carries the item itself, not the parameters around it.
    JsonObject data(item);
    if (type == QLatin1String("agentMessage")) {
        const QString key = CodexTurnTable::agentMessageKey(threadId, turnId, itemId);
        const QStringList *reported = table.reportedAgentMessages(threadId, turnId);
        // Messages without an item id are not compared, because two of them in one turn would
        // share a key and the second would be lost. If the table has no list for the turn, the
        // message is reported without being noted.
        if (completed && !itemId.isEmpty() && reported) {
            // The same message completed twice (a replay by reconcile, or a
            // repeat of the server) is reported once.
            if (reported->contains(key))
                return effects;
            effects.changes.reportedAgentMessage = key;
        }
        QString phase = text(json::member(item, "phase")).toLower();
        // The phase named by the item wins over the remembered one. Only a start stores it, for
        // the deltas and the completion that may come without it.
        if (phase.isEmpty())
            phase = table.agentMessagePhase(key);
        else if (!completed)
            effects.changes.rememberedPhase = std::pair(key, phase);
        if (!phase.isEmpty())
            data.set("phase", json::fromString(phase));
        // The remembered phase has been read into data by now, so its entry can go.
        if (completed)
            effects.changes.forgottenPhase = key;
    }

    // The start of an agent message ends here: its record and its phase to remember are returned,
    // but no event.
    const std::optional<KernelEventKind> kind = itemEventKind(type, completed);
    if (!kind)
        return effects;
    QString status = text(json::member(item, "status"));
    // An item without a status of its own gets one from the method, so the event can still tell a
    // start from a completion.
    if (status.isEmpty())
        status = completed ? QStringLiteral("completed") : QStringLiteral("inProgress");
    addEvent(effects, sessionEvent(table, sessionId, *kind, data, itemText(item), threadId, turnId, itemId, status));
    return effects;
}

// The gate for events made from notifications. It gives nullopt when there is no session to
// deliver to, or when a delta belongs to a message that its finished turn already holds.
std::optional<KernelEvent> sessionEvent(const CodexTurnTable &table, const QString &sessionId, KernelEventKind kind,
                                        const JsonObject &data, const QString &text, const QString &threadId,
                                        const QString &turnId, const QString &itemId, const QString &status)
{
    if (sessionId.trimmed().isEmpty())
        return std::nullopt;
    // Such a delta would add text again to a message that is already complete. Other kinds are not
    // checked here.
    if (kind == KernelEventKind::agentDelta) {
        const CodexCompletedTurnState *completed = table.completedTurn(threadId, turnId);
        if (completed
            && completed->agentMessageKeys.contains(CodexTurnTable::agentMessageKey(threadId, turnId, itemId)))
            return std::nullopt;
    }
    // The table chooses the turn id that the event shows, which may differ from the server's
    // turnId; data is passed on as given.
    return KernelEvent(AiKernel::codex, kind, sessionId, table.eventTurnId(threadId, turnId),
                       {.threadId = threadId, .itemId = itemId, .text = text, .status = status, .data = data});
}

// Builds a completion under the logical turn's own id, with data nested as a threadId beside a
// turn object.
KernelEvent logicalCompletion(const CodexLogicalTurnState &logical, const QString &errorText, const QString &status)
{
    Json turn{{"id", json::fromString(logical.logicalTurnId)}, {"status", json::fromString(status)}};
    // The error member is left out when there is no text, so its presence alone tells a failure
    // message. With "Stopped" the turn gets "error":{"message":"Stopped"}.
    if (!errorText.isEmpty())
        turn["error"] = Json{{"message", json::fromString(errorText)}};
    const JsonObject data(Json{{"threadId", json::fromString(logical.threadId)}, {"turn", std::move(turn)}});
    return KernelEvent(AiKernel::codex, KernelEventKind::turnCompleted, logical.sessionId, logical.logicalTurnId,
                       {.threadId = logical.threadId, .text = errorText, .status = status, .data = data});
}

// Gives the readable text of an item by its type. Missing parts are left out, so the result may be
// empty.
QString itemText(const Json &item)
{
    const QString type = text(json::member(item, "type"));
    const QString newline = QStringLiteral("\n");
    if (type == QLatin1String("agentMessage") || type == QLatin1String("plan"))
        return text(json::member(item, "text"));
    if (type == QLatin1String("reasoning")) {
        QStringList parts;
        // The order of the keys is the order of the text: all summary entries come before the
        // content entries.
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
            // A kind "update" and a path "a.cpp" give the line "update a.cpp". If a change has
            // both path members, both appear.
            const QString line = joined(change, {"kind", "path", "filePath"}, QStringLiteral(" "));
            if (!line.isEmpty())
                lines.push_back(line);
        }
        return lines.join(newline);
    }
    // Trimming removes the blank left over when one name is missing: "docs" and "search" give
    // "docs search", the tool alone gives "search".
    if (type == QLatin1String("mcpToolCall"))
        return QString(text(json::member(item, "server")) + QLatin1Char(' ') + text(json::member(item, "tool"))).trimmed();
    if (type == QLatin1String("dynamicToolCall"))
        return text(json::member(item, "tool"));
    if (type == QLatin1String("webSearch")) {
        const QString query = text(json::member(item, "query"));
        // The query at the top level wins; the one inside "action" is used only when that is
        // empty.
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
    // A type without a case above is shown by its name, which is empty if the item has none.
    return type;
}

} // namespace codex_translation
