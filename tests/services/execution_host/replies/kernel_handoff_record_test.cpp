/*
 * Checks what KernelHandoffRecord::parse accepts, keeps and refuses. Tests start from one valid
 * JSON record, change a copy and parse it for a fixed session and target kernel; parseError turns
 * a refusal into its message so that table rows can compare plain text. The rows also pin an order
 * of checks: size is judged before identity, and the number of exchanges before their content.
 */
#include "services/execution_host/replies/kernel_handoff_record.h"

#include "core/errors.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace {

const QString kSession = QStringLiteral("s1");

// A valid record for session s1 moving from Codex to Claude Code.
Json validRecord()
{
    // The numbers rise with gaps, 1 < 2 < 5 < 9, and through_seq equals the last assistant_seq, 9.
    // A test that replaces the history has to set through_seq to match, or the boundary rule is
    // broken as well.
    return jsonFixture(R"({
        "version": 1,
        "session_id": "s1",
        "target_kernel": "claude_code",
        "source_kernel": "codex",
        "history": [
            {"user_seq": 1, "user": "修复登录页", "assistant_seq": 2, "assistant": "Done.", "message_id": "m-2"},
            {"user_seq": 5, "user": "Add tests", "assistant_seq": 9, "assistant": "Added."}
        ],
        "through_seq": 9,
        "branch_seq": 2,
        "truncated": true,
        "cloud_note": "kept"
    })");
}

// The numbers are not checked here, so a test can build a pair that parse refuses, such as
// exchange(3, 3).
Json exchange(qint64 userSeq, qint64 assistantSeq)
{
    Json entry = Json::object();
    entry["user_seq"] = userSeq;
    entry["user"] = "question";
    entry["assistant_seq"] = assistantSeq;
    entry["assistant"] = "answer";
    return entry;
}

// Parses and gives the error text, or "" when the record was accepted.
QString parseError(const Json &value)
{
    // Only FormatError becomes text; an exception of another type escapes and fails the test. A
    // JSON null also gives an empty text, since parse answers it with nullopt and does not throw.
    try {
        KernelHandoffRecord::parse(value, kSession, AiKernel::claudeCode);
    } catch (const FormatError &error) {
        return error.message();
    }
    return QString();
}

// A record whose compact encoding is exactly `bytes` long, padded with
// two-byte characters so that counting UTF-16 units instead of UTF-8 bytes
// would give a different answer.
Json recordOfEncodedSize(qsizetype bytes)
{
    Json record = validRecord();
    // The empty member goes in first so that its key, quotes and comma are already measured and
    // missing counts padding bytes alone. bytes must not be below that size, because the record
    // cannot shrink.
    record["padding"] = "";
    const qsizetype missing = bytes - json::dump(record).size();
    std::string padding;
    // An odd remainder is filled with one ASCII letter: missing = 5 gives two é and one a, 4 + 1
    // bytes.
    for (qsizetype i = 0; i < missing / 2; ++i)
        padding += "é";
    if (missing % 2)
        padding += "a";
    record["padding"] = padding;
    return record;
}

} // namespace

TEST(KernelHandoffRecordTest, NullIsNoRecordAndAValidRecordKeepsEveryMember)
{
    EXPECT_EQ(KernelHandoffRecord::parse(Json(), kSession, AiKernel::claudeCode), std::nullopt);

    const Json value = validRecord();
    const std::optional<KernelHandoffRecord> record = KernelHandoffRecord::parse(value, kSession, AiKernel::claudeCode);
    ASSERT_TRUE(record);
    // Comparing with the whole input shows that extra members such as cloud_note survive parsing.
    EXPECT_EQ(record->payload.json(), value);
    ASSERT_EQ(record->history.size(), 2);
    EXPECT_EQ(record->history[0].json(), value["history"][0]);
    EXPECT_EQ(record->history[1].json(), value["history"][1]);
    EXPECT_EQ(record->sourceKernel(), QStringLiteral("codex"));
    EXPECT_EQ(record->branchSeq(), 2);
}

TEST(KernelHandoffRecordTest, BranchSeqAbsentOrNullReadsAsZero)
{
    // A missing member and an explicit null are different JSON inputs; both must read as 0 and not
    // be refused like a negative or text branch.
    for (const bool asNull : {false, true}) {
        Json value = validRecord();
        if (asNull)
            value["branch_seq"] = nullptr;
        else
            value.erase("branch_seq");
        const auto record = KernelHandoffRecord::parse(value, kSession, AiKernel::claudeCode);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->branchSeq(), 0);
    }
}

TEST(KernelHandoffRecordTest, SizeLimitCountsCompactUtf8Bytes)
{
    // The limit is inclusive: 49152 bytes pass, 49153 fail. The larger record has only about half
    // as many UTF-16 units, so a limit counted in units would let it through.
    const Json atLimit = recordOfEncodedSize(49152);
    ASSERT_EQ(json::dump(atLimit).size(), 49152);
    EXPECT_EQ(parseError(atLimit), QString());

    const Json overLimit = recordOfEncodedSize(49153);
    ASSERT_EQ(json::dump(overLimit).size(), 49153);
    EXPECT_EQ(parseError(overLimit), QStringLiteral("Invalid kernel handoff payload"));
}

TEST(KernelHandoffRecordTest, RefusesInvalidRecordsWithTheFirstFailedCheck)
{
    using Change = std::function<void(Json &)>;
    struct Case {
        const char *name;
        Change change;
        const char *error; // "" when the changed record is valid
    };
    const Case cases[] = {
        {"an array", [](Json &r) { r = Json::array(); }, "Invalid kernel handoff payload"},
        {"a text", [](Json &r) { r = "{}"; }, "Invalid kernel handoff payload"},
        {"oversized and also version 2 fails on size first",
         [](Json &r) {
             // Changing version 1 to 2 keeps the encoded length, so the record is still one byte
             // too long and has two faults at once.
             r = recordOfEncodedSize(49153);
             r["version"] = 2;
         },
         "Invalid kernel handoff payload"},

        {"version 2", [](Json &r) { r["version"] = 2; }, "Invalid kernel handoff identity"},
        {"version as text", [](Json &r) { r["version"] = "1"; }, "Invalid kernel handoff identity"},
        {"no version", [](Json &r) { r.erase("version"); }, "Invalid kernel handoff identity"},
        {"another session", [](Json &r) { r["session_id"] = "s2"; }, "Invalid kernel handoff identity"},
        {"another target", [](Json &r) { r["target_kernel"] = "codex"; }, "Invalid kernel handoff identity"},
        {"source equals target", [](Json &r) { r["source_kernel"] = "claude_code"; }, "Invalid kernel handoff identity"},
        {"source is no kernel", [](Json &r) { r["source_kernel"] = "gpt"; }, "Invalid kernel handoff identity"},
        {"source in capitals", [](Json &r) { r["source_kernel"] = "Codex"; }, "Invalid kernel handoff identity"},
        {"four exchanges",
         [](Json &r) {
             // The numbers are in order and through_seq matches the last one, which leaves the
             // count of four as the only fault.
             r["history"] = Json::array({exchange(1, 2), exchange(3, 4), exchange(5, 6), exchange(7, 8)});
             r["through_seq"] = 8;
         },
         "Invalid kernel handoff identity"},
        {"four entries that are not exchanges fail on the count first",
         [](Json &r) { r["history"] = Json::array({1, 2, 3, 4}); }, "Invalid kernel handoff identity"},
        {"history is an object", [](Json &r) { r["history"] = Json::object(); }, "Invalid kernel handoff identity"},
        {"through_seq as text", [](Json &r) { r["through_seq"] = "9"; }, "Invalid kernel handoff identity"},
        {"through_seq a fraction", [](Json &r) { r["through_seq"] = 8.5; }, "Invalid kernel handoff identity"},
        {"negative branch", [](Json &r) { r["branch_seq"] = -1; }, "Invalid kernel handoff identity"},
        {"branch as text", [](Json &r) { r["branch_seq"] = "2"; }, "Invalid kernel handoff identity"},

        {"an entry that is no object", [](Json &r) { r["history"][1] = "exchange"; }, "Invalid handoff exchange"},

        {"the next exchange starts at the last assistant_seq",
         [](Json &r) {
             // The second user_seq, 2, equals the assistant_seq before it, but the numbers must
             // rise strictly across exchanges too. through_seq is 3 so that the boundary rule
             // holds.
             r["history"] = Json::array({exchange(1, 2), exchange(2, 3)});
             r["through_seq"] = 3;
         },
         "Invalid handoff message order"},
        {"user_seq 0",
         [](Json &r) {
             r["history"] = Json::array({exchange(0, 2)});
             r["through_seq"] = 2;
         },
         "Invalid handoff message order"},
        {"assistant_seq equal to user_seq",
         [](Json &r) {
             // Within an exchange the answer must come after the question, and 3 is not greater
             // than 3.
             r["history"] = Json::array({exchange(3, 3)});
             r["through_seq"] = 3;
         },
         "Invalid handoff message order"},
        {"user_seq as text", [](Json &r) { r["history"][0]["user_seq"] = "1"; }, "Invalid handoff message order"},
        {"no assistant text", [](Json &r) { r["history"][1].erase("assistant"); }, "Invalid handoff message order"},
        {"user text is null", [](Json &r) { r["history"][0]["user"] = nullptr; }, "Invalid handoff message order"},

        {"through_seq before the last assistant_seq", [](Json &r) { r["through_seq"] = 5; },
         "Invalid handoff history boundary"},
        {"through_seq past an empty history",
         [](Json &r) {
             // Without exchanges there is no last assistant_seq, and the boundary must then be 0.
             r["history"] = Json::array();
             r["through_seq"] = 1;
         },
         "Invalid handoff history boundary"},

        {"an empty history through 0 is valid",
         [](Json &r) {
             // branch_seq is still 2 here, so a branch number above through_seq is no reason to
             // refuse a record.
             r["history"] = Json::array();
             r["through_seq"] = 0;
         },
         ""},
        {"a fourth kernel as source is valid", [](Json &r) { r["source_kernel"] = "antigravity"; }, ""},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        // Changes edit the record in place, so each row needs a fresh one or the faults would add
        // up.
        Json value = validRecord();
        row.change(value);
        EXPECT_EQ(parseError(value), QString::fromUtf8(row.error));
    }
}
