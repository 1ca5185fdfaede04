/*
 * Flattens parts of the agent's JSON updates into plain text, checking the shape of a value before
 * reading its members, so that a malformed element is passed over without losing the text of its
 * neighbours.
 */
#include "agent_kernel/devin/devin_update_texts.h"

#include <nlohmann/json.hpp>

namespace devin_update_texts {

QString contentText(const Json *content)
{
    if (!content)
        return {};
    if (content->is_object())
        return json::textForm(*content, "text");
    if (content->is_array()) {
        QString text;
        for (const Json &element : *content) {
            // Bare strings inside a list are skipped: [{"text": "a"}, "b", {"text": "c"}] gives
            // "ac".
            if (element.is_object())
                text += json::textForm(element, "text");
        }
        return text;
    }
    return json::asTextForm(*content).value_or(QString());
}

QString planText(const Json *entries)
{
    if (!entries || !entries->is_array())
        return {};
    QStringList lines;
    for (const Json &entry : *entries) {
        if (!entry.is_object())
            continue;
        const QString status = json::textForm(entry, "status");
        const QString content = json::textForm(entry, "content");
        // Status "done" with content "Build" gives "[done] Build"; an object with neither still
        // adds an empty line.
        lines.append(status.isEmpty() ? content : QLatin1Char('[') + status + QStringLiteral("] ") + content);
    }
    return lines.join(QLatin1Char('\n'));
}

QString toolCallUpdateText(const Json &update)
{
    QString text;
    if (const Json *content = json::member(update, "content"); content && content->is_array()) {
        for (const Json &element : *content) {
            if (!element.is_object() || json::textForm(element, "type") != QLatin1String("content"))
                continue;
            const Json *inner = json::member(element, "content");
            if (inner && inner->is_object())
                text += json::textForm(*inner, "text");
        }
    }
    // The raw output is only a fallback, so it is never mixed with text from the content elements.
    if (!text.isEmpty())
        return text;
    if (const Json *raw = json::member(update, "rawOutput"))
        return json::asTextForm(*raw).value_or(QString());
    return {};
}

} // namespace devin_update_texts
