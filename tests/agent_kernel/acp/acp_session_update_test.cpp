/*
 * Checks how one ACP session update is read from a notification's params into an AcpSessionUpdate.
 * Each row of a table pairs raw JSON with the values expected in the parsed object, and a single
 * parameterised test parses the JSON and compares the two field by field. The rows hold
 * well-formed updates as well as odd ones: missing or null members, numbers and objects where text
 * is usual, lists with junk entries, and params that are not an object. No row expects an error,
 * so odd input shows up as an empty or converted field.
 */
#include "agent_kernel/acp/acp_session_update.h"

#include "support/json_fixture.h"
#include "support/qt_printers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

using Kind = AcpSessionUpdate::Kind;

// Rows fill this struct by position. Many neighbouring fields share one type, so a field added or
// moved here without the same change in each row can still compile and compare the wrong values.
struct UpdateCase {
    // Also becomes the test's name, so it must be unique in the table and hold only characters
    // that GoogleTest allows in a name.
    const char *name;
    // The notification's params.
    const char *params;
    // Three kinds stand for updates without a reader of their own: "usage_update" is quiet, an
    // unheard-of "something_new" is other, and a missing "sessionUpdate" is none.
    Kind kind;
    // The kind as the agent sent it, kept even when the kind is other. A number is turned into
    // text, so 7 gives "7".
    const char *kindName;
    // Read from the params, beside the update object. Null gives an empty text and an object gives
    // its compact JSON.
    const char *acpSessionId;
    // Its source depends on the kind: the content of a chunk, the title of a tool call, the output
    // of a tool call update. A content list is joined from its objects' texts, so "a", a bare
    // string, an image and "b" give "ab".
    const char *text;
    // The plan as text, without and with brackets for an empty status.
    const char *planText;
    // Differs from planText only for entries without a status: entry B reads "B" there and "[] B"
    // here, while "[completed] A" is the same in both.
    const char *bracketedPlanText;
    // A number is accepted as text, so 7 gives "7"; null gives an empty text.
    const char *toolCallId;
    // Unset and empty mean different things. A tool call with a missing or null kind expects an
    // empty text, but a tool call update without one expects no value, which tells that the update
    // carried no kind.
    std::optional<const char *> toolKind;
    // Stays empty for a plan, whose statuses belong to its entries and appear in the plan text.
    const char *status;
    // Entries that are not objects, lack a path or have a blank one are left out; a path that is
    // kept is not trimmed, as " /b " shows.
    QStringList locationPaths;
    // Compact JSON, or null for none.
    const char *configOptions;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UpdateCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const UpdateCase &row, std::ostream *out)
{
    *out << row.name;
}

class AcpSessionUpdateRead : public ::testing::TestWithParam<UpdateCase> {};

} // namespace

// Uses expectations that do not stop the test, so one run shows each field in which a row differs.
TEST_P(AcpSessionUpdateRead, ReadsEveryKindLenientlyOnce)
{
    const UpdateCase &row = GetParam();
    const AcpSessionUpdate update = AcpSessionUpdate::fromParams(jsonFixture(row.params));
    EXPECT_EQ(update.kind, row.kind);
    EXPECT_EQ(update.kindName, QString::fromUtf8(row.kindName));
    EXPECT_EQ(update.acpSessionId, QString::fromUtf8(row.acpSessionId));
    EXPECT_EQ(update.text, QString::fromUtf8(row.text));
    EXPECT_EQ(update.planText(), QString::fromUtf8(row.planText));
    EXPECT_EQ(update.planText(true), QString::fromUtf8(row.bracketedPlanText));
    EXPECT_EQ(update.toolCallId, QString::fromUtf8(row.toolCallId));
    // Compared as optionals, so a kind that is set but empty does not pass for one that is absent.
    EXPECT_EQ(update.toolKind,
              row.toolKind ? std::optional<QString>(QString::fromUtf8(*row.toolKind)) : std::optional<QString>());
    EXPECT_EQ(update.status, QString::fromUtf8(row.status));
    EXPECT_EQ(update.locationPaths, row.locationPaths);
    // Absent options count as the text "null" on both sides, and json() is asked for only when
    // there is something to dump.
    EXPECT_EQ(update.configOptions.isNull() ? std::string("null") : update.configOptions.json().dump(),
              row.configOptions ? std::string(row.configOptions) : std::string("null"));
}

// In the row with content and locations the text is "out!": the diff entry and the entry with a
// plain string are skipped, and the raw output is ignored because text was found. The next row's
// only text is empty, so its raw output is used as compact JSON. Where "update" is not an object,
// the params themselves are read as the update.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcpSessionUpdateRead,
    ::testing::Values(
        UpdateCase{"MessageChunk",
                   R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}}})",
                   Kind::agentMessageChunk, "agent_message_chunk", "s1", "Hi", "", "", "", std::nullopt, "", {}, nullptr},
        UpdateCase{"ThoughtChunkOfAList",
                   R"({"sessionId":"s1","update":{"sessionUpdate":"agent_thought_chunk","content":[{"text":"a"},"x",{"type":"image"},{"text":"b"}]}})",
                   Kind::agentThoughtChunk, "agent_thought_chunk", "s1", "ab", "", "", "", std::nullopt, "", {},
                   nullptr},
        UpdateCase{"ChunkOfAPlainValue",
                   R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":42}})",
                   Kind::agentMessageChunk, "agent_message_chunk", "s1", "42", "", "", "", std::nullopt, "", {}, nullptr},
        UpdateCase{"Plan",
                   R"({"sessionId":"s1","update":{"sessionUpdate":"plan","entries":[{"status":"completed","content":"A"},{"content":"B"},"junk"]}})",
                   Kind::plan, "plan", "s1", "", "[completed] A\nB", "[completed] A\n[] B", "", std::nullopt, "", {},
                   nullptr},
        UpdateCase{"PlanWhoseEntriesAreNoList",
                   R"({"sessionId":"s1","update":{"sessionUpdate":"plan","entries":{"content":"A"}}})", Kind::plan,
                   "plan", "s1", "", "", "", "", std::nullopt, "", {}, nullptr},
        UpdateCase{"ToolCall",
                   R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"t1","kind":"edit","title":"Edit a","status":"pending"}})",
                   Kind::toolCall, "tool_call", "s1", "Edit a", "", "", "t1", "edit", "pending", {}, nullptr},
        UpdateCase{"ToolCallWithoutAKind",
                   R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":7}})", Kind::toolCall,
                   "tool_call", "s1", "", "", "", "7", "", "", {}, nullptr},
        UpdateCase{"ToolCallUpdateWithContentAndLocations",
                   R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed",
                       "content":[{"type":"content","content":{"text":"out"}},{"type":"diff","content":{"text":"no"}},{"type":"content","content":"str"},{"type":"content","content":{"text":"!"}}],
                       "rawOutput":"unused","locations":[{"path":"/a"},{"path":"  "},"x",{"line":3},{"path":" /b "}]}})",
                   Kind::toolCallUpdate, "tool_call_update", "s1", "out!", "", "", "t1", std::nullopt, "completed",
                   {QStringLiteral("/a"), QStringLiteral(" /b ")}, nullptr},
        UpdateCase{"ToolCallUpdateFallsBackToItsRawOutput",
                   R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","kind":null,"content":[{"type":"content","content":{"text":""}}],"rawOutput":{"exit":0,"out":["a"]}}})",
                   Kind::toolCallUpdate, "tool_call_update", "s1", R"({"exit":0,"out":["a"]})", "", "", "t1",
                   std::nullopt, "", {}, nullptr},
        UpdateCase{"ToolCallUpdateWithItsOwnKind",
                   R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","kind":"execute","status":"in_progress","rawOutput":"text"}})",
                   Kind::toolCallUpdate, "tool_call_update", "s1", "text", "", "", "t1", "execute", "in_progress", {},
                   nullptr},
        UpdateCase{"ConfigOptions",
                   R"({"sessionId":"s1","update":{"sessionUpdate":"config_option_update","configOptions":[{"id":"mode"}]}})",
                   Kind::configOptionUpdate, "config_option_update", "s1", "", "", "", "", std::nullopt, "", {},
                   R"([{"id":"mode"}])"},
        UpdateCase{"ConfigUpdateWithoutOptions",
                   R"({"sessionId":"s1","update":{"sessionUpdate":"config_option_update"}})", Kind::configOptionUpdate,
                   "config_option_update", "s1", "", "", "", "", std::nullopt, "", {}, nullptr},
        UpdateCase{"QuietKind", R"({"sessionId":"s1","update":{"sessionUpdate":"usage_update","used":5}})", Kind::quiet,
                   "usage_update", "s1", "", "", "", "", std::nullopt, "", {}, nullptr},
        UpdateCase{"UnknownKind", R"({"sessionId":"s1","update":{"sessionUpdate":"something_new","text":"x"}})",
                   Kind::other, "something_new", "s1", "", "", "", "", std::nullopt, "", {}, nullptr},
        UpdateCase{"TheParamsAreTheUpdateWithoutAnUpdateObject",
                   R"({"sessionId":"s2","sessionUpdate":"agent_message_chunk","content":{"text":"x"},"update":"not an object"})",
                   Kind::agentMessageChunk, "agent_message_chunk", "s2", "x", "", "", "", std::nullopt, "", {}, nullptr},
        UpdateCase{"NoKind", R"({"sessionId":"s1","update":{"content":{"text":"x"}}})", Kind::none, "", "s1", "", "",
                   "", "", std::nullopt, "", {}, nullptr},
        UpdateCase{"AKindThatIsANumberAndASessionThatIsAnObject",
                   R"({"sessionId":{"id":1},"update":{"sessionUpdate":7}})", Kind::other, "7", R"({"id":1})", "", "",
                   "", "", std::nullopt, "", {}, nullptr},
        UpdateCase{"ParamsThatAreNoObject", R"([{"sessionUpdate":"agent_message_chunk"}])", Kind::none, "", "", "", "",
                   "", "", std::nullopt, "", {}, nullptr},
        UpdateCase{"NullMembers",
                   R"({"sessionId":null,"update":{"sessionUpdate":"tool_call","toolCallId":null,"kind":null,"title":null,"status":null}})",
                   Kind::toolCall, "tool_call", "", "", "", "", "", "", "", {}, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });
