/*
 * Compares MessageRowMemo, which keeps converted messages between reads, with
 * message_timeline::messagesFromRows, which converts the rows from scratch. Each case runs a
 * sequence of reads on one memo, and both results must be equal after each read, so a kept message
 * may be used only where that changes nothing. A separate test looks at text buffer addresses to
 * show that unchanged rows really do reuse the kept message.
 */
#include "providers/chat/message_row_memo.h"

#include "core/json.h"
#include "providers/chat/message_timeline.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// createdAt also serves as the sequence number, and the other columns are fixed, so two rows are
// equal exactly when id, body and this number are.
Json memoRow(const std::string &id, const std::string &body, qint64 createdAt)
{
    return Json::object({{"message_id", id},
                         {"message_seq", createdAt},
                         {"turn_id", "t1"},
                         {"sender", "assistant"},
                         {"status", "committed"},
                         {"body", body},
                         {"metadata_json", R"({"kernel_type":"codex"})"},
                         {"created_at", createdAt}});
}

std::vector<Json> memoPage()
{
    return {memoRow("m1", "one", 1), memoRow("m2", "two", 2), memoRow("m3", "three", 3)};
}

// One read: the session and the rows.
struct MemoRead {
    QString sessionId;
    std::vector<Json> rows;
};

struct MemoCase {
    const char *name;
    std::vector<MemoRead> reads;
};

class MessageRowMemoReads : public ::testing::TestWithParam<MemoCase> {};

// Whatever was read before, a read gives what converting its rows afresh
// gives.
TEST_P(MessageRowMemoReads, GiveWhatAFreshConversionGives)
{
    // The memo outlives the loop, so each read meets what the earlier ones left in it, while the
    // expected list is built without any memory.
    MessageRowMemo memo;
    int read = 0;
    for (const MemoRead &page : GetParam().reads) {
        SCOPED_TRACE("read " + std::to_string(++read));
        const QList<PushMessage> expected = message_timeline::messagesFromRows(page.sessionId, page.rows);
        EXPECT_EQ(memo.read(page.sessionId, page.rows), expected);
    }
}

const QString kMemoSession = QStringLiteral("s1");

// The rows are taken by value, so the caller's page stays as it was. The index is not checked and
// must lie within the page.
std::vector<Json> withRow(std::vector<Json> rows, qsizetype index, Json row)
{
    rows[size_t(index)] = std::move(row);
    return rows;
}

// Most cases put a row next to a kept one that matches it only in part. In
// ARepeatedIdWhoseFirstCopyChanged, the second read holds m1 twice, "edited" and then "first":
// only the second copy equals the row kept from the first read, so the id alone cannot decide what
// to reuse.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageRowMemoReads,
    ::testing::Values(
        MemoCase{"SameRowsAgain", {{kMemoSession, memoPage()}, {kMemoSession, memoPage()}}},
        MemoCase{"AChangedBody", {{kMemoSession, memoPage()}, {kMemoSession, withRow(memoPage(), 1, memoRow("m2", "edited", 2))}}},
        MemoCase{"AChangedColumnOnly",
                 {{kMemoSession, memoPage()},
                  {kMemoSession, withRow(memoPage(), 0, [] {
                       Json row = memoRow("m1", "one", 1);
                       // Id and body stay the same here, so a memo that compared only those would
                       // miss the change.
                       row["status"] = "failed";
                       return row;
                   }())}}},
        MemoCase{"TheWindowSlides",
                 {{kMemoSession, memoPage()},
                  {kMemoSession, {memoRow("m2", "two", 2), memoRow("m3", "three", 3), memoRow("m4", "four", 4)}},
                  {kMemoSession, memoPage()}}},
        MemoCase{"RowsWithoutAUsableId",
                 {{kMemoSession, withRow(memoPage(), 0, Json::object({{"body", "no id"}, {"created_at", 5}}))},
                  {kMemoSession, withRow(memoPage(), 0, Json::object({{"message_id", 7}, {"body", "number id"}}))},
                  {kMemoSession, withRow(memoPage(), 1, Json::array({"not", "a", "row"}))},
                  {kMemoSession, memoPage()}}},
        MemoCase{"ARowLeavesAndComesBackChanged",
                 {{kMemoSession, memoPage()},
                  {kMemoSession, {memoRow("m2", "two", 2), memoRow("m3", "three", 3)}},
                  {kMemoSession, withRow(memoPage(), 0, memoRow("m1", "edited", 1))},
                  {kMemoSession, memoPage()}}},
        MemoCase{"ARepeatedIdWhoseFirstCopyChanged",
                 {{kMemoSession, {memoRow("m1", "first", 1), memoRow("m2", "two", 2)}},
                  {kMemoSession, {memoRow("m1", "edited", 1), memoRow("m1", "first", 1), memoRow("m2", "two", 2)}},
                  {kMemoSession, {memoRow("m1", "first", 1), memoRow("m2", "two", 2)}}}},
        MemoCase{"ARepeatedIdInOnePage",
                 {{kMemoSession, {memoRow("m1", "first", 1), memoRow("m1", "second", 2)}},
                  {kMemoSession, {memoRow("m1", "second", 2), memoRow("m1", "first", 1)}}}},
        MemoCase{"ABlankRowStaysSkipped",
                 {{kMemoSession, withRow(memoPage(), 1, memoRow("m2", "  ", 2))},
                  {kMemoSession, withRow(memoPage(), 1, memoRow("m2", "  ", 2))},
                  {kMemoSession, memoPage()}}},
        MemoCase{"AnotherSession", {{kMemoSession, memoPage()}, {QStringLiteral("s2"), memoPage()}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MessageRowMemoTest, AnUnchangedRowIsNotConvertedAgain)
{
    MessageRowMemo memo;
    // Holding this list through the second read keeps its text buffers alive, so a new string
    // cannot land on a freed address and look like a reused one.
    const QList<PushMessage> first = memo.read(kMemoSession, memoPage());
    // Only m3 changes; m1 and m2 are equal to the rows of the first read.
    const QList<PushMessage> second = memo.read(kMemoSession, withRow(memoPage(), 2, memoRow("m3", "new", 3)));
    ASSERT_EQ(second.size(), 3);
    // The kept message is handed out again: its text is the same object.
    EXPECT_EQ(second[0].content.constData(), first[0].content.constData());
    // Copies of a QString share one buffer until one is modified, and constData() does not detach,
    // so comparing addresses tells a reused conversion from a new one with equal text.
    EXPECT_NE(second[2].content.constData(), first[2].content.constData());
    EXPECT_EQ(second[2].content, QStringLiteral("new"));
}

} // namespace
