// A long thread read back to its older pages keeps the reader's place when
// the reader looks at another session and comes back: the same messages in
// the same place, the older pages still there. The thread comes from
// another device of the account, its replies from the cloud machine. A
// burst of quick sends ends with the newest messages at the bottom, where
// the reader sees them, each in its own place.

#include "journey_fixture.h"

#include "screens/thread/thread_view.h"

#include <QtCore/QRegularExpression>
#include <QtWidgets/QPlainTextEdit>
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

TEST_F(ThreadPlaceJourney, AfterABurstOfQuickSendsTheNewestMessagesStandAtTheBottom)
{
    const QString session = startInANewCloudProject(QStringLiteral("Burst"));
    ASSERT_FALSE(session.isEmpty());
    // A file tile early in the thread.
    journey::sendFromComposer(
        QStringLiteral("Write a file named notes.txt with marker: early, caption \"notes\", reply with exactly filed"));
    ASSERT_TRUE(waitUntil([] { return journey::threadTexts().contains(QStringLiteral("filed"))
                                      && !journey::threadAttachments().isEmpty(); },
                          journey::kWatchdog));

    // Twenty messages, each sent as soon as the composer is empty again.
    // Whatever has reached the cloud by then, the thread lists them in the
    // order they were sent, the newest below the others.
    constexpr int kSends = 20;
    QStringList outOfOrder;
    const auto checkOrder = [&] {
        static const QRegularExpression sent(QStringLiteral("^Quick (\\d+),"));
        const QStringList texts = journey::threadTexts();
        int last = -1;
        for (const QString &text : texts) {
            const QRegularExpressionMatch match = sent.match(text);
            if (!match.hasMatch())
                continue;
            const int number = match.captured(1).toInt();
            if (number < last && outOfOrder.size() < 3)
                outOfOrder << texts.join(QStringLiteral(" | "));
            last = number;
        }
    };
    QWidget *field = journey::waitFor(QStringLiteral("desktop-composer-input"));
    ASSERT_NE(field, nullptr);
    const auto composerEmpty = [&] {
        auto *edit = qobject_cast<QPlainTextEdit *>(journey::visible(QStringLiteral("desktop-composer-input")));
        return edit && edit->toPlainText().isEmpty();
    };
    for (int i = 0; i < kSends; ++i) {
        journey::type(field, QStringLiteral("Quick %1, reply with exactly burst-%1").arg(i));
        // A press while the last send is still under way does nothing: the
        // user presses again.
        ASSERT_TRUE(waitUntil(
            [&] {
                if (!composerEmpty())
                    journey::key(field, Qt::Key_Return, Qt::ControlModifier);
                return composerEmpty();
            },
            journey::kWatchdog))
            << i;
        checkOrder();
    }
    // All delivered and answered; the newest answer shows.
    const auto answered = [&] {
        QStringList replies;
        for (const Json &message : cloudMessagesOf(session)) {
            const QString content = json::text(message, "content");
            if (content.startsWith(QLatin1String("burst-")))
                replies << content;
        }
        return replies;
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            checkOrder();
            return answered().size() == kSends;
        },
        journey::kWatchdog))
        << answered().join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(outOfOrder.isEmpty()) << outOfOrder.join(QStringLiteral("\n")).toStdString();
    ASSERT_TRUE(waitUntil([] { return journey::threadTexts().contains(QStringLiteral("burst-%1").arg(kSends - 1)); },
                          journey::kWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();

    ThreadView *view = thread();
    ASSERT_NE(view, nullptr);
    const auto placedAtTheBottom = [&](QString *why) {
        const QStringList built = view->builtKeys();
        const std::optional<QRectF> newest = view->boxOnScreen(built.constLast());
        const int height = view->viewport()->height();
        if (!newest) {
            *why = QStringLiteral("the newest message has no place");
            return false;
        }
        // The newest reply ends just above the bottom of the view.
        if (newest->bottom() > height || newest->bottom() < height - 60) {
            *why = QStringLiteral("the newest message ends at %1 in a view %2 high").arg(newest->bottom()).arg(height);
            return false;
        }
        // What shows stands in the thread's order, each item below the one
        // before it.
        std::optional<QRectF> above;
        for (const auto &[key, box] : shownItems()) {
            if (above && box.top() < above->bottom()) {
                *why = QStringLiteral("%1 overlaps the item above it").arg(key);
                return false;
            }
            above = box;
        }
        return true;
    };
    QString why;
    EXPECT_TRUE(placedAtTheBottom(&why)) << why.toStdString();
    // What the user sees at the bottom is the newest reply's bubble, not the
    // page behind it.
    const QImage seen = view->viewport()->grab().toImage();
    const QRectF newest = view->boxOnScreen(view->builtKeys().constLast()).value_or(QRectF());
    const QPoint inside = newest.toRect().adjusted(4, 4, -4, -4).bottomLeft();
    EXPECT_NE(seen.pixelColor(inside), seen.pixelColor(QPoint(seen.width() - 2, inside.y())))
        << "nothing drawn where the newest reply should be";
    screenshot(QStringLiteral("thread_after_burst"));
}
