/*
 * Runs WsService against a fake cloud and a fake socket endpoint, checking the ticket request, the
 * socket it opens, the statuses and messages it publishes and the timers it leaves pending. The
 * fixture's clock is virtual, so deadlines, heartbeats and reconnects come due only when a test
 * advances it. A test sets the cloud's answers first, then calls makeLink, which subscribes before
 * connect so that the first status is collected too. To show that something did not happen, a test
 * sends a marker through the socket or through a second client and checks the collected lists once
 * the marker is through.
 */
#include "services/cloud/ws_service.h"

#include "core/completer.h"
#include "core/text.h"
#include "core/virtual_clock.h"
#include "services/cloud/api_service.h"
#include "services/cloud/client_update_signal_bus.h"
#include "services/cloud/session_read_bus.h"
#include "services/cloud/web_socket_limits.h"
#include "support/captured_warnings.h"
#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"
#include "devcloud/fake_web_socket_endpoint.h"
#include "support/json_fixture.h"
#include "support/sent_requests.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds this overload by argument-dependent lookup, so it has to stand outside the
// unnamed namespace below. Failed status comparisons then print names instead of raw values.
void PrintTo(WsStatus status, std::ostream *out)
{
    *out << wsStatusName(status).toStdString();
}

namespace {

using Statuses = QList<WsStatus>;
constexpr auto kTicketRoute = "/api/auth/ws-ticket";

// The value goes into the JSON text unescaped, so it must not contain quotes or backslashes.
FakeResponse ticket(const QByteArray &value)
{
    return FakeResponse::json(200, R"({"ticket":")" + value + R"("})");
}

// One link to a fake cloud on a virtual clock, with every status and message
// it publishes collected.
class WsServiceTest : public ::testing::Test {
protected:
    // Puts the fixture's clock into the options, whatever the caller set there. Both subscriptions
    // exist before the caller can call connect, so the first connecting status is not missed. A
    // second call replaces the link but leaves the collected lists as they are, which is why the
    // looping tests clear statuses themselves.
    void makeLink(WsServiceOptions options = {}, QString fallbackToken = QStringLiteral("tok"))
    {
        options.clock = &clock;
        link = std::make_unique<WsService>(cloud.url(), QStringLiteral("s1"), fallbackToken, std::move(options));
        statusSubscription = link->status().listen([this](const WsStatus &status) { statuses.push_back(status); });
        messageSubscription = link->messages().listen([this](const PushMessage &message) { messages.push_back(message); });
    }

    // Leaves the link open on connection 0 with statuses holding connecting and connected, and
    // messages empty. The assertions return only from this helper, so a test that calls it keeps
    // running after a failure here.
    void connectAndOpen()
    {
        cloud.on("POST", kTicketRoute, ticket("t1"));
        makeLink();
        link->connect();
        ASSERT_TRUE(endpoint.waitForOpen(1));
        ASSERT_TRUE(waitUntil([&] { return statuses.contains(WsStatus::connected); }));
        // The server side opens first; a frame that comes through shows that
        // the client side has finished its handshake too.
        ASSERT_TRUE(sendMarkerAndWait());
        // Drops the marker, so that tests count only the messages they send themselves.
        messages.clear();
    }

    // Waits for at least this many statuses. A surplus one does not fail here, so tests compare
    // the whole list afterwards.
    bool waitForStatusCount(qsizetype count) { return waitUntil([&] { return statuses.size() >= count; }); }

    // Starts the link's next attempt with the token "marker" (the token
    // provider gives `token`) and waits for its ticket request. Gives the
    // ticket requests that came before it.
    QList<FakeRequest> ticketsBeforeMarker(QString &token)
    {
        // The link's token provider has to read this same variable, or the marker request could
        // not be told from the others by its Authorization header.
        token = QStringLiteral("marker");
        link->connect();
        QList<FakeRequest> before;
        EXPECT_TRUE(waitUntil([&] {
            // The condition is evaluated repeatedly, so the list starts afresh each time;
            // otherwise a request seen in two rounds would be counted twice.
            before.clear();
            for (const FakeRequest &request : cloud.requests("POST", kTicketRoute)) {
                if (request.header("Authorization") == QByteArray("Bearer marker"))
                    return true;
                before.push_back(request);
            }
            return false;
        }));
        return before;
    }

    // A round trip of another client to the cloud, for when the link has no
    // socket to carry a frame: what was due before it has been handled.
    void waitForMarkerRequest() { requestsBeforeMarker(markerClient, cloud); }

    // Frames are handled in order and messages are delivered in order, so
    // once this marker arrives everything sent before it has been handled.
    bool sendMarkerAndWait(int connection = 0)
    {
        // Remembering the count keeps a marker from an earlier call, still last in the list, from
        // passing for the new one. The size check also guards constLast, which needs a list that
        // is not empty.
        const qsizetype before = messages.size();
        endpoint.sendJson(connection, Json{{"type", "stream"}, {"data", {{"content", "marker"}}}});
        return waitUntil([&] { return messages.size() > before && messages.constLast().content == QLatin1String("marker"); });
    }

    // The order of these members matters, because they are destroyed from last to first. The
    // subscriptions end before the lists their callbacks write to, and the link goes while the
    // endpoint, the cloud and the clock it uses still exist.
    VirtualClock clock;
    FakeCloud cloud;
    FakeWebSocketEndpoint endpoint{cloud};
    ApiService markerClient{cloud.url(), QString(), ApiServiceOptions{.clock = &clock}};
    std::unique_ptr<WsService> link;
    Statuses statuses;
    QList<PushMessage> messages;
    BroadcastSubscription statusSubscription;
    BroadcastSubscription messageSubscription;
};

// The last case shows why the ticket is percent-encoded in full: in "a b&c=d+/?" a raw ampersand
// would start a second query parameter and a raw plus could be read as a space. They become %26
// and %2B, and the whole ticket stays one value.
TEST(WsServiceUrlTest, RewritesTheSchemeAppendsWsAndCarriesOnlyTheTicket)
{
    struct Case {
        const char *baseUrl;
        const char *ticket;
        const char *expected;
    };
    const Case cases[] = {
        {"https://cloud.example", "t1", "wss://cloud.example/ws?ticket=t1"},
        {"http://127.0.0.1:8080", "t1", "ws://127.0.0.1:8080/ws?ticket=t1"},
        {"https://cloud.example/base", "t1", "wss://cloud.example/base/ws?ticket=t1"},
        {"https://cloud.example", "a b&c=d+/?", "wss://cloud.example/ws?ticket=a%20b%26c%3Dd%2B%2F%3F"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(WsService::cloudWsUrl(QString::fromUtf8(c.baseUrl), QString::fromUtf8(c.ticket)).toEncoded(),
                  QByteArray(c.expected))
            << c.baseUrl << " " << c.ticket;
    }
}

// The provider's token has blanks around it and the header must not: "  user-token " is sent as
// "Bearer user-token". The body is compared byte for byte, so the order of its keys counts as
// well.
TEST_F(WsServiceTest, BuysATicketAndOpensTheSocketWithIt)
{
    cloud.on("POST", kTicketRoute, ticket("t-1"));
    makeLink({.tokenProvider = [] { return std::optional<QString>(QStringLiteral("  user-token ")); }});
    link->connect();
    ASSERT_TRUE(endpoint.waitForOpen(1));
    ASSERT_TRUE(waitForStatusCount(2));
    EXPECT_EQ(statuses, (Statuses{WsStatus::connecting, WsStatus::connected}));

    const FakeRequest request = cloud.requests("POST", kTicketRoute).value(0);
    EXPECT_EQ(request.body, QByteArray(R"({"session_id":"s1","role":"mobile"})"));
    // Exactly these: the cloud's ticket route reads nothing else.
    EXPECT_EQ(chosenHeaders(request),
              (FakeHeaders{{"Content-Type", "application/json"}, {"Authorization", "Bearer user-token"}}));
    EXPECT_EQ(endpoint.handshake(0).path, QByteArray("/ws"));
    EXPECT_EQ(endpoint.handshake(0).query(QStringLiteral("ticket")), QStringLiteral("t-1"));
}

// A token of blanks counts as no token. The link goes to failed, which unlike error schedules no
// reconnect, so the clock has no timer left.
TEST_F(WsServiceTest, EmptyTokenFailsWithoutARequestOrReconnect)
{
    QString token = QStringLiteral("  ");
    makeLink({.tokenProvider = [&] { return std::optional<QString>(token); }});
    link->connect();
    ASSERT_TRUE(waitForStatusCount(2));
    EXPECT_EQ(clock.activeTimerCount(), 0);
    // The route gets its answer only now, for the marker attempt. That attempt's ticket request
    // must be the first one the cloud has seen.
    cloud.on("POST", kTicketRoute, ticket("t1"));
    EXPECT_TRUE(ticketsBeforeMarker(token).isEmpty());
    // The marker attempt may publish more statuses at any moment, so only the first three are
    // compared; the third is its own connecting.
    EXPECT_EQ(statuses.mid(0, 3), (Statuses{WsStatus::connecting, WsStatus::failed, WsStatus::connecting}));
}

// With answers 401 and 200 and a refresh that succeeds, the link sends two requests and connects.
// A second 401 ends in failed without another refresh, and a refresh that gives false ends in
// failed after one request. The retry publishes no status of its own, so connecting is followed
// directly by the final status.
TEST_F(WsServiceTest, A401IsRetriedOnceAfterARefresh)
{
    struct Case {
        const char *name;
        QList<int> answers;
        bool refreshSucceeds;
        int expectedRequests;
        WsStatus expectedFinal;
    };
    const Case cases[] = {
        {"refreshed and accepted", {401, 200}, true, 2, WsStatus::connected},
        {"refused again", {401, 401}, true, 2, WsStatus::failed},
        {"refresh failed", {401, 200}, false, 1, WsStatus::failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cloud.clearRequests();
        statuses.clear();
        QList<FakeResponse> answers;
        for (const int status : c.answers)
            answers.push_back(status == 200 ? ticket("t1") : FakeResponse::json(status, R"({"error":"expired"})"));
        // One answer more than the case can use up, so that the marker attempt gets a ticket in
        // each case.
        answers.push_back(ticket("t-marker"));
        cloud.onSequence("POST", kTicketRoute, answers);
        QString token = QStringLiteral("old");
        int refreshes = 0;
        makeLink({
            .tokenProvider = [&] { return std::optional<QString>(token); },
            .refreshTokenProvider = [&, succeeds = c.refreshSucceeds]() -> QCoro::Task<bool> {
                ++refreshes;
                if (succeeds)
                    token = QStringLiteral("new");
                co_return succeeds;
            },
        });
        link->connect();
        ASSERT_TRUE(waitUntil([&] { return statuses.contains(c.expectedFinal); }));
        // Checked for failed only, because a connected link has its heartbeat timer pending.
        if (c.expectedFinal == WsStatus::failed) {
            EXPECT_FALSE(clock.nextTimerIn().has_value()) << "no reconnect after a refused ticket";
        }
        // The next attempt is the marker: it is answered at once.
        const QList<FakeRequest> requests = ticketsBeforeMarker(token);
        EXPECT_EQ(refreshes, 1);
        ASSERT_EQ(requests.size(), c.expectedRequests);
        // The second request carries the new token, so the provider has to be asked again after
        // the refresh rather than the first token reused.
        if (c.expectedRequests == 2) {
            EXPECT_EQ(requests[1].header("Authorization"), QByteArray("Bearer new"));
        }
        EXPECT_EQ(statuses.mid(0, 3), (Statuses{WsStatus::connecting, c.expectedFinal, WsStatus::connecting}));
        // The providers hold references to token and refreshes, which end with this round of the
        // loop, so the link must be gone before them.
        link.reset();
    }
}

// The delay after failure n is 2n seconds, at most 15: the seventh failure waits 14 seconds, the
// eighth 15 instead of 16, and the ninth 15 again.
TEST_F(WsServiceTest, FailedTicketsReconnectAfterGrowingDelaysCappedAt15Seconds)
{
    cloud.on("POST", kTicketRoute, FakeResponse::json(503, R"({"error":"busy"})"));
    makeLink();
    link->connect();
    const int expectedSeconds[] = {2, 4, 6, 8, 10, 12, 14, 15, 15};
    int attempt = 0;
    for (const int seconds : expectedSeconds) {
        ++attempt;
        SCOPED_TRACE(attempt);
        // Errors are counted because each attempt adds both a connecting and an error. The
        // reconnect timer can be read only once this attempt's failure has been handled.
        ASSERT_TRUE(waitUntil([&] { return statuses.count(WsStatus::error) == attempt; }));
        EXPECT_EQ(clock.nextTimerIn(), std::chrono::microseconds(std::chrono::seconds(seconds)));
        clock.advance(std::chrono::seconds(seconds) - 1ms);
        // Still the reconnect's timer: an early reconnect would have
        // replaced it with the deadline of its ticket request.
        EXPECT_EQ(clock.nextTimerIn(), std::chrono::microseconds(1ms)) << "reconnected early";
        clock.advance(1ms);
        // The first connect made request 1, so after delay n the cloud has n + 1 requests; after
        // the ninth delay it has ten.
        ASSERT_TRUE(cloud.waitForRequests(attempt + 1));
    }
}

// Each answer has status 200, so only its content can make it unusable: an empty ticket, a null
// one, a missing key, an array in place of an object, and text that is not JSON. All end in error,
// which reconnects, and not in failed.
TEST_F(WsServiceTest, UnusableTicketAnswersGiveErrorAndReconnect)
{
    const QByteArray bodies[] = {R"({"ticket":""})", R"({"ticket":null})", R"({})", R"(["t1"])", "not json"};
    for (const QByteArray &body : bodies) {
        SCOPED_TRACE(body.toStdString());
        statuses.clear();
        cloud.on("POST", kTicketRoute, FakeResponse::json(200, body));
        makeLink();
        link->connect();
        ASSERT_TRUE(waitForStatusCount(2));
        EXPECT_EQ(statuses, (Statuses{WsStatus::connecting, WsStatus::error}));
        // Each round makes a new link, so the delay is the first step of 2 seconds every time.
        EXPECT_EQ(clock.nextTimerIn(), std::chrono::microseconds(2s));
        EXPECT_EQ(endpoint.connectionCount(), 0);
        link.reset();
    }
}

// The second connect takes over while the first ticket request is stalled. When that request
// reaches its deadline, its result belongs to an attempt that no longer counts and must neither
// publish a status nor touch the open socket.
TEST_F(WsServiceTest, AnswerForAReplacedAttemptChangesNothing)
{
    cloud.onSequence("POST", kTicketRoute, {FakeResponse::stalled(), ticket("second")});
    makeLink();
    link->connect();
    ASSERT_TRUE(cloud.waitForRequests(1));
    link->connect();
    ASSERT_TRUE(endpoint.waitForOpen(1));
    ASSERT_TRUE(waitForStatusCount(3));

    // The first request runs out of time now; a live attempt would report
    // an error and schedule a reconnect.
    clock.advance(10s);
    ASSERT_TRUE(sendMarkerAndWait());
    EXPECT_EQ(statuses, (Statuses{WsStatus::connecting, WsStatus::connecting, WsStatus::connected}));
    EXPECT_EQ(endpoint.connectionCount(), 1);
    // The heartbeat is due 20 seconds after the connection and 10 have passed, which leaves 10. A
    // reconnect scheduled by the first attempt would show up here as 2 seconds.
    EXPECT_EQ(clock.nextTimerIn(), std::chrono::microseconds(10s)) << "only the heartbeat is pending";
}

// Dispose publishes no status and leaves no timer, neither the request's deadline nor a reconnect.
// It is also final: the later connect sends no ticket request and adds no second connecting.
TEST_F(WsServiceTest, DisposeDuringATicketRequestEndsSilently)
{
    cloud.on("POST", kTicketRoute, FakeResponse::stalled());
    makeLink();
    link->connect();
    ASSERT_TRUE(cloud.waitForRequests(1));
    link->dispose();
    // Goes well past the 10 second deadline of the ticket request and the 2 second delay that
    // would follow an error.
    clock.advance(30s);
    EXPECT_EQ(clock.activeTimerCount(), 0);
    link->connect();
    waitForMarkerRequest();
    EXPECT_EQ(statuses, (Statuses{WsStatus::connecting}));
    EXPECT_EQ(endpoint.connectionCount(), 0);
    EXPECT_EQ(clock.activeTimerCount(), 0);
    EXPECT_EQ(cloud.requests("POST", kTicketRoute).size(), 1);
}

// Takes the completer by value, so the coroutine keeps its own copy. The provider that started it
// is destroyed with the link while this still waits, and the test completes its own copy later;
// the two must share one state.
QCoro::Task<bool> refreshWhen(Completer<bool> refreshed)
{
    co_return co_await refreshed;
}

// Ends the link at two points of an attempt, while the ticket request is open and while the
// refresh after a 401 is running, and only then lets the awaited answer arrive. Code that resumes
// after the wait must notice that its link is disposed or no longer exists.
TEST_F(WsServiceTest, ALinkEndedWhileItsTicketIsPendingIgnoresTheLateAnswer)
{
    struct Case {
        const char *name;
        bool destroy;        // else dispose
        bool duringRefresh;  // else during the ticket request
    };
    const Case cases[] = {
        {"disposed during the ticket request", false, false},
        {"destroyed during the ticket request", true, false},
        {"destroyed during the refresh after a 401", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cloud.clearRequests();
        statuses.clear();
        // The cloud keeps its streams from one round to the next, so this count is also the index
        // of the stream the current round opens.
        const int streamsBefore = cloud.streamCount();
        // The second answer is a usable ticket on purpose: a link that wrongly carried on after
        // the refresh would send another request and open a socket, and the checks below would
        // show it.
        cloud.onSequence("POST", kTicketRoute,
                         {c.duringRefresh ? FakeResponse::json(401, R"({"error":"expired"})") : FakeResponse::streamed(200),
                          ticket("t2")});
        const Completer<bool> refreshed;
        int refreshes = 0;
        makeLink({.refreshTokenProvider = [&refreshes, refreshed] {
            ++refreshes;
            return refreshWhen(refreshed);
        }});
        link->connect();
        // Both waits make sure that the link is really in the middle of the awaited step before it
        // is ended; ending it sooner would test a different path.
        if (c.duringRefresh)
            ASSERT_TRUE(waitUntil([&] { return refreshes == 1; }));
        else
            ASSERT_TRUE(cloud.waitForStreams(streamsBefore + 1));

        if (c.destroy)
            link.reset();
        else
            link->dispose();
        // The answer arrives after the end: a refreshed token, or the ticket.
        if (c.duringRefresh) {
            refreshed.complete(true);
        } else {
            FakeStream answer = cloud.stream(streamsBefore);
            answer.write(R"({"ticket":"late"})");
            answer.finish();
        }
        // A late reconnect or deadline would come due within these 30 seconds, and the marker
        // request then gives the link time to act on it.
        clock.advance(30s);
        waitForMarkerRequest();

        EXPECT_EQ(statuses, (Statuses{WsStatus::connecting}));
        EXPECT_EQ(cloud.requests("POST", kTicketRoute).size(), 1);
        EXPECT_EQ(endpoint.connectionCount(), 0);
        EXPECT_EQ(clock.activeTimerCount(), 0);
        // A disposed link still exists at this point, and its provider refers to this round's
        // refresh counter.
        link.reset();
    }
}

// Three of the frames are published: "hi", "no id" and the last one, which has no content and
// gives an empty string. Only those with an id are acknowledged, m1 and last. The message m2 is
// neither published nor acknowledged, because "00" is not the hash of its content. The rest have a
// wrong shape or type and are dropped without ending the link.
TEST_F(WsServiceTest, MessagesArePublishedAndAcknowledgedOnlyWithAnIdAndAValidHash)
{
    connectAndOpen();
    const Json frames = jsonFixture(R"([
        {"type": "message", "data": {"id": "m1", "session_id": "s1", "content": "hi"}},
        {"type": "message", "data": {"id": "", "session_id": "s1", "content": "no id"}},
        {"type": "message", "data": {"id": "m2", "content": "tampered", "metadata": {"final_content_sha256": "00"}}},
        {"type": "message", "data": null},
        {"type": "message", "data": "m3"},
        {"type": 7, "data": {"id": "m4"}},
        {"type": "unknown", "data": {"id": "m5"}},
        {"type": "connected"}
    ])");
    for (const Json &frame : frames)
        endpoint.sendJson(0, frame);
    endpoint.sendText(0, "not json");
    // Arrays nested 100,000 deep could exhaust the stack of code that walks them by recursion. The
    // frames after this one must still arrive.
    endpoint.sendText(0, R"({"type":"message","data":{"id":"deep","metadata":)" + QByteArray("[").repeated(100'000)
                             + QByteArray("]").repeated(100'000) + "}}");
    // Valid message JSON in a binary frame: m6 must appear neither among the contents nor among
    // the acknowledgements.
    endpoint.sendBinary(0, R"({"type":"message","data":{"id":"m6"}})");
    endpoint.sendJson(0, Json{{"type", "message"}, {"data", {{"id", "last"}}}});
    // Acknowledgements travel to the server and messages to the listener, so each is waited for
    // separately. The marker then brings out anything surplus before the exact comparison.
    ASSERT_TRUE(waitUntil([&] { return endpoint.receivedOfType(0, QStringLiteral("ack")).size() >= 2; }));
    ASSERT_TRUE(waitUntil([&] { return messages.size() >= 3; }));
    ASSERT_TRUE(sendMarkerAndWait());

    QStringList contents;
    for (const PushMessage &message : messages)
        contents.push_back(message.content);
    EXPECT_EQ(contents, (QStringList{QStringLiteral("hi"), QStringLiteral("no id"), QString(), QStringLiteral("marker")}));
    QList<Json> acks = endpoint.receivedOfType(0, QStringLiteral("ack"));
    ASSERT_EQ(acks.size(), 2);
    EXPECT_EQ(acks[0], jsonFixture(R"({"type":"ack","message_id":"m1"})"));
    EXPECT_EQ(acks[1], jsonFixture(R"({"type":"ack","message_id":"last"})"));
}

// A default fills only a gap, and null counts as one: the first frame's null msg_type becomes
// "stream", the type of the frame, while its event_type stays "status". The second frame keeps its
// own session and sender but gets the render target "activity". The heartbeat becomes hidden
// telemetry from "pc" in session s1.
TEST_F(WsServiceTest, StreamLikeFramesGetDefaultsOnlyWhereTheyLackAValue)
{
    connectAndOpen();
    const Json frames = jsonFixture(R"([
        {"type": "stream", "data": {"content": "a", "event_type": "status", "msg_type": null}},
        {"type": "stream_error", "data": {"content": "b", "session_id": "other", "sender": "cloud"}},
        {"type": "heartbeat", "data": {"content": "c"}}
    ])");
    for (const Json &frame : frames)
        endpoint.sendJson(0, frame);
    ASSERT_TRUE(sendMarkerAndWait());
    // Three frames and the marker.
    ASSERT_EQ(messages.size(), 4);

    struct Expected {
        const char *msgType, *eventType, *renderTarget, *sender, *sessionId;
    };
    const Expected expected[] = {
        {"stream", "status", "chat", "pc", "s1"},
        {"stream_error", "status", "activity", "cloud", "other"},
        {"heartbeat", "telemetry", "hidden", "pc", "s1"},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const PushMessage &message = messages[i];
        EXPECT_EQ(message.msgType, QLatin1String(expected[i].msgType));
        EXPECT_EQ(message.eventType, QLatin1String(expected[i].eventType));
        EXPECT_EQ(message.renderTarget, QLatin1String(expected[i].renderTarget));
        EXPECT_EQ(message.sender, QLatin1String(expected[i].sender));
        EXPECT_EQ(message.sessionId, QLatin1String(expected[i].sessionId));
    }
    EXPECT_TRUE(endpoint.receivedOfType(0, QStringLiteral("ack")).isEmpty());
}

// Each kind of record has its own filter. A turn must belong to the link's session, so "other" is
// dropped, while a read state for s9 passes and only the one with an empty session id is dropped.
// Both approval frames go to one stream.
TEST_F(WsServiceTest, RecordFramesReachTheirStreamsAndBuses)
{
    connectAndOpen();
    QList<AgentTurnState> turns;
    QList<AgentApprovalItem> approvals;
    QList<SessionReadState> reads;
    QList<ClientUpdateSignal> clientUpdates;
    QList<CodexRuntimeUpdateSignal> runtimeUpdates;
    // The lists are declared before the subscriptions and so outlive them. That matters most for
    // the buses, which are reached through static functions and do not belong to the link.
    auto turnSubscription = link->agentTurns().listen([&](const AgentTurnState &state) { turns.push_back(state); });
    auto approvalSubscription = link->approvals().listen([&](const AgentApprovalItem &item) { approvals.push_back(item); });
    auto readSubscription = SessionReadBus::updates().listen([&](const SessionReadState &state) { reads.push_back(state); });
    auto clientSubscription = ClientUpdateSignalBus::signals().listen([&](const ClientUpdateSignal &signal) {
        clientUpdates.push_back(signal);
    });
    auto runtimeSubscription = CodexRuntimeUpdateSignalBus::signals().listen([&](const CodexRuntimeUpdateSignal &signal) {
        runtimeUpdates.push_back(signal);
    });

    // One of the four client updates passes: "1.2" is too short a version, the code 0 and the
    // empty platform are refused, and " Windows " with the code "7" as text is accepted as
    // "windows". One of the three runtime updates passes: windows-arm64 and revision 0 are
    // refused, while "Windows-X64" with revision 2.7 is accepted.
    const Json frames = jsonFixture(R"([
        {"type": "agent_turn_state", "data": {"session_id": "other", "turn_id": "x"}},
        {"type": "agent_turn_state", "data": {"session_id": "s1", "turn_id": "t1", "state": "running"}},
        {"type": "agent_approval_required", "data": {"id": "a1"}},
        {"type": "agent_approval_resolved", "data": {"id": "a1"}},
        {"type": "session_read_updated", "data": {"session_id": "", "read_through_seq": 3}},
        {"type": "session_read_updated", "data": {"session_id": "s9", "read_through_seq": 4}},
        {"type": "client_update_available", "data": {"platform": "windows", "version_name": "1.2", "version_code": 3}},
        {"type": "client_update_available", "data": {"platform": "windows", "version_name": "1.2.3", "version_code": 0}},
        {"type": "client_update_available", "data": {"platform": "", "version_name": "1.2.3", "version_code": 3}},
        {"type": "client_update_available", "data": {"platform": " Windows ", "version_name": "1.2.3", "version_code": "7"}},
        {"type": "codex_runtime_update_available", "data": {"platform": "windows-arm64", "version": "1.2.3", "manifest_revision": 2}},
        {"type": "codex_runtime_update_available", "data": {"platform": "windows-x64", "version": "1.2.3", "manifest_revision": 0}},
        {"type": "codex_runtime_update_available", "data": {"platform": "Windows-X64", "version": "0.9.10", "manifest_revision": 2.7}}
    ])");
    for (const Json &frame : frames)
        endpoint.sendJson(0, frame);
    ASSERT_TRUE(sendMarkerAndWait());

    ASSERT_EQ(turns.size(), 1);
    EXPECT_EQ(turns[0].turnId, QStringLiteral("t1"));
    EXPECT_EQ(approvals.size(), 2);
    ASSERT_EQ(reads.size(), 1);
    EXPECT_EQ(reads[0].sessionId, QStringLiteral("s9"));
    EXPECT_EQ(clientUpdates, (QList<ClientUpdateSignal>{{QStringLiteral("windows")}}));
    EXPECT_EQ(runtimeUpdates, (QList<CodexRuntimeUpdateSignal>{{}}));
}

// The ping goes out 20 seconds after the connection and its pong is due 10 seconds later. The ping
// must have reached the server before the marker is sent, since only then does the marker prove
// that the pong came first.
TEST_F(WsServiceTest, APongWithinTenSecondsKeepsTheLink)
{
    connectAndOpen();
    clock.advance(20s);
    ASSERT_TRUE(endpoint.waitForReceived(0, 1));
    EXPECT_EQ(endpoint.receivedJson(0).value(0), jsonFixture(R"({"type":"ping"})"));
    ASSERT_TRUE(sendMarkerAndWait()); // the automatic pong came before it
    clock.advance(10s);
    ASSERT_TRUE(sendMarkerAndWait());
    EXPECT_EQ(statuses, (Statuses{WsStatus::connecting, WsStatus::connected}));
    EXPECT_TRUE(endpoint.isOpen(0));
}

// Without a pong the link closes the socket itself, publishes one disconnected and schedules one
// reconnect. The new attempt buys a second ticket, as the first went into the old socket's
// address.
TEST_F(WsServiceTest, AMissingPongDropsTheSocketAndReconnectsOnce)
{
    connectAndOpen();
    // Has to be set before the clock reaches the ping, because the endpoint otherwise answers it
    // on its own.
    endpoint.setAnswerPings(false);
    clock.advance(20s);
    ASSERT_TRUE(endpoint.waitForReceived(0, 1));
    clock.advance(10s);
    ASSERT_TRUE(waitForStatusCount(3));
    EXPECT_EQ(statuses[2], WsStatus::disconnected);
    EXPECT_TRUE(endpoint.waitForClosed(0));
    waitForMarkerRequest();
    EXPECT_EQ(statuses.size(), 3) << "the link's own close is not a second drop";
    EXPECT_EQ(clock.nextTimerIn(), std::chrono::microseconds(2s));

    clock.advance(2s);
    ASSERT_TRUE(endpoint.waitForOpen(1));
    ASSERT_TRUE(waitForStatusCount(5));
    EXPECT_EQ(statuses.mid(3), (Statuses{WsStatus::connecting, WsStatus::connected}));
    EXPECT_EQ(cloud.requests("POST", kTicketRoute).size(), 2);
}

// Calling connect on an open link closes socket 0 and opens socket 1 with no disconnected in
// between. When the server closes socket 1, the same event is a drop and leads to a reconnect
// after 2 seconds.
TEST_F(WsServiceTest, AServerCloseIsADropButReplacingTheOwnSocketIsNot)
{
    connectAndOpen();
    link->connect();
    ASSERT_TRUE(endpoint.waitForClosed(0));
    ASSERT_TRUE(endpoint.waitForOpen(1));
    ASSERT_TRUE(waitForStatusCount(4));
    ASSERT_TRUE(sendMarkerAndWait(1));
    EXPECT_EQ(statuses, (Statuses{WsStatus::connecting, WsStatus::connected, WsStatus::connecting, WsStatus::connected}));

    endpoint.close(1);
    ASSERT_TRUE(waitForStatusCount(5));
    waitForMarkerRequest();
    EXPECT_EQ(statuses.mid(4), (Statuses{WsStatus::disconnected}));
    EXPECT_EQ(clock.nextTimerIn(), std::chrono::microseconds(2s));
    clock.advance(2s);
    // Two sockets were opened before the drop, so the third is the reconnect's.
    EXPECT_TRUE(endpoint.waitForConnections(3));
}

TEST_F(WsServiceTest, AMessagePastTheCapIsNeverPublishedAndEndsTheLinkWithAWarning)
{
    connectAndOpen();
    CapturedWarnings warnings;
    Json frame{{"type", "stream"}, {"data", {{"content", ""}}}};
    // The frame is first measured with empty content. Each x adds one byte to the JSON, so limit +
    // 1 - empty of them make the frame exactly one byte longer than the limit.
    const qint64 empty = json::dump(frame).size();
    frame["data"]["content"] = std::string(std::size_t(kCloudWebSocketMessageLimit + 1 - empty), 'x');
    endpoint.sendText(0, json::dump(frame));

    // A frame this large takes real time to build up and cross, which the virtual clock does not
    // shorten, so this wait has its own limit of 60 seconds.
    ASSERT_TRUE(waitUntil([&] { return statuses.contains(WsStatus::disconnected); }, std::chrono::seconds(60)));
    EXPECT_TRUE(endpoint.waitForClosed(0));
    waitForMarkerRequest();
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_TRUE(warnings.text().contains(QStringLiteral("a message over 16777216 bytes closed the link")))
        << warnings.text().toStdString();
    clock.advance(2s);
    EXPECT_TRUE(endpoint.waitForOpen(1));
}

// The refusal publishes both error and disconnected, and the delay is already at its second step,
// 4 seconds instead of 2.
TEST_F(WsServiceTest, ARefusedHandshakeEndsInAReconnect)
{
    cloud.on("POST", kTicketRoute, ticket("t1"));
    endpoint.refuseHandshakes(403);
    makeLink();
    link->connect();
    ASSERT_TRUE(endpoint.waitForConnections(1));
    ASSERT_TRUE(waitUntil([&] { return statuses.contains(WsStatus::disconnected); }));
    waitForMarkerRequest();
    // The link reports connected as soon as the socket exists, before the
    // handshake; the refusal is then an error and the end of the socket.
    EXPECT_EQ(statuses, (Statuses{WsStatus::connecting, WsStatus::connected, WsStatus::error, WsStatus::disconnected}));
    EXPECT_EQ(endpoint.openCount(), 0);
    EXPECT_EQ(clock.nextTimerIn(), std::chrono::microseconds(4s));
    clock.advance(4s);
    EXPECT_TRUE(endpoint.waitForConnections(2));
}

} // namespace
