#pragma once

#include "services/cloud/api_request.h"
#include "services/cloud/api_service.h"

#include "support/account_stack.h"
#include "support/counting_network_client.h"
#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"
#include "support/sent_requests.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

// What the route tables share: one row per operation of the cloud client,
// the request it must send and its deadline; the parameterised test
// RouteRequest, which each route test file instantiates with its rows; and
// the client the tests run against.

using RouteCall = std::function<QCoro::Task<void>(ApiService &)>;

// The request a route sends, as the cloud receives it.
struct ExpectedRequest {
    const char *method;
    const char *path;  // percent-encoded
    const char *query; // raw, "" for none
    const char *body;  // exact bytes, "<uuid>" for a fresh UUID; nullptr for none
    // The X-Kelvra-Device-ID field sent after the JSON headers; nullptr for
    // none.
    const char *deviceId = nullptr;
};

struct RouteCase {
    const char *name;
    RouteCall call;
    ExpectedRequest sends;
    std::chrono::milliseconds timeout;
    ApiConnection connection = ApiConnection::shared;
    // The error the call ends with after its one request answered with
    // kRouteAnswer; nullptr when it succeeds.
    const char *error = nullptr;
};

void PrintTo(const RouteCase &c, std::ostream *os);
// The row's name as the test's name.
std::string routeCaseName(const ::testing::TestParamInfo<RouteCase> &info);

// An answer every route's reader accepts.
extern const char *const kRouteAnswer;

// A client of the fake cloud on the account stack's virtual clock, signed in
// with the user token "tok" (blank or none falls back to the fallback token),
// its shared connection counted.
struct RouteClient : AccountStack {
    explicit RouteClient(QString fallbackToken = QStringLiteral("fallback-token"));

    CountingNetworkClient shared;
    std::optional<QString> userToken = QStringLiteral("tok");
    std::optional<QString> accountId;
    ApiService api;
};

// The request the cloud received is the one expected, with exactly the
// client's JSON headers, the user token and the expected device id.
void expectRouteRequest(const FakeRequest &sent, const ExpectedRequest &expected);

// Runs a call whose request stalls up to its deadline: one millisecond
// before it the call still waits, at it the call ends. Gives the outcome;
// the cloud has recorded a marker request after the call's.
template<typename T>
std::shared_ptr<detail::TaskOutcome<T>> runToDeadline(RouteClient &client, QCoro::Task<T> call,
                                                      std::chrono::milliseconds timeout)
{
    const int before = client.cloud.requestCount();
    const auto outcome = startTask(std::move(call));
    EXPECT_TRUE(client.cloud.waitForRequests(before + 1));
    client.clock.advance(timeout - 1ms);
    requestsBeforeMarker(client.api, client.cloud);
    EXPECT_FALSE(outcome->done) << "ended before its deadline";
    client.clock.advance(1ms);
    EXPECT_TRUE(waitUntil([&] { return outcome->done; })) << "still running at its deadline";
    return outcome;
}

// Sends the row's request (answered with kRouteAnswer) on the row's
// connection, then times out at the row's deadline when the answer stalls.
class RouteRequest : public RouteClient, public ::testing::TestWithParam<RouteCase> {};
