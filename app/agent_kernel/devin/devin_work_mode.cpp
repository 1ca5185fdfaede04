/*
 * Names the adapter's work mode and searches a configuration option for a wanted value, descending
 * through lists and nested option groups until one matches.
 */
#include "agent_kernel/devin/devin_work_mode.h"

#include <nlohmann/json.hpp>

QString devinWorkModeName(DevinAcpWorkMode)
{
    return QStringLiteral("bypass");
}

bool configValueContains(const Json &value, const QString &wanted)
{
    const QString target = wanted.trimmed().toLower();
    if (value.is_array()) {
        for (const Json &element : value) {
            if (configValueContains(element, target))
                return true;
        }
        return false;
    }
    if (value.is_object()) {
        const std::optional<QString> own = json::presentTextForm(value, "value");
        // The "id" is consulted only when "value" yields nothing; an object that fails this
        // comparison can still match through its nested options.
        const QString text = own ? *own : json::textForm(value, "id");
        if (text.trimmed().toLower() == target)
            return true;
        const Json *nested = json::member(value, "options");
        return nested && configValueContains(*nested, target);
    }
    return json::asTextForm(value).value_or(QString()).trimmed().toLower() == target;
}
