/*
 * Drives a JSON-RPC connection over a fake transport, where the test plays the other side by
 * adding lines, ending the process and opening write gates. The fixture turns each event,
 * notification and server request into one text entry of a shared log, so most checks compare the
 * order of entries. Answers and events take effect at once, while notifications and server
 * requests wait for the event loop, so a test drains or waits before it looks for them. Time-outs
 * run on a virtual clock. The tests cover written text, write order, time-outs, unreadable input,
 * the failing of waiting requests and delivery order.
 */
#include "agent_kernel/jsonrpc/json_rpc_connection.h"

#include "agent_kernel/jsonrpc/fake_json_rpc_transport.h"
#include "agent_kernel/jsonrpc/test_dialects.h"
#include "core/utf8_line_decoder.h"
#include "core/virtual_clock.h"

#include "support/deferred_value.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// A connection over the fake transport, with everything it reports written
// to one log in the order it arrived.
class JsonRpcConnectionTest : public ::testing::Test {
protected:
    // Builds a fresh transport and connection, so request ids begin at 1 again. A test may call it
    // repeatedly; the log, the clock and eventsPost carry over, and a test that needs an empty log
    // clears it itself.
    void start(const JsonRpcDialect &dialect)
    {
        // Subscriptions go before the connection whose streams they listen to.
        subscriptions.clear();
        connection.reset();
        transport = std::make_shared<FakeJsonRpcTransport>();
        JsonRpcConnection::Events events{
            .invalidLine = [this](const QString &reason) { heard(QStringLiteral("invalid ") + reason); },
            .errorLine = [this](const QString &line) { heard(QStringLiteral("stderr ") + line); },
            .streamFailed = [this](const QString &error) { heard(QStringLiteral("failed ") + error); },
            .outputEnded = [this] { heard(QStringLiteral("ended")); },
            .exited = [this](int code) { heard(QStringLiteral("exited %1").arg(code)); },
        };
        connection = std::make_unique<JsonRpcConnection>(transport, dialect, std::move(events), clock);
        connection->start();
        // These two append to the log directly and not through heard, so deliveries never post
        // entries of their own, even with eventsPost set.
        subscriptions.push_back(connection->notifications().listen([this](const JsonRpcNotification &value) {
            log.append(QStringLiteral("notification ") + value.method + QLatin1Char(' ')
                       + json::dumpText(value.params.json()));
        }));
        subscriptions.push_back(connection->serverRequests().listen([this](const JsonRpcServerRequest &value) {
            log.append(QStringLiteral("request ") + json::dumpText(value.id.json()) + QLatin1Char(' ') + value.method
                       + QLatin1Char(' ') + json::dumpText(value.params.json()));
        }));
    }

    void emitLine(const char *line) { transport->outputLines().addLine(QString::fromUtf8(line)); }

    // Logs an event at once and, when asked, posts a second entry the way a
    // client's handler might post work of its own.
    void heard(const QString &entry)
    {
        // Runs inside the connection's callback, so the entry can stand ahead of a notification
        // whose line was read earlier but is still waiting for the event loop.
        log.append(entry);
        if (eventsPost)
            logLater(QStringLiteral("posted by ") + entry);
    }

    void logLater(const QString &entry)
    {
        // The queued connection makes the entry wait for the event loop even though the caller is
        // on the same thread. A direct call would log at once and hide the order that the tests
        // compare.
        QMetaObject::invokeMethod(
            &postContext, [this, entry] { log.append(entry); }, Qt::QueuedConnection);
    }

    // Declared before the connection, and so destroyed after it, because the connection's
    // time-outs run on this clock.
    VirtualClock clock;
    QObject postContext;
    bool eventsPost = false;
    std::shared_ptr<FakeJsonRpcTransport> transport;
    std::unique_ptr<JsonRpcConnection> connection;
    // Declared after the connection, so that the subscriptions are destroyed first, in the same
    // order as in start.
    std::vector<BroadcastSubscription> subscriptions;
    QStringList log;
};

JsonObject params(const char *text)
{
    return JsonObject(jsonFixture(text));
}

// Turns the result or error of a request into one line of text, "name: outcome". Callers may drop
// the returned task and let it run on its own, which is why task and name are taken by value and
// why outcomes must live until the request settles.
QCoro::Task<void> recordOutcome(QCoro::Task<JsonValue> task, QString name, QStringList *outcomes)
{
    QString outcome;
    try {
        outcome = json::dumpText((co_await task).json());
    } catch (const std::exception &error) {
        outcome = errorMessage(error);
    }
    // Appended at the moment of settling, so the list also shows the order in which requests were
    // settled.
    outcomes->append(name + QStringLiteral(": ") + outcome);
}

} // namespace

TEST_F(JsonRpcConnectionTest, EachEnvelopeWritesItsMembersInOrderAsCompactText)
{
    struct Case {
        const char *name;
        JsonRpcDialect dialect;
        QStringList lines;
    };
    // The two dialects differ in more than the version member: the bare one writes method before
    // id, the other id before method. Text outside ASCII is written as it is, and absent params
    // leave out the member.
    const Case cases[] = {
        {"Bare",
         test_dialects::lenient(),
         {QStringLiteral(R"({"method":"thread/read","id":1,"params":{"threadId":"t1","text":"café ✓"}})"),
          QStringLiteral(R"({"method":"ping","id":2})"), QStringLiteral(R"({"id":"call-7","result":{"ok":true}})"),
          QStringLiteral(R"({"id":4,"error":{"code":-32601,"message":"Method not found"}})"),
          QStringLiteral(R"({"method":"initialized"})"),
          QStringLiteral(R"({"method":"session/cancel","params":{"sessionId":"s1"}})")}},
        {"Version2",
         test_dialects::strict(),
         {QStringLiteral(R"({"jsonrpc":"2.0","id":1,"method":"thread/read","params":{"threadId":"t1","text":"café ✓"}})"),
          QStringLiteral(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
          QStringLiteral(R"({"jsonrpc":"2.0","id":"call-7","result":{"ok":true}})"),
          QStringLiteral(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})"),
          QStringLiteral(R"({"jsonrpc":"2.0","method":"initialized"})"),
          QStringLiteral(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})")}},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        start(row.dialect);
        // Neither request is awaited, since no answer ever comes; both tasks are kept so that the
        // requests can be seen as pending at the end. The 0s sets no time-out.
        auto first = connection->request(QStringLiteral("thread/read"), params(R"({"threadId":"t1","text":"café ✓"})"),
                                         0s);
        auto second = connection->request(QStringLiteral("ping"), std::nullopt, 0s);
        // The id of an answer is echoed in the type it came in: a string here, a number in the
        // next call.
        waitForTask(connection->respond(JsonValue(Json("call-7")), JsonValue(jsonFixture(R"({"ok":true})"))));
        waitForTask(connection->respondError(JsonValue(Json(4)), -32601, QStringLiteral("Method not found")));
        waitForTask(connection->notify(QStringLiteral("initialized"), std::nullopt));
        waitForTask(connection->notify(QStringLiteral("session/cancel"), params(R"({"sessionId":"s1"})")));
        EXPECT_EQ(transport->written, row.lines);
        // Only requests wait for an answer; the responses and notifications written in between
        // leave no entry here.
        EXPECT_EQ(connection->pendingMethods(), QStringList({QStringLiteral("thread/read"), QStringLiteral("ping")}));
    }
}

TEST_F(JsonRpcConnectionTest, WritesRunOneAtATimeInCallOrderAndAFailedOneStopsNothing)
{
    start(test_dialects::strict());
    // Every write now stops at its own gate, so the test decides when each one ends and how.
    transport->holdWrites = true;
    auto first = connection->request(QStringLiteral("a"), std::nullopt, 0s);
    auto answer = connection->respond(JsonValue(Json(9)), JsonValue(Json(1)));
    auto notification = connection->notify(QStringLiteral("c"), std::nullopt);
    auto drained = connection->writesDrained();
    // Even after the event loop has run, only the first line was handed to the transport; the
    // other two writes wait for it to end.
    drainEvents();
    ASSERT_EQ(transport->written.size(), 1);

    // The error of a failed write becomes the error of the request that it carried, and that
    // request is no longer pending because no answer can come.
    transport->gates[0].completeError(StateError(QStringLiteral("pipe broke")));
    EXPECT_EQ(waitForError(std::move(first)), "pipe broke");
    EXPECT_TRUE(connection->pendingMethods().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return transport->written.size() == 2; }));
    // The failed write does not count as the end of the queue: two lines are still to be written.
    EXPECT_FALSE(drained.isReady());

    // A gate exists only once its write has begun, so gates[1] may be touched only after the wait
    // above.
    transport->gates[1].complete();
    ASSERT_TRUE(waitUntil([&] { return transport->written.size() == 3; }));
    transport->gates[2].complete();
    waitForTask(std::move(answer));
    waitForTask(std::move(notification));
    waitForTask(std::move(drained));
    EXPECT_EQ(transport->written, QStringList({QStringLiteral(R"({"jsonrpc":"2.0","id":1,"method":"a"})"),
                                               QStringLiteral(R"({"jsonrpc":"2.0","id":9,"result":1})"),
                                               QStringLiteral(R"({"jsonrpc":"2.0","method":"c"})")}));
}

namespace {

// One way of starting the time-out. Both flags false means that the request never times out.
struct TimeoutCase {
    const char *name;
    JsonRpcDialect (*dialect)();
    std::chrono::microseconds timeout;
    // The time-out ran out while the line was still being written, or only
    // after it was.
    bool failsWhileWriting;
    bool failsOnceWritten;
};

void PrintTo(const TimeoutCase &row, std::ostream *out)
{
    *out << row.name;
}

class JsonRpcConnectionTimeout : public JsonRpcConnectionTest, public ::testing::WithParamInterface<TimeoutCase> {};

} // namespace

TEST_P(JsonRpcConnectionTimeout, StartsWhenTheDialectSaysAndALateAnswerIsDropped)
{
    const TimeoutCase &row = GetParam();
    start(row.dialect());
    transport->holdWrites = true;
    auto request = connection->request(QStringLiteral("slow"), std::nullopt, row.timeout);
    // Lets the write begin and stop at its gate, so the hour below passes while the line is still
    // being written.
    drainEvents();
    clock.advance(1h);
    drainEvents();
    // Only a time-out counted from the call can have fired here, as the write has not ended.
    EXPECT_EQ(request.isReady(), row.failsWhileWriting);

    // Ends the write. A time-out counted from the write starts now, and the second hour is more
    // than enough for its 10 s.
    transport->gates[0].complete();
    drainEvents();
    clock.advance(1h);
    drainEvents();
    const bool timesOut = row.failsWhileWriting || row.failsOnceWritten;
    EXPECT_EQ(request.isReady(), timesOut);
    if (timesOut) {
        EXPECT_EQ(waitForError(std::move(request)), "timed out: slow");
        EXPECT_TRUE(connection->pendingMethods().isEmpty());
    }
    // A fired time-out is gone, and a zero time-out never left a timer behind.
    EXPECT_EQ(clock.activeTimerCount(), 0);

    // For a timed-out request this answer comes too late and must vanish without a report, as the
    // empty log shows below. For the row without a time-out it is the real answer, even after two
    // hours.
    emitLine(R"({"id":1,"result":"answer"})");
    if (!timesOut) {
        EXPECT_EQ(waitForTask(std::move(request)).json(), Json("answer"));
    }
    drainEvents();
    EXPECT_TRUE(log.isEmpty()) << log.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonRpcConnectionTimeout,
                         ::testing::Values(TimeoutCase{"FromTheCall", test_dialects::strict, 10s, true, false},
                                           TimeoutCase{"FromTheWrite", test_dialects::lenient, 10s, false, true},
                                           TimeoutCase{"ZeroIsNone", test_dialects::strict, 0s, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// A depth of 3 gives [[[]]].
QByteArray nestedArrays(int depth)
{
    return QByteArray("[").repeated(depth) + QByteArray("]").repeated(depth);
}

// Many times what a pipe holds at once.
constexpr qsizetype kHugeLineText = 2 * 1024 * 1024;

struct HostileLineCase {
    const char *name;
    Deferred<QByteArray> line;
    // The start of what the line was heard as: an invalid-line report with
    // its reason, or a message; empty when it is dropped without a word (an
    // answer that belongs to no request).
    Deferred<QByteArray> heard;
};

void PrintTo(const HostileLineCase &row, std::ostream *out)
{
    *out << row.name;
}

class JsonRpcConnectionHostileLine : public JsonRpcConnectionTest,
                                     public ::testing::WithParamInterface<HostileLineCase> {};

} // namespace

// Puts a bad line between a request and its true answer, in both dialects. The many rows that
// carry the result "wrong" would show it as the outcome if the line were matched to the request.
TEST_P(JsonRpcConnectionHostileLine, TheConnectionSurvivesAndAnswersTheRightRequest)
{
    const HostileLineCase &row = GetParam();
    const QByteArray heard = row.heard();
    for (const auto dialect : {test_dialects::lenient, test_dialects::strict}) {
        log.clear();
        start(dialect());
        // Gets id 1, the id that the hostile rows imitate.
        auto probe = connection->request(QStringLiteral("probe"), std::nullopt, 0s);
        transport->outputLines().addLine(QString::fromUtf8(row.line()));
        emitLine(R"({"method":"after"})");
        emitLine(R"({"id":1,"result":"answer"})");
        // Ready without the event loop having run: an answer settles its request while its line is
        // being read.
        ASSERT_TRUE(probe.isReady());
        EXPECT_EQ(waitForTask(std::move(probe)).json(), Json("answer"));
        drainEvents();

        // Params that the line leaves out are heard as an empty object.
        QStringList expected{QStringLiteral("notification after {}")};
        if (!heard.isEmpty()) {
            ASSERT_FALSE(log.isEmpty());
            EXPECT_TRUE(log.constFirst().startsWith(QString::fromUtf8(heard)))
                << log.constFirst().left(200).toStdString();
            // Only the start of the entry was checked, so the entry itself is taken over; the
            // comparison below then proves that nothing else was logged and that it came first.
            expected.prepend(log.constFirst());
        }
        EXPECT_EQ(log, expected);
    }
}

// The object around the arrays adds a level, so kMaxDepth arrays inside it are one level too many.
// An id must match in type: 1.0, true and an object are all strangers to request 1 and are dropped
// as answers to nothing. The huge line is no error and must arrive whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRpcConnectionHostileLine,
    ::testing::Values(
        HostileLineCase{"NotJson", R"({"id":1,"result":"wrong")", "invalid [json.exception.parse_error."},
        HostileLineCase{"NestedDeeperThan512", R"({"id":1,"result":)" + nestedArrays(json::kMaxDepth) + "}",
                        "invalid nesting deeper than 512 levels"},
        HostileLineCase{"DeeplyNestedAndUnterminated", []() -> QByteArray { return QByteArray("[").repeated(1'000'000); },
                        "invalid nesting deeper than 512 levels"},
        HostileLineCase{"NotAnObject", R"([{"id":1,"result":"wrong"}])", "invalid message is not an object"},
        HostileLineCase{"MissingMethod", R"({"params":{"id":1}})", "invalid message has no method or id"},
        HostileLineCase{"UnknownId", R"({"id":99,"result":"wrong"})", {}},
        HostileLineCase{"IdAsAReal", R"({"id":1.0,"result":"wrong"})", {}},
        HostileLineCase{"IdAsABoolean", R"({"id":true,"result":"wrong"})", {}},
        HostileLineCase{"IdAsAnObject", R"({"id":{"id":1},"result":"wrong"})", {}},
        HostileLineCase{"HugeLine", []() -> QByteArray { return R"({"method":"huge","params":{"text":")" + QByteArray(kHugeLineText, 'x') + R"("}})"; },
                        []() -> QByteArray { return R"(notification huge {"text":")" + QByteArray(kHugeLineText, 'x') + R"("})"; }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(JsonRpcConnectionTest, AnswersSettleTheirRequestsAndTheRestFailOldestFirst)
{
    start(test_dialects::strict());
    QStringList outcomes;
    for (const char *method : {"one", "two", "three", "four"}) {
        const QString name = QString::fromLatin1(method);
        // The tasks are dropped on purpose; each one goes on by itself and writes to outcomes when
        // its request settles.
        recordOutcome(connection->request(name, std::nullopt, 0s), name, &outcomes);
    }
    // An id sent back as the string "3" still finds request 3.
    emitLine(R"({"jsonrpc":"2.0","id":"3","result":{"ok":true}})");
    emitLine(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"no"}})");
    // Request 2 is already settled, so the repeated answer changes nothing, and neither does the
    // one for id 99.
    emitLine(R"({"jsonrpc":"2.0","id":2,"result":"repeated"})");
    emitLine(R"({"jsonrpc":"2.0","id":99,"result":"never sent"})");
    EXPECT_EQ(connection->pendingMethods(), QStringList({QStringLiteral("one"), QStringLiteral("four")}));

    // Fails what is left in call order and at once: the outcomes are compared without running the
    // event loop. Answered requests stand in the order of their answers, three before two,
    // followed by one and four.
    connection->failPending(std::make_exception_ptr(StateError(QStringLiteral("gone"))));
    EXPECT_EQ(outcomes, QStringList({QStringLiteral(R"(three: {"ok":true})"),
                                     QStringLiteral(R"(two: error {"code":-32000,"message":"no"})"),
                                     QStringLiteral("one: gone"), QStringLiteral("four: gone")}));

    // A client that lets its connection go with requests still waiting
    // does not leave them waiting for ever.
    recordOutcome(connection->request(QStringLiteral("five"), std::nullopt, 10s), QStringLiteral("five"), &outcomes);
    // Destroying the connection fails the request and also removes its 10 s timer, which would
    // otherwise stay on the clock.
    connection.reset();
    EXPECT_EQ(outcomes.constLast(), QStringLiteral("five: JSON-RPC connection closed"));
    EXPECT_EQ(clock.activeTimerCount(), 0);
    drainEvents();
    EXPECT_TRUE(log.isEmpty()) << log.join(QLatin1Char('\n')).toStdString();
}

// Covers each kind of event once, then shows that a connection told to stop listening reports none
// of them.
TEST_F(JsonRpcConnectionTest, ReportsWhatItHearsUntilItStopsListening)
{
    start(test_dialects::lenient());
    emitLine("[1]");
    // Standard error lines are trimmed before they are reported. The blank line and the refused
    // one after it leave no entry, so the single malformed UTF-8 entry expected below belongs to
    // standard output.
    transport->errorLines().addLine(QStringLiteral("  warning: slow  "));
    transport->errorLines().addLine(QStringLiteral("   "));
    transport->errorLines().addRefused(QStringLiteral("malformed UTF-8 input"));
    transport->outputLines().addRefused(QStringLiteral("malformed UTF-8 input"));
    emitLine(R"({"method":"after","params":{"n":1}})");
    transport->outputLines().addEnd();
    transport->exit(3);
    // The notification comes last although its line was read before the end and the exit: events
    // are logged at once, but it waits for the event loop.
    ASSERT_TRUE(waitUntil([&] { return log.size() == 6; }));
    EXPECT_EQ(log, QStringList({QStringLiteral("invalid message is not an object"),
                                QStringLiteral("stderr warning: slow"),
                                QStringLiteral("invalid malformed UTF-8 input"), QStringLiteral("ended"),
                                QStringLiteral("exited 3"), QStringLiteral(R"(notification after {"n":1})")}));
    EXPECT_EQ(connection->stderrTail(), "warning: slow");

    log.clear();
    start(test_dialects::lenient());
    // Called before any line is added, so even the standard error tail stays empty.
    connection->stopListening();
    emitLine(R"({"method":"unheard"})");
    transport->errorLines().addLine(QStringLiteral("unheard"));
    transport->outputLines().addEnd();
    transport->exit(0);
    drainEvents();
    EXPECT_TRUE(log.isEmpty()) << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(connection->stderrTail().isEmpty());
}

namespace {

// A line that cannot be parsed, and the request it should fail, if any.
struct UnreadableLineCase {
    const char *name;
    // Refused by the stream with this reason, else given as a line.
    const char *refusedFor;
    Deferred<QByteArray> bytes;
    // The start of the one request outcome that follows, or null for none.
    const char *outcome;
};

void PrintTo(const UnreadableLineCase &row, std::ostream *out)
{
    *out << row.name;
}

class JsonRpcConnectionUnreadableLine : public JsonRpcConnectionTest,
                                        public ::testing::WithParamInterface<UnreadableLineCase> {};

// An answer to request 1 whose result is arrays nested to the given depth.
QByteArray nestedAnswer(int depth)
{
    return R"({"jsonrpc":"2.0","id":1,"result":)" + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
}

} // namespace

// When a line is unreadable, the request it answers would wait for ever, so the connection looks
// for an id in what is left of it. It may fail a request only if that id is certain; a wrong guess
// would fail a request that still gets its answer.
TEST_P(JsonRpcConnectionUnreadableLine, FailsOnlyTheRequestWhoseIdItStillShows)
{
    const UnreadableLineCase &row = GetParam();
    start(test_dialects::strict());
    QStringList outcomes;
    // They get the ids 1, 2 and 3 in this order, which the rows refer to.
    for (const char *name : {"one", "two", "three"})
        recordOutcome(connection->request(QString::fromLatin1(name), std::nullopt, 0s), QString::fromLatin1(name),
                      &outcomes);
    const QByteArray bytes = row.bytes();
    if (row.refusedFor)
        transport->outputLines().addRefused(QString::fromLatin1(row.refusedFor), bytes);
    else
        transport->outputLines().addLine(QString::fromUtf8(bytes));
    drainEvents();

    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("invalid "))) << log[0].toStdString();
    // Without a usable id the line is only reported, and all three requests go on waiting.
    if (!row.outcome) {
        EXPECT_TRUE(outcomes.isEmpty()) << outcomes.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(connection->pendingMethods().size(), 3);
        return;
    }
    ASSERT_EQ(outcomes.size(), 1);
    EXPECT_TRUE(outcomes[0].startsWith(QString::fromUtf8(row.outcome))) << outcomes[0].toStdString();
    // The parser's messages can quote the input after "last read"; that part must not reach the
    // request's error.
    EXPECT_FALSE(outcomes[0].contains(QStringLiteral("last read"))) << outcomes[0].toStdString();
    EXPECT_EQ(connection->pendingMethods().size(), 2);
    // A later answer to the failed request finds nothing.
    emitLine(R"({"jsonrpc":"2.0","id":1,"result":"late"})");
    // Of the three late answers one meets the request that already failed and is dropped; the
    // other two settle theirs, which makes three outcomes and not four.
    emitLine(R"({"jsonrpc":"2.0","id":2,"result":"late"})");
    emitLine(R"({"jsonrpc":"2.0","id":3,"result":"late"})");
    EXPECT_EQ(outcomes.size(), 3);
}

// The id may stand after the fault and may be a string, as in "id":"2". It does not count inside
// params, inside a result or inside a string. In AnIdCutByTheLimit the text ends right after the
// 1, which could be the start of 12, so no request fails; the 3 in the row for the head of a long
// line is followed by a comma and is complete.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRpcConnectionUnreadableLine,
    ::testing::Values(
        UnreadableLineCase{"InvalidUtf8InAnAnswer", "malformed UTF-8 input",
                           "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":\"\xFF\"}",
                           "two: unreadable malformed UTF-8 input"},
        UnreadableLineCase{"TheHeadOfALineOverTheLimit", "line longer than 8 bytes",
                           R"({"jsonrpc":"2.0","id":3,"result":"xxxxxxx)", "three: unreadable line longer than 8 bytes"},
        UnreadableLineCase{"TheIdAfterTheFault", nullptr, R"({"jsonrpc":"2.0","result":[1e999],"id":"2"})",
                           "two: unreadable [json.exception.out_of_range.406] number overflow"},
        UnreadableLineCase{"AnEscapedLoneSurrogate", nullptr, R"({"jsonrpc":"2.0","id":1,"result":"\ud800"})",
                           "one: unreadable [json.exception.parse_error.101]"},
        UnreadableLineCase{"NestingPastTheLimit", nullptr, [] { return nestedAnswer(600); },
                           "one: unreadable nesting deeper than 512 levels"},
        UnreadableLineCase{"AnIdInsideTheParamsOfANotification", "malformed UTF-8 input",
                           "{\"jsonrpc\":\"2.0\",\"method\":\"note\",\"params\":{\"id\":1,\"x\":\"\xFF\"}}", nullptr},
        UnreadableLineCase{"AnIdBelowTheTopLevel", nullptr, R"({"jsonrpc":"2.0","result":{"id":2},"x":1e999})", nullptr},
        UnreadableLineCase{"AnIdInsideAString", nullptr, R"({"jsonrpc":"2.0","result":"\"id\":2,{","x":1e999})",
                           nullptr},
        UnreadableLineCase{"AnIdNoRequestHas", nullptr, R"({"jsonrpc":"2.0","id":9,"result":1e999})", nullptr},
        UnreadableLineCase{"AnIdCutByTheLimit", "line longer than 8 bytes", R"({"jsonrpc":"2.0","id":1)", nullptr},
        UnreadableLineCase{"NotJsonAtAll", nullptr, "Traceback (most recent call last): id 1", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(JsonRpcConnectionTest, TheClientsOwnStreamsKeepTheOrderOfTheLines)
{
    start(test_dialects::lenient());
    // A stream of the client's own, unknown to the connection until a delivery is passed to
    // deliverLater.
    Broadcast<QString> failures;
    const BroadcastSubscription subscription =
        failures.listen([this](const QString &failure) { log.append(QStringLiteral("failure ") + failure); });
    emitLine(R"({"method":"before"})");
    // Takes its place in the same queue as the messages, between the line read before it and the
    // line read after it.
    connection->deliverLater(failures.delivery(QStringLiteral("in between")));
    // Having both a method and an id makes this a server request, which goes out on a different
    // stream but keeps its place in the order.
    emitLine(R"({"method":"item","id":"r1"})");
    emitLine(R"({"method":"after"})");
    // Nobody listens to this one at the time: it is lost.
    connection->deliverLater(Broadcast<QString>().delivery(QStringLiteral("unheard")));
    // Nothing is delivered while lines are being read; all of it waits for the event loop.
    EXPECT_TRUE(log.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return log.size() == 4; }));
    EXPECT_EQ(log, QStringList({QStringLiteral("notification before {}"), QStringLiteral("failure in between"),
                                QStringLiteral(R"(request "r1" item {})"), QStringLiteral("notification after {}")}));
}

namespace {

// Awaits a request, logs its outcome, then posts an entry of its own.
QCoro::Task<void> answerThenPost(QCoro::Task<JsonValue> task, std::function<void(const QString &)> logLater)
{
    QStringList outcome;
    // Awaiting keeps the local list alive until recordOutcome has written to it, and ensures that
    // the entry is posted only after the request has settled.
    co_await recordOutcome(std::move(task), QStringLiteral("waiter"), &outcome);
    logLater(QStringLiteral("posted by ") + outcome.constFirst());
}

} // namespace

TEST_F(JsonRpcConnectionTest, AMessageReadAfterOtherCodeRanComesAfterWhatThatCodePosted)
{
    // Between two notifications, something runs code outside the connection
    // (a request's waiter, an event of the client) that posts an entry:
    // the second notification reaches its listeners after that entry, as
    // when each delivery was a posted event of its own.
    struct Case {
        const char *name;
        std::function<void()> act;
        // The whole entry that the act causes to be posted, made of "posted by " and the outcome
        // or event text.
        const char *posted;
    };
    const Case cases[] = {
        {"AnAnswer", [this] { emitLine(R"({"jsonrpc":"2.0","id":1,"result":"ok"})"); },
         R"(posted by waiter: "ok")"},
        {"AnErrorAnswer",
         [this] {
             emitLine(R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"no"}})");
         },
         R"(posted by waiter: error {"code":1,"message":"no"})"},
        {"ATimeOut", [this] { clock.advance(10s); }, "posted by waiter: timed out: probe"},
        {"FailedRequests",
         [this] {
             connection->failPending(std::make_exception_ptr(StateError(QStringLiteral("gone"))));
         },
         "posted by waiter: gone"},
        {"AnInvalidLine", [this] { emitLine("[]"); },
         "posted by invalid message is not an object"},
        {"AStandardErrorLine",
         [this] { transport->errorLines().addLine(QStringLiteral("warning")); },
         "posted by stderr warning"},
        {"ARefusedLine",
         [this] { transport->outputLines().addRefused(QStringLiteral("bad bytes")); },
         "posted by invalid bad bytes"},
        {"TheExit", [this] { transport->exit(3); }, "posted by exited 3"},
    };
    // Each row reads one notification, runs the act, reads another and only then lets the event
    // loop run. The posted entry must land between the two, though both notifications were waiting
    // by then.
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        log.clear();
        start(test_dialects::strict());
        eventsPost = true;
        // Gets id 1, which the answering rows use, and a time-out of 10 s, which the ATimeOut row
        // lets run out.
        answerThenPost(connection->request(QStringLiteral("probe"), std::nullopt, 10s),
                       [this](const QString &entry) { logLater(entry); });
        emitLine(R"({"jsonrpc":"2.0","method":"first"})");
        row.act();
        emitLine(R"({"jsonrpc":"2.0","method":"second"})");
        drainEvents();
        // An act that raises an event also logs it at once, ahead of the queued entries.
        // AnInvalidLine gives four entries, the report itself and then the three compared here;
        // AnAnswer gives just three.
        ASSERT_GE(log.size(), 3);
        EXPECT_EQ(log.mid(log.size() - 3), QStringList({QStringLiteral("notification first {}"),
                                                        QString::fromUtf8(row.posted),
                                                        QStringLiteral("notification second {}")}))
            << log.join(QLatin1Char('\n')).toStdString();
        // Settles the probe in the rows whose act left it waiting, and lets its waiter's entry
        // arrive now. Otherwise the next start would fail it, and the entry would turn up in the
        // next row's log.
        connection->failPending(std::make_exception_ptr(StateError(QStringLiteral("done"))));
        drainEvents();
    }
}

// A listener may destroy the connection from inside a delivery. Messages that were already read
// and queued behind it must then be dropped.
TEST_F(JsonRpcConnectionTest, AListenerThatDropsTheConnectionHearsNothingMore)
{
    start(test_dialects::strict());
    // Added after the fixture's own listener, which still logs the notification that ends the
    // connection.
    subscriptions.push_back(connection->notifications().listen([this](const JsonRpcNotification &value) {
        if (value.method == QStringLiteral("last words")) {
            subscriptions.clear();
            connection.reset();
        }
    }));
    // All three lines are read before anything is delivered, so two messages are waiting when the
    // connection goes.
    emitLine(R"({"jsonrpc":"2.0","method":"last words"})");
    emitLine(R"({"jsonrpc":"2.0","method":"unheard"})");
    emitLine(R"({"jsonrpc":"2.0","id":"r1","method":"unheard"})");
    ASSERT_TRUE(waitUntil([&] { return !connection; }));
    drainEvents();
    EXPECT_EQ(log, QStringList({QStringLiteral("notification last words {}")}));
}

TEST_F(JsonRpcConnectionTest, BytesSplitAnywhereGiveTheSameMessages)
{
    // Mixes line ends (carriage return with line feed, and line feed alone) and leaves the last
    // line open. The characters of two, three and four bytes give splits that fall inside a
    // character as well as inside a line end.
    const QByteArray bytes = "{\"method\":\"note\",\"params\":{\"text\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}}\r\n"
                             "{\"jsonrpc\":\"2.0\",\"id\":\"r1\",\"method\":\"ask\",\"params\":{}}\r"
                             "\n"
                             "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[\"\xE2\x9C\x93\"]}\n"
                             "{\"method\":\"last\"}";
    const QStringList expected{QStringLiteral(R"(notification note {"text":"café 😀"})"),
                               QStringLiteral(R"(request "r1" ask {})")};
    // Runs through size() itself, so at both ends of the range one of the two pieces is empty.
    for (qsizetype split = 0; split <= bytes.size(); ++split) {
        SCOPED_TRACE(split);
        log.clear();
        // A new connection for every split gives the probe id 1 again, the id in the fixed bytes.
        start(test_dialects::strict());
        auto probe = connection->request(QStringLiteral("probe"), std::nullopt, 0s);
        Utf8LineDecoder decoder;
        for (const QByteArray &piece : {bytes.left(split), bytes.mid(split)}) {
            for (const Utf8LineDecoder::Line &line : decoder.feed(piece))
                transport->outputLines().addLine(line.text);
        }
        // The last line has no line end, so it comes out only when the decoder is told that the
        // input is over.
        for (const Utf8LineDecoder::Line &line : decoder.finish())
            transport->outputLines().addLine(line.text);
        // The answer is the third line and settles the probe while being read; it appears in no
        // log entry.
        ASSERT_TRUE(probe.isReady());
        EXPECT_EQ(waitForTask(std::move(probe)).json(), jsonFixture("[\"\xE2\x9C\x93\"]"));
        drainEvents();
        EXPECT_EQ(log, expected + QStringList{QStringLiteral("notification last {}")});
    }
}
