#include "core/json_map.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

TEST(JsonMapTest, HoldsOnlyObjectsAndComparesByContent)
{
    const JsonMap empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(empty.json().is_object());
    // Anything but an object reads as the empty map.
    EXPECT_EQ(JsonMap(Json::array({1, 2})), empty);
    EXPECT_EQ(JsonMap(Json("text")), empty);
    EXPECT_EQ(JsonMap(Json()), empty);

    Json source = {{"path", "a.cpp"}, {"lines", 3}};
    const JsonMap map(source);
    source["path"] = "changed";
    // The map keeps its own value; the source changing later does not reach it.
    EXPECT_EQ(map.member("path")->get<std::string>(), "a.cpp");
    EXPECT_EQ(map.member("missing"), nullptr);
    EXPECT_EQ(map, JsonMap(Json{{"path", "a.cpp"}, {"lines", 3}}));
    EXPECT_NE(map, empty);
    const JsonMap copy = map;
    EXPECT_EQ(&copy.json(), &map.json());
}
