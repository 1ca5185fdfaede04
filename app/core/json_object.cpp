/*
 * Holds a JSON object copy-on-write: the empty object is kept as a null pointer, which json()
 * turns into one static empty object for the other methods to read.
 */
#include "core/json_object.h"

#include <nlohmann/json.hpp>

namespace {

const Json &emptyObject()
{
    static const Json empty = Json::object();
    return empty;
}

} // namespace

JsonObject::JsonObject(const Json &value)
{
    if (value.is_object() && !value.empty())
        m_object = std::make_shared<const Json>(value);
}

JsonObject::JsonObject(Json &&value)
{
    if (value.is_object() && !value.empty())
        m_object = std::make_shared<const Json>(std::move(value));
}

const Json &JsonObject::json() const
{
    return m_object ? *m_object : emptyObject();
}

bool JsonObject::isEmpty() const
{
    return !m_object || m_object->empty();
}

const Json *JsonObject::value(std::string_view key) const
{
    return json::member(json(), key);
}

void JsonObject::set(std::string_view key, const Json &value)
{
    // The change goes into a fresh copy, so other holders of the old object keep their members,
    // and value may itself refer into this object.
    auto copy = std::make_shared<Json>(json());
    (*copy)[std::string(key)] = value;
    m_object = std::move(copy);
}

bool operator==(const JsonObject &a, const JsonObject &b)
{
    return a.m_object == b.m_object || a.json() == b.json();
}
