// The program's own platform kernel on the real OpenCode server, whose
// platform models answer through the development cloud's model gateway: a
// platform model chosen in the composer's model menu answers a message, and
// a turn the model fails shows its failure under the thread.

#include "journey_fixture.h"

#include "real_agents/real_agent_install.h"
#include "real_agents/real_codex_fixture.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

class RealAgentPlatformJourney : public JourneyTest {
protected:
    void SetUp() override
    {
        const RealAgentProgram server = realOpenCodeProgram();
        if (!server.isAvailable())
            GTEST_SKIP() << server.unavailableReason.toStdString();
        m_server = server.path;
        JourneyTest::SetUp();
    }

    EnvironmentMap machineEnvironment() const override
    {
        EnvironmentMap environment = JourneyTest::machineEnvironment();
        environment.insert(QStringLiteral("KELVRA_OPENCODE_PATH"), m_server);
        return environment;
    }

    bool threadShows(const QString &text)
    {
        return waitUntil(
            [&] {
                const QStringList shown = journey::threadTexts();
                return std::any_of(shown.begin(), shown.end(), [&](const QString &one) { return one.contains(text); });
            },
            kRealWatchdog);
    }

    std::vector<Json> turns() { return cloudState().value("turns", Json::array()).get<std::vector<Json>>(); }

    QString m_server;
};

} // namespace

TEST_F(RealAgentPlatformJourney, APlatformModelChosenInTheComposerAnswersAndAFailedTurnShowsWhy)
{
    startSignedIn();
    // The platform model the cloud lists, answered by its model gateway.
    journey::chooseModel(QStringLiteral("Tovira"), QStringLiteral("fake-model"));
    ASSERT_TRUE(waitUntil(
        [] {
            auto *face = qobject_cast<QAbstractButton *>(journey::visible(QStringLiteral("composer-model-selector")));
            return face && face->text().contains(QStringLiteral("fake-model"));
        },
        journey::kWatchdog));

    journey::sendFromComposer(QStringLiteral("Say hello"));
    ASSERT_TRUE(threadShows(QStringLiteral("Hello from the fake model."))) << cloudState().dump();
    std::vector<Json> made;
    ASSERT_TRUE(waitUntil(
        [&] { return (made = turns()).size() == 1 && json::text(made[0], "state") == QLatin1String("completed"); },
        kRealWatchdog))
        << cloudState().dump();
    EXPECT_EQ(json::text(made[0], "kernel_type"), QStringLiteral("kelvra"));
    screenshot(QStringLiteral("real_platform_reply"));

    // The model refuses the next call: the server ends the turn with its
    // error, and the user reads it under the thread.
    const Json refusal{{"error", {{"message", "The fake model refused."}, {"type", "invalid_request_error"}}}};
    const Json script{{"replies", Json::array({Json{{"kind", "error"}, {"status", 400}, {"body", refusal.dump()}}})}};
    ASSERT_EQ(cloud->admin("POST", QStringLiteral("/devcloud/model-script"), script).status, 200);
    journey::sendFromComposer(QStringLiteral("Fail this one"));
    ASSERT_TRUE(waitUntil(
        [&] { return (made = turns()).size() == 2 && json::text(made[1], "state") == QLatin1String("failed"); },
        kRealWatchdog))
        << cloudState().dump();
    QString shown;
    EXPECT_TRUE(waitUntil(
        [&] {
            auto *line = qobject_cast<QLabel *>(journey::visible(QStringLiteral("desktop-thread-error")));
            shown = line ? line->text() : QString();
            return shown.contains(QStringLiteral("The fake model refused."));
        },
        kRealWatchdog))
        << shown.toStdString();
    screenshot(QStringLiteral("real_platform_failed"));
}

// Stopping a platform turn, while it still starts and while it writes: each
// stop is taken, the turn is interrupted (no failure, no error line), and
// what it had written stays as its reply.
TEST_F(RealAgentPlatformJourney, AStoppedTurnIsInterruptedAndKeepsWhatItWrote)
{
    startSignedIn();
    journey::chooseModel(QStringLiteral("Tovira"), QStringLiteral("fake-model"));
    // Every reply streams "tick " every 50 ms until it is cut.
    Json pieces = Json::array();
    for (int i = 0; i < 2 * int(kRealWatchdog / 50ms); ++i)
        pieces.push_back("tick ");
    const Json script{{"replies", Json::array({Json{{"kind", "slow_text"}, {"deltas", pieces}, {"interval_ms", 50}}})}};
    ASSERT_EQ(cloud->admin("POST", QStringLiteral("/devcloud/model-script"), script).status, 200);

    // Stopped at once, while this desktop still starts the platform's
    // server for the turn.
    journey::sendFromComposer(QStringLiteral("Count while I stop you"));
    auto *stop = journey::waitFor<QAbstractButton>(QStringLiteral("composer-send-button"), kRealWatchdog);
    ASSERT_NE(stop, nullptr);
    std::vector<Json> made;
    // The user is quick: the stop comes as soon as this desktop took the
    // turn, while its server is still starting.
    ASSERT_TRUE(waitUntil(
        [&] { return (made = turns()).size() == 1 && json::text(made[0], "state") == QLatin1String("running"); },
        kRealWatchdog))
        << cloudState().dump();
    journey::click(stop);
    ASSERT_TRUE(waitUntil(
        [&] { return (made = turns()).size() == 1 && json::text(made[0], "state") == QLatin1String("interrupted"); },
        kRealWatchdog))
        << cloudState().dump();
    Json interrupts;
    EXPECT_TRUE(waitUntil(
        [&] {
            interrupts = cloudState().value("interrupts", Json::array());
            return !interrupts.empty() && interrupts.back().value("accepted", Json()) == true;
        },
        kRealWatchdog))
        << interrupts.dump();
    EXPECT_EQ(json::text(interrupts.back(), "error"), QString()) << interrupts.dump();

    // Stopped while it writes.
    journey::sendFromComposer(QStringLiteral("Count for ever"));
    ASSERT_TRUE(threadShows(QStringLiteral("tick"))) << cloudState().dump();
    stop = journey::waitFor<QAbstractButton>(QStringLiteral("composer-send-button"), kRealWatchdog);
    ASSERT_NE(stop, nullptr);
    journey::click(stop);
    ASSERT_TRUE(waitUntil(
        [&] { return (made = turns()).size() == 2 && json::text(made[1], "state") == QLatin1String("interrupted"); },
        kRealWatchdog))
        << cloudState().dump();
    QString kept;
    for (const Json &message : cloudMessagesOf(json::text(made[1], "session_id"))) {
        if (json::text(message, "turn_id") == json::text(made[1], "turn_id") && json::text(message, "sender") != QLatin1String("user"))
            kept = json::text(message, "content");
    }
    EXPECT_TRUE(kept.startsWith(QStringLiteral("tick"))) << cloudState().dump();
    ASSERT_TRUE(journey::waitGone(QStringLiteral("working_thinking_indicator"), kRealWatchdog));
    const QStringList shown = journey::threadTexts();
    EXPECT_FALSE(std::any_of(shown.begin(), shown.end(), [](const QString &one) { return one.contains(QStringLiteral("Aborted")); }))
        << shown.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(journey::visible(QStringLiteral("desktop-thread-error")), nullptr);
    screenshot(QStringLiteral("real_platform_stopped"));
}
