// The main screen as it looks at the widths a user gives the window, with
// no session, a few and many: the sessions come from another device of the
// account, one of them bound to a folder with a long name, and the selected
// one holds a draft.

#include "journey_fixture.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include <cstdlib>

namespace {

struct MainScreenCase {
    const char *name;
    int sessions;
};

class MainScreenJourney : public JourneyTest, public ::testing::WithParamInterface<MainScreenCase> {
protected:
    // Sessions made on another device of the account; the newest is bound
    // to a folder whose name does not fit the title bar.
    QStringList makeSessionsElsewhere(int count)
    {
        QStringList ids;
        if (count == 0)
            return ids;
        const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
        for (int i = 0; i < count; ++i) {
            const DevCloudAnswer made =
                cloud->sendAs(token, "POST", QStringLiteral("/api/sessions"),
                              Json{{"display_name", QStringLiteral("Session %1").arg(i + 1, 3, 10, QLatin1Char('0')).toStdString()}});
            EXPECT_EQ(made.status, 200) << made.body.toStdString();
            ids << json::text(made.json().value("session", Json::object()), "id");
        }
        const DevCloudAnswer bound = cloud->sendAs(
            token, "POST", QStringLiteral("/api/sessions/meta"),
            Json{{"session_id", ids.back().toStdString()},
                 {"binding_type", "local_project"},
                 {"binding_project_path", "/home/me/projects/a-folder-with-a-name-far-too-long-for-any-title-bar-even-on-the-widest-screens-people-use-today"},
                 {"binding_project_name", "a-folder-with-a-name-far-too-long-for-any-title-bar-even-on-the-widest-screens-people-use-today"}});
        EXPECT_EQ(bound.status, 200) << bound.body.toStdString();
        return ids;
    }
};

} // namespace

TEST_P(MainScreenJourney, LooksRightAtEveryWidth)
{
    const QStringList made = makeSessionsElsewhere(GetParam().sessions);
    startSignedIn();
    if (made.isEmpty()) {
        ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_empty_hint")));
    } else {
        for (const QString &id : {made.front(), made.back()})
            ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + id));
        journey::clickSidebar(QStringLiteral("desktop_session_row_") + made.back());
        journey::type(QStringLiteral("desktop-composer-input"), QStringLiteral("A draft in the works"));
        ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_draft_") + made.back()));
    }
    for (const int width : {600, 1000, 1400}) {
        // A drag of the border: the window passes through the widths between,
        // where the sidebar leaves the row and lets the window narrow further.
        ASSERT_TRUE(waitUntil(
            [&] {
                window()->resize(width, 760);
                return window()->width() == width;
            },
            journey::kWatchdog))
            << window()->width();
        if (!made.isEmpty() && width >= 1000) {
            // The binding is cut with an ellipsis, never mid-letter.
            auto *binding = qobject_cast<QLabel *>(journey::visible(QStringLiteral("title_bar_session_binding")));
            ASSERT_NE(binding, nullptr);
            EXPECT_TRUE(waitUntil([&] { return binding->text().endsWith(QChar(0x2026)); }, journey::kWatchdog))
                << binding->text().toStdString();
        }
        // The composer names the model (with its effort, for the account's
        // Codex of a session: "devcloud-codex · Medium") in full, with room
        // to spare at every width.
        auto *face = qobject_cast<QAbstractButton *>(journey::visible(QStringLiteral("composer-model-selector")));
        ASSERT_NE(face, nullptr);
        EXPECT_TRUE(waitUntil([&] { return !face->text().isEmpty() && face->text() == face->toolTip(); },
                              journey::kWatchdog))
            << face->text().toStdString() << " of " << face->toolTip().toStdString() << " at " << width << " px";
        // The composer is at most 860 wide and stands centred under the
        // thread, whatever room is left on either side.
        QWidget *composer = journey::visible(QStringLiteral("desktop-composer"));
        QWidget *centre = journey::visible(QStringLiteral("agent_center"));
        ASSERT_NE(composer, nullptr);
        ASSERT_NE(centre, nullptr);
        EXPECT_TRUE(waitUntil(
            [&] {
                const QRect box(composer->mapTo(centre, QPoint(0, 0)), composer->size());
                return box.width() <= 860 && std::abs((box.left()) - (centre->width() - box.right() - 1)) <= 1;
            },
            journey::kWatchdog))
            << "the composer at " << composer->mapTo(centre, QPoint(0, 0)).x() << " wide " << composer->width()
            << " in " << centre->width() << " at " << width << " px";
        screenshot(QStringLiteral("main_screen_%1_sessions_%2px").arg(GetParam().sessions).arg(width));
    }
}

INSTANTIATE_TEST_SUITE_P(Journeys, MainScreenJourney,
                         ::testing::Values(MainScreenCase{"no_session", 0}, MainScreenCase{"three_sessions", 3},
                                           MainScreenCase{"three_hundred_sessions", 300}),
                         [](const ::testing::TestParamInfo<MainScreenCase> &info) {
                             return std::string(info.param.name);
                         });
