/*
 * Turns a pointer to a JSON member into a value of its own, empty when the pointer is null or the
 * type does not fit.
 */
#include "agent_kernel/codex/codex_values.h"

#include <nlohmann/json.hpp>

namespace codex_values {

QString text(const Json *value)
{
    if (!value)
        return {};
    return json::asTextForm(*value).value_or(QString()).trimmed();
}

Json list(const Json *value)
{
    return value && value->is_array() ? *value : Json::array();
}

Json map(const Json *value)
{
    return value && value->is_object() ? *value : Json::object();
}

} // namespace codex_values
