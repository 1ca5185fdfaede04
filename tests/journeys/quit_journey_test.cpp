// Quitting with work left in the composer, each way a user quits: the
// tray's quit, a SIGTERM from the system, and the window's close button
// with minimize-to-tray off. Started again, the program is signed in and
// shows the sessions, their messages and the draft; the unsent attachment
// is not sent.

#include "journey_fixture.h"

#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextEdit>

#include <csignal>

namespace {

enum class QuitWay { tray, terminate, closeWindow };

struct QuitCase {
    const char *name;
    QuitWay way;
};

class QuitJourney : public JourneyTest, public ::testing::WithParamInterface<QuitCase> {
protected:
    QString composerText()
    {
        QWidget *field = journey::visible(QStringLiteral("desktop-composer-input"));
        if (auto *plain = qobject_cast<QPlainTextEdit *>(field))
            return plain->toPlainText();
        if (auto *rich = qobject_cast<QTextEdit *>(field))
            return rich->toPlainText();
        return {};
    }

    // The composer's attachment tiles (not its menu or a tile's buttons).
    void turnMinimizeToTrayOff()
    {
        journey::click(QStringLiteral("openSettingsButton"));
        journey::click(QStringLiteral("settingsNav-general"));
        journey::click(QStringLiteral("minimizeToTrayRow"));
        journey::click(QStringLiteral("settingsBackButton"));
        ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
    }

    void quit(QuitWay way)
    {
        switch (way) {
        case QuitWay::tray:
            quitFromTray();
            return;
        case QuitWay::terminate:
            ::kill(::getpid(), SIGTERM);
            ASSERT_TRUE(waitForExit().has_value()) << "SIGTERM did not end the program";
            return;
        case QuitWay::closeWindow:
            journey::click(QStringLiteral("window_close"));
            ASSERT_TRUE(waitForExit().has_value()) << "closing the window did not end the program";
            return;
        }
    }
};

} // namespace

TEST_P(QuitJourney, QuitsWithAnUnsentAttachmentAndComesBackWithItsWork)
{
    startSignedIn();
    if (GetParam().way == QuitWay::closeWindow)
        turnMinimizeToTrayOff();

    // A session with a message, then a draft and an attachment left unsent.
    journey::type(QStringLiteral("desktop-composer-input"), QStringLiteral("Remember this"));
    journey::key(journey::visible(QStringLiteral("desktop-composer-input")), Qt::Key_Return, Qt::ControlModifier);
    std::vector<Json> sessions;
    ASSERT_TRUE(waitUntil([&] { return !(sessions = cloudSessions()).empty() && !cloudMessagesOf(json::text(sessions[0], "id")).empty(); },
                          journey::kWatchdog));
    const QString sessionId = json::text(sessions[0], "id");
    ASSERT_TRUE(waitUntil([&] { return composerText().isEmpty(); }, journey::kWatchdog));
    journey::type(QStringLiteral("desktop-composer-input"), QStringLiteral("A draft to keep"));
    const QString attachment = folder.write(QStringLiteral("home/notes.txt"), "notes for later\n");
    // Its upload is still running when the program quits.
    cloud->addFault(QStringLiteral("PUT /api/v1/attachments/*/chunks/*=delay:4000"));
    journey::click(QStringLiteral("composer-attachment-menu"));
    journey::chooseMenuEntry(QStringLiteral("Upload file"));
    journey::answerFilePicker(attachment);
    ASSERT_TRUE(waitUntil([&] { return journey::attachmentTiles() == 1; }, journey::kWatchdog));
    screenshot(QStringLiteral("before_quit_") + QString::fromLatin1(GetParam().name));

    quit(GetParam().way);

    // Started again: the stored sign-in, no gate.
    startProgram();
    ASSERT_TRUE(waitForScreen(QStringLiteral("mainScreen")));
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + sessionId);
    EXPECT_TRUE(waitUntil([&] { return journey::threadTexts().contains(QStringLiteral("Remember this")); },
                          journey::kWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(waitUntil([&] { return composerText() == QLatin1String("A draft to keep"); }, journey::kWatchdog))
        << composerText().toStdString();
    screenshot(QStringLiteral("after_restart_") + QString::fromLatin1(GetParam().name));
    // The attachment was never sent.
    for (const Json &message : cloudMessagesOf(sessionId))
        EXPECT_NE(json::text(message, "msg_type"), QStringLiteral("file")) << message.dump();
}

INSTANTIATE_TEST_SUITE_P(Journeys, QuitJourney,
                         ::testing::Values(QuitCase{"tray", QuitWay::tray}, QuitCase{"sigterm", QuitWay::terminate},
                                           QuitCase{"close_window", QuitWay::closeWindow}),
                         [](const ::testing::TestParamInfo<QuitCase> &info) { return std::string(info.param.name); });
