#include "services/cloud/canonical_json.h"

#include "core/errors.h"
#include "core/sha256.h"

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
                      R"([9223372036854775807,-9223372036854775808,18446744073709551615])"},
        CanonicalCase{"a key before its extensions, the empty key first", R"({"aa":1,"b":2,"a":3,"":4,"ab":5})",
                      R"({"":4,"a":3,"aa":1,"ab":5,"b":2})"},
        CanonicalCase{"non-ASCII keys by UTF-16 units", R"({"é":1,"z":2,"中":3,"\u2028":4,"~":5,"\u007f":6})",
                      "{\"z\":2,\"~\":5,\"\x7f\":6,\"\xC3\xA9\":1,\"\\u2028\":4,\"\xE4\xB8\xAD\":3}"},
        CanonicalCase{"only the two separators of their block are escaped", R"(["… \u2027\u202a","\u2028\u2029"])",
                      "[\"\xE2\x80\xA6 \xE2\x80\xA7\xE2\x80\xAA\",\"\\u2028\\u2029\"]"},
        CanonicalCase{"real extremes and the edges of plain notation",
                      R"([5e-324,1.7976931348623157e308,0.30000000000000004,1e-7,0.000001234,1.2345678901234568e20,-1e21,123e-20,-0.000001])",
                      R"([5e-324,1.7976931348623157e+308,0.30000000000000004,1e-7,0.000001234,123456789012345680000.0,-1e+21,1.23e-18,-0.000001])"}));

// Texts as a value built in code may hold them: invalid UTF-8 is read as
// UTF-16 would read it, as the cloud's encoder reads it; byte order marks are
// characters like any other.
struct RawTextCase {
    const char *name;
    std::string raw;
    const char *expected;
};

void PrintTo(const RawTextCase &c, std::ostream *os)
{
    *os << c.name;
}

class CanonicalRawText : public ::testing::TestWithParam<RawTextCase> {};

TEST_P(CanonicalRawText, WritesTheTextAsReadThroughUtf16)
{
    const Json value = Json::array({GetParam().raw});
    EXPECT_EQ(canonicalGoJson(value).toUtf8().toStdString(), std::string(GetParam().expected));
    EXPECT_EQ(payloadSha256(value), sha256Hex(QByteArray(GetParam().expected)));
}

#define REPLACEMENT "\xEF\xBF\xBD"

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalRawText,
    ::testing::Values(RawTextCase{"leading byte order mark kept", "\xEF\xBB\xBF" "a", "[\"\xEF\xBB\xBF" "a\"]"},
                      RawTextCase{"two leading byte order marks kept", "\xEF\xBB\xBF\xEF\xBB\xBF",
                                  "[\"\xEF\xBB\xBF\xEF\xBB\xBF\"]"},
                      RawTextCase{"byte order mark inside kept", "a\xEF\xBB\xBF", "[\"a\xEF\xBB\xBF\"]"},
                      RawTextCase{"byte order mark kept before invalid UTF-8", "\xEF\xBB\xBF\xFF",
                                  "[\"\xEF\xBB\xBF" REPLACEMENT "\"]"},
                      RawTextCase{"lone continuation byte", "\x80", "[\"" REPLACEMENT "\"]"},
                      RawTextCase{"sequence cut at the end", "a\xC3", "[\"a" REPLACEMENT "\"]"},
                      RawTextCase{"overlong form", "\xC0\xAF", "[\"" REPLACEMENT REPLACEMENT "\"]"},
                      RawTextCase{"encoded surrogate", "\xED\xA0\x80", "[\"" REPLACEMENT REPLACEMENT REPLACEMENT "\"]"},
                      RawTextCase{"above U+10FFFF", "\xF4\x90\x80\x80",
                                  "[\"" REPLACEMENT REPLACEMENT REPLACEMENT REPLACEMENT "\"]"},
                      RawTextCase{"cut line separator", "\xE2\x80<", "[\"" REPLACEMENT REPLACEMENT "\\u003c\"]"}));

#undef REPLACEMENT

// The canonical text read back as JSON gives the same canonical text, or a
// payload's hash would change with every trip through the store or the wire.
TEST(CanonicalGoJsonTest, CanonicalTextReadBackWritesTheSameText)
{
    for (const char *text : {R"("\ufeff\ufeff")", R"({"\ufeff\ufeffk":["\ufeff","\ufeff\ufeffx"]})"}) {
        SCOPED_TRACE(text);
        const QString once = canonicalGoJson(jsonFixture(text));
        const std::optional<Json> back = json::parse(once);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(canonicalGoJson(*back), once);
        EXPECT_EQ(payloadSha256(*back), payloadSha256(jsonFixture(text)));
    }
}

TEST(CanonicalGoJsonTest, KeysAreReadThroughUtf16AndEqualKeysKeepTheirOrder)
{
    Json object = Json::object();
    object["b"] = 1;
    object[std::string("\xEF\xBB\xBF" "a")] = 2;
    object[std::string("\xFF")] = 3;
    object["a"] = 4;
    object[std::string("\xEF\xBF\xBD")] = 5;
    EXPECT_EQ(canonicalGoJson(object).toUtf8().toStdString(),
              std::string("{\"a\":4,\"b\":1,\"\xEF\xBB\xBF" "a\":2,\"\xEF\xBF\xBD\":3,\"\xEF\xBF\xBD\":5}"));
}

// An object written from members held apart, one of them as text written
// before, is the object that canonicalGoJson writes: the same key order
// (UTF-16 order, where a key from U+E000 sorts after a supplementary one,
// and a key that is not UTF-8 reads as U+FFFD) and the same escapes.
TEST(CanonicalGoJsonTest, AnObjectWrittenFromItsMembersIsTheSameText)
{
    const Json nested = jsonFixture(R"({"z":[1,2.0,"a<b"],"a":{"y":null,"x":" "}})");
    const std::string supplementary = "ð";
    const std::string privateUse = "î";
    const std::string broken = "ÿ";
    Json whole = Json::object();
    whole["payload"] = nested;
    whole["payload_sha256"] = "h&h";
    whole[privateUse] = 1;
    whole[supplementary] = 2;
    whole[broken] = 3;
    whole["events"] = jsonFixture(R"([{"b":1,"a":2}])");

    const Json one = 1;
    const Json two = 2;
    const Json three = 3;
    const Json hash = "h&h";
    const std::string events = canonicalGoJson(whole["events"]).toStdString();
    const std::string written = canonicalObjectUtf8({
        {.key = "payload_sha256", .value = &hash, .text = {}},
        {.key = privateUse, .value = &one, .text = {}},
        {.key = "events", .value = nullptr, .text = events},
        {.key = broken, .value = &three, .text = {}},
        {.key = "payload", .value = &nested, .text = {}},
        {.key = supplementary, .value = &two, .text = {}},
    });
    EXPECT_EQ(written, canonicalGoJson(whole).toStdString());
}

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
