// A step the agent asks the user to approve: the card shows in the panel
// above the composer, under the editing banner and the error line, and the
// user's answer reaches the cloud, which lets the agent go on, or, denied,
// tells it no.

#include "journey_fixture.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

namespace {

class ApprovalJourney : public JourneyTest {
protected:
    std::vector<Json> approvals() const
    {
        const Json list = cloudState().value("approvals", Json::array());
        return {list.begin(), list.end()};
    }

    // The top and bottom of a visible widget in the window.
    std::pair<int, int> span(QWidget *widget) const
    {
        const int top = widget->mapTo(window(), QPoint(0, 0)).y();
        return {top, top + widget->height()};
    }
};

} // namespace

TEST_F(ApprovalJourney, TheUserApprovesTheAgentsStepFromThePanelAboveTheComposer)
{
    const QString sessionId = startInANewCloudProject(QStringLiteral("Cloud work"));
    ASSERT_FALSE(sessionId.isEmpty());
    const QString first = QStringLiteral("Look around, then reply with exactly LOOKED");
    journey::sendFromComposer(first);
    ASSERT_TRUE(waitUntil([&] { return journey::threadTexts().contains(QStringLiteral("LOOKED")); }, journey::kWatchdog));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("working_thinking_indicator")));

    // The user starts editing the first message; meanwhile the session's
    // next turn, sent from another device, asks for approval.
    journey::doubleClickThreadMessage(first);
    QWidget *banner = journey::waitFor(QStringLiteral("DesktopEditingBanner"));
    ASSERT_NE(banner, nullptr);
    const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
    const DevCloudAnswer turn = cloud->sendAs(
        token, "POST", QStringLiteral("/api/v1/sessions/%1/turns").arg(sessionId),
        Json{{"client_turn_id", "elsewhere-1"},
             {"text", "Please ask approval to \"remove the build folder\", then reply with exactly CLEANED"}});
    ASSERT_EQ(turn.status, 202) << turn.body.toStdString();

    QWidget *panel = journey::waitFor(QStringLiteral("pending-approval-panel"));
    ASSERT_NE(panel, nullptr) << cloudState().dump();
    const QStringList shown = journey::visibleTexts(panel);
    EXPECT_TRUE(shown.contains(QStringLiteral("remove the build folder"))) << shown.join(QStringLiteral(" | ")).toStdString();
    ASSERT_EQ(approvals().size(), 1u);
    EXPECT_EQ(json::text(approvals().front(), "status"), QStringLiteral("pending"));

    // A decision the cloud refuses is told on the error line; the card
    // stays for another answer. Top to bottom: the banner, the error line,
    // the panel, the composer.
    cloud->addFault(QStringLiteral("POST /api/agent-approvals/*/decision=fail:503@1"));
    journey::click(QStringLiteral("approval-allow"));
    QWidget *error = journey::waitFor(QStringLiteral("ComposerInlineError"));
    ASSERT_NE(error, nullptr);
    QWidget *composer = journey::visible(QStringLiteral("desktop-composer-input"));
    ASSERT_NE(composer, nullptr);
    ASSERT_NE(journey::visible(QStringLiteral("pending-approval-panel")), nullptr);
    EXPECT_EQ(json::text(approvals().front(), "status"), QStringLiteral("pending"));
    EXPECT_NE(journey::visible(QStringLiteral("DesktopEditingBanner")), nullptr);
    EXPECT_LE(span(banner).second, span(error).first);
    EXPECT_LE(span(error).second, span(panel).first);
    EXPECT_LE(span(panel).second, span(composer).first);
    screenshot(QStringLiteral("approval_pending"));

    // The next answer is taken: the card goes, and so does the failure.
    // The keyboard that was on its button goes back to the composer, not to
    // a button of the title bar that the next Space would press.
    journey::click(QStringLiteral("approval-allow"));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("pending-approval-panel")));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("ComposerInlineError")));
    EXPECT_TRUE(waitUntil([] { return QApplication::focusWidget() == journey::visible(QStringLiteral("desktop-composer-input")); },
                          journey::kWatchdog))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "no focus");
    EXPECT_TRUE(waitUntil([&] { return journey::threadTexts().contains(QStringLiteral("CLEANED")); }, journey::kWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(json::text(approvals().front(), "status"), QStringLiteral("approved"));
    screenshot(QStringLiteral("approval_approved"));
}

TEST_F(ApprovalJourney, TheUserDeniesTheAgentsStepAndTheAgentGoesOnWithoutIt)
{
    const QString sessionId = startInANewCloudProject(QStringLiteral("Cloud work"));
    ASSERT_FALSE(sessionId.isEmpty());
    journey::sendFromComposer(QStringLiteral("Please ask approval to \"wipe the database\", then reply with exactly WIPED"));
    QWidget *panel = journey::waitFor(QStringLiteral("pending-approval-panel"));
    ASSERT_NE(panel, nullptr) << cloudState().dump();
    EXPECT_TRUE(journey::visibleTexts(panel).contains(QStringLiteral("wipe the database")));

    journey::click(QStringLiteral("approval-deny"));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("pending-approval-panel")));
    // The agent was told no: it did not do the step and says so.
    EXPECT_TRUE(waitUntil(
        [&] { return journey::threadTexts().contains(QStringLiteral("The step was not approved: wipe the database")); },
        journey::kWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    EXPECT_FALSE(journey::threadTexts().contains(QStringLiteral("WIPED")));
    ASSERT_EQ(approvals().size(), 1u);
    EXPECT_EQ(json::text(approvals().front(), "status"), QStringLiteral("rejected"));
    EXPECT_EQ(journey::visible(QStringLiteral("ComposerInlineError")), nullptr);
    screenshot(QStringLiteral("approval_denied"));
}
