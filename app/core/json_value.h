#pragma once

#include "core/json.h"

#include <memory>

// Any JSON value kept by value in headers that only see the forward
// declaration of Json: an id that must travel back unchanged, a result whose
// shape the caller decides. Copies share one immutable value. The default is
// null.
class JsonValue {
public:
    JsonValue() = default;
    explicit JsonValue(const Json &value);
    explicit JsonValue(Json &&value);

    const Json &json() const;
    bool isNull() const;

    friend bool operator==(const JsonValue &a, const JsonValue &b);

private:
    std::shared_ptr<const Json> m_value; // null for JSON null
};
