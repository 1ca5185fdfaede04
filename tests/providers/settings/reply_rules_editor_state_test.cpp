/*
 * Tests the editing of reply rules, from the dialog's input checks to saving through the real API
 * client against a fake cloud. The fixture's cloud keeps one global document; editor() opens a tab
 * for one rule group on it, and the tests compare the tab's document with what the cloud holds
 * afterwards. Two tabs can hold separate copies of that document, so a save must change only its
 * own group. The last tests cover the choice of projects and the page state around them.
 */
#include "providers/settings/reply_rules_editor_state.h"

#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_reply_rule_routes.h"
#include "services/skills/reply_rule_scope.h"

#include "support/account_stack.h"
#include "services/account_sync/account_session_repository.h"

#include "support/event_loop.h"
#include "support/fake_account_session_sync_source.h"
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// A cloud that keeps the global document: reads give it, saves replace it.
class ReplyRulesPageTest : public AccountStack, public ::testing::Test {
protected:
    // Both handlers build their answer when a request arrives, so a test may replace cloudDocument
    // at any time before the call that should see it. A save replaces the whole document and gets
    // the stored result back.
    ReplyRulesPageTest()
    {
        cloud.onRequest("GET", QStringLiteral("/api/reply_rules"), [this](const FakeRequest &) {
            return FakeResponse::json(200, json::dump(envelope()));
        });
        cloud.onRequest("POST", QStringLiteral("/api/reply_rules"), [this](const FakeRequest &request) {
            cloudDocument = request.json()["reply_rules"];
            return FakeResponse::json(200, json::dump(envelope()));
        });
    }

    Json envelope() const
    {
        Json answer = Json::object();
        answer["reply_rules"] = cloudDocument;
        answer["updated_at"] = "2026-01-01T00:00:00Z";
        return answer;
    }

    // Returns the tab with its first load finished, so a test must prepare the cloud document
    // before calling this. The tab uses the fixture's routes and clock and must not outlive them.
    // The empty default dialog suits tests that never add or edit a rule.
    std::unique_ptr<ReplyRulesScopeEditorState> editor(ReplyRuleGroup group, ReplyRuleDialog dialog = {})
    {
        ReplyRulesScopeEditorState::Config config;
        config.group = group;
        auto state = std::make_unique<ReplyRulesScopeEditorState>(routes, clock, config, std::move(dialog));
        waitForTask(state->bootstrap());
        return state;
    }

    // The provider below reads this whenever it is asked, so resetting it signs the user out in
    // the middle of a test and setting it signs them in again. It is declared before api, which
    // uses it.
    std::optional<QString> token = QStringLiteral("tok");
    ApiService api{cloud.url(), QString(),
                   ApiServiceOptions{.userTokenProvider = [this] { return token; },
                                     .accountIdProvider = [] { return std::optional<QString>(QStringLiteral("a@x.io")); },
                                     .clock = &clock}};
    api_routes::ReplyRuleRoutes routes{api, snapshots};
    Json cloudDocument = jsonFixture(R"({"version": 1,
        "fixed_rules": [{"id": "f1", "name": "tone", "content": "be brief", "enabled": true, "order": 0}],
        "optional_rules": [{"id": "o1", "name": "sql", "content": "use sql", "enabled": true, "order": 0}]})");
};

// Makes a dialog that gives the same answer at once, whatever the request. The coroutine reads
// result from the lambda object, which must therefore stay alive while it runs.
ReplyRuleDialog answering(ReplyRuleDialogResult result)
{
    return [result](ReplyRuleDialogRequest) -> QCoro::Task<ReplyRuleDialogResult> { co_return result; };
}

ReplyRuleItem rule(const char *id, const char *name, qint64 order = 0)
{
    ReplyRuleItem item;
    item.id = QString::fromUtf8(id);
    item.name = QString::fromUtf8(name);
    item.content = QStringLiteral("c");
    item.order = order;
    return item;
}

} // namespace

TEST_F(ReplyRulesPageTest, TheTwoGlobalTabsDoNotUndoEachOthersSaves)
{
    // Both tabs open on the same document, each keeping its own copy.
    auto fixedTab = editor(ReplyRuleGroup::fixed);
    auto optionalTab = editor(ReplyRuleGroup::optional);
    ASSERT_EQ(optionalTab->document().fixedRules.size(), 1);

    waitForTask(fixedTab->toggleRule(QStringLiteral("f1"), false));
    ASSERT_FALSE(ReplyRules::fromJson(cloudDocument).fixedRules.first().enabled);

    // The optional tab still holds the fixed rule as enabled; its save must
    // not send that stale copy back.
    waitForTask(optionalTab->toggleRule(QStringLiteral("o1"), false));
    const ReplyRules saved = ReplyRules::fromJson(cloudDocument);
    EXPECT_FALSE(saved.fixedRules.first().enabled);
    EXPECT_FALSE(saved.optionalRules.first().enabled);
    // The tab takes over the merged document, so its own copy of the fixed rule is now disabled as
    // well.
    EXPECT_EQ(optionalTab->document(), saved);
}

TEST_F(ReplyRulesPageTest, DeletingRenumbersTheGroup)
{
    cloudDocument = ReplyRules{1, {rule("a", "one", 0), rule("b", "two", 1), rule("c", "three", 2)}, {}}.toJson();
    // An answer with no rule and the flag set to true means delete.
    auto tab = editor(ReplyRuleGroup::fixed, answering({std::nullopt, true}));
    waitForTask(tab->editRule(tab->groupRules()[1]));
    const ReplyRules saved = ReplyRules::fromJson(cloudDocument);
    ASSERT_EQ(saved.fixedRules.size(), 2);
    EXPECT_EQ(saved.fixedRules[0].id, QStringLiteral("a"));
    EXPECT_EQ(saved.fixedRules[1].id, QStringLiteral("c"));
    // Rule c had order 2. With b gone it moves up to 1, so the orders again run from 0 without a
    // gap.
    EXPECT_EQ(saved.fixedRules[1].order, 1);
}

TEST_F(ReplyRulesPageTest, AddingAppendsTheConfirmedRuleAndCancellingSavesNothing)
{
    // An empty answer has neither a rule nor the delete flag, which means the dialog was
    // cancelled.
    auto cancelled = editor(ReplyRuleGroup::optional, answering({}));
    waitForTask(cancelled->addRule());
    EXPECT_TRUE(cloud.requests("POST", QStringLiteral("/api/reply_rules")).isEmpty());

    ReplyRuleDialogRequest seen;
    ReplyRuleDialog dialog = [&seen](ReplyRuleDialogRequest request) -> QCoro::Task<ReplyRuleDialogResult> {
        seen = request;
        // The copy changes only the name and content, so the id and order proposed in the request
        // are kept.
        co_return ReplyRuleDialogResult{request.rule.copyWith({.name = QStringLiteral("new"),
                                                               .content = QStringLiteral("x")}),
                                        false};
    };
    auto tab = editor(ReplyRuleGroup::optional, dialog);
    waitForTask(tab->addRule());
    EXPECT_TRUE(seen.isNew);
    EXPECT_TRUE(seen.rule.id.startsWith(QStringLiteral("optional_")));
    // The optional group already holds o1 at order 0, so the new rule is offered the next place,
    // 1.
    EXPECT_EQ(seen.rule.order, 1);
    const ReplyRules saved = ReplyRules::fromJson(cloudDocument);
    ASSERT_EQ(saved.optionalRules.size(), 2);
    EXPECT_EQ(saved.optionalRules[1].name, QStringLiteral("new"));
}

TEST_F(ReplyRulesPageTest, ASaveWithoutSignInIsRolledBackAndATimeoutStaysOnThisDevice)
{
    auto tab = editor(ReplyRuleGroup::fixed);
    const ReplyRules before = tab->document();
    // Without a token the save fails with login_required. The change is undone, because it was not
    // accepted anywhere.
    token.reset();
    waitForTask(tab->toggleRule(QStringLiteral("f1"), false));
    EXPECT_EQ(tab->document(), before);
    EXPECT_EQ(tab->errorText().in(ToviraLocalizations::chinese()), QStringLiteral("保存失败: login_required"));
    EXPECT_EQ(tab->errorText().in(ToviraLocalizations::english()), QStringLiteral("Could not save: login_required"));

    token = QStringLiteral("tok");
    // Replaces the fixture's save handler with one that never answers, so only the time limit can
    // end this save.
    cloud.on("POST", QStringLiteral("/api/reply_rules"), FakeResponse::stalled());
    auto save = startTask(tab->toggleRule(QStringLiteral("f1"), false));
    // The request must have reached the cloud before the clock moves, so that the time limit is
    // already running when time jumps ahead.
    ASSERT_TRUE(waitUntil([&] { return !cloud.requests("POST", QStringLiteral("/api/reply_rules")).isEmpty(); }));
    EXPECT_TRUE(tab->isSaving());
    EXPECT_FALSE(tab->document().fixedRules.first().enabled);
    // Moves the test clock past the limit for the save, with no real waiting.
    clock.advance(16s);
    ASSERT_TRUE(waitUntil([&] { return save->done; }));
    EXPECT_FALSE(tab->isSaving());
    // Unlike the refused save above, a timed-out one keeps the change on this device, and the
    // status says that it is only local.
    EXPECT_FALSE(tab->document().fixedRules.first().enabled);
    EXPECT_EQ(tab->status(), QStringLiteral("local_fallback"));
    EXPECT_FALSE(tab->updatedAt().isEmpty());
    EXPECT_EQ(replyRulesSourceWarning(tab->status(), tab->updatedAt(), QStringLiteral("W")),
              QStringLiteral("W · ") + tab->updatedAt());
}

TEST(ReplyRuleDialogTest, ConfirmChecksNameThenContent)
{
    // The rule being edited is also in the group list, as in the real page, so the check for
    // duplicates has to leave it out.
    ReplyRuleDialogRequest editing{ReplyRuleGroup::fixed, false, rule("a", "Tone"), {rule("a", "Tone"), rule("b", "sql")}};
    ReplyRuleDialogRequest adding{ReplyRuleGroup::fixed, true, rule("n", ""), editing.groupRules};
    struct Case {
        const ReplyRuleDialogRequest *request;
        const char *name;
        const char *content;
        const char *error; // nullptr: accepted
    };
    // Names are trimmed first and compared without regard to case: \" SQL \" becomes \"SQL\" and
    // clashes with sql. \"my rule\" still has a space inside and is refused. \"tone\" passes
    // because the only rule it matches is the one being edited. In the last row, name and content
    // are stored as \"fresh\" and \"body\".
    const Case cases[] = {
        {&adding, "my rule", "x", "规则名称不能包含空格"},
        {&adding, "fresh", "  ", "规则内容不能为空"},
        {&adding, " SQL ", "x", "规则名称不能重复"},
        {&editing, "tone", "x", nullptr},
        {&adding, " fresh ", " body ", nullptr},
    };
    for (const Case &c : cases) {
        const auto outcome =
            confirmReplyRuleDialog(*c.request, QString::fromUtf8(c.name), QString::fromUtf8(c.content), false);
        // The outcome holds either an error text or the finished rule, never both.
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<QString>(outcome)) << c.name;
            EXPECT_EQ(std::get<QString>(outcome), QString::fromUtf8(c.error));
        } else {
            ASSERT_TRUE(std::holds_alternative<ReplyRuleItem>(outcome)) << c.name;
            const ReplyRuleItem &item = std::get<ReplyRuleItem>(outcome);
            EXPECT_EQ(item.id, c.request->rule.id);
            EXPECT_EQ(item.name, QString::fromUtf8(c.name).trimmed());
            EXPECT_EQ(item.content, QString::fromUtf8(c.content).trimmed());
            // The false passed to the confirm call becomes the rule's enabled flag.
            EXPECT_FALSE(item.enabled);
        }
    }
}

TEST(ReplyRuleProjectsTest, KeepsBoundSessionsOncePerProjectNewestFirst)
{
    auto session = [](const char *id, const char *path, const char *lastActive) {
        PushSession s;
        s.id = QString::fromUtf8(id);
        s.bindingProjectPath = QString::fromUtf8(path);
        s.bindingType = QStringLiteral("folder");
        s.lastActive = QString::fromUtf8(lastActive);
        return s;
    };
    // old and new share /p/app, and the later activity in February wins. free is the newest of all
    // but has no project path, so it is dropped. web, last active in mid-January, follows new.
    const QList<PushSession> projects = filterRuleProjects({
        session("old", "/p/app", "2026-01-01T00:00:00Z"),
        session("free", "", "2026-03-01T00:00:00Z"),
        session("new", "/p/app", "2026-02-01T00:00:00Z"),
        session("web", "/p/web", "2026-01-15T00:00:00Z"),
    });
    ASSERT_EQ(projects.size(), 2);
    EXPECT_EQ(projects[0].id, QStringLiteral("new"));
    EXPECT_EQ(projects[1].id, QStringLiteral("web"));
    EXPECT_TRUE(filterRuleProjects({session("free", "", "")}).isEmpty());
}

TEST(ReplyRulesEditorStateTest, AProjectListThatCannotLoadOffersARetryAndSyncStillStarts)
{
    // The fake gets no project list to return, so loading fails. The repository and the editor are
    // built on top of it in this order and destroyed in reverse.
    FakeAccountSessionSyncSource sync;
    AccountSessionRepository sessions(sync);
    ReplyRulesEditorState editor(sessions);
    waitForTask(editor.open());
    EXPECT_EQ(editor.projectsError(), QStringLiteral("加载失败"));
    EXPECT_FALSE(editor.selected());
    EXPECT_TRUE(editor.projectEditorKey().isEmpty());
    // The failed list does not stop open() from starting the sync.
    EXPECT_EQ(sync.starts, 1);

    // A retry forces a sync first.
    waitForTask(editor.loadProjects(true));
    // At least one wake is required, not an exact number, since only the forced sync matters here.
    EXPECT_GE(sync.wakes, 1);
    EXPECT_EQ(editor.projectsError(), QStringLiteral("加载失败"));
    editor.close();
}
