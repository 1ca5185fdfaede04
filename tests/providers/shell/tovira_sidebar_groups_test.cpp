/*
 * Feeds made-up projects and sessions to buildSidebarGroups and checks which groups come back, in
 * what order, with which titles and buttons. The helpers build the records, a test puts them in
 * ToviraSidebarInputs, and the resulting groups are mostly flattened to short strings so that one
 * comparison covers both membership and order. A WorkStartOrder goes along with the inputs and
 * remembers started sessions from one build to the next. Each grouping test therefore makes its
 * own, over a memory store and a virtual clock, so no remembered start reaches another test.
 */
#include "providers/shell/tovira_sidebar_groups.h"

#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "services/workspace/work_start_order.h"

#include "support/fake_shell_services.h"

#include <gtest/gtest.h>

namespace {

// Without projectId and folder the session belongs nowhere and ends up in the uncategorized group.
// The cases give a session one or the other, so each shows a single way of finding its group.
PushSession sidebarSession(const QString &id, const QString &lastActive, const QString &projectId = {},
                           const QString &folder = {})
{
    PushSession session = shellTestSession(id, lastActive);
    session.conversationProjectId = projectId;
    session.bindingProjectPath = folder;
    // The binding type goes with a folder path; a session without a folder keeps the type the base
    // helper gave it.
    if (!folder.isEmpty())
        session.bindingType = QStringLiteral("local_project");
    return session;
}

// A non-empty archivedAt is what makes the project archived. The defaults give an unpinned project
// with sort order 0, so projects built with them differ in activity alone.
ConversationProject sidebarProject(const QString &id, const QString &name, bool pinned = false, qint64 sortOrder = 0,
                                   const QString &folder = {}, const QString &archivedAt = {})
{
    ConversationProject project;
    project.id = id;
    project.name = name;
    project.pinned = pinned;
    project.sortOrder = sortOrder;
    project.bindingProjectPath = folder;
    project.archivedAt = archivedAt;
    return project;
}

// One row of the grouping table. The name is printed when the comparison fails, since the row's
// index alone would say little.
struct GroupingCase {
    const char *name;
    QList<ConversationProject> projects;
    QList<PushSession> sessions;
    bool showArchived;
    // "key:session,session" per group, in display order.
    QStringList expected;
};

class SidebarGrouping : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(SidebarGrouping, GroupsAndOrdersSessionsByProject)
{
    const GroupingCase &row = GetParam();
    VirtualClock clock;
    MemoryPreferenceStore preferences;
    // Made anew for each row: a start remembered from an earlier row would move groups ahead of
    // their activity order.
    WorkStartOrder order(QString::fromLatin1(WorkStartOrder::kSidebarKey), preferences, clock);
    ToviraSidebarInputs inputs;
    inputs.projects = row.projects;
    inputs.sessions = row.sessions;
    inputs.showArchived = row.showArchived;
    QStringList actual;
    for (const ToviraSidebarGroup &group : buildSidebarGroups(inputs, order)) {
        QStringList ids;
        for (const PushSession &session : group.sessions)
            ids << session.id;
        // A group without sessions gives its key and a bare colon, such as "p1:", so an empty
        // group still differs from a missing one.
        actual << group.key + ':' + ids.join(',');
    }
    EXPECT_EQ(actual, row.expected) << row.name;
}

// Three moments one day apart, kDay3 being the most recent; in activity order a kDay3 session
// comes before a kDay2 one.
const QString kDay1 = QStringLiteral("2026-01-01T10:00:00Z");
const QString kDay2 = QStringLiteral("2026-01-02T10:00:00Z");
const QString kDay3 = QStringLiteral("2026-01-03T10:00:00Z");

// In the pinned row, "a" has the newest session but is unpinned, so it comes last; "c" with sort
// order 1 precedes "b" with 5, although both have positive orders and "a" has 0. In the folder
// row, "/srv/app/" and "\srv\app" both match "/srv/app", so a trailing slash and the slash
// direction must not matter. The legacy key is built from s1, the newest session of its folder,
// and s2 joins under that same key.
INSTANTIATE_TEST_SUITE_P(
    Cases, SidebarGrouping,
    ::testing::Values(
        GroupingCase{"empty_project_still_shows_uncategorized_last",
                     {sidebarProject("p1", "Empty")},
                     {sidebarSession("loose", kDay3)},
                     false,
                     {"p1:", "__uncategorized__:loose"}},
        GroupingCase{"archived_project_hidden_unless_archived_shown",
                     {sidebarProject("p1", "Old", false, 0, {}, "2026-01-01")},
                     {},
                     false,
                     {}},
        GroupingCase{"archived_project_listed_with_archived",
                     {sidebarProject("p1", "Old", false, 0, {}, "2026-01-01")},
                     {},
                     true,
                     {"p1:"}},
        GroupingCase{"pinned_before_unpinned_then_sort_order_then_activity",
                     {sidebarProject("a", "A"), sidebarProject("b", "B", true, 5), sidebarProject("c", "C", true, 1)},
                     {sidebarSession("sa", kDay3, "a"), sidebarSession("sb", kDay1, "b"),
                      sidebarSession("sc", kDay2, "c")},
                     false,
                     {"c:sc", "b:sb", "a:sa"}},
        GroupingCase{"unknown_project_gets_a_placeholder_group",
                     {},
                     {sidebarSession("s1", kDay2, "gone")},
                     false,
                     {"gone:s1"}},
        GroupingCase{"folder_sessions_join_the_project_of_their_folder",
                     {sidebarProject("p-app", "App", false, 0, "/srv/app")},
                     {sidebarSession("s1", kDay3, {}, "/srv/app/"), sidebarSession("s2", kDay2, {}, "\\srv\\app")},
                     false,
                     {"p-app:s1,s2"}},
        GroupingCase{"folder_sessions_without_a_project_share_one_legacy_group",
                     {},
                     {sidebarSession("s1", kDay3, {}, "/srv/x"), sidebarSession("s2", kDay2, {}, "/srv/x")},
                     false,
                     {"legacy_session:session:s1:s1,s2"}}));

// Before the projects are loaded (a start from this computer's copy, a
// screen built again), a group is named after the project its sessions
// carry; a session's own title stands in only when it carries none.
TEST(SidebarGroupsTest, AGroupWaitingForItsProjectIsNamedAfterIt)
{
    struct Case {
        const char *carried;
        const char *sessionName;
        const char *title;
    };
    // The rows go from a carried name that beats the session's own, through one that needs
    // trimming, to an empty one that leaves "Notes" as the title.
    for (const Case &row : {Case{"Grouped", "新会话", "Grouped"}, Case{"  Grouped ", "Notes", "Grouped"},
                            Case{"", "Notes", "Notes"}}) {
        VirtualClock clock;
        MemoryPreferenceStore preferences;
        WorkStartOrder order(QString::fromLatin1(WorkStartOrder::kSidebarKey), preferences, clock);
        PushSession session = sidebarSession("s1", kDay1, "p1");
        session.conversationProjectName = QString::fromUtf8(row.carried);
        session.name = QString::fromUtf8(row.sessionName);
        ToviraSidebarInputs inputs;
        // The projects stay empty while the session points to "p1", which is the state before
        // loading that the title has to cope with.
        inputs.sessions = {session};
        const QList<ToviraSidebarGroup> groups = buildSidebarGroups(inputs, order);
        // Stops here on a wrong count, because first() on an empty list is not allowed.
        ASSERT_EQ(groups.size(), 1);
        EXPECT_EQ(groups.first().title(), QString::fromUtf8(row.title)) << row.carried;
    }
}

TEST(SidebarGroupsTest, LegacyGroupOffersAddButNoMenuAndUncategorizedOffersNeither)
{
    VirtualClock clock;
    MemoryPreferenceStore preferences;
    WorkStartOrder order(QString::fromLatin1(WorkStartOrder::kSidebarKey), preferences, clock);
    ToviraSidebarInputs inputs;
    // One archived project and one whose name is only blanks; the second has to fall back to a
    // substitute title.
    inputs.projects = {sidebarProject("p1", "Archived", false, 0, {}, "2026-01-01"), sidebarProject("p2", "  ")};
    // The dates set the expected order: the folder session of day 3 leads, p2 follows with day 1,
    // then the archived project. The loose session is of day 2, newer than p2's, and its group
    // still comes last.
    inputs.sessions = {sidebarSession("s1", kDay3, {}, "/srv/x"), sidebarSession("loose", kDay2),
                       sidebarSession("s2", kDay1, "p2")};
    inputs.showArchived = true;
    const QList<ToviraSidebarGroup> groups = buildSidebarGroups(inputs, order);
    ASSERT_EQ(groups.size(), 4);
    // No project stands behind this group, so its projectSession is s1 itself with the project id
    // replaced by the group's key.
    const ToviraSidebarGroup &legacy = groups.at(0);
    EXPECT_TRUE(legacy.synthetic());
    EXPECT_TRUE(legacy.hasAddButton());
    EXPECT_FALSE(legacy.hasMenu());
    EXPECT_EQ(legacy.projectSession.id, "s1");
    EXPECT_EQ(legacy.projectSession.conversationProjectId, "legacy_session:session:s1");
    EXPECT_EQ(legacy.title(), "Session s1");

    // The title is the same as that of the uncategorized group, so the key has to tell them apart.
    // Its projectSession has an empty id and the name of a new chat, although the group holds s2:
    // for a real project it is not one of the listed sessions.
    const ToviraSidebarGroup &unnamed = groups.at(1);
    EXPECT_EQ(unnamed.key, "p2");
    EXPECT_EQ(unnamed.title(), "未分类");
    EXPECT_EQ(unnamed.projectSession.id, "");
    EXPECT_EQ(unnamed.projectSession.name, "新会话");
    EXPECT_TRUE(unnamed.hasMenu());

    // An archived project keeps its add button but disabled, which is why hasAddButton and
    // addEnabled are checked separately.
    const ToviraSidebarGroup &archived = groups.at(2);
    EXPECT_EQ(archived.key, "p1");
    EXPECT_TRUE(archived.hasAddButton());
    EXPECT_FALSE(archived.addEnabled());

    const ToviraSidebarGroup &uncategorized = groups.at(3);
    EXPECT_EQ(uncategorized.key, "__uncategorized__");
    EXPECT_FALSE(uncategorized.hasMenu());
    EXPECT_FALSE(uncategorized.hasAddButton());
    EXPECT_EQ(uncategorized.title(), "未分类");
}

TEST(SidebarGroupsTest, AStartedSessionLeadsItsGroupAndStaysThereAfterItStops)
{
    VirtualClock clock;
    MemoryPreferenceStore preferences;
    WorkStartOrder order(QString::fromLatin1(WorkStartOrder::kSidebarKey), preferences, clock);
    ToviraSidebarInputs inputs;
    inputs.projects = {sidebarProject("a", "A"), sidebarProject("b", "B")};
    inputs.sessions = {sidebarSession("a1", kDay3, "a"), sidebarSession("b1", kDay2, "b"),
                       sidebarSession("b2", kDay1, "b")};
    // Captures by reference, so each call builds from the current inputs and the same order
    // object. Taking first() needs a session in every group, which both projects have.
    auto keysAndFirst = [&] {
        QStringList seen;
        for (const ToviraSidebarGroup &group : buildSidebarGroups(inputs, order))
            seen << group.key + ':' + group.sessions.first().id;
        return seen;
    };
    // Nothing has started yet, so activity decides: a1 of day 3, then b1 of day 2, with b2 of day
    // 1 hidden behind b1.
    EXPECT_EQ(keysAndFirst(), (QStringList{"a:a1", "b:b1"}));
    inputs.workingSessionIds = {QStringLiteral("b2")};
    // Starting b2, the oldest session, lifts it over b1 and also lifts its whole group over "a".
    EXPECT_EQ(keysAndFirst(), (QStringList{"b:b2", "a:a1"}));
    inputs.workingSessionIds.clear();
    // The working set is empty again, so the unchanged result can come only from what the order
    // object kept of the start.
    EXPECT_EQ(keysAndFirst(), (QStringList{"b:b2", "a:a1"}));
}

TEST(SidebarGroupsTest, RowShowsBadgeOnlyWhenUnselectedAndCapsItAt99)
{
    struct BadgeRow {
        qint64 unread;
        bool selected;
        const char *text;
    };
    // 99 is the last number shown as it is and 100 becomes "99+". The row with 5 unread shows that
    // selection hides the badge whatever the count.
    for (const BadgeRow &row : {BadgeRow{0, false, ""}, BadgeRow{1, false, "1"}, BadgeRow{99, false, "99"},
                                BadgeRow{100, false, "99+"}, BadgeRow{5, true, ""}}) {
        ToviraSessionRowModel model;
        model.unreadCount = row.unread;
        model.selected = row.selected;
        EXPECT_EQ(model.badgeText(), QString::fromUtf8(row.text)) << row.unread;
    }

    ToviraSidebarInputs inputs;
    PushSession queued = sidebarSession("q", kDay1, {}, "/srv/q");
    AgentTurnState turn;
    turn.state = QStringLiteral("queued");
    queued.agentTurn = turn;
    // The session is working and queued at once, and the row must report both flags, not let one
    // replace the other.
    inputs.workingSessionIds = {QStringLiteral("q")};
    inputs.draftSessionIds = {QStringLiteral("q")};
    // A group without a project: the row then needs a subtitle to say where the session belongs.
    // Once a project is set below, the same session gets an empty one.
    ToviraSidebarGroup loose;
    const ToviraSessionRowModel row = sidebarRowModel(loose, queued, inputs);
    EXPECT_TRUE(row.working);
    EXPECT_TRUE(row.queued);
    EXPECT_TRUE(row.hasDraft);
    EXPECT_EQ(row.subtitle, "项目 · q");
    loose.project = sidebarProject("p", "P");
    EXPECT_EQ(sidebarRowModel(loose, queued, inputs).subtitle, "");
}

} // namespace
