#pragma once

#include "core/json.h"

#include <nlohmann/json.hpp>

#include <string>

// A fixture row's string as QString (empty for any other value), and a
// QString as std::string so that a failed comparison prints readable text.
inline QString qs(const Json &value)
{
    return json::asString(value).value_or(QString());
}

inline std::string str(const QString &text)
{
    return text.toStdString();
}
