/*
 * Drives a development cloud process over HTTP to check that one session id gets a stored,
 * deduplicated event log while another keeps its pushes unstored. The fixture starts a process for
 * each test, signs in and creates both sessions; the test then pushes and reads through that
 * process and token. The first test depends on its order: the pushed events set the sequence
 * numbers it later pages through, and the session is deleted only after they have been read.
 */
#include "support/dev_cloud_process.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The stream self-test's isolated sessions on the real development cloud.
class DevCloudDiagnosticStreamsTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies can rely on a running
    // cloud and two existing sessions.
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
        token = json::text(cloud.signIn(), "token");
        for (const char *id : {kDiagnostic, kOrdinary}) {
            const DevCloudAnswer made = cloud.sendAs(token, "POST", QStringLiteral("/api/sessions"),
                                                     Json{{"display_name", id}, {"session_id", id}});
            ASSERT_EQ(made.status, 200) << made.body.toStdString();
        }
    }

    static Json event(const char *sessionId, const char *eventId, const char *content)
    {
        // Events differ only in id, session and content, so two calls with equal arguments build
        // the same payload, which the duplicate check relies on.
        return Json{{"event_id", eventId}, {"session_id", sessionId}, {"conversation_id", "turn"},
                    {"content", content},  {"delta", content},        {"msg_type", "stream"},
                    {"stream_id", "turn"}};
    }

    DevCloudAnswer push(const Json &body) { return cloud.sendAs(token, "POST", QStringLiteral("/api/push"), body); }

    // Both sessions are created by the same request, so this text is all the cloud has to tell
    // them apart.
    static constexpr const char *kDiagnostic = "session_stream_smoke_1";
    static constexpr const char *kOrdinary = "session_ordinary";
    DevCloudProcess cloud;
    QString token;
};

TEST_F(DevCloudDiagnosticStreamsTest, CommitsEachEventOnceListsItAndDeletesTheSession)
{
    const DevCloudAnswer first = push(event(kDiagnostic, "e1", "a"));
    EXPECT_EQ(first.json().value("inserted", Json()), true) << first.body.toStdString();
    EXPECT_EQ(push(event(kDiagnostic, "e2", "b")).json().value("inserted", Json()), true);
    // The same event again is a duplicate; the same id with another body is
    // a conflict the sender must not retry.
    EXPECT_EQ(push(event(kDiagnostic, "e1", "a")).json().value("inserted", Json()), false);
    const DevCloudAnswer conflict = push(event(kDiagnostic, "e1", "changed"));
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(json::text(conflict.json(), "error"), QStringLiteral("event_id payload conflict"));

    // Two events are stored, so limit=1 forces a cut: e1 comes back with server_seq 1, has_more
    // announces e2, and next_seq 1 is the cursor to pass as after_seq.
    const Json page = cloud.sendAs(token, "GET", QStringLiteral("/api/messages?session_id=%1&after_seq=0&limit=1")
                                                     .arg(QString::fromLatin1(kDiagnostic)))
                          .json();
    ASSERT_EQ(page["messages"].size(), 1u) << page.dump();
    EXPECT_EQ(page["messages"][0]["id"], "e1");
    EXPECT_EQ(page["messages"][0]["server_seq"], 1);
    EXPECT_EQ(page["messages"][0]["delta"], "a");
    EXPECT_EQ(page["has_more"], true);
    EXPECT_EQ(page["next_seq"], 1);
    // after_seq is exclusive: 1 skips e1. A single message here also shows that the repeated and
    // conflicting e1 pushes added no row.
    const Json rest = cloud.sendAs(token, "GET", QStringLiteral("/api/messages?session_id=%1&after_seq=1")
                                                     .arg(QString::fromLatin1(kDiagnostic)))
                          .json();
    ASSERT_EQ(rest["messages"].size(), 1u) << rest.dump();
    EXPECT_EQ(rest["messages"][0]["id"], "e2");
    EXPECT_EQ(rest["has_more"], false);

    // Only an isolated session goes through the diagnostic route.
    EXPECT_EQ(cloud.sendAs(token, "DELETE", QStringLiteral("/api/diagnostics/stream-sessions/session_ordinary")).status,
              400);
    EXPECT_EQ(cloud.sendAs(token, "DELETE",
                           QStringLiteral("/api/diagnostics/stream-sessions/") + QString::fromLatin1(kDiagnostic))
                  .status,
              200);
    QStringList left;
    const Json listed = cloud.sendAs(token, "GET", QStringLiteral("/api/sessions")).json();
    for (const Json &session : listed.value("sessions", Json::array()))
        left << json::text(session, "id");
    // Comparing the whole list shows both that the diagnostic session is gone and that the refused
    // delete left the ordinary one in place.
    EXPECT_EQ(left, QStringList{QString::fromLatin1(kOrdinary)});
}

TEST_F(DevCloudDiagnosticStreamsTest, OtherSessionsKeepTheTurnPath)
{
    // An ordinary session's pushes are live output only: nothing is stored.
    const DevCloudAnswer pushed = push(event(kOrdinary, "e1", "a"));
    EXPECT_EQ(pushed.status, 200);
    // The key has to be absent, not false: false is the answer for a duplicate of a stored event.
    EXPECT_FALSE(pushed.json().contains("inserted")) << pushed.body.toStdString();
    const Json page = cloud.sendAs(token, "GET", QStringLiteral("/api/messages?session_id=session_ordinary")).json();
    EXPECT_TRUE(page["messages"].empty()) << page.dump();
}

} // namespace
