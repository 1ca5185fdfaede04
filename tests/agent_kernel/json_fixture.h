#pragma once

#include "core/json.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

// A fixture written as a raw string literal in the test. Invalid text is a
// broken test, not a case.
inline Json fixture(const char *text)
{
    auto parsed = json::parse(QByteArray(text));
    if (!parsed)
        ADD_FAILURE() << "fixture is not valid JSON: " << text;
    return parsed.value_or(Json());
}

// Fixture strings as QString and back, so that failures print readable text.
inline QString qs(const Json &value)
{
    return json::asString(value).value_or(QString());
}

inline std::string str(const QString &text)
{
    return text.toStdString();
}
