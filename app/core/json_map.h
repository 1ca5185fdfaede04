#pragma once

#include "core/json.h"

#include <memory>
#include <string_view>

// An immutable JSON object that copies share. Records hold free-form detail
// maps in it without copying them on every hand-over and without including
// the full JSON header. Every default-made map is one shared empty object.
class JsonMap {
public:
    JsonMap();
    // A value that is not an object gives the empty map.
    JsonMap(const Json &object);
    JsonMap(Json &&object);

    // Always an object.
    const Json &json() const { return *m_object; }
    bool isEmpty() const;
    // The member's value, or null when the map has no such key.
    const Json *member(std::string_view key) const;

    // Members are compared in order, as ordered JSON objects are.
    friend bool operator==(const JsonMap &a, const JsonMap &b);

private:
    std::shared_ptr<const Json> m_object;
};
