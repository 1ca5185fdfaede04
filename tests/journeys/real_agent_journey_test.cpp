// The program with the real Codex as its agent, answering through the
// development cloud's model gateway: a reply, a turn stopped from the
// composer (what it wrote is kept), a turn steered while it runs (its reply
// in the order it streamed), the last message edited (it and what followed
// are replaced), and the way back to Codex from a platform model.

#include "journey_fixture.h"

#include "real_agents/real_program_fixture.h"

#include <QtCore/QDir>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QPlainTextEdit>

#include <algorithm>

namespace {

class RealAgentJourney : public JourneyTest {
protected:
    void SetUp() override
    {
        const RealAgentProgram codex = realCodexProgram();
        if (!codex.isAvailable())
            GTEST_SKIP() << codex.unavailableReason.toStdString();
        m_codex = codex.path;
        JourneyTest::SetUp();
        if (HasFatalFailure())
            return;
        // Codex set up and signed in as scripts/run-app does it, so that it
        // offers its models.
        folder.write(QStringLiteral("home/codex-home/config.toml"), signedInProviderConfig(cloud->url()));
        installCodexAsManagedRuntime(m_codex, folder);
        signInCodex(m_codex, home() + QStringLiteral("/codex-home"), home());
    }

    EnvironmentMap machineEnvironment() const override
    {
        EnvironmentMap environment = machineIndependentEnvironment();
        environment.insert(QStringLiteral("KELVRA_CODEX_PATH"), m_codex);
        environment.insert(QStringLiteral("FAKE_API_KEY"), QStringLiteral("fake-key"));
        return environment;
    }

    // How many of the thread's messages show this text.
    qsizetype messagesShowing(const QString &text)
    {
        const QStringList shown = journey::threadTexts();
        return std::count_if(shown.begin(), shown.end(), [&](const QString &one) { return one.contains(text); });
    }

    bool threadShows(const QString &text, std::chrono::milliseconds watchdog = kRealWatchdog)
    {
        return waitUntil([&] { return messagesShowing(text) > 0; }, watchdog);
    }

    // The model's next reply streams "tick " every 50 ms until it is cut.
    void scriptEndlessReply()
    {
        Json pieces = Json::array();
        for (int i = 0; i < 2 * int(kRealWatchdog / 50ms); ++i)
            pieces.push_back("tick ");
        const Json script{{"replies", Json::array({Json{{"kind", "slow_text"}, {"deltas", pieces}, {"interval_ms", 50}},
                                                  Json{{"kind", "text"}, {"deltas", Json::array({"Hello from the fake model."})}}})}};
        ASSERT_EQ(cloud->admin("POST", QStringLiteral("/devcloud/model-script"), script).status, 200);
    }

    std::vector<Json> turns() { return cloudState().value("turns", Json::array()).get<std::vector<Json>>(); }

    // The agent's reply to the turn as the cloud keeps it; empty when none.
    QString storedReply(const Json &turn)
    {
        for (const Json &message : cloudMessagesOf(json::text(turn, "session_id"))) {
            if (json::text(message, "turn_id") == json::text(turn, "turn_id")
                && json::text(message, "sender") != QLatin1String("user"))
                return json::text(message, "content");
        }
        return {};
    }

    QString m_codex;
};

} // namespace

TEST_F(RealAgentJourney, RepliesStopsSteersAndEditsWithTheRealCodex)
{
    startSignedIn();

    // A reply, from the start canvas, on a model of this desktop's Codex.
    journey::chooseModel(QStringLiteral("Codex"), {}, nullptr, kRealWatchdog);
    journey::sendFromComposer(QStringLiteral("Say hello"));
    ASSERT_TRUE(threadShows(QStringLiteral("Hello from the fake model."))) << cloudState().dump();
    std::vector<Json> made;
    ASSERT_TRUE(waitUntil([&] { return (made = turns()).size() == 1 && json::text(made[0], "state") == QLatin1String("completed"); },
                          kRealWatchdog))
        << cloudState().dump();
    EXPECT_EQ(json::text(made[0], "kernel_type"), QStringLiteral("codex"));
    screenshot(QStringLiteral("real_codex_reply"));

    // A turn that runs until the user stops it.
    scriptEndlessReply();
    journey::sendFromComposer(QStringLiteral("Count for ever"));
    ASSERT_TRUE(threadShows(QStringLiteral("tick"))) << cloudState().dump();
    auto *button = journey::waitFor<QAbstractButton>(QStringLiteral("composer-send-button"));
    ASSERT_NE(button, nullptr);
    screenshot(QStringLiteral("real_codex_working"));
    journey::click(button);
    ASSERT_TRUE(waitUntil([&] { return (made = turns()).size() == 2 && json::text(made[1], "state") == QLatin1String("interrupted"); },
                          kRealWatchdog))
        << cloudState().dump();
    // What it had written before the stop is its reply, kept by the cloud.
    EXPECT_TRUE(storedReply(made[1]).startsWith(QStringLiteral("tick"))) << cloudState().dump();

    // A turn steered while it runs: the typed message goes into it.
    scriptEndlessReply();
    const qsizetype countingBefore = messagesShowing(QStringLiteral("tick"));
    journey::sendFromComposer(QStringLiteral("Count again"));
    ASSERT_TRUE(waitUntil([&] { return (made = turns()).size() == 3 && json::text(made[2], "state") == QLatin1String("running"); },
                          kRealWatchdog))
        << cloudState().dump();
    // The user steers once the agent is seen counting: input that comes
    // while the agent is still starting its turn waits for the turn to end.
    ASSERT_TRUE(waitUntil([&] { return messagesShowing(QStringLiteral("tick")) > countingBefore; }, kRealWatchdog))
        << cloudState().dump();
    journey::sendFromComposer(QStringLiteral("And then stop counting"));
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const Json &command : cloudState().value("commands", Json::array())) {
                if (json::text(command, "command") == QLatin1String("steer")
                    && json::text(command, "turn_id") == json::text(made[2], "turn_id"))
                    return true;
            }
            return false;
        },
        kRealWatchdog))
        << cloudState().dump();
    EXPECT_TRUE(threadShows(QStringLiteral("And then stop counting")));
    // The steered turn answers with the model's next reply and ends.
    ASSERT_TRUE(waitUntil([&] { return json::text(turns()[2], "state") == QLatin1String("completed"); }, kRealWatchdog))
        << cloudState().dump();
    EXPECT_EQ(turns().size(), 3u) << "the steer started a turn of its own";
    // The reply reads as it streamed: the counting first, the answer to the
    // steer after it.
    const QString steered = storedReply(turns()[2]);
    EXPECT_TRUE(steered.startsWith(QStringLiteral("tick"))) << steered.toStdString();
    EXPECT_TRUE(steered.endsWith(QStringLiteral("Hello from the fake model."))) << steered.toStdString();

    // The last message edited: a double click puts it back in the composer,
    // and what is sent replaces it.
    journey::doubleClickThreadMessage(QStringLiteral("And then stop counting"));
    ASSERT_NE(journey::waitFor(QStringLiteral("DesktopEditingBanner")), nullptr);
    auto *field = journey::waitFor<QPlainTextEdit>(QStringLiteral("desktop-composer-input"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("And then stop counting"));
    journey::retype(QStringLiteral("desktop-composer-input"), QStringLiteral("Say hello once more"));
    journey::key(field, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return (made = turns()).size() == 4 && json::text(made[3], "state") == QLatin1String("completed"); },
                          kRealWatchdog))
        << cloudState().dump();
    EXPECT_TRUE(threadShows(QStringLiteral("Say hello once more")));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("DesktopEditingBanner")));
    // The edit replaced the message and what followed it.
    EXPECT_TRUE(waitUntil([&] { return messagesShowing(QStringLiteral("And then stop counting")) == 0; }, kRealWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    screenshot(QStringLiteral("real_codex_edited"));

    // Signed out and in again: the stopped reply is still there.
    journey::click(QStringLiteral("openSettingsButton"));
    journey::click(QStringLiteral("settingsNav-account"));
    journey::click(QStringLiteral("logoutRow"));
    ASSERT_TRUE(waitForScreen(QStringLiteral("requiredLoginScreen")));
    signInThroughGate(cloud->account(), cloud->password());
    ASSERT_TRUE(waitForScreen(QStringLiteral("mainScreen")));
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + json::text(made[1], "session_id"));
    EXPECT_TRUE(threadShows(storedReply(made[1]))) << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
}

// Two accounts on one desktop: each account signed in here gets its turns run
// by this desktop's agent, also after the other one used it.
TEST_F(RealAgentJourney, EachAccountSignedInOnTheDesktopGetsItsTurnsRun)
{
    startSignedIn();
    journey::chooseModel(QStringLiteral("Codex"), {}, nullptr, kRealWatchdog);
    journey::sendFromComposer(QStringLiteral("Say hello"));
    ASSERT_TRUE(threadShows(QStringLiteral("Hello from the fake model."))) << cloudState().dump();

    const auto signOut = [&] {
        journey::click(QStringLiteral("openSettingsButton"));
        journey::click(QStringLiteral("settingsNav-account"));
        journey::click(QStringLiteral("logoutRow"));
        ASSERT_TRUE(waitForScreen(QStringLiteral("requiredLoginScreen")));
    };

    // A second account, signed up on this desktop with the invite code.
    signOut();
    journey::click(QStringLiteral("registrationModeSegment"));
    journey::retype(QStringLiteral("accountInput"), QStringLiteral("second@tovira.local"));
    journey::retype(QStringLiteral("passwordInput"), QStringLiteral("Second-Pass-1"));
    journey::retype(QStringLiteral("confirmationInput"), QStringLiteral("Second-Pass-1"));
    journey::retype(QStringLiteral("inviteCodeInput"), cloud->inviteCode());
    journey::click(QStringLiteral("signInButton"));
    ASSERT_TRUE(waitForScreen(QStringLiteral("mainScreen")));
    journey::chooseModel(QStringLiteral("Codex"), {}, nullptr, kRealWatchdog);
    journey::sendFromComposer(QStringLiteral("Hello from the second account"));
    ASSERT_TRUE(threadShows(QStringLiteral("Hello from the fake model.")))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    screenshot(QStringLiteral("real_codex_second_account"));

    // The first account again: its turns run on this desktop again.
    signOut();
    signInThroughGate(cloud->account(), cloud->password());
    ASSERT_TRUE(waitForScreen(QStringLiteral("mainScreen")));
    const std::size_t before = turns().size();
    ASSERT_EQ(before, 1u) << cloudState().dump();
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + json::text(turns()[0], "session_id"));
    journey::sendFromComposer(QStringLiteral("Say hello again"));
    std::vector<Json> made;
    ASSERT_TRUE(waitUntil([&] { return (made = turns()).size() == 2 && json::text(made[1], "state") == QLatin1String("completed"); },
                          kRealWatchdog))
        << cloudState().dump();
    EXPECT_TRUE(threadShows(QStringLiteral("Say hello again")));
}

// A platform model chosen in the composer's model menu, and then a model of
// Codex again through the same menu: the next turn runs on Codex and
// answers.
TEST_F(RealAgentJourney, TheModelMenuLeadsBackFromAPlatformModelToCodex)
{
    startSignedIn();
    journey::chooseModel(QStringLiteral("Tovira"), QStringLiteral("fake-model"));
    journey::sendFromComposer(QStringLiteral("On the platform's model"));
    std::vector<Json> made;
    // The platform's server is not installed here: the turn fails, and the
    // user sees it end before going on.
    ASSERT_TRUE(waitUntil([&] { return (made = turns()).size() == 1 && json::text(made[0], "state") == QLatin1String("failed"); },
                          kRealWatchdog))
        << cloudState().dump();
    EXPECT_EQ(json::text(made[0], "kernel_type"), QStringLiteral("kelvra"));
    ASSERT_NE(journey::waitFor(QStringLiteral("desktop-thread-error")), nullptr);

    QString codexModel;
    journey::chooseModel(QStringLiteral("Codex"), {}, &codexModel, kRealWatchdog);
    auto *face = qobject_cast<QAbstractButton *>(journey::waitFor(QStringLiteral("composer-model-selector")));
    ASSERT_NE(face, nullptr);
    ASSERT_TRUE(waitUntil([&] { return face->text().startsWith(codexModel); }, journey::kWatchdog))
        << face->text().toStdString();
    journey::sendFromComposer(QStringLiteral("Say hello"));
    ASSERT_TRUE(waitUntil([&] { return (made = turns()).size() == 2 && json::text(made[1], "state") == QLatin1String("completed"); },
                          kRealWatchdog))
        << cloudState().dump();
    EXPECT_EQ(json::text(made[1], "kernel_type"), QStringLiteral("codex"));
    EXPECT_EQ(made[1]["session_id"], made[0]["session_id"]);
    EXPECT_TRUE(threadShows(QStringLiteral("Hello from the fake model.")));
    screenshot(QStringLiteral("real_codex_after_platform"));
}

// A session of a project bound to a folder of this computer: Codex works in
// that folder, and what its command printed shows it.
TEST_F(RealAgentJourney, CodexWorksInTheFolderOfTheSessionsProject)
{
    const QString marker = QStringLiteral("Molvek readme 4471");
    folder.write(QStringLiteral("home/projects/molvek/README.md"), marker.toUtf8() + '\n');
    const QString sessionId = startInANewLocalProject(QStringLiteral("Molvek"), projectFolder());
    ASSERT_FALSE(sessionId.isEmpty());
    journey::chooseModel(QStringLiteral("Codex"), {}, nullptr, kRealWatchdog);

    const Json command{{"cmd", "pwd; cat README.md"}};
    const Json script{{"replies", Json::array({Json{{"kind", "tool_call"}, {"name", "exec_command"},
                                                     {"arguments", command.dump()}},
                                                Json{{"kind", "text"}, {"deltas", Json::array({"Read it."})}}})}};
    ASSERT_EQ(cloud->admin("POST", QStringLiteral("/devcloud/model-script"), script).status, 200);
    journey::sendFromComposer(QStringLiteral("Show the project's README"));

    std::vector<Json> made;
    ASSERT_TRUE(waitUntil([&] {
        made = cloudTurnsOf(sessionId);
        return made.size() == 1 && json::text(made[0], "state") == QLatin1String("completed");
    }, kRealWatchdog)) << cloudState().dump();
    EXPECT_EQ(json::text(made[0], "kernel_type"), QStringLiteral("codex"));
    // The command's output, as the thread shows it: the project's folder
    // and its README.
    const QString canonical = QDir(projectFolder()).canonicalPath();
    EXPECT_TRUE(waitUntil([&] { return messagesShowing(marker) > 0 && messagesShowing(canonical) > 0; }, kRealWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(threadShows(QStringLiteral("Read it.")));
    screenshot(QStringLiteral("real_codex_project_folder"));
}
