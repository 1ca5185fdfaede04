/*
 * Drives the adapter's account, sign-in and model-list calls against a scripted app server and
 * checks both what the caller gets and what went over the wire. A scenario holds one JSON step per
 * line, played in order: expect takes a request, send pushes a notification, reply answers and
 * exit ends that app server. create() scripts the first launch and setScenarioOfLaunch() the later
 * ones, which must be in place before the call that causes the relaunch. Account notifications
 * gather in accountEvents while the calls run, and receivedLines() spans the launches, so request
 * counts are totals over all app servers.
 */
#include "codex_adapter_server_fixture.h"

#include "agent_kernel/codex/codex_rpc_exception.h"

#include "support/json_fixture.h"

TEST_F(CodexAdapterServerTest, AccountReadsSignInAndSignOut)
{
    // The steps are consumed strictly in order, so the adapter calls below must keep the same
    // order: three status reads, three sign-ins, two sign-outs, then the health check, which takes
    // the last account/read. The three notifications go out before the first reply, while that
    // read is still pending, so they also show that a notification in between is not mistaken for
    // the answer.
    create(QString::fromUtf8(R"json({"expect":"account/read","params":{"refreshToken":false}}
{"send":{"method":"account/login/completed","params":{"success":false,"error":"denied"}}}
{"send":{"method":"account/updated","params":{"authMode":"chatgpt","planType":"pro"}}}
{"send":{"method":"account/login/completed","params":{"success":"yes"}}}
{"reply":{"result":{"account":{"type":"chatgpt","email":" ann@example.com ","planType":"plus"}}}}
{"expect":"account/read"}
{"reply":{"result":{"account":null}}}
{"expect":"account/read"}
{"reply":{"error":{"code":-32603,"message":"token expired"}}}
{"expect":"account/login/start","params":{"type":"chatgpt"}}
{"reply":{"result":{"loginId":"l1","authUrl":"https://auth.example.com/login?x=1","verificationUrl":"javascript:alert(1)","userCode":" ABCD "}}}
{"expect":"account/login/start"}
{"reply":{"result":{"authUrl":"file:///etc/passwd","verificationUrl":"http://verify.example.com/device"}}}
{"expect":"account/login/start"}
{"reply":{"result":{"authUrl":"https:no-host","verificationUrl":"  "}}}
{"expect":"account/logout"}
{"reply":{"result":{}}}
{"expect":"account/logout"}
{"reply":{"error":{"code":-32000,"message":"not signed in"}}}
{"expect":"account/read"}
{"reply":{"result":{}}}
)json"));

    EXPECT_EQ(waitForTask(adapter->accountStatus()),
              (KernelAccountStatus{.state = KernelAccountState::signedIn,
                                   .authType = QStringLiteral("chatgpt"),
                                   .email = QStringLiteral("ann@example.com"),
                                   .planType = QStringLiteral("plus")}));
    // An account of null is a valid answer meaning signed out, which is distinct from the error
    // state below.
    EXPECT_EQ(waitForTask(adapter->accountStatus()), KernelAccountStatus{.state = KernelAccountState::signedOut});
    // An answered error is not a transport failure: no retry.
    EXPECT_EQ(waitForTask(adapter->accountStatus()),
              (KernelAccountStatus{.state = KernelAccountState::error, .error = QStringLiteral("token expired")}));

    // Only web addresses reach the browser.
    EXPECT_EQ(waitForTask(adapter->startLogin()),
              (KernelLoginChallenge{.authUrl = QStringLiteral("https://auth.example.com/login?x=1"),
                                    .userCode = QStringLiteral("ABCD")}));
    // Each address is judged by itself: the file: URL is dropped while the http one beside it is
    // kept. In the first sign-in it was the verification address that went, and the user code was
    // trimmed to "ABCD".
    EXPECT_EQ(waitForTask(adapter->startLogin()),
              KernelLoginChallenge{.verificationUrl = QStringLiteral("http://verify.example.com/device")});
    // "https:no-host" has a web scheme but no host, and the other address is blank, so the
    // challenge comes back empty instead of as an error.
    EXPECT_EQ(waitForTask(adapter->startLogin()), KernelLoginChallenge{});

    waitForTask(adapter->logout());
    EXPECT_EQ(waitForError(adapter->logout()), QStringLiteral("not signed in"));
    // The reply is an empty result without any account, and that is enough: health means an answer
    // came, not that someone is signed in.
    EXPECT_TRUE(waitForTask(adapter->healthCheck()));

    // The third event has neither success nor error set: its "yes" is not a boolean and is left
    // out instead of being read as true, but the event itself is still delivered.
    const std::vector<CodexAccountEvent> expectedEvents{
        {.method = QStringLiteral("account/login/completed"), .success = false, .error = QStringLiteral("denied")},
        {.method = QStringLiteral("account/updated"),
         .authMode = QStringLiteral("chatgpt"),
         .planType = QStringLiteral("pro")},
        {.method = QStringLiteral("account/login/completed")},
    };
    EXPECT_EQ(accountEvents, expectedEvents);
    // The method must be sent with no params key at all; an empty object would fail here too.
    for (const Json &line : receivedLines()) {
        if (line.value("method", "") == "account/logout") {
            EXPECT_FALSE(line.contains("params"));
        }
    }
}

TEST_F(CodexAdapterServerTest, ModelListReadsEveryPageInTheServersOrder)
{
    // The first page mixes good and malformed entries. An entry without an id takes its model
    // name, as "o-mini" does, while one with neither, and the bare 7, are skipped. Efforts keep
    // their first occurrence, so low, high, low, a bare string and an empty name leave low and
    // high. The cursor "c2" must be passed back for the second page, and a null cursor ends the
    // list.
    create(QString::fromUtf8(R"({"expect":"model/list","params":{"includeHidden":false,"limit":100}}
{"reply":{"result":{"data":[{"id":"gpt-5","model":"gpt-5-x","displayName":"GPT-5","description":" Fast ","defaultReasoningEffort":"medium","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"},{"reasoningEffort":"low"},"medium",{"reasoningEffort":""}],"inputModalities":["text","","image"],"isDefault":true,"hidden":"true"},{"model":"o-mini"},{"displayName":"nameless"},7],"nextCursor":"c2"}}}
{"expect":"model/list","params":{"includeHidden":false,"limit":100,"cursor":"c2"}}
{"reply":{"result":{"data":[{"id":"gpt-4","hidden":true,"isDefault":1}],"nextCursor":null}}}
{"expect":"model/list","params":{"includeHidden":false,"limit":100}}
{"reply":{"result":{"data":[{"id":"a"}],"nextCursor":"c2"}}}
{"expect":"model/list","params":{"includeHidden":false,"limit":100,"cursor":"c2"}}
{"reply":{"error":{"code":-32603,"message":"page lost"}}}
)"));

    // Flags count only as real booleans: the hidden of "true" and the isDefault of 1 both stay
    // false. The display name falls back to model and not to id, so "gpt-4", which has only an id,
    // keeps an empty one.
    const QList<KernelModelOption> expected{
        {.id = QStringLiteral("gpt-5"),
         .displayName = QStringLiteral("GPT-5"),
         .description = QStringLiteral("Fast"),
         .defaultReasoningEffort = QStringLiteral("medium"),
         .supportedReasoningEfforts = {QStringLiteral("low"), QStringLiteral("high")},
         .inputModalities = {QStringLiteral("text"), QStringLiteral("image")},
         .isDefault = true},
        {.id = QStringLiteral("o-mini"), .displayName = QStringLiteral("o-mini")},
        {.id = QStringLiteral("gpt-4"), .hidden = true},
    };
    EXPECT_EQ(waitForTask(adapter->listModels()), expected);
    // A failed page fails the whole list.
    EXPECT_EQ(waitForError(adapter->listModels()), QStringLiteral("page lost"));
}

TEST_F(CodexAdapterServerTest, AppServerDyingDuringAnAccountCallCostsOneRetryOnANewAppServer)
{
    // Launches count from 0, so this script is launch 0 and the next two are 1 and 2. Those two
    // spell out kHandshake themselves, while the text given to create() starts after it.
    create(QStringLiteral(R"({"expect":"account/read"}
{"exit":3}
)"));
    server->setScenarioOfLaunch(1, kHandshake + QStringLiteral(R"({"expect":"account/read"}
{"reply":{"result":{"account":{"type":"apiKey"}}}}
{"expect":"account/login/start"}
{"exit":4}
)"));
    server->setScenarioOfLaunch(2, kHandshake + QStringLiteral(R"({"expect":"account/login/start"}
{"exit":5}
)"));

    // The second app server decides the read.
    EXPECT_EQ(waitForTask(adapter->accountStatus()),
              (KernelAccountStatus{.state = KernelAccountState::signedIn, .authType = QStringLiteral("apiKey")}));
    // The first app server died on the read and the second answered it. The second stays in use,
    // and its script goes on with the sign-in.
    EXPECT_EQ(server->launches(), 2);

    // A sign-in that fails on the retry as well reports the second failure.
    EXPECT_TRUE(waitForError(adapter->startLogin()).has_value());
    // Launch 1 exits on the sign-in and launch 2 exits on the retry. A further retry would show up
    // as a fourth launch.
    EXPECT_EQ(server->launches(), 3);
    int logins = 0;
    for (const Json &line : receivedLines())
        logins += line.value("method", "") == "account/login/start" ? 1 : 0;
    EXPECT_EQ(logins, 2);
}

TEST_F(CodexAdapterServerTest, AccountReadTimingOutIsNotRetried)
{
    // The request is read but never answered, so only the deadline can end the call.
    create(QStringLiteral(R"({"expect":"account/read"}
)"));
    auto outcome = startTask(adapter->accountStatus());
    // The clock may move only once the request has reached the app server; advanced earlier, the
    // 19 seconds could pass before the deadline started to run.
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<Json> lines = receivedLines();
        return !lines.empty() && lines.back().value("method", "") == "account/read";
    }));
    // 19 seconds leave the call pending and one more ends it, which pins the deadline at 20
    // seconds.
    clock.advance(19s);
    drainEvents();
    EXPECT_FALSE(outcome->done);
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    // The timeout arrives as a status value in the error state, not as an exception, so the caller
    // needs no separate path for it.
    ASSERT_TRUE(outcome->value);
    EXPECT_EQ(outcome->value->state, KernelAccountState::error);
    EXPECT_EQ(outcome->value->error, QStringLiteral("Codex RPC deadline exceeded: account/read"));
    int reads = 0;
    for (const Json &line : receivedLines())
        reads += line.value("method", "") == "account/read" ? 1 : 0;
    EXPECT_EQ(reads, 1);
}

// The client fails its pending requests at once but reports its own failure
// later: the account call sees the dead app server first, and its retry must
// still fail the turn that was running there.
TEST_F(CodexAdapterServerTest, AppServerDyingDuringAnAccountCallFailsTheRunningTurn)
{
    // Nothing in the script completes turn "tu-1", so its failure can only come from the loss of
    // the app server.
    create(kTurnStarted + QStringLiteral(R"({"expect":"account/read"}
{"exit":3}
)"));
    server->setScenarioOfLaunch(1, kHandshake + QStringLiteral(R"({"expect":"account/read"}
{"reply":{"result":{"account":null}}}
)"));

    const KernelTurnHandle handle = startTurn();
    EXPECT_EQ(waitForTask(adapter->accountStatus()), KernelAccountStatus{.state = KernelAccountState::signedOut});
    EXPECT_EQ(server->launches(), 2);

    // The account call may return before the turn has been failed, hence the wait here.
    ASSERT_TRUE(waitUntil([&] { return handle.completion.isCompleted(); }));
    const KernelTurnResult result = handle.completion.result();
    EXPECT_EQ(result.status, "failed");
    EXPECT_FALSE(result.error.isEmpty());
    const auto errors = eventsOf(KernelEventKind::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].turnId, "tu-1");
    EXPECT_EQ(errors[0].text, result.error);
    // The failure is noticed by the account call and by the client's own report, yet it must be
    // recorded once, just as the turn gets a single error event.
    EXPECT_EQ(recordsOf("transport_failed").size(), 1u);
    EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));
}
