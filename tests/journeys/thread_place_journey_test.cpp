// A long thread read back to its older pages keeps the reader's place when
// the reader looks at another session and comes back: the same messages in
// the same place, the older pages still there. The thread comes from
// another device of the account, its replies from the cloud machine.

#include "journey_fixture.h"

#include "screens/thread/thread_view.h"

#include <QtWidgets/QScrollBar>

namespace {

constexpr int kTurns = 45;

class ThreadPlaceJourney : public JourneyTest {
protected:
    // A session made on another device with `turns` questions the cloud
    // machine answers; its id.
    QString makeLongThreadElsewhere(const QString &token, const QString &name, const QString &answer, int turns)
    {
        const DevCloudAnswer made = cloud->sendAs(token, "POST", QStringLiteral("/api/sessions"),
                                                  Json{{"display_name", name.toStdString()}});
        EXPECT_EQ(made.status, 200) << made.body.toStdString();
        const QString id = json::text(made.json().value("session", Json::object()), "id");
        const DevCloudAnswer bound = cloud->sendAs(token, "POST", QStringLiteral("/api/sessions/meta"),
                                                   Json{{"session_id", id.toStdString()}, {"binding_type", "cloud_project"}});
        EXPECT_EQ(bound.status, 200) << bound.body.toStdString();
        for (int i = 0; i < turns; ++i) {
            const DevCloudAnswer turn = cloud->sendAs(
                token, "POST", QStringLiteral("/api/v1/sessions/%1/turns").arg(id),
                Json{{"client_turn_id", QStringLiteral("turn-%1").arg(i).toStdString()},
                     {"text", QStringLiteral("Question %1, reply with exactly %2-%1").arg(i).arg(answer).toStdString()}});
            EXPECT_EQ(turn.status, 202) << turn.body.toStdString();
        }
        return id;
    }

    static ThreadView *thread() { return qobject_cast<ThreadView *>(journey::visible(QStringLiteral("agent-thread"))); }

    // The items the thread shows on screen, each with its place.
    static std::vector<std::pair<QString, QRectF>> shownItems()
    {
        std::vector<std::pair<QString, QRectF>> shown;
        ThreadView *view = thread();
        if (!view)
            return shown;
        for (const QString &key : view->builtKeys()) {
            const std::optional<QRectF> box = view->boxOnScreen(key);
            if (box && box->bottom() > 0 && box->top() < view->viewport()->height())
                shown.emplace_back(key, *box);
        }
        return shown;
    }
};

} // namespace

TEST_F(ThreadPlaceJourney, ASessionSwitchKeepsTheReadersPlaceAndTheOlderPages)
{
    const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
    const QString longThread = makeLongThreadElsewhere(token, QStringLiteral("Long thread"), QStringLiteral("answer"), kTurns);
    const QString other = makeLongThreadElsewhere(token, QStringLiteral("Other thread"), QStringLiteral("elsewhere"), 1);
    ASSERT_TRUE(waitUntil([&] { return cloudMessagesOf(longThread).size() >= size_t(2 * kTurns); },
                          journey::kWatchdog));

    startSignedIn();
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + longThread));
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + longThread);
    ASSERT_TRUE(waitUntil([] { return journey::threadTexts().contains(QStringLiteral("answer-%1").arg(kTurns - 1)); },
                          journey::kWatchdog));

    // The reader turns the wheel up until an older page shows above the
    // first one, then a little way down again.
    ThreadView *view = thread();
    ASSERT_NE(view, nullptr);
    const qsizetype firstPage = view->builtKeys().size();
    const QPoint middle = view->viewport()->rect().center();
    ASSERT_TRUE(waitUntil(
        [&] {
            journey::wheel(view->viewport(), middle, QPoint(0, 120));
            const QScrollBar *bar = view->verticalScrollBar();
            return view->builtKeys().size() > firstPage && view->document().phase() == HistoryPagePhase::idle
                && bar->value() < bar->maximum() - 12 * bar->singleStep();
        },
        journey::kWatchdog));
    for (int i = 0; i < 3; ++i)
        journey::wheel(view->viewport(), middle, QPoint(0, -120));
    const QStringList builtBefore = view->builtKeys();
    const auto shownBefore = shownItems();
    ASSERT_FALSE(shownBefore.empty());
    // Away from the newest end.
    EXPECT_LT(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    screenshot(QStringLiteral("thread_place_before_switch"));

    // Another session, then back.
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + other);
    ASSERT_TRUE(waitUntil([] { return journey::threadTexts().contains(QStringLiteral("elsewhere-0")); }, journey::kWatchdog));
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + longThread);
    ASSERT_TRUE(waitUntil(
        [&] {
            ThreadView *back = thread();
            return back && back->builtKeys() == builtBefore && shownItems() == shownBefore;
        },
        journey::kWatchdog))
        << "built " << thread()->builtKeys().size() << " of " << builtBefore.size();
    screenshot(QStringLiteral("thread_place_after_switch"));
}
