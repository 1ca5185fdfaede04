/*
 * Two table-driven tests: one picks the id for a session's project scope, the other finds the
 * ranges of rule tokens in a text. Each loop prints the failing row's value, since all rows share
 * one assertion.
 */
#include "services/skills/reply_rule_scope.h"

#include "models/push_session.h"

#include <gtest/gtest.h>

TEST(ReplyRuleScopeTest, ProjectScopeIdOfASession)
{
    struct Case {
        const char *bindingProjectId;
        const char *conversationProjectId;
        const char *projectId;
        const char *bindingProjectPath;
        const char *projectPath;
        const char *id;
        const char *expected;
    };
    // Each row drops the winner of the row before, which shows the order of precedence. In the
    // third, the binding path wins although "p-1" is set. Values are trimmed, so blanks count as
    // empty.
    const Case cases[] = {
        {" bp-1 ", "project_1a47e90b", "p-1", "/w/a", "/w/b", "s-1", "bp-1"},
        // The composer's conversation project comes before the project id.
        {"  ", " project_1a47e90b ", "p-1", "/w/a", "/w/b", "s-1", "project_1a47e90b"},
        {"", "", "p-1", " /w/a ", "/w/b", "s-1", "/w/a"},
        {"", "", "", "", " /w/b ", "s-1", "/w/b"},
        {"", "", "", "", "", " s-1 ", "s-1"},
        {"", "", "", "", "", "", ""},
    };
    for (const Case &c : cases) {
        PushSession session;
        session.bindingProjectId = QString::fromUtf8(c.bindingProjectId);
        session.conversationProjectId = QString::fromUtf8(c.conversationProjectId);
        session.projectId = QString::fromUtf8(c.projectId);
        session.bindingProjectPath = QString::fromUtf8(c.bindingProjectPath);
        session.projectPath = QString::fromUtf8(c.projectPath);
        session.id = QString::fromUtf8(c.id);
        EXPECT_EQ(projectScopeId(session), QString::fromUtf8(c.expected)) << c.expected;
    }
}

TEST(ReplyRuleScopeTest, HighlightsTokensOnceWhiteSpaceFollows)
{
    using Ranges = QList<ReplyRuleTokenRange>;
    struct Case {
        const char *text;
        Ranges expected;
    };
    // Ranges are start and length in QString units, not UTF-8 bytes: the last row gives {1, 3},
    // ended by the ideographic space. In "a#b@c d" the later marker at 3 starts the token. A bare
    // marker yields nothing.
    const Case cases[] = {
        {"#pdf @concise ok", Ranges{{0, 4}, {5, 8}}},
        {"#pdf", Ranges{}},
        {"@rule\nnext", Ranges{{0, 5}}},
        {"a#b@c d", Ranges{{3, 2}}},
        {"# @ ", Ranges{}},
        {"写#总结\u3000完", Ranges{{1, 3}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(replyRuleTokenRanges(QString::fromUtf8(c.text)), c.expected) << c.text;
}
