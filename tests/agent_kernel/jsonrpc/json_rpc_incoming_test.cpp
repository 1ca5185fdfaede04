/*
 * Feeds single lines of text to JsonRpcIncoming::read and checks what kind of message each
 * becomes. A table row holds the line and two expected descriptions, one for the lenient dialect
 * and one for the strict, so a single row shows both where the two agree and where they part. Each
 * reading is flattened to one string by describe and compared by expectReads. The first table
 * covers ordinary messages and the points where the dialects differ, the second covers malformed,
 * oddly typed and very deeply nested input.
 */
#include "agent_kernel/jsonrpc/json_rpc_incoming.h"

#include "agent_kernel/jsonrpc/test_dialects.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// What a line was read as, in one line of text.
std::string describe(const JsonRpcIncoming &incoming)
{
    const auto text = [](const QString &value) { return value.toStdString(); };
    const auto dumped = [](const Json &value) { return json::dump(value).toStdString(); };
    // The server's request id is dumped as JSON and so keeps its type: a text id prints with
    // quotes, as in request "call-7". A response's id has already been matched to a number, so
    // both 3 and "3" on the line print as response 3.
    switch (incoming.kind) {
    case JsonRpcIncoming::Kind::skipped:
        return "skipped";
    case JsonRpcIncoming::Kind::invalid:
        return "invalid: " + text(incoming.reason);
    case JsonRpcIncoming::Kind::notification:
        return "notification " + text(incoming.method) + " " + dumped(incoming.params.json());
    case JsonRpcIncoming::Kind::serverRequest:
        return "request " + dumped(incoming.id.json()) + " " + text(incoming.method) + " "
               + dumped(incoming.params.json());
    case JsonRpcIncoming::Kind::response:
        return "response " + std::to_string(incoming.requestId) + (incoming.isError ? " error " : " result ")
               + dumped(incoming.value.json());
    }
    // No row expects this text, so a kind that the switch does not handle shows up as a failed
    // comparison.
    return "?";
}

// Wraps the number 1 in depth openings and as many closings: depth 2 with "[" and "]" gives [[1]].
// An opening may carry a key, as {"a": does, which nests objects instead of arrays.
QByteArray deeplyNested(int depth, const char *open, const char *close)
{
    return QByteArray(open).repeated(depth) + "1" + QByteArray(close).repeated(depth);
}

struct IncomingCase {
    const char *name;
    QByteArray line;
    // As the lenient dialect reads it, then the strict one; an invalid line
    // is matched by the start of its reason.
    std::string lenient;
    std::string strict;
};

void PrintTo(const IncomingCase &row, std::ostream *out)
{
    *out << row.name;
}

class JsonRpcIncomingRead : public ::testing::TestWithParam<IncomingCase> {};

// Invalid lines are compared by prefix because the parser's own message goes on after the part a
// row spells out, with details such as the error number and position. Other descriptions must
// match in full, so a row for a valid message has to give its params or value exactly.
void expectReads(const JsonRpcIncoming &incoming, const std::string &expected)
{
    const std::string actual = describe(incoming);
    if (expected.starts_with("invalid: "))
        EXPECT_TRUE(actual.starts_with(expected)) << actual;
    else
        EXPECT_EQ(actual, expected);
}

} // namespace

TEST_P(JsonRpcIncomingRead, SortsEachLineAsTheDialectSays)
{
    const IncomingCase &row = GetParam();
    const QString line = QString::fromUtf8(row.line);
    {
        // The trace lasts until the closing brace, so a failure names the dialect it came from.
        // The checks do not abort the test, so the strict reading still runs after the lenient one
        // has failed.
        SCOPED_TRACE("lenient");
        expectReads(JsonRpcIncoming::read(line, test_dialects::lenient()), row.lenient);
    }
    {
        SCOPED_TRACE("strict");
        expectReads(JsonRpcIncoming::read(line, test_dialects::strict()), row.strict);
    }
}

// The rows that differ follow the dialect settings. An empty method with id 3 is no method to the
// lenient reading, which leaves a response with a null result; the strict one takes any string and
// reports a request, with two spaces where the empty method stands. The ids " 3 " and "03" are not
// the exact digits of 3, so lenient skips them while strict accepts them as 3. An error that is
// text or null counts as a failure only under strict; lenient falls back to the result, or to null
// when there is none.
INSTANTIATE_TEST_SUITE_P(
    Messages, JsonRpcIncomingRead,
    ::testing::Values(
        IncomingCase{"Notification", R"({"method":"turn/started","params":{"turnId":"u1"}})",
                     R"(notification turn/started {"turnId":"u1"})", R"(notification turn/started {"turnId":"u1"})"},
        IncomingCase{"VersionMemberIgnoredParamsNotAnObject", R"({"jsonrpc":"2.0","method":"m","params":[1]})",
                     "notification m {}", "notification m {}"},
        IncomingCase{"PaddedLine", "  {\"method\":\"padded\"}\t", "notification padded {}",
                     "notification padded {}"},
        IncomingCase{"MethodWithResultAndNoIdIsANotification", R"({"method":"m","result":1})", "notification m {}",
                     "notification m {}"},
        IncomingCase{"MethodWithNullId", R"({"method":"m","id":null})", "notification m {}", "skipped"},
        IncomingCase{"ServerRequestKeepsItsId", R"({"method":"item/tool/call","id":"call-7","params":{"a":1}})",
                     R"(request "call-7" item/tool/call {"a":1})", R"(request "call-7" item/tool/call {"a":1})"},
        IncomingCase{"MethodThatIsANumber", R"({"method":5})", "notification 5 {}",
                     "invalid: message has no method or id"},
        IncomingCase{"EmptyMethodWithId", R"({"method":"","id":3})", "response 3 result null", "request 3  {}"},
        IncomingCase{"Result", R"({"id":3,"result":{"ok":true}})", R"(response 3 result {"ok":true})",
                     R"(response 3 result {"ok":true})"},
        IncomingCase{"IdAsItsDigits", R"({"id":"3","result":1})", "response 3 result 1", "response 3 result 1"},
        IncomingCase{"IdWithSpaces", R"({"id":" 3 ","result":1})", "skipped", "response 3 result 1"},
        IncomingCase{"IdWithALeadingZero", R"({"id":"03","result":1})", "skipped", "response 3 result 1"},
        IncomingCase{"NoOutcome", R"({"id":3})", "response 3 result null", "skipped"},
        IncomingCase{"ErrorObjectWinsOverResult", R"({"id":3,"error":{"code":-1,"message":"x"},"result":1})",
                     R"(response 3 error {"code":-1,"message":"x"})", R"(response 3 error {"code":-1,"message":"x"})"},
        IncomingCase{"ErrorThatIsText", R"({"id":3,"error":"broken","result":7})", "response 3 result 7",
                     R"(response 3 error "broken")"},
        IncomingCase{"NullError", R"({"id":3,"error":null})", "response 3 result null", "response 3 error null"}),
    [](const auto &info) { return std::string(info.param.name); });

// Invalid means the line is no usable message at all; skipped means it is blank or its id can
// match no request. The id 3.0 is skipped although it equals 3, and 18446744073709551615 is above
// the signed 64-bit range. In the row at the limit the message and its params take two levels and
// the arrays take kMaxDepth - 2, so the total is exactly kMaxDepth and is still read. The rows
// with 100'000 levels must end in a reason, not in an exhausted stack.
INSTANTIATE_TEST_SUITE_P(
    Hostile, JsonRpcIncomingRead,
    ::testing::Values(
        IncomingCase{"Blank", " \t ", "skipped", "skipped"},
        IncomingCase{"NotJson", "not json", "invalid: [json.exception.parse_error.",
                     "invalid: [json.exception.parse_error."},
        IncomingCase{"Truncated", R"({"id":1,"result":)", "invalid: [json.exception.parse_error.",
                     "invalid: [json.exception.parse_error."},
        IncomingCase{"Array", R"([{"id":1,"result":1}])", "invalid: message is not an object",
                     "invalid: message is not an object"},
        IncomingCase{"Text", R"("text")", "invalid: message is not an object", "invalid: message is not an object"},
        IncomingCase{"NoMethodNorId", R"({"result":1})", "invalid: message has no method or id",
                     "invalid: message has no method or id"},
        IncomingCase{"NullIdWithoutMethod", R"({"id":null,"result":1})", "invalid: message has no method or id",
                     "invalid: message has no method or id"},
        IncomingCase{"IdAsAReal", R"({"id":3.0,"result":1})", "skipped", "skipped"},
        IncomingCase{"IdAsAFraction", R"({"id":3.5,"result":1})", "skipped", "skipped"},
        IncomingCase{"IdAsFractionText", R"({"id":"3.5","result":1})", "skipped", "skipped"},
        IncomingCase{"IdAsLetters", R"({"id":"abc","result":1})", "skipped", "skipped"},
        IncomingCase{"IdAsABoolean", R"({"id":true,"result":1})", "skipped", "skipped"},
        IncomingCase{"IdAsAnArray", R"({"id":[3],"result":1})", "skipped", "skipped"},
        IncomingCase{"IdAsAnObject", R"({"id":{"id":3},"result":1})", "skipped", "skipped"},
        IncomingCase{"IdTooLargeForARequest", R"({"id":18446744073709551615,"result":1})", "skipped", "skipped"},
        IncomingCase{"NestedAtTheLimit",
                     R"({"method":"deep","params":{"a":)" + deeplyNested(json::kMaxDepth - 2, "[", "]") + "}}",
                     "notification deep {\"a\":" + deeplyNested(json::kMaxDepth - 2, "[", "]").toStdString() + "}",
                     "notification deep {\"a\":" + deeplyNested(json::kMaxDepth - 2, "[", "]").toStdString() + "}"},
        IncomingCase{"DeepObjectsInAResponse",
                     R"({"id":1,"result":)" + deeplyNested(100'000, R"({"a":)", "}") + "}",
                     "invalid: nesting deeper than 512 levels", "invalid: nesting deeper than 512 levels"},
        IncomingCase{"DeepArraysInANotification",
                     R"({"method":"deep","params":{"a":)" + deeplyNested(100'000, "[", "]") + "}}",
                     "invalid: nesting deeper than 512 levels", "invalid: nesting deeper than 512 levels"}),
    [](const auto &info) { return std::string(info.param.name); });
