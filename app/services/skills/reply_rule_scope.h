#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

struct PushSession;

// The id under which a session's project keeps its reply rules: the first
// non-blank of the binding project id, the conversation project id, the
// bound folder path and the session id, each trimmed. The composer and the
// rule pages both use it, so that rules edited on the pages reach the
// composer of every session of that project.
QString projectScopeId(const PushSession &session);

// A "@" or "#" token that white space follows, as the composer highlights
// it: exactly the tokens that the reply-rule and skill operations act on.
struct ReplyRuleTokenRange {
    qsizetype start = 0;
    qsizetype length = 0;

    friend bool operator==(const ReplyRuleTokenRange &, const ReplyRuleTokenRange &) = default;
};

// The tokens of the text in order; a token at the very end stays plain.
QList<ReplyRuleTokenRange> replyRuleTokenRanges(const QString &text);
