/*
 * Checks that JsonObject acts as a value with ordered members: copies change independently, and
 * equality depends on member order.
 */
#include "core/json_object.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

TEST(JsonObjectTest, CopiesAreIndependentValues)
{
    JsonObject original(Json{{"a", 1}});
    JsonObject copy = original;
    copy.set("b", Json("x"));
    copy.set("a", Json(2));

    // Both set() calls went to the copy; either change showing up here would mean that the two
    // objects share storage.
    EXPECT_EQ(json::dump(original.json()), QByteArray(R"({"a":1})"));
    // A key that exists keeps its place.
    EXPECT_EQ(json::dump(copy.json()), QByteArray(R"({"a":2,"b":"x"})"));
    EXPECT_FALSE(original == copy);
}

TEST(JsonObjectTest, EqualityComparesMembersInOrder)
{
    const Json ab = *json::parse(QByteArray(R"({"a":1,"b":{"c":1.0}})"));
    const Json ba = *json::parse(QByteArray(R"({"b":{"c":1.0},"a":1})"));
    // The inner Json(ab) makes a separate tree, so this compares content and not identity.
    EXPECT_EQ(JsonObject(ab), JsonObject(Json(ab)));
    EXPECT_FALSE(JsonObject(ab) == JsonObject(ba));

    // Values that are not objects, and empty objects, are the empty object.
    EXPECT_EQ(JsonObject(Json::array({1})), JsonObject());
    EXPECT_EQ(JsonObject(Json::object()), JsonObject());
    EXPECT_TRUE(JsonObject(Json("x")).isEmpty());
    EXPECT_TRUE(JsonObject().json().is_object());
    EXPECT_EQ(JsonObject().value("a"), nullptr);
    EXPECT_EQ(JsonObject(ab).value("a")->get<int>(), 1);
}
