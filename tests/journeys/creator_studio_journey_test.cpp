// The creator studio of the skill marketplace as a user reaches it from the
// settings: "Create my skill" opens the chat session the cloud prepared for
// it; with a model of the user's own endpoint chosen, the tab says why its
// buttons wait.

#include "journey_fixture.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

namespace {

// The helpers look at two sides of the program: cloudSessionIds reads what the cloud holds,
// isSelected what the sidebar shows. The first test needs both, to tell that the session made in
// the cloud is also the one opened in the window.
class CreatorStudioJourney : public JourneyTest {
protected:
    // Returns void because the ASSERT macros leave a function by a plain return, without a value.
    void openCreatorTab()
    {
        journey::click(QStringLiteral("openSettingsButton"));
        ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
        journey::click(QStringLiteral("settingsNav-skills"));
        journey::click(QStringLiteral("marketplaceTab-2"));
        ASSERT_NE(journey::waitFor(QStringLiteral("creatorGuide")), nullptr);
    }

    QStringList cloudSessionIds()
    {
        QStringList ids;
        for (const Json &session : cloudSessions())
            ids << json::text(session, "id");
        return ids;
    }

    // The search ends at the first selected line, so the answer is whether that line's key is the
    // row prefix followed by this id. With no line selected it is false, which lets a caller poll
    // it.
    static bool isSelected(const QString &sessionId)
    {
        for (const journey::SidebarLine &line : journey::sidebarLines()) {
            if (line.selected)
                return line.key == QStringLiteral("desktop_session_row_") + sessionId;
        }
        return false;
    }
};

} // namespace

TEST_F(CreatorStudioJourney, CreateMySkillOpensTheSessionTheCloudPrepared)
{
    startSignedIn();
    journey::sendFromComposer(QStringLiteral("An earlier talk"));
    // The earlier session must be in the cloud before its id is read. With an empty id in
    // "earlier", the search below would take this very session for the new one.
    ASSERT_TRUE(waitUntil([&] { return cloudSessionIds().size() == 1; }, journey::kWatchdog));
    const QString earlier = cloudSessionIds().value(0);

    openCreatorTab();
    screenshot(QStringLiteral("creator_tab"));
    journey::click(QStringLiteral("creatorCreateWithAi"));
    QString made;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Any id other than the earlier one counts as the new session: with ids A and B and
            // "earlier" holding A, "made" becomes B and the wait ends. The id is kept in "made"
            // for the check of the sidebar further down.
            for (const QString &id : cloudSessionIds()) {
                if (id != earlier)
                    made = id;
            }
            return !made.isEmpty();
        },
        journey::kWatchdog))
        << cloudState().dump();
    // The settings close on the new session, shown in the main window.
    EXPECT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
    // Ties the two sides together: the id found in the cloud has to be the one the sidebar marks,
    // not merely some new session.
    EXPECT_TRUE(waitUntil([&] { return isSelected(made); }, journey::kWatchdog));
    EXPECT_EQ(journey::visible(QStringLiteral("marketplaceInlineError")), nullptr);
    screenshot(QStringLiteral("creator_session_opened"));
}

TEST_F(CreatorStudioJourney, WithAModelOfTheOwnEndpointTheTabSaysWhyItsButtonsWait)
{
    startSignedIn();
    // A model of the user's own endpoint, added in the settings and chosen
    // in the composer.
    journey::click(QStringLiteral("openSettingsButton"));
    ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
    journey::click(QStringLiteral("settingsNav-ai"));
    ASSERT_NE(journey::waitFor(QStringLiteral("toviraVisible-fake-model")), nullptr);
    journey::click(QStringLiteral("aiSettingsTab-userApi"));
    QWidget *add = journey::waitFor(QStringLiteral("userApiAddField"));
    ASSERT_NE(add, nullptr);
    // The name belongs to a widget around the input, so the line edit that takes the typing is
    // searched among its descendants.
    auto *field = add->findChild<QLineEdit *>();
    ASSERT_NE(field, nullptr);
    journey::type(field, QStringLiteral("my-model"));
    journey::click(QStringLiteral("userApiAddButton"));
    ASSERT_NE(journey::waitFor(QStringLiteral("userApiVisible-my-model")), nullptr);
    journey::click(QStringLiteral("settingsBackButton"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
    journey::chooseModel(QStringLiteral("My models"), QStringLiteral("my-model"));
    auto *selector = qobject_cast<QAbstractButton *>(journey::waitFor(QStringLiteral("composer-model-selector")));
    ASSERT_NE(selector, nullptr);
    // The composer has to show the new model before the tab is opened; otherwise the state of the
    // buttons could still belong to the model chosen before.
    ASSERT_TRUE(waitUntil([&] { return selector->text() == QLatin1String("my-model"); }, journey::kWatchdog))
        << selector->text().toStdString();

    openCreatorTab();
    // Both buttons wait, and the tab says why.
    EXPECT_TRUE(waitUntil(
        [] {
            // The buttons are looked up anew in each round, so no pointer is kept from one round
            // to the next. A button that is not there yet gives null, which means waiting on
            // rather than passing as disabled.
            auto *create = qobject_cast<QAbstractButton *>(journey::visible(QStringLiteral("creatorCreateWithAi")));
            auto *upload = qobject_cast<QAbstractButton *>(journey::visible(QStringLiteral("creatorUpload")));
            return create && upload && !create->isEnabled() && !upload->isEnabled();
        },
        journey::kWatchdog));
    auto *note = qobject_cast<QLabel *>(journey::waitFor(QStringLiteral("creatorNotRunnableNote")));
    ASSERT_NE(note, nullptr);
    // Only the start of the note is compared, so the wording after it may change without breaking
    // the test.
    EXPECT_TRUE(note->text().startsWith(QStringLiteral("The current model cannot run skills"))) << note->text().toStdString();
    screenshot(QStringLiteral("creator_tab_own_model"));
}
