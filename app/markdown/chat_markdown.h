#pragma once

#include <QtCore/QString>

#include <memory>
#include <optional>

struct cmark_node;

// One formula of a reply: its TeX source and whether it is set as display
// (its own block, larger operators) or inline with the text.
struct ChatMath {
    QString source;
    bool display = false;

    friend bool operator==(const ChatMath &, const ChatMath &) = default;
};

// A reply parsed as GitHub-flavoured Markdown with the chat's four math
// notations ($…$, $$…$$, \(…\), \[…\] and the $$ / \[ blocks). The tree is
// cmark-gfm's; formulas are nodes that chatMathOf() recognises. Immutable
// once parsed, so one parse can serve every redraw of an unchanged message.
class ChatMarkdownTree {
public:
    ~ChatMarkdownTree();
    ChatMarkdownTree(const ChatMarkdownTree &) = delete;
    ChatMarkdownTree &operator=(const ChatMarkdownTree &) = delete;

    cmark_node *root() const { return m_root; }
    const QString &source() const { return m_source; }

private:
    friend std::shared_ptr<const ChatMarkdownTree> parseChatMarkdown(const QString &markdown);
    ChatMarkdownTree(QString source, cmark_node *root) : m_source(std::move(source)), m_root(root) {}

    QString m_source;
    cmark_node *m_root = nullptr;
};

// Never fails: text that is not valid Markdown is still a document of
// paragraphs.
std::shared_ptr<const ChatMarkdownTree> parseChatMarkdown(const QString &markdown);

// The formula a node holds (an inline formula, or a display block), none for
// any other node.
std::optional<ChatMath> chatMathOf(cmark_node *node);

// The backslash notations and the block forms rewritten into forms that the
// inline syntax reads back as formulas, leaving code fences, indented code and
// code spans as they are. Exposed for tests; parseChatMarkdown applies it.
QString rewriteChatMathNotations(const QString &markdown);

// Whether a span between single dollar signs reads as an amount of money
// ("$5 and $10", "$5-$6") rather than a formula.
bool looksLikeMoneySpan(const QString &span);

// The GitHub extensions and the chat's math syntax, as type names for
// isExtensionType checks of a walker.
bool isChatMarkdownExtensionType(cmark_node *node, const char *typeName);
