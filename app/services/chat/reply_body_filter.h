#pragma once

#include <QtCore/QString>

// Normalises an agent's final reply before it is archived: line ends become
// "\n", and a reply whose code fences are balanced is parsed as
// GitHub-flavoured Markdown and written back as plain Markdown without its
// code blocks (so a reply that is only code filters to nothing). Quotation
// marks, <, > and & of the text and of inline code come out as the entities
// &quot;, &lt;, &gt; and &amp;. A reply with an unclosed fence is kept as it
// is, only trimmed.
class ReplyBodyFilter {
public:
    ReplyBodyFilter() = delete;

    // Never fails: if parsing or rendering does, the normalised text is the
    // result.
    static QString filter(const QString &text);
    // Whether every fence (up to three spaces, then three or more backticks
    // or tildes) that opens is closed by a fence of the same character, at
    // least as long, with nothing after it.
    static bool hasBalancedFences(const QString &text);
};
