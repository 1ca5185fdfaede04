/*
 * Serves reply rules at two moments: while a message is typed and when it is put together. During
 * typing, findActiveReplyMention() locates the mention at the caret and insertReplyRuleToken()
 * replaces it with a full "@name". For the outgoing message, buildReplyMessage() expands those
 * tokens through expandOptionalRules() and then appends the fixed rules. The two moments use
 * different stop characters: typing stops at four kinds of white space, expansion at all that
 * isReplyRuleSpace() accepts.
 */
#include "models/reply_message.h"

#include "models/reply_rules.h"

#include <QtCore/QStringList>

#include <algorithm>

namespace {

bool endsMentionName(QChar c)
{
    return isReplyRuleSpace(c) || c == QLatin1Char('@') || c == QLatin1Char('#');
}

// The characters at which the composer's mention scan stops.
bool isMentionStop(QChar c)
{
    return c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char(' ')
        || c == QLatin1Char('#');
}

bool startsWithComposerSpace(const QString &text)
{
    if (text.isEmpty())
        return false;
    const QChar c = text.front();
    return c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char(' ');
}

} // namespace

QString expandOptionalRules(const QString &text, const QHash<QString, QString> &contentByName)
{
    if (text.isEmpty())
        return text;
    // Matches "@([^\s@#]+)(?=\s)" left to right without overlap: a name run
    // followed by anything but white space cannot match at a shorter length
    // either, so the scan resumes at the next "@".
    QString result;
    result.reserve(text.size());
    // Marks how far the input has been written to the result. It moves only on a replacement, so
    // unmatched mentions are carried over with the plain text around them.
    qsizetype copied = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text.at(i) != QLatin1Char('@')) {
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < text.size() && !endsMentionName(text.at(end)))
            ++end;
        // Rejects a bare "@", a name ended by the text's end and one ended by "@" or "#". In "@a@b
        // " the first mention fails, the scan moves on and "@b" matches.
        if (end == i + 1 || end == text.size() || !isReplyRuleSpace(text.at(end))) {
            ++i;
            continue;
        }
        // Trimming can still shorten the name, because U+0085 does not end it but is trimmed; a
        // name made only of that character becomes empty and is not looked up.
        const QString name = text.mid(i + 1, end - i - 1).trimmed();
        const auto content = name.isEmpty() ? contentByName.constEnd() : contentByName.constFind(name);
        if (content != contentByName.constEnd()) {
            result += QStringView(text).mid(copied, i - copied);
            result += *content;
            copied = end;
        }
        i = end;
    }
    result += QStringView(text).mid(copied);
    return result;
}

QString buildReplyMessage(const QString &text, const ReplyRules &rules)
{
    // Trim only after expanding: in "Fix it @tests " the last space is what lets the mention
    // match, and trimming first would leave it unexpanded.
    const QString expanded = expandOptionalRules(text, rules.enabledOptionalContentByName()).trimmed();
    QStringList fixed;
    for (const ReplyRuleItem &rule : rules.enabledFixedRules()) {
        const QString content = rule.content.trimmed();
        if (!content.isEmpty())
            fixed.append(content);
    }
    QStringList parts;
    if (!expanded.isEmpty())
        parts.append(expanded);
    if (!fixed.isEmpty())
        parts.append(fixed.join(QStringLiteral("\n\n")));
    return parts.join(QStringLiteral("\n\n")).trimmed();
}

std::optional<ReplyMentionMatch> findActiveReplyMention(const QString &text, qsizetype caret)
{
    if (caret < 0 || caret > text.size())
        return std::nullopt;
    // With the caret at 6 in "hi @test", the walk left finds the "@" at 3, the token ends at 8 and
    // the query is "te". A caret at 0 starts at -1, so nothing is found.
    qsizetype start = caret - 1;
    for (; start >= 0; --start) {
        const QChar c = text.at(start);
        if (c == QLatin1Char('@'))
            break;
        if (isMentionStop(c))
            return std::nullopt;
    }
    if (start < 0)
        return std::nullopt;
    qsizetype end = caret;
    while (end < text.size() && !isMentionStop(text.at(end)) && text.at(end) != QLatin1Char('@'))
        ++end;
    return ReplyMentionMatch{start, end, text.mid(start + 1, caret - start - 1)};
}

QString insertReplyRuleToken(const ReplyMentionMatch &mention, const QString &ruleName, const QString &text)
{
    // The match may come from a text that has since become shorter, so both indexes are held
    // inside this one, with the end never before the start.
    const qsizetype start = std::clamp<qsizetype>(mention.start, 0, text.size());
    const qsizetype end = std::clamp<qsizetype>(mention.end, start, text.size());
    const QString rest = text.mid(end);
    const QString token = QLatin1Char('@') + ruleName;
    return text.left(start) + token + (startsWithComposerSpace(rest) ? QString() : QStringLiteral(" ")) + rest;
}
