// The program with the real Codex as its agent, answering through the
// development cloud's model gateway: a reply, a turn stopped from the
// composer (what it wrote is kept), a turn steered while it runs (its reply
// in the order it streamed), the last message edited (it and what followed
// are replaced), and the way back to Codex from a platform model.

#include "journey_fixture.h"

#include "real_agents/real_program_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMenu>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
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

// The "Reasoning effort" submenu of a Codex model: the composer shows the
// effort chosen beside the model, and the turn the cloud hands out carries
// it.
TEST_F(RealAgentJourney, TheChosenReasoningEffortShowsAndTheTurnRunsWithIt)
{
    startSignedIn();
    QString codexModel;
    journey::chooseModel(QStringLiteral("Codex"), {}, &codexModel, kRealWatchdog);
    auto *face = qobject_cast<QAbstractButton *>(journey::waitFor(QStringLiteral("composer-model-selector")));
    ASSERT_NE(face, nullptr);
    ASSERT_TRUE(waitUntil([&] { return face->text().startsWith(codexModel); }, journey::kWatchdog))
        << face->text().toStdString();
    journey::chooseModel(QStringLiteral("Reasoning effort"), QStringLiteral("High"));
    EXPECT_TRUE(waitUntil([&] { return face->text() == codexModel + QStringLiteral(" · High"); }, journey::kWatchdog))
        << face->text().toStdString();
    screenshot(QStringLiteral("real_codex_effort"));

    journey::sendFromComposer(QStringLiteral("Say hello"));
    std::vector<Json> made;
    ASSERT_TRUE(waitUntil([&] { return (made = turns()).size() == 1 && json::text(made[0], "state") == QLatin1String("completed"); },
                          kRealWatchdog))
        << cloudState().dump();
    EXPECT_EQ(json::text(made[0], "kernel_type"), QStringLiteral("codex"));
    std::vector<Json> replies;
    for (const Json &command : cloudState().value("commands", Json::array())) {
        if (json::text(command, "command") == QLatin1String("reply"))
            replies.push_back(command);
    }
    ASSERT_EQ(replies.size(), 1u) << cloudState().dump();
    EXPECT_EQ(json::text(replies[0].value("params", Json::object()), "reasoning_effort"), QStringLiteral("high"))
        << replies[0].dump();
    EXPECT_TRUE(threadShows(QStringLiteral("Hello from the fake model.")));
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

// The fake model's cues, typed as a newcomer types them, make the real Codex
// act: it proposes a folder as the chat's project, writes a file there (the
// file panel lists it), runs a command (its output shows), sends the file
// (a file message), asks for approval (a card above the composer) and gives
// a long reply that the user stops, and one the user steers.
TEST_F(RealAgentJourney, TheFakeModelsCuesMakeCodexAct)
{
    const QString kelp = home() + QStringLiteral("/projects/kelp");
    folder.write(QStringLiteral("home/projects/kelp/README.md"), "# Kelp\n");
    startSignedIn();
    journey::chooseModel(QStringLiteral("Codex"), {}, nullptr, kRealWatchdog);
    std::vector<Json> made;
    const auto turnEnds = [&](std::size_t count, const char *state) {
        return waitUntil(
            [&] {
                made = turns();
                return made.size() == count && json::text(made.back(), "state") == QLatin1String(state);
            },
            kRealWatchdog);
    };

    // A folder proposed as the project: the panel above the composer, and
    // the session bound to it once accepted.
    journey::sendFromComposer(QStringLiteral("Propose folder ") + kelp);
    acceptFolderProposal(QStringLiteral("kelp"), QStringLiteral("cue_codex_proposal"), kRealWatchdog);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(turnEnds(1, "completed")) << cloudState().dump();
    const QString sessionId = json::text(made[0], "session_id");

    // A file written: the file panel lists it.
    journey::sendFromComposer(QStringLiteral("Write a file named notes.txt with <<<Notes from the cue>>>"));
    ASSERT_TRUE(turnEnds(2, "completed")) << cloudState().dump();
    journey::click(QStringLiteral("title_bar_toggle_file_panel"));
    auto *files = journey::waitFor<QListWidget>(QStringLiteral("file_panel_list"), kRealWatchdog);
    ASSERT_NE(files, nullptr);
    EXPECT_TRUE(waitUntil(
        [&] {
            for (int row = 0; row < files->count(); ++row) {
                if (files->item(row)->data(Qt::AccessibleTextRole).toString().endsWith(QStringLiteral("notes.txt")))
                    return true;
            }
            return false;
        },
        kRealWatchdog));
    screenshot(QStringLiteral("cue_codex_file_written"));

    // A command run: its output shows in the thread.
    journey::sendFromComposer(QStringLiteral("Run <<<cat notes.txt; echo cue-output-$((40+2))>>>"));
    ASSERT_TRUE(turnEnds(3, "completed")) << cloudState().dump();
    EXPECT_TRUE(threadShows(QStringLiteral("cue-output-42")));
    EXPECT_TRUE(threadShows(QStringLiteral("Notes from the cue")));
    screenshot(QStringLiteral("cue_codex_command"));

    // The file sent: a file message of the agent.
    const QStringList tilesBefore = journey::threadAttachments();
    journey::sendFromComposer(QStringLiteral("Send file notes.txt, caption \"The notes\""));
    ASSERT_TRUE(turnEnds(4, "completed")) << cloudState().dump();
    EXPECT_TRUE(waitUntil([&] { return journey::threadAttachments().size() > tilesBefore.size(); }, kRealWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    bool fileMessage = false;
    for (const Json &message : cloudMessagesOf(sessionId))
        fileMessage = fileMessage || (json::text(message, "msg_type") == QLatin1String("file") && json::text(message, "sender") != QLatin1String("user"));
    EXPECT_TRUE(fileMessage) << cloudState().dump();
    screenshot(QStringLiteral("cue_codex_file_sent"));

    // A step to approve: the card, and the turn goes on once approved.
    journey::sendFromComposer(QStringLiteral("Ask approval to \"clean the cache\", then reply with exactly CLEANED"));
    QWidget *card = journey::waitFor(QStringLiteral("pending-approval-panel"), kRealWatchdog);
    ASSERT_NE(card, nullptr) << cloudState().dump();
    EXPECT_TRUE(journey::visibleTexts(card).join(QLatin1Char(' ')).contains(QStringLiteral("clean the cache")))
        << journey::visibleTexts(card).join(QStringLiteral(" | ")).toStdString();
    screenshot(QStringLiteral("cue_codex_approval"));
    journey::click(QStringLiteral("approval-allow"));
    ASSERT_TRUE(turnEnds(5, "completed")) << cloudState().dump();
    EXPECT_TRUE(threadShows(QStringLiteral("CLEANED")));

    // A long reply, stopped.
    journey::sendFromComposer(QStringLiteral("Give me a long reply"));
    ASSERT_TRUE(threadShows(QStringLiteral("Line 3 of a long reply."))) << cloudState().dump();
    auto *stop = journey::waitFor<QAbstractButton>(QStringLiteral("composer-send-button"));
    ASSERT_NE(stop, nullptr);
    journey::click(stop);
    ASSERT_TRUE(turnEnds(6, "interrupted")) << cloudState().dump();

    // A long reply, steered: the steer's own cue closes it.
    journey::sendFromComposer(QStringLiteral("Another long reply, please"));
    ASSERT_TRUE(waitUntil([&] { return (made = turns()).size() == 7; }, kRealWatchdog));
    const qsizetype before = messagesShowing(QStringLiteral("Line 3 of a long reply."));
    ASSERT_TRUE(waitUntil([&] { return messagesShowing(QStringLiteral("Line 3 of a long reply.")) > before; }, kRealWatchdog));
    journey::sendFromComposer(QStringLiteral("Enough; reply with exactly STEERED"));
    ASSERT_TRUE(turnEnds(7, "completed")) << cloudState().dump();
    EXPECT_TRUE(storedReply(made[6]).endsWith(QStringLiteral("STEERED"))) << storedReply(made[6]).toStdString();
    screenshot(QStringLiteral("cue_codex_steered"));
}

// A file Codex deletes goes to the recovery area: the undo history lists the
// deletion with its reason, and "Restore", once confirmed, puts the file
// back where it was.
TEST_F(RealAgentJourney, AFileCodexDeletedComesBackFromTheUndoHistory)
{
    const QString notes = projectFolder() + QStringLiteral("/notes.txt");
    folder.write(QStringLiteral("home/projects/molvek/notes.txt"), "keep me\n");
    const QString sessionId = startInANewLocalProject(QStringLiteral("Molvek"), projectFolder());
    ASSERT_FALSE(sessionId.isEmpty());
    journey::chooseModel(QStringLiteral("Codex"), {}, nullptr, kRealWatchdog);

    const Json deletion{{"paths", Json::array({"notes.txt"})}, {"reason", "Tidy the project"}};
    const Json script{{"replies", Json::array({Json{{"kind", "tool_call"}, {"name", "kelvra_delete"},
                                                     {"arguments", deletion.dump()}},
                                                Json{{"kind", "text"}, {"deltas", Json::array({"Deleted it."})}}})}};
    ASSERT_EQ(cloud->admin("POST", QStringLiteral("/devcloud/model-script"), script).status, 200);
    journey::sendFromComposer(QStringLiteral("Delete notes.txt"));
    ASSERT_TRUE(threadShows(QStringLiteral("Deleted it."))) << journey::threadTexts().join(u'|').toStdString();
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(notes); }, kRealWatchdog)) << "Codex did not delete the file";

    journey::click(QStringLiteral("openSettingsButton"));
    journey::click(journey::waitFor(QStringLiteral("settingsNav-general")));
    journey::click(journey::waitFor(QStringLiteral("undoRecordsRow")));
    ASSERT_NE(journey::waitFor(QStringLiteral("undoRecordsScreen")), nullptr);
    QList<QWidget *> records;
    ASSERT_TRUE(waitUntil([&] { return (records = journey::visibleWithPrefix(QStringLiteral("safeDeleteRow-"))).size() == 1; },
                          journey::kWatchdog));
    EXPECT_TRUE(journey::showsText(records[0], QStringLiteral("Tidy the project")))
        << journey::visibleTexts(records[0]).join(u'|').toStdString();
    screenshot(QStringLiteral("undo_history"));
    const QString restore = QStringLiteral("safeDeleteRestoreButton-")
                            + records[0]->objectName().mid(QStringLiteral("safeDeleteRow-").size());

    // Cancelled: the file stays away. Confirmed: it is back.
    journey::click(journey::waitFor(restore));
    QDialog *ask = journey::waitForDialog(QStringLiteral("settingsDialog"));
    ASSERT_NE(ask, nullptr);
    EXPECT_TRUE(journey::showsText(ask, notes)) << journey::visibleTexts(ask).join(u'|').toStdString();
    screenshot(QStringLiteral("undo_restore_confirmation"), ask);
    journey::clickButtonText(ask, QStringLiteral("Cancel"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("settingsDialog")));
    EXPECT_FALSE(QFile::exists(notes));
    journey::click(journey::waitFor(restore));
    ask = journey::waitForDialog(QStringLiteral("settingsDialog"));
    ASSERT_NE(ask, nullptr);
    journey::clickButtonText(ask, QStringLiteral("Restore"));
    EXPECT_TRUE(waitUntil([&] { return folder.read(QStringLiteral("home/projects/molvek/notes.txt")) == "keep me\n"; },
                          journey::kWatchdog));
    // The deletion stays listed as restored, with nothing more to undo.
    const QString row = QStringLiteral("safeDeleteRow-") + restore.mid(QStringLiteral("safeDeleteRestoreButton-").size());
    EXPECT_TRUE(waitUntil([&] { return journey::showsText(journey::visible(row), QStringLiteral("Restored")); }, journey::kWatchdog))
        << journey::visibleTexts(journey::visible(row)).join(u'|').toStdString();
    ASSERT_NE(journey::visible(restore), nullptr);
    EXPECT_FALSE(journey::visible(restore)->isEnabled());
    screenshot(QStringLiteral("undo_restored"));
}

// The Codex panel with the real Codex signed in: its account; its models
// fetched, another made the default with another effort, one hidden. The
// chat's model menu leaves the hidden one out.
TEST_F(RealAgentJourney, TheCodexPanelChoosesTheDefaultModelItsEffortAndWhatTheMenuShows)
{
    startSignedIn();
    journey::click(QStringLiteral("openSettingsButton"));
    journey::click(journey::waitFor(QStringLiteral("settingsNav-ai")));
    journey::click(journey::waitFor(QStringLiteral("aiSettingsTab-codex")));
    EXPECT_TRUE(waitUntil([] { return journey::showsText(journey::visible(QStringLiteral("codexAccountRow")), QStringLiteral("Signed in")); },
                          kRealWatchdog))
        << journey::visibleTexts(journey::visible(QStringLiteral("codexAccountRow"))).join(u'|').toStdString();
    journey::click(journey::waitFor(QStringLiteral("codexFetchRow"), kRealWatchdog));
    const auto picker = [](const QString &name) -> QComboBox * {
        QWidget *row = journey::visible(name);
        auto *combo = row ? row->findChild<QComboBox *>() : nullptr;
        return combo && combo->isEnabled() ? combo : nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return picker(QStringLiteral("codexModelPicker")) && picker(QStringLiteral("codexModelPicker"))->count() >= 2
                                       && journey::visible(QStringLiteral("codexFetchRow"))
                                       && journey::visible(QStringLiteral("codexFetchRow"))->isEnabled(); },
                          kRealWatchdog));
    QComboBox *models = picker(QStringLiteral("codexModelPicker"));
    const QString before = models->currentData().toString();
    const int next = (models->currentIndex() + 1) % models->count();
    const QString chosen = models->itemData(next).toString();
    // The arrow keys move a focused list of choices.
    for (int step = 0; step < models->count() && picker(QStringLiteral("codexModelPicker"))
                                                   && picker(QStringLiteral("codexModelPicker"))->currentData().toString() != chosen;
         ++step)
        journey::key(picker(QStringLiteral("codexModelPicker")), next > models->currentIndex() ? Qt::Key_Down : Qt::Key_Up);
    ASSERT_TRUE(waitUntil([&] { return picker(QStringLiteral("codexModelPicker"))
                                       && picker(QStringLiteral("codexModelPicker"))->currentData().toString() == chosen; },
                          journey::kWatchdog))
        << before.toStdString() << " -> " << chosen.toStdString();
    QString effort;
    if (QComboBox *efforts = picker(QStringLiteral("codexEffortPicker")); efforts && efforts->count() >= 2) {
        const int other = efforts->currentIndex() > 0 ? efforts->currentIndex() - 1 : efforts->currentIndex() + 1;
        effort = efforts->itemData(other).toString();
        journey::key(efforts, other < efforts->currentIndex() ? Qt::Key_Up : Qt::Key_Down);
        EXPECT_TRUE(waitUntil([&] { return picker(QStringLiteral("codexEffortPicker"))
                                           && picker(QStringLiteral("codexEffortPicker"))->currentData().toString() == effort; },
                              journey::kWatchdog));
    }
    // The model that was the default is hidden from the menu.
    QWidget *hidden = journey::waitFor(QStringLiteral("kernelVisible-") + before);
    ASSERT_NE(hidden, nullptr);
    const QString hiddenName = journey::visibleTexts(hidden).value(0);
    journey::click(hidden->findChild<QCheckBox *>());
    ASSERT_TRUE(waitUntil(
        [&] {
            QWidget *row = journey::visible(QStringLiteral("kernelVisible-") + before);
            auto *box = row ? row->findChild<QCheckBox *>() : nullptr;
            return box && !box->isChecked();
        },
        journey::kWatchdog));
    screenshot(QStringLiteral("codex_panel"));
    journey::click(QStringLiteral("settingsBackButton"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));

    QStringList offered;
    journey::click(journey::waitFor(QStringLiteral("composer-model-selector")));
    if (QMenu *menu = journey::waitForMenu()) {
        for (QAction *action : menu->actions()) {
            if (action->text() == QLatin1String("Codex") && action->menu()) {
                for (QAction *line : action->menu()->actions())
                    offered << line->text();
            }
        }
        menu->close();
    }
    EXPECT_FALSE(offered.isEmpty());
    EXPECT_FALSE(offered.contains(hiddenName)) << offered.join(u'|').toStdString();
}
