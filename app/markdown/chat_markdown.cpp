/*
 * Turns a chat reply in Markdown into a cmark-gfm tree in which formulas can be told from ordinary
 * code. It works in two passes: a line-by-line rewrite turns bracket notations and display blocks
 * into private-use markers and tilde fences, then the parser runs with an inline syntax that makes
 * nodes from the markers and from dollar signs. The rewrite has to come first, because CommonMark
 * reads "\(" as an escaped parenthesis and would drop the backslash. Readers of the tree ask
 * chatMathOf, which recognises both the inline nodes and the fences by the same marks that the two
 * passes left.
 */
#include "markdown/chat_markdown.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <cmark-gfm_version.h>

#include <cstdint>

// The inline syntax reads the parser's input chunk, whose layout is not part
// of the public headers; the build pins the library version it was written
// against.
static_assert(CMARK_GFM_VERSION >> 8 == ((0 << 16) | (29 << 8) | 0),
              "the math syntax mirrors cmark-gfm 0.29.0's input chunk; check its layout before moving on");

namespace {

// Laid over the parser's own chunk by a cast in matchChatMathInline, so the order and widths of
// the fields must stay as they are, although alloc is not read here.
struct ChatMarkdownChunkView {
    unsigned char *data;
    int32_t len;
    int32_t alloc;
};

// Private-use code points mark the formulas that the rewrite pass found; the
// inline syntax turns them into formula nodes. They are removed from the input
// first, so a reply cannot forge them.
constexpr char16_t kInlineMathOpen = 0xE000;
constexpr char16_t kMathClose = 0xE001;
constexpr char16_t kDisplayMathOpen = 0xE002;
// In UTF-8 all three start with these two bytes; the third tells them apart.
constexpr unsigned char kMarkerLead0 = 0xEE;
// U+E000, U+E001 and U+E002 encode as EE 80 80, EE 80 81 and EE 80 82. Changing a code point above
// means changing these bytes with it.
constexpr unsigned char kMarkerLead1 = 0x80;
constexpr unsigned char kInlineOpenTail = 0x80;
constexpr unsigned char kCloseTail = 0x81;
constexpr unsigned char kDisplayOpenTail = 0x82;

const char kMathExtensionName[] = "tovira_latex";
// Display blocks travel through the parser as tilde fences with this info
// string, which keeps their text literal.
const QString &displayFenceInfo()
{
    static const QString info{QChar(kDisplayMathOpen)};
    return info;
}

// Marks a code-span node as a formula; the pointer value is never followed.
void *const kInlineMathTag = reinterpret_cast<void *>(std::uintptr_t{1});
void *const kDisplayMathTag = reinterpret_cast<void *>(std::uintptr_t{2});

// Declared early because the nodes point to the extension while the extension's match function
// makes the nodes.
cmark_syntax_extension *chatMathExtension();

// A formula is a code node, so its text stays literal and has no children. The extension pointer
// sets it apart from a real code span, and the user data says whether it is display math. The
// literal is copied into the node, so the byte array may be a temporary.
cmark_node *makeMathNode(cmark_parser *parser, const QByteArray &formula, bool display)
{
    cmark_node *node = cmark_node_new_with_mem(CMARK_NODE_CODE, cmark_get_default_mem_allocator());
    cmark_node_set_literal(node, formula.constData());
    cmark_node_set_syntax_extension(node, chatMathExtension());
    cmark_node_set_user_data(node, display ? kDisplayMathTag : kInlineMathTag);
    (void)parser;
    return node;
}

cmark_node *makeTextNode(const QByteArray &text)
{
    cmark_node *node = cmark_node_new_with_mem(CMARK_NODE_TEXT, cmark_get_default_mem_allocator());
    cmark_node_set_literal(node, text.constData());
    return node;
}

// Finds `needle` in [from, end) of the chunk, not crossing a line break;
// -1 when absent.
int findOnLine(const ChatMarkdownChunkView &chunk, int from, const char *needle, int needleLength)
{
    // Works in bytes, not characters. The bound keeps the whole needle inside the chunk before
    // memcmp reads it.
    for (int i = from; i + needleLength <= chunk.len; ++i) {
        if (chunk.data[i] == '\n' || chunk.data[i] == '\r')
            return -1;
        if (memcmp(chunk.data + i, needle, size_t(needleLength)) == 0)
            return i;
    }
    return -1;
}

bool isBlankUtf8(const QByteArray &text)
{
    return QString::fromUtf8(text).trimmed().isEmpty();
}

// Called by cmark at each '$' and each EE byte. Returning null leaves the offset untouched, so the
// character falls back to cmark's own handling; returning a node requires the offset to be moved
// past the whole match first, or the same bytes would be read again.
cmark_node *matchChatMathInline(cmark_syntax_extension *, cmark_parser *parser, cmark_node *,
                                unsigned char character, cmark_inline_parser *inlineParser)
{
    const auto &chunk = *reinterpret_cast<const ChatMarkdownChunkView *>(cmark_inline_parser_get_chunk(inlineParser));
    const int start = cmark_inline_parser_get_offset(inlineParser);
    const auto bytes = [&](int from, int to) {
        return QByteArray(reinterpret_cast<const char *>(chunk.data + from), to - from);
    };

    if (character == kMarkerLead0) {
        // EE begins every code point from U+E000 to U+EFFF, so other private-use characters arrive
        // here too and are turned away by their second or third byte.
        if (start + 3 > chunk.len || chunk.data[start + 1] != kMarkerLead1)
            return nullptr;
        const unsigned char tail = chunk.data[start + 2];
        if (tail != kInlineOpenTail && tail != kDisplayOpenTail)
            return nullptr;
        const char close[] = {char(kMarkerLead0), char(kMarkerLead1), char(kCloseTail)};
        const int end = findOnLine(chunk, start + 3, close, 3);
        if (end < 0)
            return nullptr;
        // The formula is taken whole up to the closing marker, so dollar signs, asterisks and
        // underscores inside it are not read as Markdown.
        cmark_inline_parser_set_offset(inlineParser, end + 3);
        return makeMathNode(parser, bytes(start + 3, end), tail == kDisplayOpenTail);
    }
    if (character != '$')
        return nullptr;

    // $$…$$ on one line: display math.
    if (start + 1 < chunk.len && chunk.data[start + 1] == '$') {
        // The search starts one byte into the formula, so at least one byte lies between the
        // pairs. In "$$x$$" from offset 0 the close is found at 3, the formula is bytes 2 to 3 and
        // the offset moves to 5; "$$$$" finds no close.
        const int end = findOnLine(chunk, start + 3, "$$", 2);
        if (end < 0)
            return nullptr;
        const QByteArray formula = bytes(start + 2, end);
        cmark_inline_parser_set_offset(inlineParser, end + 2);
        if (isBlankUtf8(formula))
            return makeTextNode(bytes(start, end + 2));
        return makeMathNode(parser, formula, true);
    }
    // $…$ on one line, holding no dollar sign: inline math unless it reads
    // as an amount, whose dollar signs then stay text as a whole.
    const int end = findOnLine(chunk, start + 2, "$", 1);
    if (end < 0)
        return nullptr;
    const QByteArray formula = bytes(start + 1, end);
    cmark_inline_parser_set_offset(inlineParser, end + 1);
    // The text node takes in both dollar signs. For "$5-$6" the span is "5-", so "$5-$" becomes
    // text and the second dollar sign cannot open a formula with a later one.
    if (isBlankUtf8(formula) || looksLikeMoneySpan(QString::fromUtf8(formula)))
        return makeTextNode(bytes(start, end + 1));
    return makeMathNode(parser, formula, false);
}

// One extension serves the whole process, made on first use. chatMathOf compares nodes against
// this pointer, so a second instance would make its formulas unrecognisable.
cmark_syntax_extension *chatMathExtension()
{
    static cmark_syntax_extension *extension = [] {
        cmark_syntax_extension *made = cmark_syntax_extension_new(kMathExtensionName);
        cmark_mem *mem = cmark_get_default_mem_allocator();
        cmark_llist *special = nullptr;
        // cmark calls the match function only at characters listed here; a new opening character
        // must be added to this list as well as handled there.
        special = cmark_llist_append(mem, special, reinterpret_cast<void *>(std::uintptr_t{'$'}));
        special = cmark_llist_append(mem, special, reinterpret_cast<void *>(std::uintptr_t{kMarkerLead0}));
        cmark_syntax_extension_set_special_inline_chars(made, special);
        cmark_syntax_extension_set_match_inline_func(made, matchChatMathInline);
        return made;
    }();
    return extension;
}

struct ChatMarkdownParserFree {
    void operator()(cmark_parser *parser) const { cmark_parser_free(parser); }
};

// --- the rewrite pass ---

const QRegularExpression &fenceOpenPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^ {0,3}(`{3,}|~{3,})(.*)$"));
    return pattern;
}

// A gate for the block forms: "$$" or "\[" alone on a line, or a line that runs from "\[" to "\]".
// A line such as "$$x$$" does not match and is left to the inline syntax.
const QRegularExpression &blockMathStartPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*(?:\\$\\$\\s*|\\\\\\[\\s*|\\\\\\[.+\\\\\\]\\s*)$"));
    return pattern;
}

// The capture is greedy and reaches the last "\]" of the line, so the caller must check that no
// other "\]" lies within it.
const QRegularExpression &oneLineDisplayPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*\\\\\\[(.+)\\\\\\]\\s*$"));
    return pattern;
}

const QRegularExpression &blockOpenerPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*(\\$\\$|\\\\\\[)\\s*$"));
    return pattern;
}

const QRegularExpression &listItemPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^\\s{0,3}(?:[-*+]|\\d{1,9}[.)])(?:\\s|$)"));
    return pattern;
}

// Counts columns with tab stops every four, as CommonMark does: a space and then a tab give 1 + 3
// = 4 columns, not 5.
int leadingColumns(const QString &line)
{
    int columns = 0;
    for (const QChar c : line) {
        if (c == QLatin1Char(' '))
            ++columns;
        else if (c == QLatin1Char('\t'))
            columns += 4 - columns % 4;
        else
            break;
    }
    return columns;
}

QString leadingWhitespace(const QString &line)
{
    int i = 0;
    while (i < line.size() && (line[i] == QLatin1Char(' ') || line[i] == QLatin1Char('\t')))
        ++i;
    return line.left(i);
}

// The fence is one tilde longer than the longest run that starts a body line, and at least three
// long, so no line of the formula can close it. A body line "~~~~" gives a fence of five.
void appendDisplayFence(QStringList &out, const QString &indent, const QStringList &body)
{
    int longest = 0;
    for (const QString &line : body) {
        const QString trimmed = line.trimmed();
        int run = 0;
        while (run < trimmed.size() && trimmed[run] == QLatin1Char('~'))
            ++run;
        longest = std::max(longest, run);
    }
    const QString fence(std::max(3, longest + 1), QLatin1Char('~'));
    out << indent + fence + displayFenceInfo();
    out << body;
    out << indent + fence;
}

// Rewrites \(…\) and \[…\] inside a run of paragraph text, leaving code
// spans and backslash escapes as they are.
QString rewriteInlineNotations(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text[i];
        if (c == QLatin1Char('\\') && i + 1 < n) {
            const QChar next = text[i + 1];
            if (next == QLatin1Char('(') || next == QLatin1Char('[')) {
                const QString close = next == QLatin1Char('(') ? QStringLiteral("\\)") : QStringLiteral("\\]");
                // Starting at i + 3 demands at least one character inside, so "\(\)" is not a
                // formula. For "\(x\)" at 0 the close is at 3, one character is copied between the
                // markers and reading goes on at 5.
                const qsizetype end = text.indexOf(close, i + 3);
                const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), i);
                if (end >= 0 && (lineEnd < 0 || end < lineEnd)) {
                    out += QChar(next == QLatin1Char('(') ? kInlineMathOpen : kDisplayMathOpen);
                    out += QStringView(text).mid(i + 2, end - i - 2);
                    out += QChar(kMathClose);
                    i = end + 2;
                    continue;
                }
            }
            // The backslash and the character after it are copied as a pair. In "\\(" the first
            // two characters go together, so the parenthesis that follows no longer has a
            // backslash to open a formula.
            out += c;
            out += next;
            i += 2;
            continue;
        }
        if (c == QLatin1Char('`')) {
            qsizetype run = 0;
            while (i + run < n && text[i + run] == QLatin1Char('`'))
                ++run;
            // The closing run has the same length exactly.
            qsizetype j = i + run;
            qsizetype closeAt = -1;
            while (j < n) {
                if (text[j] != QLatin1Char('`')) {
                    ++j;
                    continue;
                }
                qsizetype other = 0;
                while (j + other < n && text[j + other] == QLatin1Char('`'))
                    ++other;
                if (other == run) {
                    closeAt = j;
                    break;
                }
                j += other;
            }
            // With no closing run only the opening backticks are copied, and the text after them
            // is still searched for formulas. In "``a`b``" the single backtick is skipped, the
            // close is at 5 and everything up to 7 is copied unchanged.
            const qsizetype copyTo = closeAt >= 0 ? closeAt + run : i + run;
            out += QStringView(text).mid(i, copyTo - i);
            i = copyTo;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

} // namespace

// Takes the text between two dollar signs, without them. "5 and " and "1,000" read as amounts,
// while "5x" and "2+3" do not; a bare number counts as an amount, so "$5$" stays text.
bool looksLikeMoneySpan(const QString &span)
{
    // Digits with separators, optionally followed by a joining word or a
    // dash; a dash needs no blanks around it ("$5-$6").
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*\\d[\\d,.]*(?:\\s+(?:and|or|to|through)\\s*|\\s*[-\\x{2013}\\x{2014}]\\s*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(span).hasMatch();
}

// Walks the lines with just enough block structure to know what is code: fenced and indented code
// passes through unchanged, display blocks become fences, and the rest is gathered for the inline
// rewrite. Each branch that writes to out directly must flush the gathered text first, or have
// none waiting, to keep the lines in order.
QString rewriteChatMathNotations(const QString &markdown)
{
    QString cleaned = markdown;
    cleaned.remove(QChar(kInlineMathOpen));
    cleaned.remove(QChar(kMathClose));
    cleaned.remove(QChar(kDisplayMathOpen));
    cleaned.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QStringList lines = cleaned.split(QLatin1Char('\n'));

    QStringList out;
    // Gathered rather than rewritten line by line, since a code span may run over a line break.
    QStringList paragraph;  // text lines waiting for the inline rewrite
    const auto flushParagraph = [&] {
        if (paragraph.isEmpty())
            return;
        out << rewriteInlineNotations(paragraph.join(QLatin1Char('\n'))).split(QLatin1Char('\n'));
        paragraph.clear();
    };

    QChar fenceChar;
    // Above zero while inside a code fence, holding the length of its opening run. A fence that is
    // never closed lasts to the end of the text.
    int fenceLength = 0;
    bool previousBlank = true;
    bool inIndentedCode = false;
    bool inList = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (fenceLength > 0) {
            out << line;
            const QString trimmed = line.trimmed();
            // A closing line has fewer than four columns of indent and only the fence's own
            // character, at least as many as opened it: "````" closes "```", "~~~" does not.
            if (leadingColumns(line) < 4 && trimmed.size() >= fenceLength
                && trimmed == QString(trimmed.size(), fenceChar))
                fenceLength = 0;
            continue;
        }
        const bool blank = line.trimmed().isEmpty();
        if (blank) {
            flushParagraph();
            out << line;
            previousBlank = true;
            continue;
        }
        const int indent = leadingColumns(line);
        // A list goes on over blank lines until an unindented line follows one. Until then deeply
        // indented lines count as the item's content, so their formulas are rewritten.
        if (indent < 4 && listItemPattern().match(line).hasMatch())
            inList = true;
        else if (indent == 0 && previousBlank)
            inList = false;
        // Indented code: after a blank line (or more of it), outside a list.
        if (indent >= 4 && !inList && (previousBlank || inIndentedCode) && paragraph.isEmpty()) {
            inIndentedCode = true;
            out << line;
            previousBlank = false;
            continue;
        }
        inIndentedCode = false;
        previousBlank = false;

        if (const auto fence = fenceOpenPattern().match(line); fence.hasMatch()) {
            const QString marks = fence.captured(1);
            // The info string of a backtick fence may not hold a backtick. "```a```" on one line
            // is therefore a code span and goes on as text.
            if (marks[0] == QLatin1Char('~') || !fence.captured(2).contains(QLatin1Char('`'))) {
                flushParagraph();
                fenceChar = marks[0];
                fenceLength = int(marks.size());
                out << line;
                continue;
            }
        }
        if (blockMathStartPattern().match(line).hasMatch()) {
            // The one-line form holds no "\]" inside, so "\[a\] + \[b\]" is
            // two formulas within a line of text.
            if (const auto whole = oneLineDisplayPattern().match(line);
                whole.hasMatch() && !whole.captured(1).contains(QStringLiteral("\\]"))) {
                flushParagraph();
                appendDisplayFence(out, leadingWhitespace(line), {whole.captured(1).trimmed()});
                continue;
            }
            if (const auto opener = blockOpenerPattern().match(line); opener.hasMatch()) {
                static const QRegularExpression dollarClose(QStringLiteral("^\\s*\\$\\$\\s*$"));
                static const QRegularExpression bracketClose(QStringLiteral("^\\s*\\\\\\]\\s*$"));
                const QRegularExpression &close = opener.captured(1) == QStringLiteral("$$") ? dollarClose : bracketClose;
                qsizetype closeAt = -1;
                // The search runs over blank lines as well, and each opener accepts only its own
                // kind of close. Nothing is flushed until a close is found, so an unclosed opener
                // can still join the waiting text.
                for (qsizetype j = i + 1; j < lines.size(); ++j) {
                    if (close.match(lines[j]).hasMatch()) {
                        closeAt = j;
                        break;
                    }
                }
                if (closeAt >= 0) {
                    flushParagraph();
                    const QStringList body = lines.mid(i + 1, closeAt - i - 1);
                    QStringList trimmedBody{body.join(QLatin1Char('\n')).trimmed()};
                    appendDisplayFence(out, leadingWhitespace(line), trimmedBody.first().split(QLatin1Char('\n')));
                    i = closeAt;
                    continue;
                }
                // Unclosed: the opener stays text and the lines after it are
                // read as usual.
            }
        }
        paragraph << line;
    }
    // Text that reaches the end without a blank line after it is still waiting here.
    flushParagraph();
    return out.join(QLatin1Char('\n'));
}

// Frees the root and with it every node below, so a node pointer is valid only as long as its tree
// is held.
ChatMarkdownTree::~ChatMarkdownTree()
{
    if (m_root)
        cmark_node_free(m_root);
}

std::shared_ptr<const ChatMarkdownTree> parseChatMarkdown(const QString &markdown)
{
    // Must come before the lookups by name below, which find only registered extensions. The math
    // syntax is attached by pointer and needs no registration.
    cmark_gfm_core_extensions_ensure_registered();
    std::unique_ptr<cmark_parser, ChatMarkdownParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
    // The math syntax first, so that a dollar sign is tried as math before
    // anything else sees it.
    cmark_parser_attach_syntax_extension(parser.get(), chatMathExtension());
    for (const char *name : {"table", "strikethrough", "autolink", "tasklist"}) {
        if (cmark_syntax_extension *extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
    const QByteArray utf8 = rewriteChatMathNotations(markdown).toUtf8();
    cmark_parser_feed(parser.get(), utf8.constData(), size_t(utf8.size()));
    cmark_node *root = cmark_parser_finish(parser.get());
    // The tree gets the Markdown as it was given, not the rewritten text with its markers. The
    // finished nodes do not depend on the parser, which is freed on return.
    return std::shared_ptr<const ChatMarkdownTree>(new ChatMarkdownTree(markdown, root));
}

// Answers for both shapes a formula takes in the tree, and gives nothing for a null node or
// ordinary code. The result holds its own copy of the text and may outlive the tree.
std::optional<ChatMath> chatMathOf(cmark_node *node)
{
    if (!node)
        return std::nullopt;
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_CODE && cmark_node_get_syntax_extension(node) == chatMathExtension()) {
        const bool display = cmark_node_get_user_data(node) == kDisplayMathTag;
        return ChatMath{QString::fromUtf8(cmark_node_get_literal(node)), display};
    }
    // The literal of a fenced block ends with a line break, which the trim removes. Such a block
    // is always display math.
    if (type == CMARK_NODE_CODE_BLOCK && QString::fromUtf8(cmark_node_get_fence_info(node)) == displayFenceInfo())
        return ChatMath{QString::fromUtf8(cmark_node_get_literal(node)).trimmed(), true};
    return std::nullopt;
}

// Compares names because cmark-gfm hands out the type numbers of extension nodes, such as "table",
// when the extensions are registered.
bool isChatMarkdownExtensionType(cmark_node *node, const char *typeName)
{
    return qstrcmp(cmark_node_get_type_string(node), typeName) == 0;
}
