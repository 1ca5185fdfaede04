/*
 * Tests the json helpers built on the nlohmann library: writing, parsing, and readers that turn
 * JSON values into Qt types. Writing and parsing are mostly held to the library's own results, by
 * giving both the same input and comparing bytes or whole trees. Nesting depth is tested apart,
 * because parse has a limit of its own there. The readers are given missing, mistyped and
 * out-of-range values, for which they must return a default or nothing.
 */
#include "core/json.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

TEST(JsonTest, WrittenObjectsKeepKeyOrderAndRealsStayReal)
{
    Json object = Json::object();
    // The keys are deliberately not in alphabetical order, so a container that sorts them would
    // fail the comparison below.
    object["zeta"] = 1;
    object["alpha"] = 1.0;
    object["mid"] = json::fromString(QStringLiteral("新会话"));
    // This is 2^53 + 1, which a double cannot hold; a detour through one would end in 992.
    object["big"] = Json(qint64(9007199254740993));
    EXPECT_EQ(json::dumpText(object), QStringLiteral(R"({"zeta":1,"alpha":1.0,"mid":"新会话","big":9007199254740993})"));

    const auto parsed = json::parse(json::dump(object));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE((*parsed)["alpha"].is_number_float());
    EXPECT_TRUE((*parsed)["zeta"].is_number_integer());
    EXPECT_EQ(json::dump(*parsed), json::dump(object));
}

// dump() writes strings itself, copying plain runs whole; its bytes must stay
// those of the library's compact dump with invalid UTF-8 replaced. Every byte
// that needs a look is put at every offset around the eight-byte steps.
TEST(JsonTest, DumpWritesTheLibrarysCompactTextByteForByte)
{
    // -1 asks for no indentation, false keeps non-ASCII text as UTF-8, and replace writes U+FFFD
    // for invalid bytes where the default handler would throw.
    const auto libraryDump = [](const Json &value) {
        const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        return QByteArray(text.data(), qsizetype(text.size()));
    };
    std::vector<std::string> pieces;
    // JSON requires these 32 control characters to be escaped. The constructor with a count is
    // needed for byte 0, which would end a C string and leave it empty.
    for (int byte = 0; byte < 0x20; ++byte)
        pieces.emplace_back(1, char(byte));
    // The first row mixes characters that must be escaped with ones that must pass through
    // unchanged. The second row is invalid UTF-8, which has to be replaced exactly as the library
    // does it.
    for (const char *piece : {"\"", "\\", "\x7f", "&<>/", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
                              "\x80", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
        pieces.emplace_back(piece);
    for (const std::string &piece : pieces) {
        // 17 filler characters are two eight-byte steps and one more, so the piece lands at the
        // start, on both sides of each step's edge and, at 17, after the last character.
        for (std::size_t at = 0; at <= 17; ++at) {
            std::string text(17, 'a');
            text.insert(at, piece);
            Json object = Json::object();
            // Used as key and value alike, since keys are escaped too.
            object[text] = text;
            const Json value = Json::array({text, object});
            ASSERT_EQ(json::dump(value), libraryDump(value))
                << "piece " << QByteArray::fromStdString(piece).toHex().constData() << " at " << at;
        }
    }

    // Covers the remaining kinds of value: the ends of the 64-bit ranges, negative zero, whole
    // reals that must keep their .0, a long plain run that ends in an escape, and a binary value,
    // for which JSON has no type of its own.
    const Json mixed = Json::array({Json::object(), Json::array(), nullptr, true, false, 0, -1,
                                    std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
                                    0.5, -0.0, 1e300, 3.0, std::string(5000, 'x') + "\n", Json::binary({1, 2, 3})});
    EXPECT_EQ(json::dump(mixed), libraryDump(mixed));
}

TEST(JsonTest, ParseRefusesInvalidTextWithoutThrowing)
{
    EXPECT_FALSE(json::parse(QByteArray("{\"a\":")));
    EXPECT_FALSE(json::parse(QByteArray("")));
    EXPECT_FALSE(json::parse(QByteArray("\"\xff\"")));
    EXPECT_TRUE(json::parse(QByteArray("[]")));
}

namespace {

// The same value with the same types all the way down: == alone takes an
// unsigned 1 for a signed 1 and 1.0.
bool sameTree(const Json &a, const Json &b)
{
    // Once a == b holds, both have the same number of members or elements, so the loops below can
    // walk them side by side and test the end of a alone.
    if (a.type() != b.type() || a != b)
        return false;
    if (a.is_object()) {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            // Members are paired by position, so a difference in key order fails here.
            if (x.key() != y.key() || !sameTree(x.value(), y.value()))
                return false;
        }
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameTree(a[i], b[i]))
                return false;
        }
    }
    return true;
}

// What json::parse gives must be what the library's parser gives, refusals
// included.
void expectParsedAsTheLibraryDoes(const std::string &text)
{
    // The final false turns exceptions off; refused text comes back as a discarded value instead.
    const Json expected = Json::parse(text, nullptr, false);
    const std::optional<Json> parsed = json::parse(QByteArray::fromStdString(text));
    // Shown in hex because many of the texts hold control bytes or broken UTF-8.
    const std::string shown = QByteArray::fromStdString(text).toHex(' ').toStdString();
    if (expected.is_discarded()) {
        EXPECT_FALSE(parsed) << shown;
        return;
    }
    ASSERT_TRUE(parsed) << shown;
    EXPECT_TRUE(sameTree(*parsed, expected)) << shown << "\n" << parsed->dump() << "\n" << expected.dump();
}

} // namespace

// Parsing reads well-formed text by itself, faster than the library: every
// kind of value, escape and number, and text broken at every byte, must come
// out as the library reads it.
TEST(JsonTest, ParseBuildsWhatTheLibraryBuildsAndRefusesWhatItRefuses)
{
    // The integers stand on both sides of each limit. 9223372036854775807 is the largest signed
    // value and 18446744073709551615 the largest unsigned one; the next number fits neither and is
    // read as a real, and sameTree checks that type. The last two texts state their length because
    // a NUL byte inside them would otherwise end them early.
    const std::string cases[] = {
        "", " ", "\xEF\xBB\xBF{}", "\xEF\xBB", "01", "1.", ".5", "-", "-a", "1e", "1e+", "tru", "nul", "truex",
        "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}", "{,}", "[1] x", "\t[\n1\r]\n ", "\"\\ud800\"",
        "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800\\udbff\"", "\"\\u00\"", "\"\\x\"", "\"\\u0000\"",
        "1e400", "-1e400", "1e-400", "4.9e-324", "2.2250738585072011e-308", "0.1", "-0", "-0.0", "1E+2",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "123456789012345678901234567890",
        "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF0\x9F\x98\x80\"", "\"a\x01\"",
        "\"\x7F\"", "\"unterminated", "{\"a\":1,\"b\":2,\"a\":{\"c\":[3]}}", "[[[[]]],{}]", "nullnull",
        std::string("[1\0]", 4), std::string("\"a\0b\"", 5),
    };
    for (const std::string &text : cases)
        expectParsedAsTheLibraryDoes(text);

    // The top-level key "a" occurs twice with different kinds of value, so the document also
    // checks how a repeated key is settled.
    const std::string document = R"({"id":"st_7f3a9c","a":[1,-2,3.5,-0,0,1e2,-1E-2,18446744073709551615,)"
                                 R"(18446744073709551616,-9223372036854775809],"s":"x\"\\\/\b\f\n\r\t\u0041)"
                                 R"(\u00e9\ud83d\ude00 é😀 一些中文 plain text long enough","t":true,"f":false,"n":null,)"
                                 R"("o":{},"e":[],"a":{"k":[{"z":null}]}})";
    expectParsedAsTheLibraryDoes(document);
    const std::string bytes[] = {"\"", "\\", ",", ":", "{", "}", "[", "]", " ", "0", "-", "e", ".", "u",
                                 std::string(1, '\0'), "\x1F", "\x80", "\xC3", "\xFF"};
    // Every position gets one removal, then a replacement and an insertion for each of the 19
    // bytes, 39 texts in all. Some of the changed texts are still valid JSON, and for those the
    // values must match.
    for (std::size_t at = 0; at < document.size(); ++at) {
        std::string removed = document;
        removed.erase(at, 1);
        expectParsedAsTheLibraryDoes(removed);
        for (const std::string &byte : bytes) {
            std::string replaced = document;
            replaced.replace(at, 1, byte);
            expectParsedAsTheLibraryDoes(replaced);
            std::string inserted = document;
            inserted.insert(at, byte);
            expectParsedAsTheLibraryDoes(inserted);
        }
    }
}

namespace {

// For example, nested(2, "[", "]") gives [[1]].
QByteArray nested(int depth, const char *open, const char *close, const char *inner = "1")
{
    return QByteArray(open).repeated(depth) + inner + QByteArray(close).repeated(depth);
}

} // namespace

TEST(JsonTest, ParseRefusesNestingDeeperThanTheLimitWithItsReason)
{
    QString error;
    // Exactly kMaxDepth levels are still accepted; the first refused row has one more.
    const auto deepest = json::parse(nested(json::kMaxDepth, "[", "]"), &error);
    ASSERT_TRUE(deepest);
    EXPECT_TRUE(error.isEmpty());

    struct Case {
        const char *name;
        QByteArray text;
    };
    const Case refused[] = {
        {"OneLevelTooDeep", nested(json::kMaxDepth + 1, "[", "]")},
        {"DeepObjectsInsideAResponse",
         "{\"id\":1,\"result\":" + nested(100'000, "{\"a\":", "}") + "}"},
        // Refused at the limit, before the rest is even read.
        {"DeepAndUnterminated", QByteArray("[").repeated(1'000'000)},
    };
    for (const Case &row : refused) {
        SCOPED_TRACE(row.name);
        error.clear();
        EXPECT_FALSE(json::parse(row.text, &error));
        EXPECT_EQ(error, QStringLiteral("nesting deeper than 512 levels"));
    }

    error.clear();
    EXPECT_FALSE(json::parse(QByteArray("{\"a\":"), &error));
    // Other syntax errors carry the library's message. Just its start is compared, as the rest
    // depends on the position and the library's wording.
    EXPECT_TRUE(error.startsWith(QStringLiteral("[json.exception.parse_error."))) << error.toStdString();
}

TEST(JsonTest, LenientReadersGiveDefaultsForMissingAndMistypedMembers)
{
    const Json object = *json::parse(QByteArray(R"({"s":"text","i":7,"r":3.0,"f":2.5,"t":"42","neg":" -5 ","b":true,
        "bs":"true","l":["a",1,"b",null],"big":18446744073709551615,"o":{"x":1}})"));

    EXPECT_EQ(json::text(object, "s"), QStringLiteral("text"));
    EXPECT_EQ(json::text(object, "i", QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_EQ(json::text(object, "missing", QStringLiteral("d")), QStringLiteral("d"));
    // integer() takes numbers without a fraction: 7 and 3.0 pass, 2.5 does not. The string "42" is
    // refused, and so is 18446744073709551615, which is beyond qint64.
    EXPECT_EQ(json::integer(object, "i"), 7);
    EXPECT_EQ(json::integer(object, "r"), 3);
    EXPECT_EQ(json::integer(object, "f"), std::nullopt);
    EXPECT_EQ(json::integer(object, "t"), std::nullopt);
    EXPECT_EQ(json::integer(object, "big"), std::nullopt);
    // The lenient reader also accepts a string that holds a whole number, with spaces around it
    // ignored.
    EXPECT_EQ(json::integerLenient(object, "t"), 42);
    EXPECT_EQ(json::integerLenient(object, "neg"), -5);
    EXPECT_EQ(json::integerLenient(object, "s"), std::nullopt);
    EXPECT_EQ(json::boolean(object, "b"), true);
    EXPECT_EQ(json::boolean(object, "bs"), std::nullopt);
    // Elements that are not strings are dropped, not converted, so four elements leave two.
    EXPECT_EQ(json::stringList(object, "l"), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_TRUE(json::stringList(object, "s").isEmpty());

    // Readers on a value that is not an object never throw.
    const Json array = Json::array();
    EXPECT_EQ(json::text(array, "s"), QString());
    EXPECT_EQ(json::member(Json(), "s"), nullptr);
}

TEST(JsonTest, AStringThatStartsWithAByteOrderMarkKeepsItThroughEveryReadAndWrite)
{
    // QString::fromUtf8 drops one leading U+FEFF per decode, so a value read,
    // written and read again lost one mark at each pass.
    const QString texts[] = {
        QStringLiteral("\uFEFFabc"),
        QStringLiteral("\uFEFF\uFEFFabc"),
        QStringLiteral("\uFEFF"),
        QStringLiteral("a\uFEFF"),
    };
    for (const QString &text : texts) {
        const Json written = Json::object({{"v", json::fromString(text)}});
        EXPECT_EQ(json::textForm(written, "v"), text);
        // A full trip through UTF-8 text and back, so a mark lost in either direction shows in the
        // checks below.
        const std::optional<Json> again = json::parse(json::dumpText(written).toUtf8());
        ASSERT_TRUE(again);
        EXPECT_EQ(json::textForm(*again, "v"), text);
        EXPECT_EQ(json::asString(again->at("v")), text);
    }
}

TEST(JsonTest, TextFormAndTruncatingIntegersReadAnyValue)
{
    // A string gives its content without quotes and with its spaces kept. Other values give their
    // JSON text, except null, which gives nothing.
    const std::pair<const char *, std::optional<QString>> texts[] = {
        {"\" a \"", QStringLiteral(" a ")},
        {"42", QStringLiteral("42")},
        {"-7", QStringLiteral("-7")},
        {"18446744073709551615", QStringLiteral("18446744073709551615")},
        {"1.5", QStringLiteral("1.5")},
        {"3.0", QStringLiteral("3.0")},
        {"true", QStringLiteral("true")},
        {"[1,\"a\"]", QStringLiteral(R"([1,"a"])")},
        {"null", std::nullopt},
    };
    for (const auto &[text, expected] : texts)
        EXPECT_EQ(json::asTextForm(*json::parse(QByteArray(text))), expected) << text;

    // Reals are cut toward zero, so -3.9 gives -3 and not -4. A string must hold a whole number,
    // so "3.5" is refused where the number 3.9 is not, and 1e300 is outside qint64.
    const std::pair<const char *, std::optional<qint64>> integers[] = {
        {"7", 7}, {"3.9", 3}, {"-3.9", -3}, {"\" 12 \"", 12}, {"\"3.5\"", std::nullopt},
        {"1e300", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt},
    };
    for (const auto &[text, expected] : integers)
        EXPECT_EQ(json::asIntegerTruncating(*json::parse(QByteArray(text))), expected) << text;

    const Json object = *json::parse(QByteArray(R"({"n": 5, "z": null})"));
    EXPECT_EQ(json::textForm(object, "n"), QStringLiteral("5"));
    // Null, a missing member and a holder that is not an object all read as an empty string, so a
    // caller that must tell them apart needs another reader.
    EXPECT_EQ(json::textForm(object, "z"), QString());
    EXPECT_EQ(json::textForm(object, "missing"), QString());
    EXPECT_EQ(json::textForm(Json::array(), "n"), QString());
}
