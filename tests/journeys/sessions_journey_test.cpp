// Projects and sessions as a user makes them: the first message typed on
// the start canvas, and a project of each binding kind that runs here with
// a new session in it and a message sent from it.

#include "journey_fixture.h"

#include <QtWidgets/QDialog>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QWidget>

namespace {

// Drives the program through its widgets and checks the outcome in two places: the cloud's record
// of sessions and messages, and the lines of the sidebar. The fixture's lookups read the state
// once and give back an empty or false result when nothing matches, so the tests repeat them in
// waitUntil with journey::kWatchdog as the limit. A test signs in, acts, waits for the cloud to
// hold the result, and takes the session id from there. That order is needed because the sidebar's
// row keys end in that id.
class SessionsJourney : public JourneyTest {
protected:
    // The message of the cloud with this text, in any session.
    std::optional<Json> cloudMessage(const QString &content, const QString &sender)
    {
        const Json state = cloudState();
        // A state without "messages" counts as an empty list, so an early poll ends in nullopt.
        for (const Json &message : state.value("messages", Json::array())) {
            // Both fields must match: a reply that repeats the user's text has another sender and
            // is passed over. The first match wins, so a test needs a text it sends once.
            if (json::text(message, "content") == content && json::text(message, "sender") == sender)
                return message;
        }
        return std::nullopt;
    }

    // Finds a project by the name shown and gives back the whole key, prefix included; the caller
    // cuts the project's id out of it. With two projects of one name the first line wins.
    QString projectHeaderKey(const QString &name)
    {
        for (const journey::SidebarLine &line : journey::sidebarLines()) {
            if (line.key.startsWith(QLatin1String("project_header_")) && line.text == name)
                return line.key;
        }
        // An empty key means "not listed yet", which the caller polls on.
        return {};
    }

    // The cloud's sessions of a conversation project.
    std::vector<Json> sessionsOf(const QString &projectId)
    {
        std::vector<Json> found;
        // Keeps the order in which the cloud lists the sessions, which says nothing here about
        // which one is newer.
        for (const Json &session : cloudSessions()) {
            if (json::text(session, "conversation_project_id") == projectId)
                found.push_back(session);
        }
        return found;
    }

    // False both for a row that is not highlighted and for one not listed, so a poll on it waits
    // for the row and its highlight together.
    bool isSelected(const QString &sessionId)
    {
        for (const journey::SidebarLine &line : journey::sidebarLines()) {
            if (line.key == QStringLiteral("desktop_session_row_") + sessionId)
                return line.selected;
        }
        return false;
    }

    // One text line per sidebar line, such as "desktop_session_row_7 [selected] Title", for the
    // message of a failed check. GoogleTest evaluates what is streamed after an assertion just
    // when it fails, so a passing test does not pay for it.
    QString sidebarDump()
    {
        QStringList lines;
        for (const journey::SidebarLine &line : journey::sidebarLines())
            lines << line.key + (line.selected ? QStringLiteral(" [selected] ") : QStringLiteral(" ")) + line.text;
        return lines.join(QLatin1Char('\n'));
    }

    QString composerText()
    {
        QWidget *field = journey::visible(QStringLiteral("desktop-composer-input"));
        const QStringList texts = journey::visibleTexts(field ? field->parentWidget() : nullptr);
        return texts.isEmpty() ? QString() : texts.join(QString());
    }
};

} // namespace

// No session is created first: sending from the canvas has to make one, and its id is learnt from
// the stored message.
TEST_F(SessionsJourney, TheFirstMessageTypedOnTheStartCanvasMakesASessionAndIsSent)
{
    startSignedIn();
    ASSERT_NE(journey::waitFor(QStringLiteral("start_canvas")), nullptr);
    const QString text = QStringLiteral("Hello from the start canvas");
    journey::sendFromComposer(text);

    std::optional<Json> stored;
    // The lambda assigns and tests in one step, so after the wait stored holds the very message
    // that ended it. The ASSERT leaves the test on a timeout, which is why stored can be
    // dereferenced below.
    ASSERT_TRUE(waitUntil([&] { return (stored = cloudMessage(text, QStringLiteral("user"))).has_value(); },
                          journey::kWatchdog))
        << cloudState().dump();
    const QString sessionId = json::text(*stored, "session_id");
    EXPECT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + sessionId));
    // A stored message is not enough: the cloud must also have a turn for the session.
    EXPECT_FALSE(cloudTurnsOf(sessionId).empty());
    screenshot(QStringLiteral("first_message_sent"));
}

// One run of the project test. The texts are read as Latin-1, so they have to stay within that
// range.
struct ProjectKindCase {
    // Used in several roles: the end of the type button's name, the binding_type expected from the
    // cloud, and part of the screenshot and test names. Changing it for one role breaks the
    // others.
    const char *kind;
    // Typed as the project's name, then used to find its header in the sidebar and to make the
    // message's text differ per kind.
    const char *name;
};

// TEST_P needs a fixture and a source of parameters: the base class brings the first with its
// lookups, WithParamInterface the second through GetParam.
class ProjectKinds : public SessionsJourney, public ::testing::WithParamInterface<ProjectKindCase> {};

// Creates the project in the dialog, follows it from its sidebar header to the cloud's sessions,
// adds a second session and sends from that one. Two sessions are needed to show that the message
// goes to the selected one and not simply to the sole one there is.
TEST_P(ProjectKinds, ANewProjectGetsASessionWhoseMessageTheCloudStores)
{
    const QString kind = QString::fromLatin1(GetParam().kind);
    const QString name = QString::fromLatin1(GetParam().name);
    startSignedIn();

    journey::click(QStringLiteral("desktop_sidebar_new_project"));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("newProjectDialog")), nullptr);
    journey::type(QStringLiteral("new_project_name"), name);
    journey::click(QStringLiteral("new_project_type_") + kind);
    // The one kind here that picks a folder; the picker is answered before the dialog is
    // confirmed.
    if (kind == QLatin1String("local_project")) {
        journey::click(QStringLiteral("new_project_pick_folder"));
        journey::answerFilePicker(projectFolder());
    }
    screenshot(QStringLiteral("new_project_") + kind, journey::waitForDialog(QStringLiteral("newProjectDialog")));
    journey::click(QStringLiteral("confirm_new_project"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("newProjectDialog")));

    QString header;
    // The name is the sole handle on the new project until its header is listed; the key found
    // there carries the id.
    ASSERT_TRUE(waitUntil([&] { return !(header = projectHeaderKey(name)).isEmpty(); }, journey::kWatchdog))
        << "the sidebar lists no project " << name.toStdString();
    // Cuts off the 15 characters of the prefix: "project_header_p1" gives "p1". The same id
    // matches conversation_project_id in the cloud and completes the key of the header's add
    // button.
    const QString group = header.mid(QStringLiteral("project_header_").size());

    // The project comes with its first session, selected; a second one
    // comes from the header's button.
    ASSERT_TRUE(waitUntil([&] { return sessionsOf(group).size() == 1; }, journey::kWatchdog)) << cloudState().dump();
    const QString firstId = json::text(sessionsOf(group)[0], "id");
    // The first session's row is awaited before the add button is clicked, so the second session
    // is added to a sidebar that already shows the first.
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + firstId));
    journey::clickSidebar(QStringLiteral("project_add_") + group);
    ASSERT_TRUE(waitUntil([&] { return sessionsOf(group).size() == 2; }, journey::kWatchdog)) << cloudState().dump();
    const std::vector<Json> both = sessionsOf(group);
    // Picks the new session by id and not by position: with firstId "a", both ["a", "b"] and ["b",
    // "a"] give "b".
    const Json made = json::text(both[0], "id") == firstId ? both[1] : both[0];
    const QString sessionId = json::text(made, "id");
    EXPECT_EQ(json::text(made, "binding_type"), kind) << made.dump();
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + sessionId));
    // The new session is the one shown: its line is highlighted.
    ASSERT_TRUE(waitUntil([&] { return isSelected(sessionId); }, journey::kWatchdog))
        << "new " << sessionId.toStdString() << " first " << firstId.toStdString() << "\n" << sidebarDump().toStdString();

    const QString text = QStringLiteral("reply with exactly Done in ") + name;
    journey::sendFromComposer(text);
    std::optional<Json> stored;
    ASSERT_TRUE(waitUntil([&] { return (stored = cloudMessage(text, QStringLiteral("user"))).has_value(); },
                          journey::kWatchdog))
        << cloudState().dump();
    // Ties the message to the second session; had the composer still belonged to the first, the
    // text would be stored but under firstId.
    EXPECT_EQ(json::text(*stored, "session_id"), sessionId);
    screenshot(QStringLiteral("project_session_") + kind);
}

INSTANTIATE_TEST_SUITE_P(Journeys, ProjectKinds,
                         ::testing::Values(ProjectKindCase{"none", "Free talk"},
                                           ProjectKindCase{"local_project", "Molvek"},
                                           ProjectKindCase{"cloud_project", "Cloud work"}),
                         [](const ::testing::TestParamInfo<ProjectKindCase> &info) {
                             // Names the runs by kind, as in ".../local_project", in place of
                             // GoogleTest's default index. Such names must be unique and hold
                             // nothing but letters, digits and underscores, so a new kind has to
                             // keep to that.
                             return std::string(info.param.kind);
                         });

// Sets up the case where a wrong result is likeliest: a loose session and a project's session
// exist, the latter selected, before the sidebar's own button is clicked.
TEST_F(SessionsJourney, TheSidebarsPlusStartsASessionOutsideEveryProjectWhateverIsSelected)
{
    startSignedIn();
    // Nothing listed yet: the hint names the button.
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_empty_hint")));
    screenshot(QStringLiteral("empty_sidebar"));
    journey::sendFromComposer(QStringLiteral("The first one"));
    ASSERT_TRUE(waitUntil([&] { return cloudMessage(QStringLiteral("The first one"), QStringLiteral("user")).has_value(); },
                          journey::kWatchdog));
    // A project's session is selected: the new one still belongs to none.
    journey::click(QStringLiteral("desktop_sidebar_new_project"));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("newProjectDialog")), nullptr);
    journey::type(QStringLiteral("new_project_name"), QStringLiteral("Grouped"));
    journey::click(QStringLiteral("confirm_new_project"));
    // Two sessions are the one made by the first message and the one that came with the project.
    // No type was clicked in the dialog, so the project has the preset kind.
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == 2; }, journey::kWatchdog)) << cloudState().dump();

    // The ids known before the click. The new session has no text or name to tell it by, so it is
    // found as the one id missing from this list.
    QStringList before;
    for (const Json &session : cloudSessions())
        before << json::text(session, "id");
    journey::click(QStringLiteral("desktop_sidebar_new_session"));
    // The count going from 2 to 3 shows that the new session is in the cloud, so the search below
    // finds it.
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == 3; }, journey::kWatchdog)) << cloudState().dump();
    Json made;
    for (const Json &session : cloudSessions()) {
        if (!before.contains(json::text(session, "id")))
            made = session;
    }
    const QString sessionId = json::text(made, "id");
    // An empty project id is what marks a session outside the projects.
    EXPECT_EQ(json::text(made, "conversation_project_id"), QString()) << made.dump();
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + sessionId));
    // The cast gives null for a missing field as well as for one of another class, so the single
    // ASSERT covers both.
    auto *field = qobject_cast<QPlainTextEdit *>(journey::visible(QStringLiteral("desktop-composer-input")));
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->toPlainText().isEmpty());
    journey::sendFromComposer(QStringLiteral("The loose one"));
    std::optional<Json> stored;
    ASSERT_TRUE(waitUntil([&] { return (stored = cloudMessage(QStringLiteral("The loose one"), QStringLiteral("user"))).has_value(); },
                          journey::kWatchdog));
    // The row and the empty field show the new session on screen; this shows that sending goes to
    // it too.
    EXPECT_EQ(json::text(*stored, "session_id"), sessionId);
    screenshot(QStringLiteral("loose_session_made"));
}
