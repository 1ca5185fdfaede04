/*
 * Shared harness for the route tests: it connects an ApiService to a fake cloud and runs each
 * RouteCase twice. The first run gets a successful answer and checks the request that was sent;
 * the second gets a stalled one and checks that the call fails at its deadline.
 */
#include "services/cloud/routes/route_case.h"

#include "core/errors.h"

#include <QtCore/QRegularExpression>

void PrintTo(const RouteCase &c, std::ostream *os)
{
    *os << c.name;
}

// Googletest appends this to the test name, so names must be unique within a suite and free of
// spaces and punctuation.
std::string routeCaseName(const ::testing::TestParamInfo<RouteCase> &info)
{
    return info.param.name;
}

// One answer serves all cases; "ok" must stay true, as false would be reported as a refusal.
const char *const kRouteAnswer = R"({"ok":true,"sessions":[],"storage":{},"files":[],"messages":[],)"
                                 R"("session_id":"s","project":{"id":"p1"},"run":{"id":"r1"}})";

// The providers read userToken and accountId when they are called, so a test can change them after
// construction. They capture this, so the object must stay where it was built.
RouteClient::RouteClient(QString fallbackToken)
    : api(cloud.url(), std::move(fallbackToken),
          ApiServiceOptions{.userTokenProvider = [this] { return userToken; },
                            .accountIdProvider = [this] { return accountId; },
                            .client = &shared,
                            .clock = &clock})
{
}

void expectRouteRequest(const FakeRequest &sent, const ExpectedRequest &expected)
{
    EXPECT_EQ(sent.method, QByteArray(expected.method));
    EXPECT_EQ(sent.path, QByteArray(expected.path));
    EXPECT_EQ(sent.rawQuery, QByteArray(expected.query));
    // Byte comparison: the keys must go out in their documented order.
    static const QRegularExpression uuid(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // Random version 4 ids are replaced with a fixed placeholder, so bodies containing them can
    // still be compared byte for byte.
    const QByteArray body = QString::fromUtf8(sent.body).replace(uuid, QStringLiteral("<uuid>")).toUtf8();
    EXPECT_EQ(body, QByteArray(expected.body ? expected.body : ""));
    FakeHeaders headers{{"Authorization", "Bearer tok"},
                        {"Content-Type", "application/json; charset=utf-8"},
                        {"X-Kelvra-Distribution", "direct"}};
    if (expected.deviceId)
        headers.push_back({"X-Kelvra-Device-ID", expected.deviceId});
    EXPECT_EQ(chosenHeaders(sent), headers);
}

TEST_P(RouteRequest, SendsItsRequestAndTimesOutAtItsDeadline)
{
    const RouteCase &c = GetParam();
    const QString path = QString::fromUtf8(c.sends.path);
    cloud.on(c.sends.method, path, FakeResponse::json(200, kRouteAnswer));

    const std::optional<QString> error = waitForError(c.call(api));
    EXPECT_EQ(error, c.error ? std::optional<QString>(QString::fromUtf8(c.error)) : std::nullopt);
    ASSERT_EQ(cloud.requestCount(), 1);
    expectRouteRequest(cloud.request(0), c.sends);
    requestsBeforeMarker(api, cloud);
    EXPECT_EQ(shared.finishedReplies, c.connection == ApiConnection::shared ? 1 : 0) << "not on its connection";

    cloud.on(c.sends.method, path, FakeResponse::stalled());
    const auto stalled = runToDeadline(*this, c.call(api), c.timeout);
    // Must stop the test here, because rethrowing a null exception pointer is undefined.
    ASSERT_TRUE(stalled->error) << "no failure at the deadline";
    try {
        std::rethrow_exception(stalled->error);
    } catch (const TimeoutError &timeout) {
        EXPECT_EQ(timeout.duration(), std::chrono::microseconds(c.timeout));
    } catch (...) {
        ADD_FAILURE() << "not a time-out: " << errorMessage(std::current_exception()).toStdString();
    }
}
