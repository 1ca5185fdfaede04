/*
 * Gives the composer and the rule pages their shared answers on which project a session belongs to
 * and which stretches of text count as tokens.
 */
#include "services/skills/reply_rule_scope.h"

#include "models/push_session.h"

#include <QtCore/QRegularExpression>

QString projectScopeId(const PushSession &session)
{
    for (const QString &candidate :
         {session.bindingProjectId, session.conversationProjectId, session.boundFolderPath(), session.id}) {
        const QString trimmed = candidate.trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return QString();
}

QList<ReplyRuleTokenRange> replyRuleTokenRanges(const QString &text)
{
    // The lookahead leaves the white space out of the match: "@ab #c d" gives start 0, length 3
    // and start 4, length 2.
    static const QRegularExpression token(QStringLiteral("[@#]([^\\s@#]+)(?=\\s)"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    QList<ReplyRuleTokenRange> ranges;
    for (auto it = token.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        ranges.push_back(ReplyRuleTokenRange{match.capturedStart(), match.capturedLength()});
    }
    return ranges;
}
