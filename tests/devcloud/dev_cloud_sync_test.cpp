/*
 * Checks the account's sync stream both through the devices' coordinators and through plain
 * requests. A turn queued on one device goes out by its outbox, returns in a pull under the
 * server's id, and then reaches a second device that never sent it. The long poll starts from the
 * cursor of an immediate sync request, so it has exactly the later events to report.
 */
#include "app_device.h"

#include "support/dev_cloud_process.h"
#include "support/event_loop.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

class DevCloudSyncTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cloud.start()) << cloud.error().toStdString(); }

    DevCloudProcess cloud;
};

TEST_F(DevCloudSyncTest, AnOutboxTurnIsAcceptedAndItsServerCopyReplacesTheOptimisticMessageOnEveryDevice)
{
    AppDevice laptop(cloud, QStringLiteral("device-laptop"));
    waitForTask(laptop.coordinator().enqueueTurn(outboxTurn(QStringLiteral("s1"), QStringLiteral("ct-1"), QStringLiteral("hello"))));
    // Acceptance and the pull are separate steps: the first says the cloud has the turn, the
    // second brings its copy back into the local rows.
    ASSERT_TRUE(waitForTask(laptop.coordinator().waitForOutboxAcceptance(QStringLiteral("ct-1"))));
    ASSERT_TRUE(waitForTask(laptop.coordinator().pullUntilCaughtUp(std::chrono::seconds(30))));

    // One row carrying both ids is the proof of replacement: ct-1 ties it to the message the
    // device wrote, msg_ to the cloud's copy. Two rows would mean that both were kept.
    const auto check = [](const std::vector<Json> &rows) {
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_TRUE(json::text(rows.front(), "message_id").startsWith(QLatin1String("msg_")));
        EXPECT_EQ(json::text(rows.front(), "client_message_id"), QStringLiteral("ct-1"));
        EXPECT_EQ(json::text(rows.front(), "body"), QStringLiteral("hello"));
        EXPECT_EQ(json::text(rows.front(), "sender"), QStringLiteral("user"));
    };
    check(laptop.messages(QStringLiteral("s1")));

    // Another device starts from a snapshot of the account.
    AppDevice desktop(cloud, QStringLiteral("device-desktop"));
    ASSERT_TRUE(waitForTask(desktop.coordinator().pullUntilCaughtUp(std::chrono::seconds(30))));
    check(desktop.messages(QStringLiteral("s1")));
}

TEST_F(DevCloudSyncTest, ALongPollIsAnsweredByTheNextEventOfTheAccount)
{
    const QString token = json::text(cloud.signIn(), "token");
    // With wait_seconds=0 the answer comes at once, and its next_token marks the position before
    // the session below exists.
    const Json head = cloud.sendAs(token, "GET", QStringLiteral("/api/v1/sync?limit=200&wait_seconds=0")).json();
    const QString since = json::text(head, "next_token");

    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(cloud.url() + QStringLiteral("/api/v1/sync?since=%1&limit=200&wait_seconds=25").arg(since)));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply *poll = network.get(request);
    // A session made meanwhile is the event the held poll gets.
    ASSERT_EQ(cloud.sendAs(token, "POST", QStringLiteral("/api/sessions"), Json{{"session_id", "s-poll"}}).status, 200);
    ASSERT_TRUE(waitUntil([&] { return poll->isFinished(); }));
    const Json batch = json::parse(poll->readAll()).value_or(Json());
    poll->deleteLater();
    ASSERT_EQ(batch["events"].size(), 1u) << batch.dump();
    EXPECT_EQ(batch["events"][0]["event_type"], "session.upsert");
    // Sequence numbers run on without a gap: if the head was at 4, this batch starts at 5.
    EXPECT_EQ(batch["first_seq"], head["last_seq"].get<qint64>() + 1);
}

} // namespace
