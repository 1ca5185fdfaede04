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
