/*
 * Checks which parts of a text the controller marks as tokens, by reading the formats it leaves on
 * the layout of each text block. The document itself must stay unchanged.
 */
#include "widgets/reply_rules_text_controller.h"

#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtGui/QTextLayout>

#include <gtest/gtest.h>

namespace {

struct MarkedRange {
    int start;
    int length;

    friend bool operator==(const MarkedRange &, const MarkedRange &) = default;
};

// Also checks the colour and weight of each range on the way, so callers compare positions only.
// Positions count from the start of the block, not of the document.
std::vector<MarkedRange> markedRanges(const QTextBlock &block, const QColor &primary)
{
    std::vector<MarkedRange> ranges;
    for (const QTextLayout::FormatRange &range : block.layout()->formats()) {
        EXPECT_EQ(range.format.foreground().color(), primary);
        EXPECT_EQ(range.format.fontWeight(), 600);
        ranges.push_back(MarkedRange{range.start, range.length});
    }
    return ranges;
}

} // namespace

TEST(ReplyRulesTextControllerTest, MarksTokensThatABlankOrALineBreakCompletes)
{
    const QColor primary(0x33, 0x66, 0xff);
    QTextDocument document;
    ReplyRulesTextController controller(&document, primary);
    document.setPlainText(QStringLiteral("#pdf @rule\nsay #end"));
    // The test runs no event loop, so the marks are brought up to date by a direct call before
    // they are read.
    controller.rehighlight();

    const QTextBlock first = document.firstBlock();
    // "#pdf" covers 0 to 3 and is ended by the blank; "@rule" covers 5 to 9 and is ended by the
    // line break.
    EXPECT_EQ(markedRanges(first, primary), (std::vector<MarkedRange>{{0, 4}, {5, 5}}));
    // The last token of the text has nothing after it yet.
    EXPECT_TRUE(markedRanges(first.next(), primary).empty());

    document.setPlainText(QStringLiteral("say #end "));
    controller.rehighlight();
    // The added blank completes "#end" at 4, but is not part of the range.
    EXPECT_EQ(markedRanges(document.firstBlock(), primary), (std::vector<MarkedRange>{{4, 4}}));
    EXPECT_EQ(document.toPlainText(), QStringLiteral("say #end "));
}
