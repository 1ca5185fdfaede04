/*
 * Keeps an immutable JSON object behind a shared pointer: both constructors turn an empty object
 * or any other kind of value into one static empty object, so they leave m_object non-null, which
 * the accessors rely on.
 */
#include "core/json_map.h"

#include <nlohmann/json.hpp>

namespace {

const std::shared_ptr<const Json> &sharedEmptyObject()
{
    static const std::shared_ptr<const Json> empty = std::make_shared<const Json>(Json::object());
    return empty;
}

} // namespace

JsonMap::JsonMap()
    : m_object(sharedEmptyObject())
{
}

JsonMap::JsonMap(const Json &object)
    : m_object(object.is_object() && !object.empty() ? std::make_shared<const Json>(object) : sharedEmptyObject())
{
}

JsonMap::JsonMap(Json &&object)
    : m_object(object.is_object() && !object.empty() ? std::make_shared<const Json>(std::move(object))
                                                     : sharedEmptyObject())
{
}

bool JsonMap::isEmpty() const
{
    return m_object->empty();
}

const Json *JsonMap::member(std::string_view key) const
{
    return json::member(*m_object, key);
}

bool operator==(const JsonMap &a, const JsonMap &b)
{
    // Copies, and two empty maps, match by pointer without a walk through the members.
    return a.m_object == b.m_object || *a.m_object == *b.m_object;
}
