#include "services/cloud/canonical_json.h"

#include "core/errors.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct CanonicalCase {
    const char *name;
    const char *input;    // JSON text
    const char *expected; // canonical text, UTF-8
};

void PrintTo(const CanonicalCase &c, std::ostream *os)
{
    *os << c.name;
}

class CanonicalGoJson : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalGoJson, WritesTheCloudsBytes)
{
    const QString text = canonicalGoJson(jsonFixture(GetParam().input));
    EXPECT_EQ(text.toUtf8().toStdString(), std::string(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Golden, CanonicalGoJson,
    ::testing::Values(
        CanonicalCase{"example", R"({"b":1,"a":[true,null,"x<y"]})", R"({"a":[true,null,"x\u003cy"],"b":1})"},
        CanonicalCase{"empty object", "{}", "{}"},
        CanonicalCase{"empty list", "[]", "[]"},
        CanonicalCase{"scalars", R"(["x",true,false,null])", R"(["x",true,false,null])"},
        CanonicalCase{"nested objects inside lists",
                      R"([{"b":{"d":1,"c":[{"f":1,"e":{"h":2,"g":3}}]},"a":0}])",
                      R"([{"a":0,"b":{"c":[{"e":{"g":3,"h":2},"f":1}],"d":1}}])"},
        CanonicalCase{"upper case before underscore before lower case", R"({"a":1,"_":3,"B":2})",
                      R"({"B":2,"_":3,"a":1})"},
        // By code point U+E000 would come first; by UTF-16 units the
        // surrogate pair (0xD83D...) sorts below 0xE000.
        CanonicalCase{"supplementary-plane key against U+E000", R"({"\ue000":1,"\ud83d\ude00":2})",
                      "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"},
        CanonicalCase{"control characters", R"(["\u0000\u0001\b\t\n\u000b\f\r\u001f\"\\/"])",
                      R"(["\u0000\u0001\b\t\n\u000b\f\r\u001f\"\\/"])"},
        CanonicalCase{"html characters and line separators", R"("a&b<c>d\u2028e\u2029")",
                      R"("a\u0026b\u003cc\u003ed\u2028e\u2029")"},
        CanonicalCase{"DEL and non-ASCII unescaped", R"("\u007f é 😀")", "\"\x7f \xC3\xA9 \xF0\x9F\x98\x80\""},
        CanonicalCase{"keys are escaped too", R"({"<k>":"v"})", R"({"\u003ck\u003e":"v"})"},
        CanonicalCase{"integral real against integer", R"([1.0,1,-3,100.0,0.0,-0.0])", R"([1.0,1,-3,100.0,0.0,-0.0])"},
        CanonicalCase{"shortest reals", R"([0.1,-0.5,123456789.125,1e-6,1.5e-7,1e20,1e21,2.5e300])",
                      R"([0.1,-0.5,123456789.125,0.000001,1.5e-7,100000000000000000000.0,1e+21,2.5e+300])"},
        CanonicalCase{"64-bit integers stay exact", R"([9223372036854775807,-9223372036854775808,18446744073709551615])",
                      R"([9223372036854775807,-9223372036854775808,18446744073709551615])"}));

TEST(CanonicalGoJsonTest, RefusesRealsThatJsonCannotCarry)
{
    EXPECT_THROW(canonicalGoJson(Json::array({1, std::nan("")})), ArgumentError);
    EXPECT_THROW(canonicalGoJson(Json(HUGE_VAL)), ArgumentError);
}

TEST(CanonicalGoJsonTest, PayloadHashIsTheSha256OfTheCanonicalUtf8)
{
    EXPECT_EQ(payloadSha256(jsonFixture(R"({"b":1,"a":[true,null,"x<y"]})")),
              QStringLiteral("3ce7c9cf09815e05d6e9b11316ecf124c46dbe65abe78509b63fbea8358bfa99"));
}

} // namespace
