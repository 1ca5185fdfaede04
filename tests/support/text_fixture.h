#pragma once

#include "core/json.h"

#include <QtCore/QString>

#include <nlohmann/json.hpp>

#include <string>

// A test literal as text.
inline QString q(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// A fixture row's string as QString (empty for any other value).
inline QString qs(const Json &value)
{
    return json::asString(value).value_or(QString());
}

// A QString as std::string, so that a failed comparison prints readable text.
inline std::string str(const QString &text)
{
    return text.toStdString();
}
