#pragma once

#include "core/json.h"

#include <memory>
#include <string_view>

// A JSON object kept by value in records whose headers only see the forward
// declaration of Json. Copies share one immutable object until one of them is
// changed; equality compares the members, keys in order.
class JsonObject {
public:
    JsonObject() = default;
    // A value that is not an object gives the empty object.
    explicit JsonObject(const Json &value);
    explicit JsonObject(Json &&value);

    // Always an object.
    const Json &json() const;
    bool isEmpty() const;
    // The member, or null when the key is absent.
    const Json *value(std::string_view key) const;

    // Replaces the member in place when the key is present, else appends it.
    void set(std::string_view key, const Json &value);

    friend bool operator==(const JsonObject &a, const JsonObject &b);

private:
    std::shared_ptr<const Json> m_object; // null for the empty object
};
