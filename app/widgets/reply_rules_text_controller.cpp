#include "widgets/reply_rules_text_controller.h"

#include "services/skills/reply_rule_scope.h"

#include <QtGui/QFont>
#include <QtGui/QTextCharFormat>
#include <QtGui/QTextDocument>

ReplyRulesTextController::ReplyRulesTextController(QTextDocument *document, QColor primary)
    : QSyntaxHighlighter(document)
    , m_primary(primary)
{
}

void ReplyRulesTextController::highlightBlock(const QString &text)
{
    // A block holds one line without its break; a token at its end is
    // completed by the break when another block follows.
    const bool followedByBreak = currentBlock().next().isValid();
    const QString line = followedByBreak ? text + u'\n' : text;
    QTextCharFormat token;
    token.setForeground(m_primary);
    token.setFontWeight(QFont::DemiBold);
    for (const ReplyRuleTokenRange &range : replyRuleTokenRanges(line))
        setFormat(int(range.start), int(range.length), token);
}
