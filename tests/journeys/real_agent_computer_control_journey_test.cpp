// A computer-control run as a user starts it: the computer-control skill
// added in the marketplace, a message that names it sent to the platform's
// own kernel (the real OpenCode server), and while the agent works the
// title bar's chip and the always-on-top bar show the run. The user takes
// over and hands back from the chip and from the bar, and stops the run
// from the bar: the turn ends as interrupted and both go away.

#include "real_opencode_journey.h"

#include "real_agents/real_codex_fixture.h"

#include "theme/tovira_overlay_theme.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>

#include <nlohmann/json.hpp>

namespace {

constexpr const char *kControlSkill = "skill_kelvra_computer-control";

class RealAgentComputerControlJourney : public RealOpenCodeJourneyTest {
protected:
    // The account's active computer-control run as the cloud keeps it, or
    // null.
    Json cloudRun()
    {
        if (m_token.isEmpty())
            m_token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
        return cloud->sendAs(m_token, "GET", QStringLiteral("/api/computer-control")).json().value("run", Json());
    }

    bool cloudRunIs(const QString &status)
    {
        return waitUntil(
            [&] {
                const Json run = cloudRun();
                return run.is_object() && json::text(run, "status") == status;
            },
            kRealWatchdog);
    }

    // The chip's status line, empty while the chip is hidden.
    static QString chipText()
    {
        if (!journey::visible(QStringLiteral("desktop_computer_control_chip")))
            return {};
        auto *text = qobject_cast<QLabel *>(journey::visible(QStringLiteral("computer_control_status_text")));
        return text ? text->text() : QString();
    }

    bool chipShows(const QString &text)
    {
        return waitUntil([&] { return chipText() == text; }, kRealWatchdog);
    }

    // A click on one of the bar's buttons, where the bar draws it.
    void clickBar(const QRect &button)
    {
        QWidget *bar = journey::waitFor(QStringLiteral("computerControlOverlay"), kRealWatchdog);
        ASSERT_NE(bar, nullptr);
        journey::click(bar, (QPointF(button.center()) / bar->devicePixelRatioF()).toPoint());
    }

    // "#" offers the added skills once they are loaded (a "#" typed before
    // that is taken up by the next key); narrowed by typing, the skill is
    // chosen with the pointer (Enter is the send key while the list still
    // reloads) and shows as a chip.
    void chooseSkill(QPlainTextEdit *input)
    {
        ASSERT_TRUE(waitUntil(
            [&] {
                journey::retype(QStringLiteral("desktop-composer-input"), QStringLiteral("#"));
                return journey::visible(QStringLiteral("composer-suggestion-popup")) != nullptr;
            },
            journey::kWatchdog));
        journey::type(input, QStringLiteral("电脑"));
        const QString offered = QStringLiteral("composer-suggestion-") + QString::fromLatin1(kControlSkill);
        ASSERT_NE(journey::waitFor(offered), nullptr);
        journey::click(offered);
        ASSERT_NE(journey::waitFor(QStringLiteral("composer-skill-chip-") + QString::fromLatin1(kControlSkill)), nullptr)
            << input->toPlainText().toStdString();
    }

    // The platform's model, which runs skills and whose reply streams on
    // until something cuts it, gets a message naming the skill.
    void sendWithTheSkill(const QString &text)
    {
        journey::chooseModel(QStringLiteral("Tovira"), QStringLiteral("fake-model"));
        Json pieces = Json::array();
        for (int i = 0; i < 2 * int(kRealWatchdog / 50ms); ++i)
            pieces.push_back("working ");
        const Json script{
            {"replies", Json::array({Json{{"kind", "slow_text"}, {"deltas", pieces}, {"interval_ms", 50}}})}};
        ASSERT_EQ(cloud->admin("POST", QStringLiteral("/devcloud/model-script"), script).status, 200);
        auto *input = journey::waitFor<QPlainTextEdit>(QStringLiteral("desktop-composer-input"));
        ASSERT_NE(input, nullptr);
        chooseSkill(input);
        if (HasFatalFailure())
            return;
        journey::sendFromComposer(text);
    }

    std::vector<Json> turns() { return cloudState().value("turns", Json::array()).get<std::vector<Json>>(); }

    QString m_token;
};

} // namespace

TEST_F(RealAgentComputerControlJourney, AMessageThatNamesTheSkillRunsComputerControlThatTheUserTakesOverAndStops)
{
    startSignedIn();

    // The skill added from its card in the marketplace.
    journey::click(QStringLiteral("openSettingsButton"));
    ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
    journey::click(QStringLiteral("settingsNav-skills"));
    QWidget *card = journey::waitFor(QStringLiteral("desktopSkillCard-") + QString::fromLatin1(kControlSkill));
    ASSERT_NE(card, nullptr);
    auto *add = card->findChild<QAbstractButton *>(QStringLiteral("skillAddButton"));
    ASSERT_NE(add, nullptr);
    journey::click(add);
    // Added once its component is in place on this computer.
    ASSERT_TRUE(waitUntil(
        [&] {
            QWidget *shown = journey::visible(QStringLiteral("desktopSkillCard-") + QString::fromLatin1(kControlSkill));
            return shown && journey::showsText(shown, QStringLiteral("Added"));
        },
        kRealWatchdog));
    screenshot(QStringLiteral("computer_control_skill_added"));
    journey::click(QStringLiteral("settingsBackButton"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));

    sendWithTheSkill(QStringLiteral("打开计算器"));
    if (HasFatalFailure())
        return;

    // The run: the chip in the title bar and the bar above everything.
    ASSERT_TRUE(chipShows(QStringLiteral("The AI is controlling the computer..."))) << cloudState().dump();
    ASSERT_NE(journey::waitFor(QStringLiteral("computerControlOverlay"), kRealWatchdog), nullptr);
    ASSERT_TRUE(cloudRunIs(QStringLiteral("controlling")));
    std::vector<Json> made = turns();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(json::text(made[0], "kernel_type"), QStringLiteral("kelvra"));
    screenshot(QStringLiteral("computer_control_running"));
    screenshot(QStringLiteral("computer_control_bar"), journey::visible(QStringLiteral("computerControlOverlay")));

    // Take over and hand back from the chip.
    journey::click(journey::waitFor(QStringLiteral("computer_control_takeover"), kRealWatchdog));
    EXPECT_TRUE(chipShows(QStringLiteral("You're in control")));
    EXPECT_TRUE(cloudRunIs(QStringLiteral("user_takeover")));
    screenshot(QStringLiteral("computer_control_taken_over"));
    journey::click(journey::waitFor(QStringLiteral("computer_control_resume"), kRealWatchdog));
    EXPECT_TRUE(chipShows(QStringLiteral("The AI is controlling the computer...")));
    EXPECT_TRUE(cloudRunIs(QStringLiteral("controlling")));

    // The same from the bar.
    clickBar(tovira_overlay_theme::kTakeOverButton);
    EXPECT_TRUE(chipShows(QStringLiteral("You're in control")));
    EXPECT_TRUE(cloudRunIs(QStringLiteral("user_takeover")));
    clickBar(tovira_overlay_theme::kTakeOverButton);
    EXPECT_TRUE(chipShows(QStringLiteral("The AI is controlling the computer...")));
    EXPECT_TRUE(cloudRunIs(QStringLiteral("controlling")));

    // Stopped from the bar: the turn is interrupted, the run ends, and the
    // chip and the bar go.
    clickBar(tovira_overlay_theme::kStopButton);
    ASSERT_TRUE(waitUntil(
        [&] { return (made = turns()).size() == 1 && json::text(made[0], "state") == QLatin1String("interrupted"); },
        kRealWatchdog))
        << cloudState().dump();
    EXPECT_TRUE(waitUntil([&] { return cloudRun().is_null(); }, kRealWatchdog)) << cloudRun().dump();
    EXPECT_TRUE(journey::waitGone(QStringLiteral("desktop_computer_control_chip"), kRealWatchdog));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("computerControlOverlay"), kRealWatchdog));
    screenshot(QStringLiteral("computer_control_stopped"));
}

// The chip's "Stop" ends a run as the bar's does.
TEST_F(RealAgentComputerControlJourney, TheChipsStopEndsTheRun)
{
    const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
    // Added on another device before the program starts: its component is
    // installed by the first turn that needs it.
    ASSERT_EQ(cloud->sendAs(token, "POST", QStringLiteral("/api/skills/%1/install").arg(QString::fromLatin1(kControlSkill)),
                            Json{{"max_price_micro", 0}})
                  .status,
              200);
    startSignedIn();
    sendWithTheSkill(QStringLiteral("整理桌面"));
    if (HasFatalFailure())
        return;

    ASSERT_TRUE(chipShows(QStringLiteral("The AI is controlling the computer..."))) << cloudState().dump();
    journey::click(journey::waitFor(QStringLiteral("computer_control_stop"), kRealWatchdog));
    std::vector<Json> made;
    ASSERT_TRUE(waitUntil(
        [&] { return (made = turns()).size() == 1 && json::text(made[0], "state") == QLatin1String("interrupted"); },
        kRealWatchdog))
        << cloudState().dump();
    EXPECT_TRUE(journey::waitGone(QStringLiteral("desktop_computer_control_chip"), kRealWatchdog));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("computerControlOverlay"), kRealWatchdog));
}
