/*
 * Checks the path from typed text to the sent reply: finding the mention at the caret, putting a
 * rule's token in its place, and later expanding mentions and appending the fixed rules. The build
 * cases run as one parameterised test that fills a ReplyRules and compares the finished text. The
 * caret cases use tables, and the insertion test takes its mention from findActiveReplyMention, so
 * it depends on the range that function reports. Offsets are QString positions, with the end
 * exclusive.
 */
#include "models/reply_message.h"

#include "models/reply_rules.h"

#include <gtest/gtest.h>

namespace {

ReplyRuleItem ruleItem(const char *name, const char *content, qint64 order, bool enabled = true)
{
    // The id is derived from the name, so "tone" gets "id_tone" and two items with different names
    // never share an id.
    return ReplyRuleItem{QStringLiteral("id_") + QString::fromUtf8(name), QString::fromUtf8(name),
                         QString::fromUtf8(content), enabled, order};
}

struct BuildCase {
    const char *label;
    const char *text;
    QList<ReplyRuleItem> fixed;
    QList<ReplyRuleItem> optional;
    const char *expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to live in the same
// namespace as BuildCase. A failure then shows the label rather than the raw bytes of the struct.
void PrintTo(const BuildCase &c, std::ostream *out)
{
    *out << c.label;
}

} // namespace

// Placed outside the unnamed namespace because lookup searches the namespace of ReplyMentionMatch,
// which is not the unnamed one. Moved inside, it would no longer be found and failures would lose
// the readable range.
void PrintTo(const ReplyMentionMatch &match, std::ostream *out)
{
    *out << "{" << match.start << ", " << match.end << ", \"" << match.query.toStdString() << "\"}";
}

namespace {

class BuildReplyMessage : public ::testing::TestWithParam<BuildCase> {};

} // namespace

TEST_P(BuildReplyMessage, ExpandsMentionsAndAppendsFixedRules)
{
    // The lists go in exactly as the case gives them, without normalising, so sorting by order,
    // trimming and dropping blank contents all have to happen inside buildReplyMessage.
    ReplyRules rules;
    rules.fixedRules = GetParam().fixed;
    rules.optionalRules = GetParam().optional;
    EXPECT_EQ(buildReplyMessage(QString::fromUtf8(GetParam().text), rules), QString::fromUtf8(GetParam().expected));
}

// A mention expands only when whitespace follows its name, and the name also stops at "@" or "#".
// In "@a@b x" the "a" is followed by "@" and stays, while "b" is followed by a space, giving "@aB
// x". Expansion comes before trimming: "use @tone " still has its closing space when the mention
// is looked up, so it becomes "use be brief". Inserted content is not expanded again, and parts
// that end up blank add no separator, so "@a " with blank content leaves just "F".
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildReplyMessage,
    ::testing::Values(
        BuildCase{"no_rules_trims", "  hello \n", {}, {}, "hello"},
        BuildCase{"one_fixed", "Fix the bug", {ruleItem("r", "Answer in English", 0)}, {}, "Fix the bug\n\nAnswer in English"},
        BuildCase{"blank_text_gives_fixed_alone", " \n\t", {ruleItem("r", "R", 0)}, {}, "R"},
        BuildCase{"two_fixed_in_order", "T", {ruleItem("b", "R2", 1), ruleItem("a", "R1", 0)}, {}, "T\n\nR1\n\nR2"},
        BuildCase{"fixed_contents_trimmed_blank_dropped",
                  "T",
                  {ruleItem("a", "  R1 \n", 0), ruleItem("b", " \n ", 1), ruleItem("c", "R3", 2)},
                  {},
                  "T\n\nR1\n\nR3"},
        BuildCase{"disabled_fixed_ignored", "T", {ruleItem("a", "R1", 0, false)}, {}, "T"},
        BuildCase{"nothing_at_all", "  ", {}, {}, ""},
        BuildCase{"mention_then_space", "use @tone please", {}, {ruleItem("tone", "be brief", 0)}, "use be brief please"},
        BuildCase{"mention_then_line_feed", "@tone\nnext", {}, {ruleItem("tone", "be brief", 0)}, "be brief\nnext"},
        BuildCase{"mention_then_ideographic_space", "@tone\u3000x", {}, {ruleItem("tone", "B", 0)}, "B\u3000x"},
        BuildCase{"mention_at_the_end_stays", "use @tone", {}, {ruleItem("tone", "be brief", 0)}, "use @tone"},
        BuildCase{"mention_trailing_space_then_trim", "use @tone ", {}, {ruleItem("tone", "be brief", 0)}, "use be brief"},
        BuildCase{"other_letter_case_stays", "@Tone x", {}, {ruleItem("tone", "B", 0)}, "@Tone x"},
        BuildCase{"unknown_mention_stays", "@nope x", {}, {ruleItem("tone", "B", 0)}, "@nope x"},
        BuildCase{"disabled_mention_stays", "@tone x", {}, {ruleItem("tone", "B", 0, false)}, "@tone x"},
        BuildCase{"two_mentions_written_together", "@a@b x", {}, {ruleItem("a", "A", 0), ruleItem("b", "B", 1)}, "@aB x"},
        BuildCase{"hash_stops_the_name", "@sign#off x", {}, {ruleItem("sign#off", "S", 0)}, "@sign#off x"},
        BuildCase{"content_not_rescanned", "@a x", {}, {ruleItem("a", "@b y", 0), ruleItem("b", "B", 1)}, "@b y x"},
        BuildCase{"lone_at_sign", "@ x @", {}, {ruleItem("a", "A", 0)}, "@ x @"},
        BuildCase{"mentions_and_fixed",
                  "@a and @b done",
                  {ruleItem("f", "Fixed", 0)},
                  {ruleItem("a", "A", 0), ruleItem("b", "B", 1)},
                  "A and B done\n\nFixed"},
        BuildCase{"blank_after_expansion", "@a ", {ruleItem("f", "F", 0)}, {ruleItem("a", "  ", 0)}, "F"}));

TEST(ExpandOptionalRulesTest, LeavesEmptyTextAndUnmatchedTextAlone)
{
    const QHash<QString, QString> contents{{QStringLiteral("a"), QStringLiteral("A")}};
    EXPECT_EQ(expandOptionalRules(QString(), contents), QString());
    // Tab and carriage return end a mention as a space does; the last "@a" has nothing after it
    // and stays.
    EXPECT_EQ(expandOptionalRules(QStringLiteral("@a\t@a\r\n@a"), contents), QStringLiteral("A\tA\r\n@a"));
    // The "@" need not begin a word, so the one inside "x@a" expands too.
    EXPECT_EQ(expandOptionalRules(QStringLiteral("x@a y"), contents), QStringLiteral("xA y"));
}

TEST(FindActiveReplyMentionTest, FindsTheMentionAroundTheCaret)
{
    struct Case {
        const char *text;
        qsizetype caret;
        std::optional<ReplyMentionMatch> expected;
    };
    // The range runs from the "@" to the next whitespace, "@", "#" or end of text, but the query
    // stops at the caret. For "hi @tone x" with the caret at 5 the range is 3 to 8 and the query
    // is "t". A caret right before the "@", past a delimiter, or outside 0 to the text length
    // gives no match.
    const Case cases[] = {
        {"hi @to", 6, ReplyMentionMatch{3, 6, QStringLiteral("to")}},
        {"hi @to", 4, ReplyMentionMatch{3, 6, QStringLiteral("")}},
        {"hi @tone x", 5, ReplyMentionMatch{3, 8, QStringLiteral("t")}},
        {"@a#b", 2, ReplyMentionMatch{0, 2, QStringLiteral("a")}},
        {"@ab@c", 2, ReplyMentionMatch{0, 3, QStringLiteral("a")}},
        {"x@a@b", 5, ReplyMentionMatch{3, 5, QStringLiteral("b")}},
        {"hi @to", 3, std::nullopt},
        {"hi @t o", 7, std::nullopt},
        {"#@", 1, std::nullopt},
        {"a#b", 3, std::nullopt},
        {"@a\nb", 4, std::nullopt},
        {"no mention", 10, std::nullopt},
        {"", 0, std::nullopt},
        {"@a", -1, std::nullopt},
        {"@a", 3, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(findActiveReplyMention(QString::fromUtf8(c.text), c.caret), c.expected) << c.text << " @" << c.caret;
}

TEST(InsertReplyRuleTokenTest, ReplacesTheMentionAndSpacesTheToken)
{
    struct Case {
        const char *text;
        qsizetype caret;
        const char *expected;
        qsizetype expectedCaret;
    };
    // A space is added after the token unless whitespace already follows. The line feed in "hi
    // @to\nnext" is therefore enough, while "#tag" gets a space in front of it. The whole mention
    // is replaced, even when the caret sits in its middle.
    const Case cases[] = {
        {"hi @to", 6, "hi @tone ", 9},
        {"hi @to\nnext", 6, "hi @tone\nnext", 8},
        {"hi @t x", 5, "hi @tone x", 8},
        {"@to#tag", 3, "@tone #tag", 6},
        {"@tone", 2, "@tone ", 6},
    };
    for (const Case &c : cases) {
        const QString text = QString::fromUtf8(c.text);
        const auto mention = findActiveReplyMention(text, c.caret);
        // The mention is dereferenced below, so a missing one has to stop the test here.
        ASSERT_TRUE(mention) << c.text;
        const QString result = insertReplyRuleToken(*mention, QStringLiteral("tone"), text);
        EXPECT_EQ(result, QString::fromUtf8(c.expected)) << c.text;
        // The new caret lies where the untouched tail begins. For "hi @t x" the result has 10
        // characters and the tail " x" has 2, which gives 8.
        EXPECT_EQ(result.size() - text.mid(mention->end).size(), c.expectedCaret) << c.text;
    }
}
