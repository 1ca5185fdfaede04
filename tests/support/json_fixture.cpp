/*
 * Turns JSON literals into values, and objects into key lists, for tests to compare.
 */
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

Json jsonFixture(const char *text)
{
    const std::optional<Json> parsed = json::parse(QByteArray(text));
    // This failure does not stop the test, which goes on with the empty object.
    if (!parsed)
        ADD_FAILURE() << "invalid JSON fixture: " << text;
    return parsed.value_or(Json::object());
}

QStringList jsonKeys(const Json &object)
{
    QStringList keys;
    for (const auto &[key, value] : object.items())
        keys << QString::fromStdString(key);
    return keys;
}
