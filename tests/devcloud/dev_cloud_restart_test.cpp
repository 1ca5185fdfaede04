/*
 * Runs the development cloud as a process, stops it and starts another one to see what outlives
 * it. The first test gives both processes the same data file and expects the password, token,
 * session, turn and stream head to carry over. The second hands the new process nothing but the
 * old port, so the device is left with state its cloud no longer has. Each process must be stopped
 * before its successor starts, because the two share a file or a port.
 */
#include "app_device.h"

#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

TEST(DevCloudRestartTest, WithItsDataFileTheCloudKeepsAccountTokensSessionsAndTheStream)
{
    // Declared ahead of both processes, so it is destroyed after them and the data file's folder
    // outlives whoever has the file open.
    TempDir folder;
    const QStringList arguments{QStringLiteral("--data"), folder.filePath(QStringLiteral("cloud.db"))};
    QString password;
    QString token;
    qint64 head = 0;
    {
        // The block ends the first process and its device before the second process opens the
        // file. What the later checks need is copied into the outer password, token and head.
        DevCloudProcess first(arguments);
        ASSERT_TRUE(first.start()) << first.error().toStdString();
        password = first.password();
        AppDevice device(first, QStringLiteral("device-1"));
        token = device.token;
        waitForTask(device.coordinator().enqueueTurn(outboxTurn(QStringLiteral("s1"), QStringLiteral("ct-1"), QStringLiteral("kept"))));
        // The head is read after the cloud has accepted the turn; read earlier, it could lack the
        // turn's events and the comparison after the restart would fail.
        ASSERT_TRUE(waitForTask(device.coordinator().waitForOutboxAcceptance(QStringLiteral("ct-1"))));
        head = json::integerOr(first.state(), "head_seq", 0);
        // A missing head_seq reads as 0 on both sides of the restart, so without this check a
        // cloud that kept nothing could pass the later equality.
        ASSERT_GT(head, 0);
        ASSERT_TRUE(first.stop());
    }

    DevCloudProcess second(arguments);
    ASSERT_TRUE(second.start()) << second.error().toStdString();
    EXPECT_EQ(second.password(), password);
    // The token issued before the restart still signs requests.
    const Json sessions = second.sendAs(token, "GET", QStringLiteral("/api/sessions")).json();
    // Fatal on purpose: indexing a const JSON array past its end is undefined, so the size is
    // settled before element 0 is read.
    ASSERT_EQ(sessions.value("sessions", Json::array()).size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions["sessions"][0]["id"], "s1");
    const Json state = second.state();
    EXPECT_EQ(json::integerOr(state, "head_seq", 0), head);
    ASSERT_EQ(state["turns"].size(), 1u);
    // No worker takes part in this test, so nothing has moved the turn on from queued.
    EXPECT_EQ(state["turns"][0]["state"], "queued");

    // A device that starts now gets the message through a snapshot, and the
    // stream goes on after the old head.
    AppDevice device(second, QStringLiteral("device-2"));
    ASSERT_TRUE(waitForTask(device.coordinator().pullUntilCaughtUp(std::chrono::seconds(30))));
    const std::vector<Json> rows = waitForTask(device.coordinator().sessionMessagePage(QStringLiteral("s1"))).rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json::text(rows.front(), "body"), QStringLiteral("kept"));
    ASSERT_EQ(second.sendAs(token, "POST", QStringLiteral("/api/sessions"), Json{{"session_id", "s2"}}).status, 200);
    EXPECT_GT(json::integerOr(second.state(), "head_seq", 0), head);
}

TEST(DevCloudRestartTest, ADeviceAheadOfACloudThatLostItsStateRecoversThroughASnapshot)
{
    std::unique_ptr<DevCloudProcess> cloud = std::make_unique<DevCloudProcess>();
    ASSERT_TRUE(cloud->start()) << cloud->error().toStdString();
    // Takes the text after the last colon, so a URL ending in :4000 gives 4000.
    const QString port = cloud->url().section(QLatin1Char(':'), -1);
    AppDevice device(*cloud, QStringLiteral("device-1"));
    waitForTask(device.coordinator().enqueueTurn(outboxTurn(QStringLiteral("s-old"), QStringLiteral("ct-old"), QStringLiteral("old"))));
    ASSERT_TRUE(waitForTask(device.coordinator().waitForOutboxAcceptance(QStringLiteral("ct-old"))));
    ASSERT_TRUE(waitForTask(device.coordinator().pullUntilCaughtUp(std::chrono::seconds(30))));
    ASSERT_TRUE(cloud->stop());

    // The same address, nothing kept: the device's cursor is past the new
    // stream's head.
    cloud = std::make_unique<DevCloudProcess>(QStringList{QStringLiteral("--port"), port});
    ASSERT_TRUE(cloud->start()) << cloud->error().toStdString();
    // The new cloud knows nothing of the earlier sign-in, so the device carries on with a token
    // issued by this one. Its local rows and cursor stay as they were.
    device.token = json::text(cloud->signIn(QStringLiteral("device-1")), "token");
    ASSERT_EQ(cloud->sendAs(device.token, "POST", QStringLiteral("/api/sessions"), Json{{"session_id", "s-new"}}).status, 200);

    ASSERT_TRUE(waitForTask(device.coordinator().pullUntilCaughtUp(std::chrono::seconds(30))));
    EXPECT_TRUE(device.messages(QStringLiteral("s-old")).empty());
    const Json syncState = waitForTask(waitForTask(device.coordinator().database())->syncState());
    // The two fallbacks differ, -1 here and 0 for the cloud, so values absent on both sides cannot
    // compare equal.
    EXPECT_EQ(json::integerLenient(syncState, "last_applied_seq").value_or(-1), json::integerOr(cloud->state(), "head_seq", 0));
}

} // namespace
