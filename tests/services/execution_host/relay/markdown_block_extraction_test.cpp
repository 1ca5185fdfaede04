/*
 * Runs tables of Markdown samples through the block extractor and the fence line reader. The first
 * table gives streamed text and expects the finished blocks, each with the reason it was cut, plus
 * the text that must wait for more input. The second gives single lines and expects the fence
 * marker, run length and bareness, the properties that decide whether a line opens or closes a
 * fence in the first.
 */
#include "services/execution_host/relay/markdown_block_extraction.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Block {
    const char *text;
    const char *reason;
};

// In each case the block texts followed by the remainder spell out the input again, blank lines
// and carriage returns included, so extraction may neither drop nor normalise text.
struct ExtractionCase {
    // Becomes part of the test's name, so it must be unique within the table and hold no spaces or
    // punctuation.
    const char *name;
    const char *input;
    std::vector<Block> blocks;
    const char *remainder;
};

class MarkdownExtraction : public ::testing::TestWithParam<ExtractionCase> {};

TEST_P(MarkdownExtraction, CutsWholeBlocksAndKeepsTheRest)
{
    const ExtractionCase &c = GetParam();
    const MarkdownBlockExtraction extraction = extractCompletedMarkdownBlocks(QString::fromUtf8(c.input));
    QList<CompletedMarkdownBlock> expected;
    for (const Block &block : c.blocks)
        expected.append({QString::fromUtf8(block.text), QString::fromLatin1(block.reason)});
    // Compares order as well as content: blocks must come out in the order they stand in the
    // input.
    EXPECT_EQ(extraction.blocks, expected);
    EXPECT_EQ(extraction.remainder, QString::fromUtf8(c.remainder));
}

// A block is cut only when its end is certain. A paragraph ends at a blank line, or just before a
// fence or heading, while a heading ends with its own line. Inside a fence neither blank lines nor
// number signs count; only a bare run of the same marker, at least as long as the opening one,
// closes it, so three backticks are closed by four but four are not closed by three. "####### x"
// is ordinary text, and with no blank line after it the line stays in the remainder.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkdownExtraction,
    ::testing::Values(
        ExtractionCase{"ParagraphClosedByABlankLine", "One\ntwo\n\nThree", {{"One\ntwo\n\n", "markdown_paragraph"}},
                       "Three"},
        ExtractionCase{"UnterminatedLastLineStays", "Only a line without its feed", {}, "Only a line without its feed"},
        ExtractionCase{"BlankLinesBeforeAnythingJoinTheNextBlock",
                       "\n  \nText\n\n",
                       {{"\n  \nText\n\n", "markdown_paragraph"}},
                       ""},
        ExtractionCase{"FenceWithInfoStringHoldsItsBlankLineAndClosesOnALongerRun",
                       "```cpp\nint a;\n\nint b;\n````\nafter",
                       {{"```cpp\nint a;\n\nint b;\n````\n", "markdown_fence_closed"}},
                       "after"},
        ExtractionCase{"TildesDoNotCloseBackticks", "```\ncode\n~~~\n", {}, "```\ncode\n~~~\n"},
        ExtractionCase{"AShorterRunDoesNotClose", "````\ncode\n```\n", {}, "````\ncode\n```\n"},
        ExtractionCase{"AFenceLineWithTextDoesNotClose", "```\ncode\n``` more\n", {}, "```\ncode\n``` more\n"},
        ExtractionCase{"TildeFenceClosesOnTildes", "~~~\n# not a heading\n~~~\n", {{"~~~\n# not a heading\n~~~\n",
                                                                                   "markdown_fence_closed"}},
                       ""},
        ExtractionCase{"FourSpacesAreNoFence", "    ```\ntext\n\n", {{"    ```\ntext\n\n", "markdown_paragraph"}}, ""},
        ExtractionCase{"TextRightBeforeAFence",
                       "Intro line\n```\nx\n",
                       {{"Intro line\n", "markdown_block_before_fence"}},
                       "```\nx\n"},
        ExtractionCase{"ParagraphThenHeading",
                       "Body\n## Title\nnext",
                       {{"Body\n", "markdown_block_before_heading"}, {"## Title\n", "markdown_heading"}},
                       "next"},
        ExtractionCase{"OneNumberSignAloneIsAHeading", "#\n", {{"#\n", "markdown_heading"}}, ""},
        ExtractionCase{"SevenNumberSignsAreNoHeading", "####### x\n", {}, "####### x\n"},
        ExtractionCase{"NumberSignsGluedToTextAreNoHeading", "#tag\n", {}, "#tag\n"},
        ExtractionCase{"CarriageReturnsEndLinesToo",
                       "Para\r\n\r\n```js\r\nx\r\n```\r\n# H\r\n",
                       {{"Para\r\n\r\n", "markdown_paragraph"},
                        {"```js\r\nx\r\n```\r\n", "markdown_fence_closed"},
                        {"# H\r\n", "markdown_heading"}},
                       ""},
        ExtractionCase{"AnOpenFenceKeepsEverythingAfterIt",
                       "```\nline one\n\nline two",
                       {},
                       "```\nline one\n\nline two"}),
    [](const ::testing::TestParamInfo<ExtractionCase> &info) { return std::string(info.param.name); });

// For lines that are no fence, the marker, length and bareness are fillers that the test doesn't
// compare.
struct FenceCase {
    const char *line;
    bool isFence;
    char marker;
    // Counts the marker run alone: "   ~~~~~  " gives 5, without the spaces on either side.
    qsizetype length;
    // True when at most spaces follow the run; the "python" after three backticks makes it false.
    bool bare;
};

class MarkdownFenceLine : public ::testing::TestWithParam<FenceCase> {};

TEST_P(MarkdownFenceLine, ReadsMarkerLengthAndBareness)
{
    const FenceCase &c = GetParam();
    const std::optional<MarkdownFence> fence = markdownFence(QString::fromUtf8(c.line));
    // Must stop the test on a mismatch, since the comparison below dereferences the optional.
    ASSERT_EQ(fence.has_value(), c.isFence);
    if (c.isFence) {
        EXPECT_EQ(*fence, (MarkdownFence{QChar::fromLatin1(c.marker), c.length, c.bare}));
    }
}

// Covers the limits of a fence: three spaces of indentation pass and four don't, two markers are
// too few, and a mixed run such as "`~~" doesn't add up to three.
INSTANTIATE_TEST_SUITE_P(Cases, MarkdownFenceLine,
                         ::testing::Values(FenceCase{"```", true, '`', 3, true},
                                           FenceCase{"   ~~~~~  ", true, '~', 5, true},
                                           FenceCase{"```python", true, '`', 3, false},
                                           FenceCase{"``", false, 0, 0, false},
                                           FenceCase{"    ```", false, 0, 0, false},
                                           FenceCase{"`~~", false, 0, 0, false},
                                           FenceCase{"", false, 0, 0, false}));

} // namespace
