#include "services/self_test/desktop_stream_fault_client.h"

#include "core/virtual_clock.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_session_routes.h"

#include "devcloud/fake_cloud.h"
#include "support/event_loop.h"

#include <QtCore/QSet>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

TEST(FaultInjectingClientTest, DecidesEachAttemptByItsNumber)
{
    QList<qint64> before;
    QList<qint64> lost;
    for (qint64 attempt = 1; attempt <= 100; ++attempt) {
        if (FaultInjectingClient::failsBeforeSending(attempt))
            before << attempt;
        if (FaultInjectingClient::losesAcknowledgement(attempt))
            lost << attempt;
        const auto delay = FaultInjectingClient::delayBefore(attempt);
        EXPECT_GE(delay.count(), 5) << attempt;
        EXPECT_LE(delay.count(), 47) << attempt;
    }
    EXPECT_EQ(before, (QList<qint64>{1, 19, 58}));
    EXPECT_EQ(lost, (QList<qint64>{7, 33, 79}));
    EXPECT_EQ(FaultInjectingClient::delayBefore(1).count(), 22);
    EXPECT_EQ(FaultInjectingClient::delayBefore(2).count(), 39);
    EXPECT_EQ(FaultInjectingClient::delayBefore(3).count(), 13);
}

struct AcknowledgementCase {
    const char *name;
    int status;
    QByteArray body;
    qint64 inserted;
    qint64 duplicates;
};

class FaultClientAcknowledgements : public ::testing::TestWithParam<AcknowledgementCase> {};

TEST_P(FaultClientAcknowledgements, CountOnlyAcknowledgedObjects)
{
    VirtualClock clock;
    FaultInjectingClient client(clock);
    client.recordAcknowledgement(GetParam().status, GetParam().body);
    EXPECT_EQ(client.metrics().insertedAcknowledgements, GetParam().inserted);
    EXPECT_EQ(client.metrics().duplicateAcknowledgements, GetParam().duplicates);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultClientAcknowledgements,
    ::testing::Values(AcknowledgementCase{"inserted", 200, R"({"ok":true,"inserted":true})", 1, 0},
                      AcknowledgementCase{"duplicate", 299, R"({"inserted":false})", 0, 1},
                      AcknowledgementCase{"failureStatus", 500, R"({"inserted":true})", 0, 0},
                      AcknowledgementCase{"redirectStatus", 300, R"({"inserted":false})", 0, 0},
                      AcknowledgementCase{"emptyBody", 200, "", 0, 0},
                      AcknowledgementCase{"notJson", 200, "inserted", 0, 0},
                      AcknowledgementCase{"notAnObject", 200, "[true]", 0, 0},
                      AcknowledgementCase{"textNotBoolean", 200, R"({"inserted":"true"})", 0, 0},
                      AcknowledgementCase{"missing", 200, R"({"ok":true})", 0, 0}),
    [](const ::testing::TestParamInfo<AcknowledgementCase> &info) { return std::string(info.param.name); });

// The fault client between an API client and a cloud that commits each
// event id once.
class FaultInjectingClientExchangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cloud.onRequest("POST", "/api/push", [this](const FakeRequest &request) {
            const QString id = json::text(request.json(), "event_id");
            const bool inserted = !committed.contains(id);
            committed.insert(id);
            return FakeResponse::json(200, json::dump(Json{{"success", true}, {"ok", true}, {"inserted", inserted}}));
        });
        cloud.on("GET", "/api/sessions", FakeResponse::json(200, R"({"sessions":[]})"));
    }

    QCoro::Task<Json> push(QString eventId)
    {
        api_routes::StreamEventPush event;
        event.eventId = std::move(eventId);
        event.sessionId = QStringLiteral("s1");
        co_return co_await api_routes::pushStreamEvent(api, std::move(event));
    }

    VirtualClock clock;
    FakeCloud cloud;
    QSet<QString> committed;
    FaultInjectingClient client{clock};
    ApiService api{cloud.url(), QStringLiteral("t"), ApiServiceOptions{.client = &client, .clock = &clock}};
};

TEST_F(FaultInjectingClientExchangeTest, LosesPushesBeforeSendingAndAnswersAfterCommittingThem)
{
    struct Step {
        const char *eventId;
        const char *failure; // "" for an answer
        bool reachesCloud;
    };
    const Step steps[] = {
        {"e1", "simulated pre-send network loss", false},
        {"e1", "", true},
        {"e2", "", true},
        {"e3", "", true},
        {"e4", "", true},
        {"e5", "", true},
        {"e6", "simulated acknowledgement loss", true},
        {"e6", "", true}, // the retry: already committed
    };
    qint64 attempt = 0;
    for (const Step &step : steps) {
        ++attempt;
        const int before = cloud.requestCount();
        auto outcome = startTask(push(QString::fromLatin1(step.eventId)));
        // Nothing goes out before the attempt's delay has passed.
        clock.advance(FaultInjectingClient::delayBefore(attempt) - 1ms);
        EXPECT_FALSE(outcome->done) << attempt;
        clock.advance(1ms);
        ASSERT_TRUE(waitUntil([&] { return outcome->done; })) << attempt;
        if (*step.failure) {
            ASSERT_TRUE(outcome->error) << attempt;
            EXPECT_EQ(errorMessage(outcome->error), QString::fromLatin1(step.failure)) << attempt;
        } else {
            EXPECT_FALSE(outcome->error) << attempt << " " << errorMessage(outcome->error).toStdString();
        }
        EXPECT_EQ(cloud.requestCount() - before, step.reachesCloud ? 1 : 0) << attempt;
    }

    // Other requests pass at once, uncounted.
    EXPECT_TRUE(waitForTask(api_routes::getSessions(api)).isEmpty());

    const DesktopStreamFaultMetrics &metrics = client.metrics();
    EXPECT_EQ(metrics.attempts, 8);
    EXPECT_EQ(metrics.preSendFailures, 1);
    EXPECT_EQ(metrics.postCommitAckLosses, 1);
    EXPECT_EQ(metrics.insertedAcknowledgements, 6);
    EXPECT_EQ(metrics.duplicateAcknowledgements, 1);
    QStringList keys;
    const Json written = metrics.toJson();
    for (const auto &[key, value] : written.items())
        keys << QString::fromStdString(key);
    EXPECT_EQ(keys, (QStringList{"attempts", "pre_send_failures", "post_commit_ack_losses", "inserted_acknowledgements",
                                 "duplicate_acknowledgements", "max_request_latency_ms"}));
}

TEST_F(FaultInjectingClientExchangeTest, ClosingAbortsTheWaitingPushAndRefusesLaterRequests)
{
    auto waiting = startTask(push(QStringLiteral("e1")));
    client.close();
    ASSERT_TRUE(waitUntil([&] { return waiting->done; }));
    EXPECT_TRUE(waiting->error);
    clock.advance(1s);
    EXPECT_EQ(cloud.requestCount(), 0);

    EXPECT_EQ(waitForError(api_routes::getSessions(api)), QStringLiteral("client is closed"));
    EXPECT_EQ(cloud.requestCount(), 0);
}

} // namespace
