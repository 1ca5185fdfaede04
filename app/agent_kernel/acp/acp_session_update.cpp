/*
 * Reads the parameters of a "session/update" notification into one flat record, so that listeners
 * need not walk the JSON themselves. fromParams() finds the update object, maps its name to a kind
 * and fills only the fields that kind uses, leaving the others at their defaults. The helpers
 * tolerate missing or wrongly shaped members by giving empty text or lists. planText() and
 * hasEnded() then answer questions from the record alone.
 */
#include "agent_kernel/acp/acp_session_update.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace {

AcpSessionUpdate::Kind kindNamed(const QString &name)
{
    using Kind = AcpSessionUpdate::Kind;
    // Names listed as quiet are recognised but carry no further fields into the record; keeping
    // them here separates them from unknown names, which become `other`.
    static const std::pair<const char *, Kind> kinds[] = {
        {"agent_message_chunk", Kind::agentMessageChunk},
        {"agent_thought_chunk", Kind::agentThoughtChunk},
        {"plan", Kind::plan},
        {"tool_call", Kind::toolCall},
        {"tool_call_update", Kind::toolCallUpdate},
        {"config_option_update", Kind::configOptionUpdate},
        {"available_commands_update", Kind::quiet},
        {"current_mode_update", Kind::quiet},
        {"session_info_update", Kind::quiet},
        {"usage_update", Kind::quiet},
        {"user_message_chunk", Kind::quiet},
    };
    // A missing name is kept apart from an unknown one: `none` against `other`.
    if (name.isEmpty())
        return Kind::none;
    for (const auto &[wire, kind] : kinds) {
        if (name == QLatin1String(wire))
            return kind;
    }
    return Kind::other;
}

QString contentText(const Json *content)
{
    if (!content)
        return {};
    if (content->is_object())
        return json::textForm(*content, "text");
    if (content->is_array()) {
        QString text;
        // Pieces are joined without a separator, so [{"text": "Hel"}, {"text": "lo"}] reads
        // "Hello". Elements that are not objects are skipped.
        for (const Json &element : *content) {
            if (element.is_object())
                text += json::textForm(element, "text");
        }
        return text;
    }
    return json::asTextForm(*content).value_or(QString());
}

QString toolCallUpdateText(const Json &update)
{
    QString text;
    if (const Json *content = json::member(update, "content"); content && content->is_array()) {
        for (const Json &element : *content) {
            // Only elements of type "content" hold their text one level down, as in {"type":
            // "content", "content": {"text": "ok"}}, which adds "ok". Elements of another type add
            // nothing.
            if (!element.is_object() || json::textForm(element, "type") != QLatin1String("content"))
                continue;
            const Json *inner = json::member(element, "content");
            if (inner && inner->is_object())
                text += json::textForm(*inner, "text");
        }
    }
    if (!text.isEmpty())
        return text;
    // The raw output is a fallback, used only when the content gave no text, so the same output is
    // not shown twice.
    if (const Json *raw = json::member(update, "rawOutput"))
        return json::asTextForm(*raw).value_or(QString());
    return {};
}

QList<AcpSessionUpdate::PlanEntry> planEntriesOf(const Json *entries)
{
    QList<AcpSessionUpdate::PlanEntry> plan;
    if (!entries || !entries->is_array())
        return plan;
    for (const Json &entry : *entries) {
        if (entry.is_object())
            plan.append({json::textForm(entry, "status"), json::textForm(entry, "content")});
    }
    return plan;
}

QStringList locationPathsOf(const Json *locations)
{
    QStringList paths;
    if (!locations || !locations->is_array())
        return paths;
    for (const Json &location : *locations) {
        const QString path = location.is_object() ? json::textForm(location, "path") : QString();
        // Trimming serves only the blank test; the path is kept exactly as given, spaces included.
        if (!path.trimmed().isEmpty())
            paths.append(path);
    }
    return paths;
}

} // namespace

AcpSessionUpdate AcpSessionUpdate::fromParams(const Json &params)
{
    AcpSessionUpdate read;
    read.acpSessionId = json::textForm(params, "sessionId");
    const Json *given = json::member(params, "update");
    // An update may be nested under "update" or lie directly in the parameters. When the member is
    // missing or not an object, the parameters themselves are read as the update.
    const Json &update = given && given->is_object() ? *given : params;
    read.kindName = json::textForm(update, "sessionUpdate");
    read.kind = kindNamed(read.kindName);
    // Each kind is listed and there is no default, so a compiler that checks switches over enums
    // can point out a new kind not handled here.
    switch (read.kind) {
    case Kind::agentMessageChunk:
    case Kind::agentThoughtChunk:
        read.text = contentText(json::member(update, "content"));
        break;
    case Kind::plan:
        read.planEntries = planEntriesOf(json::member(update, "entries"));
        read.update = JsonObject(update);
        break;
    case Kind::toolCall:
        read.toolCallId = json::textForm(update, "toolCallId");
        read.toolKind = json::textForm(update, "kind");
        // For a new tool call `text` holds the title, whereas for a tool call update it holds the
        // output.
        read.text = json::textForm(update, "title");
        read.status = json::textForm(update, "status");
        read.update = JsonObject(update);
        break;
    case Kind::toolCallUpdate:
        read.toolCallId = json::textForm(update, "toolCallId");
        // Stays unset when the update names no kind, so a listener can tell "not mentioned" from
        // an empty kind and keep what the first call said.
        read.toolKind = json::presentTextForm(update, "kind");
        read.text = toolCallUpdateText(update);
        read.status = json::textForm(update, "status");
        read.locationPaths = locationPathsOf(json::member(update, "locations"));
        read.update = JsonObject(update);
        break;
    case Kind::configOptionUpdate:
        // An update without the member leaves configOptions at its default, which differs from one
        // that sends an empty list.
        if (const Json *options = json::member(update, "configOptions"))
            read.configOptions = JsonValue(*options);
        break;
    case Kind::none:
    case Kind::quiet:
    case Kind::other:
        break;
    }
    return read;
}

QString AcpSessionUpdate::planText(bool bracketEmpty) const
{
    QStringList lines;
    for (const PlanEntry &entry : planEntries) {
        // With status "pending" and content "Build" the line is "[pending] Build". With an empty
        // status it is "Build", or "[] Build" when bracketEmpty is set.
        lines.append(entry.status.isEmpty() && !bracketEmpty
                         ? entry.content
                         : QLatin1Char('[') + entry.status + QStringLiteral("] ") + entry.content);
    }
    return lines.join(QLatin1Char('\n'));
}

bool AcpSessionUpdate::hasEnded() const
{
    // Status is filled only for tool calls and their updates, so records of other kinds have not
    // ended by this test. Any other status, an empty one included, counts as still open.
    return status == QLatin1String("completed") || status == QLatin1String("failed");
}
