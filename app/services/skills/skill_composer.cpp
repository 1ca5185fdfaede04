/*
 * Finds, inserts and cuts "#name" tokens in a message text, keeping no state between calls. While
 * the user types, findActiveSkillHash gives the query at the caret, and its match goes with the
 * same text to insertSkillToken. Removing a skill and resolving the message both rely on
 * findCompletedSkillTokens, so they agree on which tokens count.
 */
#include "services/skills/skill_composer.h"

#include <QtCore/QHash>

namespace {

// Just these four characters complete a token; other Unicode spaces, such as a no-break space,
// belong to its body.
bool isSkillTokenBlank(QChar c)
{
    return c == u'\t' || c == u'\n' || c == u'\r' || c == u' ';
}

// "#" and "@" end a body too: "@" starts a reply-rule mention.
bool endsSkillTokenBody(QChar c)
{
    return isSkillTokenBlank(c) || c == u'#' || c == u'@';
}

QString skillLookupKey(const QString &name)
{
    return name.trimmed().toLower();
}

} // namespace

// Walks left from the caret to the nearest "#" and gives up at a blank or "@". In "hi #pdf" with
// the caret at 6, start is 3, end is 7 and the query is "pd". Right after the "#" the query is
// empty but still a match.
std::optional<SkillHashMatch> findActiveSkillHash(const QString &text, qsizetype caret)
{
    if (caret < 0 || caret > text.size())
        return std::nullopt;
    qsizetype start = caret - 1;
    for (;; --start) {
        if (start < 0)
            return std::nullopt;
        const QChar c = text.at(start);
        if (c == u'#')
            break;
        if (isSkillTokenBlank(c) || c == u'@')
            return std::nullopt;
    }
    qsizetype end = caret;
    while (end < text.size() && !endsSkillTokenBody(text.at(end)))
        ++end;
    return SkillHashMatch{start, end, text.mid(start + 1, caret - start - 1)};
}

SkillTextEdit insertSkillToken(const SkillHashMatch &match, const QString &skillName, const QString &text)
{
    // Offsets that do not fit the text, as from a match made before an edit, change nothing and
    // put the caret at the end.
    if (match.start < 0 || match.end > text.size() || match.end < match.start)
        return SkillTextEdit{text, text.size()};
    const QString before = text.left(match.start);
    const QString after = text.mid(match.end);
    // A blank that already follows completes the token, so a second one is not added. "#pd"
    // becomes "#pdf " with the caret at 5, while "#pd x" becomes "#pdf x" with the caret at 4,
    // before the old blank.
    const QString separator = !after.isEmpty() && isSkillTokenBlank(after.front()) ? QString() : QStringLiteral(" ");
    const QString edited = before + u'#' + skillName + separator + after;
    return SkillTextEdit{edited, edited.size() - after.size()};
}

QList<CompletedSkillToken> findCompletedSkillTokens(const QString &text, const QList<InstalledSkill> &skills)
{
    QList<CompletedSkillToken> found;
    if (text.isEmpty())
        return found;
    QHash<QString, InstalledSkill> byName;
    // When two skills share a lookup key, the later one in the list wins.
    for (const InstalledSkill &skill : skills)
        byName.insert(skillLookupKey(skill.name), skill);
    QStringList seenIds;
    qsizetype position = 0;
    while (position < text.size() && found.size() < kMaxSkillsPerMessage) {
        if (text.at(position) != u'#') {
            ++position;
            continue;
        }
        qsizetype bodyEnd = position + 1;
        while (bodyEnd < text.size() && !endsSkillTokenBody(text.at(bodyEnd)))
            ++bodyEnd;
        // A body that ends at "#", "@" or the end of the text is not completed yet.
        if (bodyEnd < text.size() && isSkillTokenBlank(text.at(bodyEnd))) {
            const auto skill = byName.constFind(skillLookupKey(text.mid(position + 1, bodyEnd - position - 1)));
            // A repeated mention is not listed again, so resolveSkillComposer leaves it in the
            // text. The same goes for tokens beyond the limit.
            if (skill != byName.constEnd() && !seenIds.contains(skill->id)) {
                seenIds << skill->id;
                found.push_back(CompletedSkillToken{position, bodyEnd, *skill});
            }
            position = bodyEnd + 1;
        } else {
            // "#a#b ": the second "#" may start a completed token.
            position = bodyEnd;
        }
    }
    return found;
}

// Works on the listed tokens alone: a skill that is not among them leaves the text unchanged, with
// the caret at its end.
SkillTextEdit removeCompletedSkillToken(const QList<InstalledSkill> &skills, const QString &skillId,
                                        const QString &text)
{
    for (const CompletedSkillToken &token : findCompletedSkillTokens(text, skills)) {
        if (token.skill.id == skillId) {
            QString edited = text;
            edited.remove(token.start, token.end - token.start);
            return SkillTextEdit{edited, token.start};
        }
    }
    return SkillTextEdit{text, text.size()};
}

SkillComposerResolution resolveSkillComposer(const QString &text, const QList<InstalledSkill> &skills)
{
    const QList<CompletedSkillToken> tokens = findCompletedSkillTokens(text, skills);
    SkillComposerResolution resolution{text, {}};
    // Cuts from the back, because removing an earlier token first would shift the offsets of those
    // after it.
    for (auto token = tokens.crbegin(); token != tokens.crend(); ++token)
        resolution.text.remove(token->start, token->end - token->start);
    for (const CompletedSkillToken &token : tokens)
        resolution.skills.push_back(token.skill);
    return resolution;
}
