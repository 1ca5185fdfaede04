/*
 * Stores JSON null as a null pointer in both constructors, so isNull() only has to test the
 * pointer, while json() answers with one static null and can return a reference in either case.
 */
#include "core/json_value.h"

#include <nlohmann/json.hpp>

namespace {

const Json &nullValue()
{
    static const Json null;
    return null;
}

} // namespace

JsonValue::JsonValue(const Json &value)
{
    if (!value.is_null())
        m_value = std::make_shared<const Json>(value);
}

JsonValue::JsonValue(Json &&value)
{
    if (!value.is_null())
        m_value = std::make_shared<const Json>(std::move(value));
}

const Json &JsonValue::json() const
{
    return m_value ? *m_value : nullValue();
}

bool JsonValue::isNull() const
{
    return !m_value;
}

bool operator==(const JsonValue &a, const JsonValue &b)
{
    return a.m_value == b.m_value || a.json() == b.json();
}
