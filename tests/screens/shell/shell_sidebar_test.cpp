/*
 * Checks the shell sidebar from the inside out: the geometry of a session line and a group header,
 * the model's in-place updates, then a whole sidebar driven by mouse and keyboard. The geometry
 * and model tests work on plain values with no widget. The sidebar tests share a harness whose
 * actions write what they were asked to do into one list of strings, which a test compares with
 * what it expects. Input is sent as events whose actions may run later, so the event loop is
 * drained before that record is read.
 */
#include "screens/shell/shell_sidebar.h"

#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "l10n/tovira_localizations_context.h"
#include "screens/shell/shell_sidebar_clicks.h"
#include "screens/shell/shell_sidebar_model.h"

#include "support/event_loop.h"
#include "support/fake_shell_services.h"
#include "support/widget_test_environment.h"

#include <QtGui/QContextMenuEvent>
#include <QtGui/QKeyEvent>
#include <QtCore/QScopeGuard>

#include <gtest/gtest.h>

namespace shell_sidebar_tests {

// --- where the parts of a line go ---

struct RowGeometryCase {
    const char *name;
    // Width of the whole line; from 200 up the test also demands that draft, subtitle and a
    // readable title are shown.
    int width;
    bool inProject;
    const char *subtitle;
    // 0 means the line has no draft mark, just as a badge width of 0 means no badge.
    int draftWidth;
    int badgeWidth;
    // The title's text; a long one by default.
    int titleWidth = 400;
};

// Holds no state of its own; it ties the case type to the test below.
class ShellSessionRowGeometryTest : public ::testing::TestWithParam<RowGeometryCase> {};

TEST_P(ShellSessionRowGeometryTest, PartsStayInTheLineInOrderWithoutOverlapping)
{
    const RowGeometryCase &c = GetParam();
    ToviraSessionRowModel row;
    row.inProject = c.inProject;
    row.subtitle = QString::fromUtf8(c.subtitle);
    // A subtitle of blanks counts as none, so it must not make the line taller.
    const bool hasSubtitle = !row.subtitle.trimmed().isEmpty();
    // Height is two paddings, 20 for the title and 16 more for a subtitle: a loose line with a
    // binding is 2 * 8 + 20 + 16 = 52, a plain one in a project 2 * 7 + 20 = 34. The line starts
    // at y 100 so that a part placed without the line's offset falls outside it.
    const QRect line(0, 100, c.width, 2 * (c.inProject ? 7 : 8) + 20 + (hasSubtitle ? 16 : 0));
    const ShellSessionRowGeometry geometry = shellSessionRowGeometry(line, row, c.titleWidth, c.draftWidth, c.badgeWidth);

    // A session inside a project is indented by 18 more than a loose one.
    EXPECT_EQ(geometry.title.left(), c.inProject ? 30 : 12);
    // QRect::right() is the last pixel inside: a line of width 248 ends at 247, so the settings
    // button ends at 241.
    EXPECT_EQ(geometry.settings.right(), line.right() - 6);
    EXPECT_FALSE(geometry.working.isEmpty());
    EXPECT_EQ(geometry.badge.isEmpty(), c.badgeWidth == 0);
    // Narrower lines may drop the draft or the subtitle, so the cases of 120 and 140 skip these
    // checks.
    if (c.width >= 200) {
        EXPECT_EQ(geometry.draft.isEmpty(), c.draftWidth == 0);
        EXPECT_EQ(geometry.subtitle.isEmpty(), !hasSubtitle);
        // A long title must get more than 40. For a text shorter than that the bound is one less
        // than its width, so a text of 30 would have to fit whole.
        EXPECT_GT(geometry.title.width(), std::min(40, c.titleWidth - 1));
    }
    // The draft mark follows the title's text on its line, whatever room is
    // left after it.
    if (c.draftWidth > 0 && !geometry.draft.isEmpty() && !geometry.title.isEmpty()) {
        EXPECT_EQ(geometry.draft.top(), geometry.title.top());
        // Left plus width is the first pixel after the title, so the gap is 6: a title at 12 with
        // width 60 puts the draft mark at 78.
        EXPECT_EQ(geometry.draft.left(), geometry.title.left() + geometry.title.width() + 6) << c.name;
        EXPECT_LE(geometry.title.width(), c.titleWidth) << c.name;
        // A short title on a wide line must be given its full width, neither cut nor stretched;
        // short_title_with_draft is the case that gets here.
        if (c.width >= 200 && c.titleWidth < 100) {
            EXPECT_EQ(geometry.title.width(), c.titleWidth) << c.name;
        }
    }

    // Whatever is shown stays in the line, left to right, apart.
    QList<QRect> leftToRight{geometry.title, geometry.draft, geometry.working, geometry.badge, geometry.settings};
    // An empty rectangle stands for a part that is not shown. It has no place in the order and
    // would break the comparison of neighbours.
    leftToRight.removeIf([](const QRect &part) { return part.isEmpty(); });
    for (qsizetype i = 0; i < leftToRight.size(); ++i) {
        EXPECT_TRUE(line.contains(leftToRight[i])) << c.name << " part " << i;
        if (i > 0) {
            // Strictly less, because right() still belongs to the part: equal values would share a
            // column of pixels.
            EXPECT_LT(leftToRight[i - 1].right(), leftToRight[i].left()) << c.name << " part " << i;
        }
    }
    if (!geometry.subtitle.isEmpty()) {
        // bottom() is inclusive too, so the subtitle starts on the very next pixel row, with no
        // gap.
        EXPECT_EQ(geometry.subtitle.top(), geometry.title.bottom() + 1);
        EXPECT_LT(geometry.subtitle.right(), geometry.working.left());
        EXPECT_TRUE(line.contains(geometry.subtitle));
    }
}

// The case name becomes the end of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellSessionRowGeometryTest,
    ::testing::Values(RowGeometryCase{"plain", 248, false, "", 0, 0},
                      RowGeometryCase{"short_title_with_draft", 248, false, "", 26, 0, 60},
                      RowGeometryCase{"in_project_with_draft_and_badge", 248, true, "", 26, 30},
                      RowGeometryCase{"loose_with_binding", 248, false, "/home/me/folder", 26, 18},
                      RowGeometryCase{"blank_binding_is_no_subtitle", 248, false, "   ", 0, 0},
                      RowGeometryCase{"too_narrow_for_the_draft", 120, true, "", 26, 30},
                      RowGeometryCase{"narrow_draft_cut", 140, true, "", 26, 30}),
    [](const auto &info) { return std::string(info.param.name); });

// Compares neighbours from left to right: toggle, folder, title, menu, add. The two flags decide
// whether the menu and add buttons get a place.
TEST(ShellGroupHeaderGeometryTest, ButtonsSitAtTheEndsAndTheTitleTakesTheRest)
{
    const QRect line(0, 40, 248, 34);
    const ShellGroupHeaderGeometry full = shellGroupHeaderGeometry(line, true, true);
    EXPECT_EQ(full.toggle.left(), 8);
    EXPECT_EQ(full.add.right(), line.right() - 8);
    EXPECT_LT(full.toggle.right(), full.folder.left());
    EXPECT_LT(full.folder.right(), full.title.left());
    EXPECT_LT(full.title.right(), full.menu.left());
    EXPECT_LT(full.menu.right(), full.add.left());
    EXPECT_TRUE(line.contains(full.toggle) && line.contains(full.add));

    const ShellGroupHeaderGeometry bare = shellGroupHeaderGeometry(line, false, false);
    EXPECT_TRUE(bare.menu.isEmpty());
    EXPECT_TRUE(bare.add.isEmpty());
    // Without buttons the title runs to the edge where the add button ended before: 247 - 8 = 239.
    EXPECT_EQ(bare.title.right(), line.right() - 8);
}

// --- applying a new list in place ---

// "h:" a header, "s:" a session; a trailing "*" changes the look, a
// trailing "+" gives the session a second line (another height).
ShellSidebarItem sidebarTestLine(const QString &spec)
{
    // Reads one spec: "s:2*" gives a session with key 2 and title "changed", "s:1+" one with key 1
    // and a subtitle. A single trailing mark is taken off, so a spec can carry one of the two, not
    // both.
    ShellSidebarItem line;
    QString key = spec.mid(2);
    const bool changed = key.endsWith(QLatin1Char('*'));
    const bool tall = key.endsWith(QLatin1Char('+'));
    if (changed || tall)
        key.chop(1);
    // Whatever does not start with "h:" becomes a session, a mistyped prefix included.
    line.look.kind = spec.startsWith(QLatin1String("h:")) ? ShellSidebarItem::Kind::groupHeader
                                                           : ShellSidebarItem::Kind::session;
    line.look.key = key;
    // The key stays the same while the title differs, so the model sees the same line with a new
    // look rather than another line.
    line.look.title = changed ? QStringLiteral("changed") : key;
    line.look.row.sessionId = key;
    line.look.row.title = line.look.title;
    line.look.row.subtitle = tall ? QStringLiteral("/home/me/folder") : QString();
    line.look.twoLines = tall;
    return line;
}

// Keeps the order of the specs, so a spec's position is the row number the expected reports speak
// of.
QList<ShellSidebarItem> sidebarTestLines(const QStringList &specs)
{
    QList<ShellSidebarItem> lines;
    for (const QString &spec : specs)
        lines.push_back(sidebarTestLine(spec));
    return lines;
}

// One update from a list to the next, with the row signals it should cause written as text. Row
// numbers count from 0 and both ends are included.
struct InPlaceCase {
    const char *name;
    QStringList before;
    QStringList after;
    // What the model reported, in order.
    QStringList reported;
};

class ShellSidebarModelInPlace : public ::testing::TestWithParam<InPlaceCase> {};

// Records the model's signals while the second list is applied, then compares the end state line
// by line. Both halves matter: right signals with a wrong list, or the reverse, would leave a view
// out of step with its data.
TEST_P(ShellSidebarModelInPlace, ReportsOnlyWhatChangedAndEndsWithTheNewList)
{
    const InPlaceCase &c = GetParam();
    ShellSidebarModel model;
    // Set before the signals are connected, so the rows of the starting list do not show up in the
    // record.
    model.setItems(sidebarTestLines(c.before));
    QStringList reported;
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex &from, const QModelIndex &to) {
        reported << QStringLiteral("changed %1-%2").arg(from.row()).arg(to.row());
    });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex &, int from, int to) {
        reported << QStringLiteral("removed %1-%2").arg(from).arg(to);
    });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex &, int from, int to) {
        reported << QStringLiteral("inserted %1-%2").arg(from).arg(to);
    });
    // No case expects a reset, so a model that falls back to one fails the comparison.
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { reported << QStringLiteral("reset"); });

    const QList<ShellSidebarItem> expected = sidebarTestLines(c.after);
    model.setItems(expected);

    EXPECT_EQ(reported, c.reported);
    // Fatal on purpose: the loop below reads the model by the expected list's row numbers.
    ASSERT_EQ(model.rowCount(), expected.size());
    for (qsizetype row = 0; row < expected.size(); ++row) {
        EXPECT_EQ(model.item(int(row)).look, expected[row].look) << "row " << row;
        EXPECT_EQ(model.data(model.index(int(row)), ShellSidebarModel::KeyRole).toString(), expected[row].uiKey());
    }
}

// Rows are counted in the list as it stands at that moment. In group_collapses the header at 0
// changes, rows 1 to 2 go, and the lines after them stay untouched. When the working group moves
// up, the first four lines are taken out and put back in the new order while the last two keep
// their place. Two neighbouring changes in selection_moves are reported one by one, not as 1-2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellSidebarModelInPlace,
    ::testing::Values(
        InPlaceCase{"unchanged", {"h:a", "s:1", "s:2"}, {"h:a", "s:1", "s:2"}, {}},
        InPlaceCase{"one_session_changes", {"h:a", "s:1", "s:2", "s:3"}, {"h:a", "s:1", "s:2*", "s:3"},
                    {"changed 2-2"}},
        InPlaceCase{"selection_moves", {"h:a", "s:1*", "s:2"}, {"h:a", "s:1", "s:2*"}, {"changed 1-1", "changed 2-2"}},
        InPlaceCase{"group_collapses",
                    {"h:a", "s:1", "s:2", "h:b", "s:3"},
                    {"h:a*", "h:b", "s:3"},
                    {"changed 0-0", "removed 1-2"}},
        InPlaceCase{"group_opens", {"h:a*", "h:b", "s:3"}, {"h:a", "s:1", "s:2", "h:b", "s:3"},
                    {"changed 0-0", "inserted 1-2"}},
        InPlaceCase{"working_group_moves_to_the_top",
                    {"h:a", "s:1", "h:b", "s:2", "h:c", "s:3"},
                    {"h:b", "s:2", "h:a", "s:1", "h:c", "s:3"},
                    {"removed 0-3", "inserted 0-3"}},
        InPlaceCase{"a_second_line_is_another_height", {"h:a", "s:1", "s:2"}, {"h:a", "s:1+", "s:2"},
                    {"removed 1-1", "inserted 1-1"}},
        InPlaceCase{"first_list", {}, {"h:a", "s:1"}, {"inserted 0-1"}},
        InPlaceCase{"everything_goes", {"h:a", "s:1"}, {}, {"removed 0-1"}},
        InPlaceCase{"a_session_arrives_at_the_end_of_a_group", {"h:a", "s:1", "h:b"}, {"h:a", "s:1", "s:2", "h:b"},
                    {"inserted 2-2"}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the sidebar's lines and their actions ---

struct SidebarHarness {
    // The sidebar is built on the clock, preferences and texts, and its actions write to the
    // harness. It is declared last so that it is destroyed first, while all of them still exist.
    VirtualClock clock;
    MemoryPreferenceStore preferences;
    ToviraLocalizationsContext l10n;
    QStringList calls;
    // Kept after construction so that a test can alter the data and pass it to setInputs again.
    ToviraSidebarInputs inputs;
    // Empty unless a test sets it; runs inside the select action, after the call has been
    // recorded.
    std::function<void(const PushSession &)> onSelect;
    std::unique_ptr<ShellSidebar> sidebar;

    // Sets up one line of each sort: session a belongs to project p1, b has no project but a local
    // folder and so lands in a legacy group, and c has neither and is uncategorized. The actions
    // capture this, so a harness must stay where it was built.
    SidebarHarness()
    {
        ConversationProject loaded;
        loaded.id = QStringLiteral("p1");
        loaded.name = QStringLiteral("Loaded");
        ConversationProject archived;
        archived.id = QStringLiteral("p2");
        archived.name = QStringLiteral("Archived");
        archived.archivedAt = QStringLiteral("2026-01-02T00:00:00Z");
        inputs.projects = {loaded, archived};
        PushSession a = shellTestSession(QStringLiteral("a"), QStringLiteral("2026-01-03T00:00:00Z"));
        a.conversationProjectId = QStringLiteral("p1");
        PushSession b = shellTestSession(QStringLiteral("b"), QStringLiteral("2026-01-02T00:00:00Z"));
        b.bindingType = QStringLiteral("local_project");
        b.bindingProjectPath = QStringLiteral("/home/me/molvek");
        PushSession c = shellTestSession(QStringLiteral("c"), QStringLiteral("2026-01-01T00:00:00Z"), 7);
        inputs.sessions = {a, b, c};
        // Project p2 is archived and has no sessions; the click cases still need its header on
        // screen.
        inputs.showArchived = true;

        ShellSidebar::Actions actions;
        actions.createProject = [this] { calls << QStringLiteral("create"); };
        actions.newSessionInProject = [this](const PushSession &s) {
            calls << QStringLiteral("new ") + s.conversationProjectId;
        };
        actions.sessionSettings = [this](const PushSession &s) { calls << QStringLiteral("settings ") + s.id; };
        actions.projectSettings = [this](const PushSession &s) {
            calls << QStringLiteral("project ") + s.conversationProjectId;
        };
        actions.selectSession = [this](const PushSession &s) {
            calls << QStringLiteral("select ") + s.id;
            if (onSelect)
                onSelect(s);
        };
        actions.toggleArchived = [this] { calls << QStringLiteral("archived"); };
        sidebar = std::make_unique<ShellSidebar>(l10n, preferences, clock, std::move(actions));
        // The lines need a real size and a finished layout before a key can be turned into a place
        // to click, hence the resize, the show and the drained events.
        sidebar->resize(248, 500);
        sidebar->setInputs(inputs, false);
        sidebar->show();
        drainEvents();
    }

    // Null when no group key has the prefix, which is also how a test sees that the group has
    // gone.
    const ToviraSidebarGroup *legacyGroup() const
    {
        for (const ToviraSidebarGroup &group : sidebar->groups())
            if (group.key.startsWith(QLatin1String("legacy_session:")))
                return &group;
        return nullptr;
    }
};

struct SidebarClickCase {
    const char *name;
    // "<legacy>" stands for the old-style group's key, "<legacy-id>" for its
    // synthetic project's id.
    const char *key;
    // Whether the key has a place on screen. A disabled button is found as well, but its click
    // leaves no call.
    bool found;
    QStringList calls;
};

class ShellSidebarClicks : public ::testing::TestWithParam<SidebarClickCase> {};

// The legacy group's key and id are known once the sidebar has built its groups, so the
// placeholders are filled in here, in the key to click and in the expected calls alike.
TEST_P(ShellSidebarClicks, EachPartRunsItsActionWithTheRightSession)
{
    const SidebarClickCase &c = GetParam();
    SidebarHarness harness;
    const ToviraSidebarGroup *legacy = harness.legacyGroup();
    ASSERT_NE(legacy, nullptr);
    QString key = QString::fromUtf8(c.key);
    key.replace(QStringLiteral("<legacy>"), legacy->key);
    QStringList expected = c.calls;
    expected.replaceInStrings(QStringLiteral("<legacy-id>"), legacy->projectSession.conversationProjectId);
    EXPECT_EQ(clickSidebarKey(*harness.sidebar, key), c.found);
    EXPECT_EQ(harness.calls, expected);
}

// Compare the two kinds of empty result: the archived project's add button is drawn and does
// nothing, while the legacy group's menu and the uncategorized add button are not there at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellSidebarClicks,
    ::testing::Values(SidebarClickCase{"row_selects", "desktop_session_row_a", true, {"select a"}},
                      SidebarClickCase{"settings_button", "desktop_session_settings_c", true, {"settings c"}},
                      SidebarClickCase{"project_menu", "project_menu_p1", true, {"project p1"}},
                      SidebarClickCase{"project_add", "project_add_p1", true, {"new p1"}},
                      SidebarClickCase{"archived_project_add_is_disabled", "project_add_p2", true, {}},
                      SidebarClickCase{"legacy_group_adds", "project_add_<legacy>", true, {"new <legacy-id>"}},
                      SidebarClickCase{"legacy_group_has_no_menu", "project_menu_<legacy>", false, {}},
                      SidebarClickCase{"uncategorized_has_no_add", "project_add___uncategorized__", false, {}},
                      SidebarClickCase{"unknown_session", "desktop_session_row_zz", false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// A sync can change the list between the click and its action: the action
// is for what the user clicked.
TEST(ShellSidebarTest, AClickActsOnWhatItHitEvenWhenTheListChangesBeforeItsActionRuns)
{
    SidebarHarness harness;
    const ToviraSidebarGroup *legacy = harness.legacyGroup();
    ASSERT_NE(legacy, nullptr);
    // Copied out now, because the group is taken away before the expected call is put together.
    const QString projectId = legacy->projectSession.conversationProjectId;
    ASSERT_TRUE(clickSidebarKey(*harness.sidebar, QStringLiteral("project_add_") + legacy->key, Qt::LeftButton, false));
    // An older copy of the session, without its folder, takes the group away.
    ToviraSidebarInputs older = harness.inputs;
    // Index 1 is session b, the one that forms the legacy group through its folder. The harness
    // keeps its own inputs unchanged.
    older.sessions[1].bindingType.clear();
    older.sessions[1].bindingProjectPath.clear();
    harness.sidebar->setInputs(older, false);
    // Makes sure the group really went while the action was still waiting; otherwise the test
    // would prove nothing.
    ASSERT_EQ(harness.legacyGroup(), nullptr);
    drainEvents();
    EXPECT_EQ(harness.calls, QStringList({QStringLiteral("new ") + projectId}));
}

TEST(ShellSidebarTest, HeadersCollapseFromTheLineAndTheToggleAndShowTheirTooltips)
{
    SidebarHarness harness;
    ShellSidebar &sidebar = *harness.sidebar;
    ShellSidebarList &list = *sidebar.list();
    const auto &model = *static_cast<const ShellSidebarModel *>(list.model());
    // This row number stays good after the collapse, because the lines that go are below the
    // header.
    const int header = model.rowOfKey(QStringLiteral("project_header_p1"));
    ASSERT_GE(header, 0);
    // The toggle's tooltip names what a click would do: it offers to collapse an open group and,
    // further down, to expand a collapsed one.
    EXPECT_EQ(list.toolTipOf(header, ShellSidebarList::Part::toggle), "收起项目");
    EXPECT_EQ(list.toolTipOf(header, ShellSidebarList::Part::add), "在项目中新建会话");
    EXPECT_EQ(list.toolTipOf(header, ShellSidebarList::Part::menu), "项目菜单");

    ASSERT_TRUE(clickSidebarKey(sidebar, QStringLiteral("project_header_p1")));
    EXPECT_TRUE(sidebar.isCollapsed(QStringLiteral("p1")));
    EXPECT_EQ(sidebar.itemOfKey(QStringLiteral("desktop_session_row_a")), nullptr);
    EXPECT_EQ(list.toolTipOf(header, ShellSidebarList::Part::toggle), "展开项目");
    // The line collapsed the group and the toggle opens it again, so both ways in are covered by
    // one round trip.
    ASSERT_TRUE(clickSidebarKey(sidebar, QStringLiteral("project_toggle_p1")));
    EXPECT_FALSE(sidebar.isCollapsed(QStringLiteral("p1")));
    EXPECT_NE(sidebar.itemOfKey(QStringLiteral("desktop_session_row_a")), nullptr);
    // Neither click reached the screen's state.
    EXPECT_TRUE(harness.calls.isEmpty());
    EXPECT_EQ(list.toolTipOf(model.rowOfKey(QStringLiteral("desktop_session_row_c")), ShellSidebarList::Part::settings),
              "会话设置");
}

TEST(ShellSidebarTest, KeyboardSelectsAndOpensTheCurrentLinesMenu)
{
    SidebarHarness harness;
    ShellSidebarList &list = *harness.sidebar->list();
    const auto &model = *static_cast<const ShellSidebarModel *>(list.model());
    list.setFocus();
    // The keys act on the current line, so the test picks it by index rather than by a click,
    // which would record a call of its own.
    list.setCurrentIndex(model.index(model.rowOfKey(QStringLiteral("desktop_session_row_b"))));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&list, &enter);
    drainEvents();
    EXPECT_EQ(harness.calls, QStringList{"select b"});

    // The same event, at the same point, is sent for two different current lines and must give b's
    // settings first and p1's menu second. So a menu opened by keyboard follows the current line,
    // not the position in the event.
    QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(10, 10), list.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&list, &menuKey);
    drainEvents();
    list.setCurrentIndex(model.index(model.rowOfKey(QStringLiteral("project_header_p1"))));
    QApplication::sendEvent(&list, &menuKey);
    // On a header, Space collapses the group and adds nothing to the record.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    QApplication::sendEvent(&list, &space);
    drainEvents();
    EXPECT_EQ(harness.calls, (QStringList{"select b", "settings b", "project p1"}));
    EXPECT_TRUE(harness.sidebar->isCollapsed(QStringLiteral("p1")));
}

TEST(ShellSidebarTest, AChangeOfOneSessionRepaintsOnlyItsRow)
{
    // The ring spins only where the desktop allows animations.
    const bool animated = QApplication::isEffectEnabled(Qt::UI_General);
    QApplication::setEffectEnabled(Qt::UI_General, true);
    // The setting belongs to the whole application; the guard puts it back on leaving the test,
    // even after a failed assertion.
    const auto restoreEffects = qScopeGuard([animated] { QApplication::setEffectEnabled(Qt::UI_General, animated); });
    SidebarHarness harness;
    const auto &model = *static_cast<const ShellSidebarModel *>(harness.sidebar->list()->model());
    QStringList reported;
    // Connected after the harness has built its list, so the record starts empty.
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex &from, const QModelIndex &to) {
        reported << QStringLiteral("changed %1-%2").arg(from.row()).arg(to.row());
    });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { reported << QStringLiteral("removed"); });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { reported << QStringLiteral("inserted"); });
    // Valid for the draft change, which moves nothing. Once the group moves up this number is
    // stale, and the checks below look at row 0 instead.
    const int rowOfC = model.rowOfKey(QStringLiteral("desktop_session_row_c"));

    harness.inputs.draftSessionIds = {QStringLiteral("c")};
    harness.sidebar->setInputs(harness.inputs, false);
    // One arg() fills both places of %1: for row 4 the text would be "changed 4-4". Equality also
    // rules out a second signal.
    EXPECT_EQ(reported, QStringList{QStringLiteral("changed %1-%1").arg(rowOfC)});
    EXPECT_TRUE(model.item(rowOfC).look.row.hasDraft);

    // A session that starts working moves its group up: lines move, and the
    // list still ends up as a fresh build would make it.
    reported.clear();
    harness.inputs.workingSessionIds = {QStringLiteral("c")};
    harness.sidebar->setInputs(harness.inputs, false);
    EXPECT_TRUE(reported.contains(QStringLiteral("inserted")));
    EXPECT_EQ(model.item(0).uiKey(), "project_header___uncategorized__");
    EXPECT_TRUE(harness.sidebar->list()->isSpinning());
    harness.inputs.workingSessionIds.clear();
    harness.sidebar->setInputs(harness.inputs, false);
    EXPECT_FALSE(harness.sidebar->list()->isSpinning());
    // The group stays at the top after the work ends; the spinning stops without the lines being
    // sorted back.
    EXPECT_EQ(model.item(0).uiKey(), "project_header___uncategorized__");
}

TEST(ShellSidebarTest, AClickWhoseActionRebuildsTheListAwayLeavesTheViewWorking)
{
    SidebarHarness harness;
    // Selecting reloads the list without the clicked session, as an archive
    // elsewhere would, while the click is being handled.
    harness.onSelect = [&](const PushSession &selected) {
        harness.inputs.sessions.removeIf([&](const PushSession &s) { return s.id == selected.id; });
        // The selection now names a session that is no longer in the list, which the sidebar has
        // to accept.
        harness.inputs.selectedSessionId = selected.id;
        // Runs within the select action, so the lines are replaced before that action has
        // returned.
        harness.sidebar->setInputs(harness.inputs, false);
    };
    ASSERT_TRUE(clickSidebarKey(*harness.sidebar, QStringLiteral("desktop_session_row_b")));
    EXPECT_EQ(harness.sidebar->itemOfKey(QStringLiteral("desktop_session_row_b")), nullptr);
    // A second click on another line shows that the view still finds and serves its rows after the
    // rebuild.
    ASSERT_TRUE(clickSidebarKey(*harness.sidebar, QStringLiteral("desktop_session_settings_c")));
    EXPECT_EQ(harness.calls, (QStringList{"select b", "settings c"}));
    saveScreenshot(harness.sidebar.get(), QStringLiteral("sidebar_after_rebuild"));
}

} // namespace shell_sidebar_tests
