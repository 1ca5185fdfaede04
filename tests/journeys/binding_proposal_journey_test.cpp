// The agent's proposal to bind a session to a folder of this computer, as
// its user answers it above the composer: bound, the session is a project of
// that folder and the cloud keeps the answer; declined, nothing changes but
// the answer.

#include "journey_fixture.h"

#include <QtWidgets/QLabel>

namespace {

class BindingProposalJourney : public JourneyTest {
protected:
    // What an agent that searched this disk proposes for the session.
    void agentProposes(const QString &sessionId, const QString &name, const QString &path)
    {
        const Json body{{"email", json::fromString(cloud->account())},
                        {"session_id", json::fromString(sessionId)},
                        {"project_name", json::fromString(name)},
                        {"project_path", json::fromString(path)}};
        ASSERT_EQ(cloud->admin("POST", QStringLiteral("/devcloud/binding-proposal"), body).status, 200);
    }

    // The statuses of the cloud's proposals, oldest first.
    QStringList proposalStatuses()
    {
        QStringList statuses;
        for (const Json &proposal : cloudState().value("binding_proposals", Json::array()))
            statuses << json::text(proposal, "status");
        return statuses;
    }

    std::optional<Json> cloudSession(const QString &id)
    {
        for (const Json &session : cloudSessions()) {
            if (json::text(session, "id") == id)
                return session;
        }
        return std::nullopt;
    }
};

} // namespace

TEST_F(BindingProposalJourney, TheUserBindsTheSessionToTheProposedFolderOrDeclines)
{
    startSignedIn();
    journey::sendFromComposer(QStringLiteral("Find my Molvek project"));
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == 1; }, journey::kWatchdog));
    const QString sessionId = json::text(cloudSessions()[0], "id");

    // Declined: the session stays as it was.
    agentProposes(sessionId, QStringLiteral("Elsewhere"), home() + QStringLiteral("/elsewhere"));
    auto *title = qobject_cast<QLabel *>(journey::waitFor(QStringLiteral("binding_proposal_title")));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->text().contains(QStringLiteral("Elsewhere"))) << title->text().toStdString();
    journey::click(QStringLiteral("binding_proposal_decline"));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("binding_proposal_panel")));
    EXPECT_TRUE(waitUntil([&] { return proposalStatuses() == QStringList{QStringLiteral("declined")}; }, journey::kWatchdog))
        << cloudState().dump();
    EXPECT_EQ(json::text(cloudSession(sessionId).value_or(Json::object()), "binding_type"), QStringLiteral("none"));

    // Bound: the session becomes a project of the folder on this computer.
    agentProposes(sessionId, QStringLiteral("Molvek"), projectFolder());
    title = qobject_cast<QLabel *>(journey::waitFor(QStringLiteral("binding_proposal_title")));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->text().contains(QStringLiteral("Molvek"))) << title->text().toStdString();
    EXPECT_TRUE(journey::showsText(journey::visible(QStringLiteral("binding_proposal_panel")), projectFolder()));
    screenshot(QStringLiteral("binding_proposal"));
    journey::click(QStringLiteral("binding_proposal_accept"));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("binding_proposal_panel")));
    EXPECT_TRUE(waitUntil(
        [&] { return proposalStatuses() == QStringList{QStringLiteral("declined"), QStringLiteral("accepted")}; },
        journey::kWatchdog))
        << cloudState().dump();
    EXPECT_TRUE(waitUntil(
        [&] {
            const Json session = cloudSession(sessionId).value_or(Json::object());
            return json::text(session, "binding_type") == QLatin1String("local_project")
                && json::text(session, "binding_project_path") == projectFolder();
        },
        journey::kWatchdog))
        << cloudState().dump();
    EXPECT_EQ(journey::visible(QStringLiteral("ComposerInlineError")), nullptr);
}
