/*
 * Exercises the composer's suggestions for "#" skills and "@" reply rules over a real text model.
 * Edits and focus changes reach the state by signals, and it answers with the trigger at the
 * caret, the candidates to offer and, for some edits, a completed name written back into the text.
 * Skills and rules come from a source that holds each answer, so a test can change the session or
 * start another load before an answer arrives. A virtual clock decides when the delay after losing
 * focus is over.
 */
#include "providers/composer/composer_suggestions.h"

#include "core/completer.h"
#include "core/virtual_clock.h"
#include "models/push_session.h"
#include "providers/composer/composer_text_model.h"
#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <deque>

namespace {

// Answers are held until the test completes them, so that it decides the
// order in which overlapping loads finish.
class HeldSuggestionSources final : public ComposerSuggestionSources {
public:
    QCoro::Task<Json> installedSkills() override
    {
        const Completer<Json> answer;
        // The stored copy shares its state with the one awaited below. Completing the entry in the
        // deque therefore resumes the load; front() is the oldest request and back() the latest.
        skillAnswers.push_back(answer);
        co_return co_await answer;
    }
    QCoro::Task<Json> effectiveReplyRules(QString scopeId) override
    {
        // Recorded before the wait, so a test can check the requested scope while the answer is
        // still open.
        ruleScopes.append(scopeId);
        const Completer<Json> answer;
        ruleAnswers.push_back(answer);
        co_return co_await answer;
    }

    std::deque<Completer<Json>> skillAnswers;
    std::deque<Completer<Json>> ruleAnswers;
    QStringList ruleScopes;
};

// The flag switches skills as a whole. The single skills are always marked enabled here; a test
// that needs a disabled one edits the returned object.
Json skillsJson(const QStringList &names, bool enabled = true)
{
    Json skills = Json::array();
    for (const QString &name : names)
        skills.push_back({{"id", "id-" + name.toStdString()}, {"name", name.toStdString()}, {"enabled", true}});
    return Json{{"skills_enabled", enabled}, {"skills", skills}};
}

Json rulesJson(const QStringList &names)
{
    Json optional = Json::array();
    // Numbers the rules from 0 in the order given, so the list order and the order field agree.
    int order = 0;
    for (const QString &name : names) {
        optional.push_back({{"id", "rule-" + name.toStdString()},
                            {"name", name.toStdString()},
                            {"content", "content of " + name.toStdString()},
                            {"order", order++}});
    }
    return Json{{"reply_rules", {{"version", 1}, {"fixed_rules", Json::array()}, {"optional_rules", optional}}}};
}

class SuggestionsFixture {
public:
    SuggestionsFixture()
    {
        // Connected before the focus is set below, so that the state hears of this first focus
        // change too; without focus it opens no trigger.
        QObject::connect(&text, &ComposerTextModel::changed, &state, &ToviraComposerSuggestions::handleComposerChanged);
        QObject::connect(&text, &ComposerTextModel::focusChanged, &state,
                         &ToviraComposerSuggestions::handleComposerFocusChanged);
        text.setFocus(true);
    }

    void installSkills(const QStringList &names, bool enabled = true)
    {
        auto load = startTask(state.loadInstalledSkills(true));
        // The load just started is the newest request, hence back(). Completing it resumes the
        // load within the call, which is why done can be checked on the next line.
        sources.skillAnswers.back().complete(skillsJson(names, enabled));
        EXPECT_TRUE(load->done);
    }

    void installRules(const QStringList &names)
    {
        PushSession session;
        // Must be the selected session, since an answer for any other one is dropped.
        session.id = selected;
        auto load = startTask(state.loadReplyRules(session, true));
        sources.ruleAnswers.back().complete(rulesJson(names));
        EXPECT_TRUE(load->done);
    }

    // Types the text as one edit that grows (or shrinks) the field, with
    // the caret at the end unless given.
    void type(const QString &value, std::optional<qsizetype> caret = std::nullopt)
    {
        text.setTextWithCaret(value, caret.value_or(value.size()));
    }

    QStringList names(const QList<InstalledSkill> &skills) const
    {
        QStringList out;
        for (const InstalledSkill &skill : skills)
            out.append(skill.name);
        return out;
    }

    VirtualClock clock;
    ComposerTextModel text;
    HeldSuggestionSources sources;
    QString selected = QStringLiteral("s1");
    // Comes after the text, clock and sources it is given, so it is built after them and destroyed
    // before them. The lambda reads selected at each call, so assigning it switches the session.
    ToviraComposerSuggestions state{{text, clock, sources, [this] { return selected; }}};
};

// --- where a trigger stands ---

struct TriggerCase {
    const char *name;
    const char *text;
    // -1 stands for a field without a selection; the caret then counts as being at the end of the
    // text.
    qsizetype caret;
    bool focused;
    bool skillsEnabled;
    // A match holds the position of the sign, the end of the whole token and the query, which is
    // only the part left of the caret. "#code" with the caret at 4 gives 0, 5 and "cod".
    std::optional<SkillHashMatch> skill;
    std::optional<ReplyMentionMatch> mention;
};

class TriggerAtCaret : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(TriggerAtCaret, FollowsTheCaretTheFocusAndWhetherSkillsAreOffered)
{
    const TriggerCase &c = GetParam();
    SuggestionsFixture f;
    f.installSkills({QStringLiteral("code"), QStringLiteral("docs")}, c.skillsEnabled);
    // Set before typing, so that an unfocused row never opens a trigger and the closing delay
    // plays no part.
    f.text.setFocus(c.focused);
    f.type(QString::fromUtf8(c.text), c.caret);
    EXPECT_EQ(f.state.activeSkillTrigger(), c.skill);
    EXPECT_EQ(f.state.activeReplyMention(), c.mention);
}

// The nearest sign left of the caret wins: in "#a@b" with the caret at 4 the search meets "@" at 2
// and never gets to the "#", so the result is a mention with the query "b". A space in between
// ends the search with no trigger at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, TriggerAtCaret,
    ::testing::Values(
        TriggerCase{"HashAfterSpace", "hi #", 4, true, true, SkillHashMatch{3, 4, {}}, std::nullopt},
        TriggerCase{"NothingNeededBeforeTheHash", "abc#de", 6, true, true, SkillHashMatch{3, 6, "de"}, std::nullopt},
        TriggerCase{"CaretInsideTokenQueriesLeftPart", "#code", 4, true, true, SkillHashMatch{0, 5, "cod"},
                    std::nullopt},
        TriggerCase{"MentionWithoutSpaceBefore", "a@b", 3, true, true, std::nullopt, ReplyMentionMatch{1, 3, "b"}},
        TriggerCase{"HashSearchStopsAtAt", "#a@b", 4, true, true, std::nullopt, ReplyMentionMatch{2, 4, "b"}},
        TriggerCase{"SpaceEndsTheToken", "#code x", 7, true, true, std::nullopt, std::nullopt},
        TriggerCase{"NoFocusNoTrigger", "hi #co", 6, false, true, std::nullopt, std::nullopt},
        TriggerCase{"NoFocusNoMention", "hi @to", 6, false, true, std::nullopt, std::nullopt},
        TriggerCase{"SkillsOffNoHashTrigger", "hi #co", 6, true, false, std::nullopt, std::nullopt},
        TriggerCase{"NoSelectionCaretIsTheEnd", "x #do", -1, true, true, SkillHashMatch{2, 5, "do"},
                    std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ComposerSuggestions, HashOffersEveryInstalledSkillNotYetInTheTextInInstalledOrder)
{
    SuggestionsFixture f;
    f.installSkills({QStringLiteral("Code"), QStringLiteral("docs"), QStringLiteral("review")});
    // "docs" is already a token of the text, so the bare "#" at the end offers only the other two.
    f.type(QStringLiteral("#docs hi #"));
    EXPECT_EQ(f.names(f.state.skillSuggestions()), (QStringList{"Code", "review"}));
    EXPECT_EQ(f.names(f.state.selectedSkills()), QStringList{"docs"});
    // The query matches anywhere in a name and ignores case: "O" finds "Code". "docs" has the
    // letter too but is taken already, and "review" lacks it.
    f.type(QStringLiteral("#docs hi #O"));
    EXPECT_EQ(f.names(f.state.skillSuggestions()), QStringList{"Code"});
}

// --- typed completion ---

struct CompletionCase {
    const char *name;
    // The text before the edit under test. Whether the field grew from it to typed decides if a
    // completion may happen at all.
    const char *before;
    const char *typed;
    qsizetype caret;
    const char *expectedText;
    qsizetype expectedCaret;
};

class TypedCompletion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(TypedCompletion, CompletesOnlyAUniqueExactNameTypedAtTheTokensEnd)
{
    const CompletionCase &c = GetParam();
    SuggestionsFixture f;
    // "code" begins "code-review", as "brief" begins "brief-more" below. These pairs let the table
    // show that a name is not completed while a longer one could still be meant.
    f.installSkills({QStringLiteral("code"), QStringLiteral("code-review"), QStringLiteral("docs"),
                     QStringLiteral("alpha"), QStringLiteral("extra")});
    f.installRules({QStringLiteral("tone"), QStringLiteral("terse"), QStringLiteral("brief"),
                    QStringLiteral("brief-more")});
    f.type(QString::fromUtf8(c.before));
    // This second edit is the one under test. The first has to leave its text alone, so no row
    // starts with a finished unique name at the caret.
    f.type(QString::fromUtf8(c.typed), c.caret);
    EXPECT_EQ(f.text.text(), QString::fromUtf8(c.expectedText));
    EXPECT_EQ(f.text.selectionBase(), c.expectedCaret);
    EXPECT_EQ(f.text.selectionExtent(), c.expectedCaret);
}

// A completion writes the installed spelling and adds a space only if none follows: "#CODE-REVIEW"
// becomes "#code-review " with the caret at 13, while "@TERSE" before a line break becomes
// "@terse" with the caret still at 6. A skill token already followed by a space counts as complete
// and keeps its typed case, as in "#DOCS x". A fourth skill or a repeated one leaves the text as
// typed.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypedCompletion,
    ::testing::Values(
        CompletionCase{"LongerNameBlocksThePrefix", "#cod", "#code", 5, "#code", 5},
        CompletionCase{"CaseIgnoredNameAsInstalled", "#CODE-REVIE", "#CODE-REVIEW", 12, "#code-review ", 13},
        CompletionCase{"SpaceBehindAlreadyCompletesTheToken", "#DOC x", "#DOCS x", 5, "#DOCS x", 5},
        CompletionCase{"DeletingNeverCompletes", "#docsx", "#docs", 5, "#docs", 5},
        CompletionCase{"CaretInsideTokenNeverCompletes", "#dcs", "#docs", 2, "#docs", 2},
        CompletionCase{"FourthSkillIsRefused", "#alpha #docs #code-review #EXTR", "#alpha #docs #code-review #EXTRA",
                       32, "#alpha #docs #code-review #EXTRA", 32},
        CompletionCase{"SameSkillTwiceIsRefused", "#docs #doc", "#docs #docs", 11, "#docs #docs", 11},
        CompletionCase{"RuleCompletesWithItsName", "ask @TON", "ask @TONE", 9, "ask @tone ", 10},
        CompletionCase{"RuleCompletionKeepsTheRest", "@TERS\nrest", "@TERSE\nrest", 6, "@terse\nrest", 6},
        CompletionCase{"RulePrefixOfAnotherDoesNotComplete", "@brie", "@brief", 6, "@brief", 6}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ComposerSuggestions, ExactCandidateNeedsNoLongerNameBeginningWithIt)
{
    const QStringList names{QStringLiteral(" Code "), QStringLiteral("docs"), QStringLiteral("code")};
    // Case and outer spaces are ignored on both sides, so " Code " and "code" count as one name
    // and do not block each other.
    EXPECT_EQ(findUniqueExactComposerCandidate(QStringLiteral(" CODE "), names), QStringLiteral("code"));
    EXPECT_EQ(findUniqueExactComposerCandidate(QStringLiteral("do"), names), std::nullopt);
    EXPECT_EQ(findUniqueExactComposerCandidate(QStringLiteral("  "), names), std::nullopt);
    // Adding "codex" makes "code" the beginning of a longer name, so even the exact match is
    // withheld.
    EXPECT_EQ(findUniqueExactComposerCandidate(QStringLiteral("code"), names + QStringList{"codex"}), std::nullopt);
}

// --- the popup's choices and the chips ---

TEST(ComposerSuggestions, ChoosingFromThePopupReplacesTheWholeTokenAndKeepsTheLimit)
{
    SuggestionsFixture f;
    f.installSkills({QStringLiteral("code"), QStringLiteral("docs"), QStringLiteral("alpha"), QStringLiteral("extra")});
    // With the caret at 2 the query is only "c", yet the choice replaces all of "#cxde". The space
    // already there is kept and not doubled, which puts the caret at 5.
    f.type(QStringLiteral("#cxde tail"), 2);
    ASSERT_TRUE(f.state.activeSkillTrigger());
    f.state.selectSkill(f.state.installedSkills().at(0));
    EXPECT_EQ(f.text.text(), QStringLiteral("#code tail"));
    EXPECT_EQ(f.text.selectionBase(), 5);
    // The caret still touches the end of "#code", so the choice itself has to close the trigger;
    // otherwise the popup would stay open over a finished token.
    EXPECT_FALSE(f.state.activeSkillTrigger());
    EXPECT_TRUE(f.text.hasFocus());

    f.type(QStringLiteral("#code #docs #alpha #"));
    ASSERT_TRUE(f.state.activeSkillTrigger());
    const QString full = f.text.text();
    // Three skills are in the text, which is the limit; choosing "extra" as the fourth must change
    // nothing, not even the open "#".
    f.state.selectSkill(f.state.installedSkills().at(3));
    EXPECT_EQ(f.text.text(), full);

    f.state.removeSkill(QStringLiteral("id-docs"));
    // Only the token is cut out. The spaces on both sides of it stay, hence two in a row.
    EXPECT_EQ(f.text.text(), QStringLiteral("#code  #alpha #"));
    EXPECT_EQ(f.names(f.state.selectedSkills()), (QStringList{"code", "alpha"}));
}

TEST(ComposerSuggestions, ChoosingARuleInsertsItAndClosesTheMention)
{
    SuggestionsFixture f;
    f.installRules({QStringLiteral("tone"), QStringLiteral("terse")});
    f.type(QStringLiteral("say @t then"), 6);
    ASSERT_EQ(f.state.replyRuleSuggestions().size(), 2);
    // "t" left of the caret fits both rules, and the second in their order is "terse". The text up
    // to the end of "@terse" is 10 long, where the caret lands.
    f.state.selectReplyRule(f.state.replyRuleSuggestions().at(1));
    EXPECT_EQ(f.text.text(), QStringLiteral("say @terse then"));
    EXPECT_EQ(f.text.selectionBase(), 10);
    EXPECT_FALSE(f.state.activeReplyMention());
}

TEST(ComposerSuggestions, PresentationRevisionMovesOnlyWhenWhatIsShownChanges)
{
    SuggestionsFixture f;
    f.installSkills({QStringLiteral("code"), QStringLiteral("docs")});
    f.type(QStringLiteral("hello"));
    // The baseline is taken with nothing on show. Moving the caret and typing plain text must not
    // move the revision, while opening the popup moves it by exactly one, so listeners redraw
    // once.
    const int quiet = f.state.composerPresentationRevision();
    f.text.setSelection(2, 2);
    f.type(QStringLiteral("hello!"));
    EXPECT_EQ(f.state.composerPresentationRevision(), quiet);
    f.type(QStringLiteral("hello! #"));
    EXPECT_EQ(f.state.composerPresentationRevision(), quiet + 1);
    EXPECT_EQ(f.state.composerPresentationSnapshot().skillSuggestions.size(), 2);
}

TEST(ComposerSuggestions, LosingFocusClosesThePopupAfterTheDelayUnlessFocusCameBack)
{
    SuggestionsFixture f;
    f.installSkills({QStringLiteral("code")});
    f.type(QStringLiteral("#"));
    ASSERT_TRUE(f.state.activeSkillTrigger());

    f.text.setFocus(false);
    // One millisecond short of the delay the popup must still be there, or a press that takes the
    // focus away would find nothing left to choose.
    f.clock.advance(249ms);
    EXPECT_TRUE(f.state.activeSkillTrigger());
    // A press on a cell chooses before the delay is over.
    f.state.selectSkill(f.state.skillSuggestions().at(0));
    // Nothing follows the token here, so the choice adds the space.
    EXPECT_EQ(f.text.text(), QStringLiteral("#code "));

    f.type(QStringLiteral("#code #"));
    f.text.setFocus(false);
    f.clock.advance(250ms);
    EXPECT_FALSE(f.state.activeSkillTrigger());
    EXPECT_TRUE(f.state.skillSuggestions().isEmpty());
    // Closing the popup takes away the offers only; skills already in the text remain selected.
    EXPECT_EQ(f.names(f.state.selectedSkills()), QStringList{"code"});
}

// --- the loads ---

TEST(ComposerSuggestions, AStaleSkillAnswerDoesNotBringSkillsBackAfterASwitch)
{
    SuggestionsFixture f;
    auto first = startTask(f.state.loadInstalledSkills(true));
    ASSERT_TRUE(f.state.skillsLoading());
    // The kernel changed to one without skills while the first load ran.
    auto second = startTask(f.state.loadInstalledSkills(false));
    // Completes the request of the first load. The second one is done although no other answer was
    // given, so switching skills off does not wait for the source.
    f.sources.skillAnswers.front().complete(skillsJson({QStringLiteral("code")}));
    EXPECT_TRUE(first->done && second->done);
    EXPECT_FALSE(f.state.skillsEnabled());
    EXPECT_FALSE(f.state.skillsLoading());
    EXPECT_TRUE(f.state.installedSkills().isEmpty());
}

TEST(ComposerSuggestions, SkillLoadKeepsEnabledSkillsAndAFailureLeavesNone)
{
    SuggestionsFixture f;
    Json answer = skillsJson({QStringLiteral("code"), QStringLiteral("docs")});
    // Disables one skill while the answer as a whole stays enabled: "docs" is filtered out and
    // skills remain on.
    answer["skills"][1]["enabled"] = false;
    auto load = startTask(f.state.loadInstalledSkills(true));
    f.sources.skillAnswers.back().complete(answer);
    EXPECT_EQ(f.names(f.state.installedSkills()), QStringList{"code"});
    EXPECT_TRUE(f.state.skillsEnabled());

    auto failing = startTask(f.state.loadInstalledSkills(true));
    f.sources.skillAnswers.back().completeError(std::runtime_error("offline"));
    EXPECT_TRUE(failing->done);
    // The load absorbs the failure and the task ends without an error. What it leaves behind is
    // the off state, so "code" from the earlier load is gone too.
    EXPECT_FALSE(failing->error);
    EXPECT_FALSE(f.state.skillsEnabled());
    EXPECT_TRUE(f.state.installedSkills().isEmpty());
}

TEST(ComposerSuggestions, RulesAnswerForASessionNoLongerSelectedChangesNothing)
{
    SuggestionsFixture f;
    PushSession session;
    session.id = QStringLiteral("s1");
    session.conversationProjectId = QStringLiteral(" proj-7 ");
    auto load = startTask(f.state.loadReplyRules(session, true));
    // The scope asked for is the conversation's project id, trimmed, and not the session id.
    EXPECT_EQ(f.sources.ruleScopes, QStringList{"proj-7"});
    // The switch falls between request and answer, so the load has to compare the session again
    // after its wait.
    f.selected = QStringLiteral("s2");
    f.sources.ruleAnswers.back().complete(rulesJson({QStringLiteral("tone")}));
    EXPECT_TRUE(load->done);
    EXPECT_TRUE(f.state.replyRules().optionalRules.isEmpty());
    // The dropped answer leaves the loading flag alone too.
    EXPECT_TRUE(f.state.replyRulesLoading());
}

TEST(ComposerSuggestions, RulesArrivingWhileAnAtIsTypedAreOfferedAtOnce)
{
    SuggestionsFixture f;
    // The mention opens although no rules are known yet, with an empty list. When the rules arrive
    // the list is filled without another edit; otherwise the popup would stay empty until the next
    // key.
    f.type(QStringLiteral("@"));
    ASSERT_TRUE(f.state.activeReplyMention());
    EXPECT_TRUE(f.state.replyRuleSuggestions().isEmpty());
    f.installRules({QStringLiteral("tone")});
    ASSERT_EQ(f.state.replyRuleSuggestions().size(), 1);
    EXPECT_EQ(f.state.replyRuleSuggestions().at(0).name, QStringLiteral("tone"));
}

} // namespace
