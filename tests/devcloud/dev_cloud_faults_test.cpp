/*
 * Checks the development cloud's fault switches, from their text form to their effect on HTTP
 * answers, the app's sync and the worker's WebSocket. Parsing is tested by itself on a table of
 * texts; the other tests start a cloud process, add a fault with addFault() and then cause the
 * request or frame it matches. Those faults end in @1 and are spent on one match, so traffic on
 * the same route that should stay normal has to finish before the fault is added.
 */
#include "devcloud/dev_cloud.h"

#include "app_device.h"
#include "scripted_worker.h"
#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/recorded_failures.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// One text with the switch it must parse to. In a refused row only the empty method is looked at,
// so the values after it are filler.
struct SwitchCase {
    const char *text;
    // Empty when the text must be refused.
    const char *method;
    const char *pattern;
    FakeFault::Kind kind;
    int status;
    qint64 delayMs;
    qint64 size;
    int times; // -1: every request
};

class FaultSwitchText : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(FaultSwitchText, ReadsTheCommandLineForm)
{
    const SwitchCase &c = GetParam();
    QString error;
    const std::optional<DevCloudFaultSwitch> parsed = DevCloudFaultSwitch::parse(QString::fromUtf8(c.text), &error);
    // A refusal must also give a reason, so an empty result without an error text fails. The early
    // return keeps the checks below from dereferencing an empty optional.
    if (!*c.method) {
        EXPECT_FALSE(parsed.has_value());
        EXPECT_FALSE(error.isEmpty());
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << error.toStdString();
    EXPECT_EQ(parsed->method, QByteArray(c.method));
    EXPECT_EQ(parsed->pattern, QString::fromUtf8(c.pattern));
    EXPECT_EQ(parsed->fault.kind, c.kind);
    // Status, delay and size are compared for every kind, not just the one that uses them, so a
    // delay row also pins the default status 500 and the default size.
    EXPECT_EQ(parsed->fault.status, c.status);
    EXPECT_EQ(parsed->fault.delay.count(), c.delayMs);
    EXPECT_EQ(parsed->fault.size, c.size);
    // A switch without a count has no limit; -1 stands for that so the table can hold a plain int.
    EXPECT_EQ(parsed->fault.times.value_or(-1), c.times);
}

// Expected wherever the text gives no size: 16 * 1024 * 1024 = 16777216.
constexpr qint64 kDefaultSize = 16 * 1024 * 1024;

// In the first row GET is the method, /api/v1/sync the pattern, fail the kind, 503 its argument
// and @2 the count. The argument follows the kind: a status for fail, milliseconds for delay, a
// size for oversized. Lower-case post becomes POST, and spaces around the parts are dropped. The
// last four rows are refused for an unknown kind, the status 42, an argument given to drop, and a
// missing method.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultSwitchText,
    ::testing::Values(
        SwitchCase{"GET /api/v1/sync=fail:503@2", "GET", "/api/v1/sync", FakeFault::Kind::fail, 503, 0, kDefaultSize, 2},
        SwitchCase{"post /api/v1/sessions/*/turns=delay:1500", "POST", "/api/v1/sessions/*/turns", FakeFault::Kind::delay, 500,
                   1500, kDefaultSize, -1},
        SwitchCase{" WS /ws/worker = duplicate ", "WS", "/ws/worker", FakeFault::Kind::duplicate, 500, 0, kDefaultSize, -1},
        SwitchCase{"GET /api/sessions=oversized:70000000@1", "GET", "/api/sessions", FakeFault::Kind::oversized, 500, 0,
                   70000000, 1},
        SwitchCase{"GET /api/sessions=fail", "GET", "/api/sessions", FakeFault::Kind::fail, 500, 0, kDefaultSize, -1},
        SwitchCase{"GET /api/sessions=explode", "", "", FakeFault::Kind::fail, 0, 0, 0, 0},
        SwitchCase{"GET /api/sessions=fail:42", "", "", FakeFault::Kind::fail, 0, 0, 0, 0},
        SwitchCase{"GET /api/sessions=drop:5", "", "", FakeFault::Kind::fail, 0, 0, 0, 0},
        SwitchCase{"/api/sessions=fail", "", "", FakeFault::Kind::fail, 0, 0, 0, 0}));

struct HttpFaultCase {
    const char *name;
    const char *fault;
    int status; // 0: no answer at all
    // Whether s-1 exists afterwards. The answer alone can't tell: drop gives status 0, yet its
    // session was created.
    bool committed;
    // What the body must be: "json", "notJson", "large" (JSON of at least 64 KiB), or "" for no check.
    const char *body;
};

class DevCloudHttpFault : public ::testing::TestWithParam<HttpFaultCase> {
protected:
    void SetUp() override { ASSERT_TRUE(cloud.start()) << cloud.error().toStdString(); }

    // Reads back with GET, which this suite's POST faults don't match, so looking for a session
    // neither triggers nor uses up a fault.
    bool listed(const QString &token, const QString &sessionId)
    {
        for (const Json &session : cloud.sendAs(token, "GET", QStringLiteral("/api/sessions")).json().value("sessions", Json::array())) {
            if (json::text(session, "id") == sessionId)
                return true;
        }
        return false;
    }

    DevCloudProcess cloud;
};

TEST_P(DevCloudHttpFault, MisbehavesOnceAsToldAndCommitsOnlyWhenTheHandlerRan)
{
    const HttpFaultCase &c = GetParam();
    const QString token = json::text(cloud.signIn(), "token");
    cloud.addFault(QString::fromUtf8(c.fault));

    const DevCloudAnswer answer = cloud.sendRaw("POST", QStringLiteral("/api/sessions"), Json{{"session_id", "s-1"}},
                                                {{"Authorization", "Bearer " + token.toUtf8()}});
    EXPECT_EQ(answer.status, c.status);
    const std::string body = c.body;
    if (body == "json") {
        EXPECT_FALSE(answer.json().is_null()) << answer.body.toStdString();
    }
    if (body == "notJson") {
        EXPECT_TRUE(answer.json().is_null()) << answer.body.toStdString();
    }
    if (body == "large") {
        // The bound is 64 KiB although the row asks for 100000, so the exact length is left open;
        // the padded body must still parse.
        EXPECT_GE(answer.body.size(), 65536);
        EXPECT_FALSE(answer.json().is_null());
    }
    EXPECT_EQ(listed(token, QStringLiteral("s-1")), c.committed);

    // Used up after one request: the next one is served as usual.
    const DevCloudAnswer next = cloud.sendAs(token, "POST", QStringLiteral("/api/sessions"), Json{{"session_id", "s-2"}});
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(listed(token, QStringLiteral("s-2")));
}

// The name field becomes the end of the test's name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevCloudHttpFault,
    ::testing::Values(HttpFaultCase{"fail", "POST /api/sessions=fail:503@1", 503, false, "json"},
                      HttpFaultCase{"drop", "POST /api/sessions=drop@1", 0, true, ""},
                      HttpFaultCase{"delay", "POST /api/sessions=delay:200@1", 200, true, "json"},
                      HttpFaultCase{"duplicate", "POST /api/sessions=duplicate@1", 200, true, "json"},
                      HttpFaultCase{"oversized", "POST /api/sessions=oversized:100000@1", 200, true, "large"},
                      HttpFaultCase{"malformed", "POST /api/sessions=malformed@1", 200, true, "notJson"}),
    [](const auto &info) { return std::string(info.param.name); });

class DevCloudFaultTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cloud.start()) << cloud.error().toStdString(); }

    DevCloudProcess cloud;
};

TEST_F(DevCloudFaultTest, AReplayedPullIsTakenByTheAppsLedger)
{
    AppDevice device(cloud, QStringLiteral("device-1"));
    ASSERT_EQ(cloud.sendAs(device.token, "POST", QStringLiteral("/api/sessions"), Json{{"session_id", "s-a"}}).status, 200);
    ASSERT_TRUE(waitForTask(device.coordinator().pullUntilCaughtUp(std::chrono::seconds(30))));
    // The first pull of a new device starts from a snapshot, whose events
    // the ledger does not hold; this one comes in a batch, so its replay
    // below is checked against the ledger.
    ASSERT_EQ(cloud.sendAs(device.token, "POST", QStringLiteral("/api/sessions"), Json{{"session_id", "s-b"}}).status, 200);
    ASSERT_TRUE(waitForTask(device.coordinator().pullUntilCaughtUp(std::chrono::seconds(30))));

    // Added only now, because either of the earlier pulls would have used up the single replay.
    cloud.addFault(QStringLiteral("GET /api/v1/sync=duplicate@1"));
    ASSERT_EQ(cloud.sendAs(device.token, "POST", QStringLiteral("/api/sessions"), Json{{"session_id", "s-c"}}).status, 200);
    ASSERT_TRUE(waitForTask(device.coordinator().pullUntilCaughtUp(std::chrono::seconds(30))));
    const Json syncState = waitForTask(waitForTask(device.coordinator().database())->syncState());
    // The fallbacks differ, -1 against 0, so a field missing on both sides can't pass as a match.
    EXPECT_EQ(json::integerLenient(syncState, "last_applied_seq").value_or(-1), json::integerOr(cloud.state(), "head_seq", 0));
    EXPECT_TRUE(recordedFailures(device.log).isEmpty()) << recordedFailures(device.log).join(u'\n').toStdString();
}

TEST_F(DevCloudFaultTest, WorkerLinkFaultsApplyToHandshakesAndFrames)
{
    const QString token = json::text(cloud.signIn(), "token");
    ScriptedWorker worker(cloud, token, QStringLiteral("local_desktop_w"));
    ASSERT_TRUE(worker.registerWorker());

    // The handshake is matched as GET on the socket's path, while frames are matched under WS. The
    // first connect uses up the 403, so the second gets through.
    cloud.addFault(QStringLiteral("GET /ws/worker=fail:403@1"));
    EXPECT_FALSE(worker.connect());
    ASSERT_TRUE(worker.connect());
    // Wait for this frame before adding a WS fault; still on its way, it could take the fault
    // meant for the command.
    ASSERT_TRUE(worker.waitFor("worker_heartbeat_ack"));

    // The next command arrives twice, then a frame that is not JSON.
    cloud.addFault(QStringLiteral("WS /ws/worker=duplicate@1"));
    ASSERT_EQ(cloud.sendAs(token, "POST", QStringLiteral("/api/commands"),
                           Json{{"session_id", "s"}, {"command", "health_check"}, {"params", "{}"}})
                  .status,
              200);
    ASSERT_TRUE(worker.waitFor("worker_command", 2));
    // Equal content shows one frame sent twice, not two separate commands.
    EXPECT_EQ(worker.ofType("worker_command")[0], worker.ofType("worker_command")[1]);

    cloud.addFault(QStringLiteral("WS /ws/worker=malformed@1"));
    // Counted before the heartbeat goes out, so the wait ends on a frame that came after it. The
    // check reads raw because a frame that doesn't parse has no type to look it up by.
    const int before = int(worker.raw.size());
    worker.send({{"type", "worker_heartbeat"}, {"data", {{"state_complete", true}, {"active_commands", Json::array()}}}});
    ASSERT_TRUE(waitUntil([&] { return worker.raw.size() > before; }));
    EXPECT_FALSE(json::parse(worker.raw.constLast()).has_value());
}

} // namespace
