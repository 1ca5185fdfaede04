/*
 * Reads option lists from loosely typed JSON: entries of the wrong shape are skipped rather than
 * raised, and results are copies that do not depend on the input document.
 */
#include "agent_kernel/claude/claude_config_options.h"

#include <nlohmann/json.hpp>

namespace {

void collectClaudeValues(const Json &entries, QList<Json> &values)
{
    if (!entries.is_array())
        return;
    for (const Json &entry : entries) {
        if (!entry.is_object())
            continue;
        const Json *group = json::member(entry, "options");
        // Only a list under "options" makes a group; an entry whose "options" is anything else
        // stays a value. So [a, {"options": [b, c]}, d] gives a, b, c, d, and an empty group adds
        // nothing.
        if (group && group->is_array())
            collectClaudeValues(*group, values);
        else
            values.append(entry);
    }
}

} // namespace

namespace claude_config {

QList<Json> configOptionsFrom(const Json &value)
{
    QList<Json> options;
    if (!value.is_array())
        return options;
    for (const Json &entry : value) {
        if (entry.is_object())
            options.append(entry);
    }
    return options;
}

std::optional<Json> findOption(const QList<Json> &options, std::string_view id)
{
    const QString wanted = QString::fromUtf8(id.data(), qsizetype(id.size()));
    for (const Json &option : options) {
        if (json::textForm(option, "id") == wanted)
            return option;
    }
    return std::nullopt;
}

QList<Json> selectValues(const Json &option)
{
    QList<Json> values;
    if (const Json *entries = json::member(option, "options"))
        collectClaudeValues(*entries, values);
    return values;
}

bool offersValue(const Json &option, const QString &value)
{
    for (const Json &entry : selectValues(option)) {
        // Compared exactly, case included, and group headings never match because selectValues has
        // dropped them.
        if (json::textForm(entry, "value") == value)
            return true;
    }
    return false;
}

} // namespace claude_config
