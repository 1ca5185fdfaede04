// Failures a user must see: a turn whose agent cannot start, and a message
// the cloud refuses. Both show on the session's error line under the
// thread; the message stays in the thread. Before that, a keychain that
// cannot be read keeps the program on its restore screen, saying so.

#include "journey_fixture.h"

#include "core/virtual_clock.h"

#include <QtWidgets/QLabel>

namespace {

class FailuresJourney : public JourneyTest {
protected:
    // The error line's text once it shows.
    QString errorLine()
    {
        QString shown;
        waitUntil(
            [&] {
                auto *line = qobject_cast<QLabel *>(journey::visible(QStringLiteral("desktop-thread-error")));
                shown = line ? line->text() : QString();
                return !shown.isEmpty();
            },
            journey::kWatchdog);
        return shown;
    }

    bool threadShows(const QString &text)
    {
        return waitUntil([&] { return journey::threadTexts().contains(text); }, journey::kWatchdog);
    }

    QString composerText()
    {
        auto *field = journey::visible(QStringLiteral("desktop-composer-input"));
        const QStringList texts = journey::visibleTexts(field ? field->parentWidget() : nullptr);
        return field ? journey::visibleTexts(field->parentWidget()).join(QString()) : QString();
    }
};

} // namespace

TEST_F(FailuresJourney, ATurnWhoseAgentCannotStartShowsItsFailureUnderTheThread)
{
    startSignedIn();
    const QString text = QStringLiteral("Run this without an agent");
    journey::sendFromComposer(text);
    // No Codex on this machine: the turn reached the cloud and failed, and
    // the line says why in the user's words, in either language.
    const QString shown = errorLine();
    EXPECT_EQ(shown, QStringLiteral("Codex cannot run on this computer: it is not installed, or it cannot be started."));
    EXPECT_TRUE(threadShows(text)) << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    screenshot(QStringLiteral("turn_failed"));
    switchInterfaceLanguage(journey::Language::chinese);
    EXPECT_TRUE(waitUntil([&] { return errorLine() == QStringLiteral("这台电脑上无法运行 Codex：它没有安装，或无法启动。"); },
                          journey::kWatchdog))
        << errorLine().toStdString();
    screenshot(QStringLiteral("turn_failed_zh"));
}

TEST_F(FailuresJourney, AMessageTheCloudRefusesStaysInTheThreadWithTheRefusalUnderIt)
{
    startSignedIn();
    cloud->addFault(QStringLiteral("POST /api/v1/sessions/*/turns=fail:400"));
    const QString text = QStringLiteral("A message the cloud refuses");
    journey::sendFromComposer(text);
    const QString shown = errorLine();
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_FALSE(shown.startsWith(QStringLiteral("The message reached the server")));
    EXPECT_TRUE(threadShows(text)) << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    // Nothing of it reached the cloud.
    const Json state = cloudState();
    for (const Json &message : state.value("messages", Json::array()))
        EXPECT_NE(json::text(message, "content"), text);
    screenshot(QStringLiteral("message_refused"));
}

TEST_F(FailuresJourney, AKeychainThatCannotBeReadIsToldOnTheRestoreScreenUntilARetryReadsIt)
{
    VirtualClock &clock = useVirtualClock();
    keychain->readsFail = true;
    startProgram();
    ASSERT_TRUE(waitForScreen(QStringLiteral("credentialRestoreScreen")));
    auto *line = qobject_cast<QLabel *>(journey::waitFor(QStringLiteral("credentialLoadFailedLine")));
    ASSERT_NE(line, nullptr) << "the failed read is not told";
    EXPECT_EQ(line->text(), QStringLiteral("Cannot read the saved sign-in from the system keyring; retrying..."));
    // Under the icon, which stays in the window's centre.
    QWidget *restore = journey::visible(QStringLiteral("credentialRestoreScreen"));
    QWidget *icon = journey::visible(QStringLiteral("credentialRestoreIcon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_GT(line->mapTo(restore, QPoint(0, 0)).y(), icon->mapTo(restore, QPoint(0, icon->height())).y());
    EXPECT_NEAR(icon->mapTo(restore, icon->rect().center()).y(), restore->rect().center().y(), 1);
    screenshot(QStringLiteral("credential_load_failed"));

    // Still failing after a retry: the same screen, the same line.
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(screen(), QStringLiteral("credentialRestoreScreen"));
    EXPECT_NE(journey::visible(QStringLiteral("credentialLoadFailedLine")), nullptr);

    // The keychain answers again: the next retry reads it, and the gate
    // replaces the screen.
    keychain->readsFail = false;
    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(waitForScreen(QStringLiteral("requiredLoginScreen")));
    EXPECT_EQ(journey::visible(QStringLiteral("credentialLoadFailedLine")), nullptr);
}
