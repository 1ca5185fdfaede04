/*
 * Checks how `#name` tokens in a message select installed skills. While the user types,
 * `findActiveSkillHash` finds the unfinished token at the caret and `insertSkillToken` replaces it
 * with a full name followed by a space. That space completes the token, and only completed tokens
 * are found, resolved to skills or removed. Positions count from 0, and the end of a range lies
 * just behind its last character. The functions take text and skills as arguments and return new
 * values, so the tests need no fixture.
 */
#include "services/skills/skill_composer.h"

#include "core/errors.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

InstalledSkill skill(const char *id, const char *name)
{
    return InstalledSkill{QString::fromUtf8(id), QString::fromUtf8(name), QString(), true};
}

// Ids differ from names here, so a result shows that tokens match by name while skills are
// reported by id.
const QList<InstalledSkill> kPdfDoc{skill("pdf-id", "pdf"), skill("doc-id", "doc")};
// One more skill than a single message may select.
const QList<InstalledSkill> kFour{skill("a", "a"), skill("b", "b"), skill("c", "c"), skill("d", "d")};

QStringList idsOf(const QList<InstalledSkill> &skills)
{
    QStringList ids;
    for (const InstalledSkill &s : skills)
        ids << s.id;
    return ids;
}

} // namespace

TEST(InstalledSkillsSnapshotTest, ReadsTheAnswerLeniently)
{
    // Texts are trimmed and the number 42 becomes the id "42". Only a JSON `true` enables a skill;
    // the string "true" and the number 1 do not. Entries with a blank id or a null name, and
    // entries that are not objects, are dropped without an error.
    const InstalledSkillsSnapshot snapshot = InstalledSkillsSnapshot::fromJson(jsonFixture(R"({
        "skills": [
            {"id": " s1 ", "name": " Pdf ", "summary": " Reads PDFs ", "enabled": true, "price_micro": 5},
            {"id": 42, "name": "n42", "enabled": "true"},
            {"id": "  ", "name": "blank id"},
            {"id": "s3", "name": null},
            "not an object",
            {"id": "s4", "name": "four", "enabled": 1}
        ]})"));
    EXPECT_TRUE(snapshot.skillsEnabled);
    const QList<InstalledSkill> expected{
        InstalledSkill{QStringLiteral("s1"), QStringLiteral("Pdf"), QStringLiteral("Reads PDFs"), true},
        InstalledSkill{QStringLiteral("42"), QStringLiteral("n42"), QString(), false},
        InstalledSkill{QStringLiteral("s4"), QStringLiteral("four"), QString(), false},
    };
    EXPECT_EQ(snapshot.skills, expected);

    struct Case {
        const char *json;
        bool enabled;
    };
    // The overall switch works the other way round: it is on unless the answer holds a JSON
    // `false`, so null, a string or a missing key leave it on.
    for (const Case &c : {Case{R"({"skills_enabled": false})", false}, Case{R"({"skills_enabled": null})", true},
                          Case{R"({"skills_enabled": "false"})", true}, Case{R"({"skills": null})", true}}) {
        const InstalledSkillsSnapshot read = InstalledSkillsSnapshot::fromJson(jsonFixture(c.json));
        EXPECT_EQ(read.skillsEnabled, c.enabled) << c.json;
        EXPECT_TRUE(read.skills.isEmpty());
    }
    // A null list reads as empty, but an object in its place is an error.
    EXPECT_THROW(InstalledSkillsSnapshot::fromJson(jsonFixture(R"({"skills": {"id": "x"}})")), FormatError);
}

TEST(SkillComposerTest, FindsTheHashQueryUnderTheCaret)
{
    struct Case {
        const char *text;
        int caret;
        std::optional<SkillHashMatch> expected;
    };
    // The query ends at the caret, while the range runs on to the end of the word. In `say #pdx
    // here` with the caret at 7 the query is `pd`, and the range 4 to 8 takes in the `x`. A space
    // or an `@` ends a token, and a caret outside the text or before the hash finds nothing.
    const Case cases[] = {
        {"say #pdx here", 7, SkillHashMatch{4, 8, QStringLiteral("pd")}},
        {"say #pd", 7, SkillHashMatch{4, 7, QStringLiteral("pd")}},
        {"#", 1, SkillHashMatch{0, 1, QString()}},
        {"a#b@c", 3, SkillHashMatch{1, 3, QStringLiteral("b")}},
        {"say #pd", 8, std::nullopt},
        {"say #pd", -1, std::nullopt},
        {"say # pd", 8, std::nullopt},
        {"say #@pd", 8, std::nullopt},
        {"no hash", 7, std::nullopt},
        {"#x", 0, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(findActiveSkillHash(QString::fromUtf8(c.text), c.caret), c.expected) << c.text << " @" << c.caret;
}

TEST(SkillComposerTest, InsertsACompletedToken)
{
    const QString text = QStringLiteral("say #pdx here");
    // The text already has a space behind the token, so none is added and the caret stops before
    // it, at 4 + 4 = 8. In the two cases below a space is inserted and the caret lands behind it.
    EXPECT_EQ(insertSkillToken(*findActiveSkillHash(text, 7), QStringLiteral("pdf"), text),
              (SkillTextEdit{QStringLiteral("say #pdf here"), 8}));
    const QString atEnd = QStringLiteral("say #pd");
    EXPECT_EQ(insertSkillToken(*findActiveSkillHash(atEnd, 7), QStringLiteral("pdf"), atEnd),
              (SkillTextEdit{QStringLiteral("say #pdf "), 9}));
    const QString beforeHash = QStringLiteral("#pd#x");
    EXPECT_EQ(insertSkillToken(*findActiveSkillHash(beforeHash, 3), QStringLiteral("pdf"), beforeHash),
              (SkillTextEdit{QStringLiteral("#pdf #x"), 5}));
    // A match that no longer fits the text changes nothing.
    EXPECT_EQ(insertSkillToken(SkillHashMatch{2, 9, QString()}, QStringLiteral("pdf"), QStringLiteral("abc")),
              (SkillTextEdit{QStringLiteral("abc"), 3}));
    EXPECT_EQ(insertSkillToken(SkillHashMatch{2, 1, QString()}, QStringLiteral("pdf"), QStringLiteral("abc")),
              (SkillTextEdit{QStringLiteral("abc"), 3}));
}

TEST(SkillComposerTest, ResolvesCompletedTokens)
{
    struct Case {
        const char *text;
        QList<InstalledSkill> skills;
        const char *resolvedText;
        QStringList ids;
    };
    // A token counts once whitespace follows it; in `#pdf#doc ` that holds only for the second.
    // Resolving cuts out the token but keeps the whitespace, which is why three spaces remain
    // before `#d`. At most three skills are taken, and a fourth or repeated token stays in the
    // text. Names match regardless of case, and a hash may stand in the middle of a word.
    const Case cases[] = {
        {"#Pdf ", kPdfDoc, " ", {QStringLiteral("pdf-id")}},
        {"#pdf", kPdfDoc, "#pdf", {}},
        {"#pdf#doc ", kPdfDoc, "#pdf ", {QStringLiteral("doc-id")}},
        {"#a #b #c #d ", kFour, "   #d ", {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}},
        {"#a #a ", kFour, " #a ", {QStringLiteral("a")}},
        {"#pdf 总结这份文件", kPdfDoc, " 总结这份文件", {QStringLiteral("pdf-id")}},
        {"x#pdf\ty #nope\n", kPdfDoc, "x\ty #nope\n", {QStringLiteral("pdf-id")}},
        {"#pdf@ ", kPdfDoc, "#pdf@ ", {}},
        {"", kPdfDoc, "", {}},
    };
    for (const Case &c : cases) {
        const QString text = QString::fromUtf8(c.text);
        const SkillComposerResolution resolution = resolveSkillComposer(text, c.skills);
        EXPECT_EQ(resolution.text, QString::fromUtf8(c.resolvedText)) << c.text;
        EXPECT_EQ(idsOf(resolution.skills), c.ids) << c.text;
    }
    // Two skills sharing a name: the later one wins.
    const QList<InstalledSkill> twins{skill("first", "same"), skill("second", "Same")};
    EXPECT_EQ(idsOf(resolveSkillComposer(QStringLiteral("#same "), twins).skills), QStringList{QStringLiteral("second")});
    const QList<CompletedSkillToken> tokens = findCompletedSkillTokens(QStringLiteral("a #doc b"), kPdfDoc);
    ASSERT_EQ(tokens.size(), 1);
    // The hash is at index 2 and the range ends at 6, so the space that completes the token is not
    // part of it.
    EXPECT_EQ(tokens[0].start, 2);
    EXPECT_EQ(tokens[0].end, 6);
}

TEST(SkillComposerTest, RemovesTheTokenOfASkill)
{
    const QList<InstalledSkill> skills{skill("x", "X")};
    // Both spaces around the token stay and the caret goes to where it began. With an unknown id
    // or an uncompleted token the text is unchanged and the caret goes to its end.
    EXPECT_EQ(removeCompletedSkillToken(skills, QStringLiteral("x"), QStringLiteral("a #X b")),
              (SkillTextEdit{QStringLiteral("a  b"), 2}));
    EXPECT_EQ(removeCompletedSkillToken(skills, QStringLiteral("y"), QStringLiteral("a #X b")),
              (SkillTextEdit{QStringLiteral("a #X b"), 6}));
    EXPECT_EQ(removeCompletedSkillToken(skills, QStringLiteral("x"), QStringLiteral("a #X")),
              (SkillTextEdit{QStringLiteral("a #X"), 4}));
}
