/*
 * Checks chat Markdown in two parts. The first parses a text with parseChatMarkdown, walks the
 * cmark tree recursively and writes it as one line, so a row can state the whole expected
 * structure as a string and a formula found in the wrong place shows up as a difference. The
 * second passes targets to launchExternalLink with a callback that records the URLs in place of
 * opening them.
 */
#include "markdown/chat_markdown.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cmark-gfm.h>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// A compact picture of the parsed tree: formulas as [m:…] (inline) and
// [M:…] (display), code spans in backticks, emphasis as * and **, soft
// breaks as " / ", blocks separated by " | ".
QString describeChatMarkdownNode(cmark_node *node);

// Calls describeChatMarkdownNode for each child, which calls back here for its own children. With
// the empty default separator adjoining text nodes run together, so the result does not depend on
// how the parser splits plain text.
QString describeChatMarkdownChildren(cmark_node *node, const QString &separator = {})
{
    QStringList parts;
    for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child))
        parts << describeChatMarkdownNode(child);
    return parts.join(separator);
}

QString describeChatMarkdownNode(cmark_node *node)
{
    // Asked before the node type, because a formula must not be described by whatever cmark type
    // carries it. The source is printed without its delimiters, so $x$ and \(x\) both give [m:x].
    if (const auto math = chatMathOf(node))
        return (math->display ? QStringLiteral("[M:") : QStringLiteral("[m:")) + math->source + QLatin1Char(']');
    // cmark returns null for nodes without a literal; QString::fromUtf8 turns that into an empty
    // string, so it can be read ahead of the switch.
    const QString literal = QString::fromUtf8(cmark_node_get_literal(node));
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_DOCUMENT:
        return describeChatMarkdownChildren(node, QStringLiteral(" | "));
    case CMARK_NODE_PARAGRAPH:
        return QStringLiteral("p(") + describeChatMarkdownChildren(node) + QLatin1Char(')');
    case CMARK_NODE_TEXT:
        return literal;
    case CMARK_NODE_CODE:
        return QLatin1Char('`') + literal + QLatin1Char('`');
    case CMARK_NODE_SOFTBREAK:
        return QStringLiteral(" / ");
    case CMARK_NODE_EMPH:
        return QLatin1Char('*') + describeChatMarkdownChildren(node) + QLatin1Char('*');
    case CMARK_NODE_STRONG:
        return QStringLiteral("**") + describeChatMarkdownChildren(node) + QStringLiteral("**");
    // The literal keeps its final newline, and an indented block has no info string, so it reads
    // code(:...) with nothing before the colon.
    case CMARK_NODE_CODE_BLOCK:
        return QStringLiteral("code(") + QString::fromUtf8(cmark_node_get_fence_info(node)) + QLatin1Char(':')
            + literal + QLatin1Char(')');
    case CMARK_NODE_LINK:
        return QStringLiteral("link(") + QString::fromUtf8(cmark_node_get_url(node)) + QStringLiteral(":")
            + describeChatMarkdownChildren(node) + QLatin1Char(')');
    // Tables, lists and other nodes show their cmark type name with comma-separated children, as
    // in list(item(...),item(...)). A literal is not printed here.
    default:
        return QString::fromUtf8(cmark_node_get_type_string(node)) + QLatin1Char('(')
            + describeChatMarkdownChildren(node, QStringLiteral(",")) + QLatin1Char(')');
    }
}

struct MathSyntaxCase {
    const char *name;
    const char *markdown;
    const char *expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MathSyntaxCase; without it a failing row is printed as raw bytes.
void PrintTo(const MathSyntaxCase &row, std::ostream *out)
{
    *out << row.name;
}

class ChatMathSyntax : public ::testing::TestWithParam<MathSyntaxCase> {};

TEST_P(ChatMathSyntax, ParsesTheNotationsAndLeavesEverythingElseAlone)
{
    const auto tree = parseChatMarkdown(QString::fromUtf8(GetParam().markdown));
    EXPECT_EQ(describeChatMarkdownNode(tree->root()), QString::fromUtf8(GetParam().expected));
}

// Backslashes are doubled for C++: the Markdown of escaped_backslash_is_no_opener is \\(x\\),
// where each pair is one escaped backslash, leaving the text \(x\). A leading digit alone does not
// make an amount, since $5x$ is a formula while $5-$6 is text. Display blocks lose the blanks or
// newlines next to their delimiters but keep inner line breaks, as between x and +y.
INSTANTIATE_TEST_SUITE_P(Cases, ChatMathSyntax, ::testing::Values(
    // Dollar signs
    MathSyntaxCase{"single_dollar_is_text_math", "area $5x$ here", "p(area [m:5x] here)"},
    MathSyntaxCase{"double_dollar_in_sentence_is_display", "so $$a+b$$ holds", "p(so [M:a+b] holds)"},
    MathSyntaxCase{"amounts_keep_their_dollars", "costs $5 and $10 today", "p(costs $5 and $10 today)"},
    MathSyntaxCase{"amount_range_with_bare_dash", "$5-$6", "p($5-$6)"},
    MathSyntaxCase{"amount_with_decimals_and_or", "price $3.50 or $4", "p(price $3.50 or $4)"},
    MathSyntaxCase{"escaped_dollars_are_text", "\\$x\\$ is not math", "p($x$ is not math)"},
    MathSyntaxCase{"unclosed_dollar_is_text", "a $x and more", "p(a $x and more)"},
    MathSyntaxCase{"no_formula_across_lines", "a $x\ny$ b", "p(a $x / y$ b)"},
    MathSyntaxCase{"blank_formula_is_text", "a $ $ b", "p(a $ $ b)"},
    MathSyntaxCase{"emphasis_markers_inside_math_stay_math", "$a*b$ and $c*d$", "p([m:a*b] and [m:c*d])"},
    MathSyntaxCase{"emphasis_around_math", "*$x$* and **\\(y\\)**", "p(*[m:x]* and **[m:y]**)"},
    // Backslash forms
    MathSyntaxCase{"paren_form_is_text_math", "\\(x^2\\) text", "p([m:x^2] text)"},
    MathSyntaxCase{"bracket_form_in_sentence_is_display", "see \\[y\\] here", "p(see [M:y] here)"},
    MathSyntaxCase{"two_bracket_formulas_on_one_line", "\\[a\\] + \\[b\\]", "p([M:a] + [M:b])"},
    MathSyntaxCase{"escaped_backslash_is_no_opener", "\\\\(x\\\\)", "p(\\(x\\))"},
    // Blocks
    MathSyntaxCase{"bracket_line_is_display_block", "  \\[ e=mc^2 \\]  ", "[M:e=mc^2]"},
    MathSyntaxCase{"dollar_block", "intro\n$$\na=b\n$$\nafter", "p(intro) | [M:a=b] | p(after)"},
    MathSyntaxCase{"bracket_block_keeps_lines", "\\[\nx\n+y\n\\]", "[M:x\n+y]"},
    MathSyntaxCase{"unclosed_dollar_block_is_text", "$$\na=b", "p($$ / a=b)"},
    MathSyntaxCase{"block_with_tildes_stays_whole", "$$\n~~~\n$$", "[M:~~~]"},
    // Code stays code
    MathSyntaxCase{"code_spans_keep_math_source", "`$x$` and `\\(y\\)`", "p(`$x$` and `\\(y\\)`)"},
    MathSyntaxCase{"double_backtick_span", "``a ` \\(b\\)`` \\(c\\)", "p(`a ` \\(b\\)` [m:c])"},
    MathSyntaxCase{"fenced_code_keeps_blocks", "```\n$$\na\n$$\n```", "code(:$$\na\n$$\n)"},
    MathSyntaxCase{"tilde_fence_keeps_backslash_forms", "~~~tex\n\\[x\\]\n~~~", "code(tex:\\[x\\]\n)"},
    MathSyntaxCase{"indented_code_keeps_forms", "text\n\n    \\(x\\)", "p(text) | code(:\\(x\\)\n)"},
    // Elsewhere in GitHub Markdown
    MathSyntaxCase{"math_in_table_cell", "| a | b |\n|---|---|\n| $x$ | 1 |",
                   "table(table_header(table_cell(a),table_cell(b)),table_row(table_cell([m:x]),table_cell(1)))"},
    MathSyntaxCase{"math_in_list_item", "- \\(x\\)\n- $y$", "list(item(p([m:x])),item(p([m:y])))"},
    MathSyntaxCase{"math_in_link_text", "[$x$](https://a.example)", "p(link(https://a.example:[m:x]))"},
    MathSyntaxCase{"forged_markers_are_dropped", "\xEE\x80\x80x\xEE\x80\x81", "p(x)"}),
    [](const auto &info) { return std::string(info.param.name); });

// source() must give back the text as it was passed in, with the formula's delimiters, whatever
// parsing did with them.
TEST(ChatMarkdownTree, KeepsItsSource)
{
    const QString source = QStringLiteral("# Title\n\n$x$");
    EXPECT_EQ(parseChatMarkdown(source)->source(), source);
}

} // namespace

#include "markdown/external_link.h"

#include <QtCore/QUrl>

namespace {

struct ExternalLinkCase {
    const char *target;
    const char *launched;  // empty: the launcher is not asked
};

class LaunchExternalLink : public ::testing::TestWithParam<ExternalLinkCase> {};

TEST_P(LaunchExternalLink, OnlyWebAndMailLinksReachTheLauncher)
{
    QStringList launched;
    launchExternalLink(QString::fromUtf8(GetParam().target), [&](const QUrl &url) { launched << url.toString(); });
    const QString expected = QString::fromUtf8(GetParam().launched);
    EXPECT_EQ(launched, expected.isEmpty() ? QStringList() : QStringList{expected});
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchExternalLink, ::testing::Values(
    ExternalLinkCase{"https://example.com/a?b=1", "https://example.com/a?b=1"},
    ExternalLinkCase{"  HTTP://example.com  ", "http://example.com"},
    ExternalLinkCase{"mailto:someone@example.com", "mailto:someone@example.com"},
    ExternalLinkCase{"javascript:alert(1)", ""},
    ExternalLinkCase{"file:///etc/passwd", ""},
    ExternalLinkCase{"vbscript:msgbox", ""},
    ExternalLinkCase{"ms-settings:privacy", ""},
    ExternalLinkCase{"/relative/path", ""},
    ExternalLinkCase{"", ""},
    ExternalLinkCase{"   ", ""},
    ExternalLinkCase{"http://exa mple.com", ""}));

} // namespace
