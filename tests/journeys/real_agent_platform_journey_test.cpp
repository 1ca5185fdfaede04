// The program's own platform kernel on the real OpenCode server, whose
// platform models answer through the development cloud's model gateway: a
// platform model chosen in the composer's model menu answers a message, and
// a turn the model fails shows its failure under the thread.

#include "real_opencode_journey.h"

#include "real_agents/real_codex_fixture.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

class RealAgentPlatformJourney : public RealOpenCodeJourneyTest {
protected:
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

// The fake model's cues, typed as a newcomer types them, make the real
// OpenCode server act through the program's own tools: it proposes a folder
// as the chat's project, writes a file there (the file panel lists it),
// runs a command (its output shows), sends the file (a file message), says
// that it cannot ask for approval (the platform's kernel offers no way to),
// and gives a long reply that the user stops.
TEST_F(RealAgentPlatformJourney, TheFakeModelsCuesMakeThePlatformsAgentAct)
{
    const QString kelp = home() + QStringLiteral("/projects/kelp");
    folder.write(QStringLiteral("home/projects/kelp/README.md"), "# Kelp\n");
    startSignedIn();
    journey::chooseModel(QStringLiteral("Tovira"), QStringLiteral("fake-model"));
    std::vector<Json> made;
    const auto turnEnds = [&](std::size_t count, const char *state) {
        return waitUntil(
            [&] {
                made = turns();
                return made.size() == count && json::text(made.back(), "state") == QLatin1String(state);
            },
            kRealWatchdog);
    };

    journey::sendFromComposer(QStringLiteral("Propose folder ") + kelp);
    acceptFolderProposal(QStringLiteral("kelp"), QStringLiteral("cue_platform_proposal"), kRealWatchdog);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(turnEnds(1, "completed")) << cloudState().dump();
    EXPECT_EQ(json::text(made[0], "kernel_type"), QStringLiteral("kelvra"));
    const QString sessionId = json::text(made[0], "session_id");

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

    journey::sendFromComposer(QStringLiteral("Run <<<cat notes.txt; echo cue-output-$((40+2))>>>"));
    ASSERT_TRUE(turnEnds(3, "completed")) << cloudState().dump();
    EXPECT_TRUE(threadShows(QStringLiteral("cue-output-42")));
    EXPECT_TRUE(threadShows(QStringLiteral("Notes from the cue")));
    screenshot(QStringLiteral("cue_platform_command"));

    const QStringList tilesBefore = journey::threadAttachments();
    journey::sendFromComposer(QStringLiteral("Send file notes.txt, caption \"The notes\""));
    ASSERT_TRUE(turnEnds(4, "completed")) << cloudState().dump();
    EXPECT_TRUE(waitUntil([&] { return journey::threadAttachments().size() > tilesBefore.size(); }, kRealWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    bool fileMessage = false;
    for (const Json &message : cloudMessagesOf(sessionId))
        fileMessage = fileMessage || (json::text(message, "msg_type") == QLatin1String("file") && json::text(message, "sender") != QLatin1String("user"));
    EXPECT_TRUE(fileMessage) << cloudState().dump();
    screenshot(QStringLiteral("cue_platform_file_sent"));

    // The platform's kernel offers its agent no way to ask: the agent says
    // so and leaves the step.
    journey::sendFromComposer(QStringLiteral("Ask approval to \"clean the cache\", then run <<<echo cleaned>>>"));
    ASSERT_TRUE(turnEnds(5, "completed")) << cloudState().dump();
    EXPECT_TRUE(threadShows(QStringLiteral("no way to ask for your approval")));
    EXPECT_EQ(journey::visible(QStringLiteral("pending-approval-panel")), nullptr);

    journey::sendFromComposer(QStringLiteral("Give me a long reply"));
    ASSERT_TRUE(threadShows(QStringLiteral("Line 3 of a long reply."))) << cloudState().dump();
    auto *stop = journey::waitFor<QAbstractButton>(QStringLiteral("composer-send-button"));
    ASSERT_NE(stop, nullptr);
    journey::click(stop);
    ASSERT_TRUE(turnEnds(6, "interrupted")) << cloudState().dump();
    screenshot(QStringLiteral("cue_platform_stopped"));
}
