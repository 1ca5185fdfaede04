/*
 * Checks the filter that turns a reply's Markdown into the text that is archived. Closed code
 * blocks are dropped, inline code loses its backticks, special characters become HTML entities,
 * and lists, tables and rules are written back in one uniform layout. Short replies run as rows of
 * a table, a long one is compared as a whole, and the check for balanced fences has cases of its
 * own.
 */
#include "services/chat/reply_body_filter.h"

#include "support/text_fixture.h"

#include <gtest/gtest.h>

namespace {

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct FilterCase {
    const char *name;
    const char *reply;
    // Empty when nothing of the reply is left to archive.
    const char *archived;
};

class ReplyBodyFilterCases : public ::testing::TestWithParam<FilterCase> {};

} // namespace

TEST_P(ReplyBodyFilterCases, WritesTheReplyBackAsPlainMarkdown)
{
    EXPECT_EQ(ReplyBodyFilter::filter(q(GetParam().reply)), q(GetParam().archived));
}

// A lone carriage return ends a line too, so two in a row make a blank line. A fence that is never
// closed stays, and the text after it is not escaped: the quotes and <b> come out as they went in.
// The blank item 4 disappears but still counts, so the next one keeps its 5. The blank line
// between the paragraphs of a loose item goes, while the indent of three stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyBodyFilterCases,
    ::testing::Values(
        FilterCase{"windows_line_ends", "  First line\r\nsecond line\r\rlast\r\n", "First line\nsecond line\n\nlast"},
        FilterCase{"only_code", "```python\nprint(1)\n```", ""},
        FilterCase{"code_between_text", "Run:\n\n~~~\nmake\n~~~\n\nthen test.", "Run:\n\nthen test."},
        FilterCase{"unclosed_fence_kept", "Look:\r\n```js\nconst a = \"<b>\";\n", "Look:\n```js\nconst a = \"<b>\";"},
        FilterCase{"longer_fence_inside", "````\n```\nnot closed by a shorter fence\n```\n````\nafter", "after"},
        FilterCase{"entities", "Use `a < b && \"c\" > d` and 5 > 3 & \"x\" 'y'",
                   "Use a &lt; b &amp;&amp; &quot;c&quot; &gt; d and 5 &gt; 3 &amp; &quot;x&quot; 'y'"},
        FilterCase{"links", "See <https://example.com/a> or [the docs](https://docs.example/x) and https://b.example",
                   "See https://example.com/a or [the docs](https://docs.example/x) and https://b.example"},
        FilterCase{"task_list", "- [x] build\n- [ ] test *all*\n- plain",
                   "- [x] build\n- [ ] test *all*\n- plain"},
        FilterCase{"inline_styles", "**bold** _em_ ~~gone~~ ![logo](img.png) ![](empty.png)  \nnext",
                   "**bold** *em* ~~gone~~ ![logo](img.png) ![](empty.png)\nnext"},
        FilterCase{"ordered_start_and_blank_item", "3. three\n4. \n5. five", "3. three\n5. five"},
        FilterCase{"loose_item_paragraphs", "1. first\n\n   more\n2. second",
                   "1. first\n   more\n2. second"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReplyBodyFilter, ASampleReplyComesOutByteForByte)
{
    const QString reply = q("# Summary\r\n"
                            "\r\n"
                            "I changed **three** files:\r\n"
                            "\r\n"
                            "- `app/main.cpp`\r\n"
                            "  1. added the window\r\n"
                            "  2. removed `<old>`\r\n"
                            "- tests\r\n"
                            "\r\n"
                            "> Note: run it\r\n"
                            ">\r\n"
                            "> twice\r\n"
                            "\r\n"
                            "```bash\r\n"
                            "make test\r\n"
                            "```\r\n"
                            "\r\n"
                            "| File | Lines |\r\n"
                            "|:-----|------:|\r\n"
                            "| a\\|b | 10 |\r\n"
                            "| c |\r\n"
                            "\r\n"
                            "***\r\n"
                            "## Next\r\n"
                            "Done.\r\n");
    // Nested items are indented by four spaces, the column alignment is lost, and the row with one
    // cell is filled up to two. The bash block goes together with its blank line, *** becomes ---,
    // and headings get a blank line around them even where the reply had none.
    const QString archived = q("# Summary\n"
                               "\n"
                               "I changed **three** files:\n"
                               "\n"
                               "- app/main.cpp\n"
                               "    1. added the window\n"
                               "    2. removed &lt;old&gt;\n"
                               "- tests\n"
                               "\n"
                               "> Note: run it\n"
                               ">\n"
                               "> twice\n"
                               "\n"
                               "| File | Lines |\n"
                               "| --- | --- |\n"
                               "| a\\|b | 10 |\n"
                               "| c |  |\n"
                               "\n"
                               "---\n"
                               "\n"
                               "## Next\n"
                               "\n"
                               "Done.");
    EXPECT_EQ(ReplyBodyFilter::filter(reply), archived);
}

TEST(ReplyBodyFilter, FencesBalanceOnlyWithTheSameMarkerAtLeastAsLongAndNothingAfterIt)
{
    // A fence may be indented by up to three spaces, and the closing one may be longer than the
    // opening one and end in blanks. In the last row "```b" has text after the marker, so it is
    // content of the block and the third line closes it. Four spaces open nothing, so nothing is
    // left unclosed.
    const std::pair<const char *, bool> cases[] = {
        {"no fences", true},
        {"```\ncode\n```", true},
        {"   ~~~~\ncode\n~~~~~  ", true},
        {"```\ncode\n~~~", false},
        {"````\ncode\n```", false},
        {"```\ncode\n``` tail", false},
        {"    ```\nindented four spaces is no fence", true},
        {"```a\n```b\n```", true},
    };
    for (const auto &[text, balanced] : cases)
        EXPECT_EQ(ReplyBodyFilter::hasBalancedFences(q(text)), balanced) << text;
}
