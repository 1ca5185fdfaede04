/*
 * Drives turns through the development cloud with a scripted worker at the other end. A posted
 * turn becomes a leased command on the worker's socket; its acknowledgement makes the turn
 * running, and its finalization over HTTP ends the turn and puts the reply into the account's
 * stream. The tests leave this path at different points: a lease runs out, the worker changes, the
 * user interrupts, edits, steers, approves or stops something. Command id, lease token and
 * assignment generation together decide whether the cloud still listens to a worker.
 */
#include "services/execution_host/execution_host_command_outcome.h"

#include "scripted_worker.h"
#include "support/dev_cloud_process.h"
#include "support/event_loop.h"

#include <QtWebSockets/QWebSocket>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Ends in device-test, the device id under which the second account signs up in the takeover test,
// so both accounts speak of the same desktop.
const QString kWorker = QStringLiteral("local_desktop_device-test");

// Each test gets a cloud process of its own, so session names such as s9 can be used again in
// another test without meeting.
class DevCloudTurnsTest : public ::testing::Test {
protected:
    // Signing in needs the running cloud and the worker needs the token; registration comes before
    // the connection. If one step fails, the test body is not run.
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
        token = json::text(cloud.signIn(), "token");
        worker = std::make_unique<ScriptedWorker>(cloud, token, kWorker);
        ASSERT_TRUE(worker->registerWorker());
        ASSERT_TRUE(worker->connect());
    }

    // A turn as the account outbox posts it.
    DevCloudAnswer postTurn(const QString &session, const QString &clientTurnId, const QString &text)
    {
        // The client turn id goes out twice, in the body and as the idempotency key, so posting
        // with the same id again counts as a retry and not as a new turn.
        const Json body = {{"client_turn_id", clientTurnId.toStdString()}, {"text", text.toStdString()},
                           {"attachment_ids", Json::array()}, {"agent_profile_revision", 1},
                           {"kernel_type", "codex"}, {"model_source", "codex"}, {"model_id", ""},
                           {"reasoning_effort", ""}, {"client_created_at", "2024-05-06T07:08:09Z"}};
        return cloud.send("POST", QStringLiteral("/api/v1/sessions/%1/turns").arg(session), body,
                          {{"Authorization", "Bearer " + token.toUtf8()}, {"Idempotency-Key", clientTurnId.toUtf8()}});
    }

    // The command of a new turn as the worker received it, acknowledged.
    Json runningCommand(const QString &session, const QString &text = QStringLiteral("hi"))
    {
        // Taken before the post, so the wait asks for exactly one command more than had arrived:
        // with two received it waits for the third.
        const int before = int(worker->ofType("worker_command").size());
        // The client turn id comes from the session, s2 giving client-s2, so a second call for the
        // same session would look like a retry of the first turn.
        EXPECT_EQ(postTurn(session, QStringLiteral("client-") + session, text).status, 202);
        EXPECT_TRUE(worker->waitFor("worker_command", before + 1));
        const Json command = worker->last("worker_command");
        worker->ack(command);
        // The acknowledgement travels over the socket, so its effect is waited for. Callers rely
        // on the turn being running when they interrupt it, steer it or ask for approvals.
        EXPECT_TRUE(waitUntil([&] { return turnState(json::text(command["params"], "turn_id")) == QLatin1String("running"); }));
        return command;
    }

    // The finalize request the worker builds for the outcome.
    static Json finalization(const Json &command, const QString &finalText,
                             ExecutionHostCommandState state = ExecutionHostCommandState::completed)
    {
        // Generation, id and lease token are copied from the command passed in, so a command saved
        // before a move gives a finalization the cloud treats as outdated. Using the outcome type
        // itself also supplies the payload hash that the cloud compares with the text.
        ExecutionHostCommandOutcome outcome;
        outcome.state = state;
        outcome.finalText = finalText;
        return outcome.finalizationRequest(json::integerOr(command, "execution_assignment_generation", 0),
                                           json::text(command, "id"), json::text(command, "lease_token"),
                                           QStringLiteral("codex"));
    }

    DevCloudAnswer finalize(const Json &command, const Json &request, const QString &workerId = kWorker)
    {
        // The worker's id travels in a header, apart from the request, so a test can speak as
        // another worker and leave the body as it was.
        return cloud.send("POST", QStringLiteral("/api/v1/local-worker/commands/%1/finalize").arg(json::text(command, "id")),
                          request,
                          {{"Authorization", "Bearer " + token.toUtf8()}, {"X-Kelvra-Worker-ID", workerId.toUtf8()}});
    }

    // Fetches the cloud's state anew on each call, which makes it fit for polling with waitUntil.
    // A turn the cloud does not list gives an empty string, so the wait simply goes on.
    QString turnState(const QString &turnId)
    {
        // Held in a local: a range over a member of the temporary would
        // outlive it.
        const Json state = cloud.state();
        for (const Json &turn : state["turns"]) {
            if (json::text(turn, "turn_id") == turnId)
                return json::text(turn, "state");
        }
        return {};
    }

    // An id the cloud does not list gives an empty object, whose fields read as null and fail the
    // comparison. A local variable called command hides this method, so the tests that call it
    // name theirs differently.
    Json command(const QString &commandId)
    {
        const Json state = cloud.state();
        for (const Json &entry : state["commands"]) {
            if (json::text(entry, "command_id") == commandId)
                return entry;
        }
        return Json::object();
    }

    // Every event of the account's stream, as a first pull takes them.
    std::vector<Json> events()
    {
        // Without a since token the stream is read from its start. This is a single request, so
        // events beyond the limit of 200 are not fetched.
        const DevCloudAnswer answer = cloud.sendAs(token, "GET", QStringLiteral("/api/v1/sync?limit=200&wait_seconds=0"));
        std::vector<Json> list;
        // value() returns the array as a copy that the loop keeps alive, so unlike in turnState no
        // named local is needed.
        for (const Json &event : answer.json().value("events", Json::array()))
            list.push_back(event);
        return list;
    }

    // The cloud is declared before the worker that is built on it, so the worker is destroyed
    // first.
    DevCloudProcess cloud;
    QString token;
    std::unique_ptr<ScriptedWorker> worker;
};

TEST_F(DevCloudTurnsTest, ATurnRunsOnTheWorkerAndItsFinalizationSyncsBackAsTheReply)
{
    ASSERT_EQ(postTurn(QStringLiteral("s1"), QStringLiteral("ct-1"), QStringLiteral("Say hello")).status, 202);
    // The outbox's retry of the same turn is the same turn.
    EXPECT_EQ(postTurn(QStringLiteral("s1"), QStringLiteral("ct-1"), QStringLiteral("Say hello")).json().value("deduplicated", false),
              true);
    ASSERT_TRUE(worker->waitFor("worker_command"));
    const Json command = worker->last("worker_command");
    EXPECT_EQ(command["command"], "reply");
    EXPECT_EQ(command["session_id"], "s1");
    EXPECT_EQ(command["kernel_type"], "codex");
    EXPECT_EQ(command["params"]["text"], "Say hello");
    // Generations start at 1 with the first assignment. Sending the command again to the same
    // worker keeps the number; moving it to another worker raises it.
    EXPECT_EQ(command["execution_assignment_generation"], 1);
    EXPECT_FALSE(json::text(command, "lease_token").isEmpty());
    const QString turnId = json::text(command["params"], "turn_id");

    worker->ack(command);
    ASSERT_TRUE(waitUntil([&] { return turnState(turnId) == QLatin1String("running"); }));
    // Kept in a variable so that the retry below posts exactly the same request.
    const Json request = finalization(command, QStringLiteral("Hello!"));
    const DevCloudAnswer committed = finalize(command, request);
    ASSERT_EQ(committed.status, 200) << committed.body.toStdString();
    // A finalization posted again (the worker's retry) is committed once.
    EXPECT_EQ(finalize(command, request).json().value("duplicate", false), true);

    // The replies are gathered in a list so that a reply committed twice would show up as two
    // entries. The turn's state is overwritten by each event instead, which leaves the last one in
    // the stream.
    QStringList replies;
    QString finalState;
    for (const Json &event : events()) {
        const Json &payload = event["payload"];
        if (event["event_type"] == "message.upsert" && payload["sender"] == "assistant")
            replies.push_back(json::text(payload, "content"));
        if (event["event_type"] == "turn.upsert" && json::text(payload, "turn_id") == turnId)
            finalState = json::text(payload, "state");
    }
    EXPECT_EQ(replies, QStringList{QStringLiteral("Hello!")});
    EXPECT_EQ(finalState, QStringLiteral("completed"));
}

// One way to spoil a valid finalization, with the answer the cloud must give to it.
struct RefusedFinalization {
    // Becomes part of the test's name, so it must be unique among the cases and made of letters,
    // digits and underscores.
    const char *name;
    // Gets the finished request and the worker id by reference and alters one of them in place; a
    // case that touches neither would be accepted.
    std::function<void(Json &request, QString &workerId)> change;
    int status;
    const char *error;
};

class DevCloudRefusedFinalization : public DevCloudTurnsTest, public ::testing::WithParamInterface<RefusedFinalization> {};

TEST_P(DevCloudRefusedFinalization, IsAnsweredWithAnErrorAndCommitsNothing)
{
    const Json command = runningCommand(QStringLiteral("s-refused"));
    Json request = finalization(command, QStringLiteral("done"));
    QString workerId = kWorker;
    // Applied after the request was built, so its hash still belongs to the old text. That is what
    // turns the changed text into a payload hash mismatch.
    GetParam().change(request, workerId);
    const DevCloudAnswer answer = finalize(command, request, workerId);
    EXPECT_EQ(answer.status, GetParam().status) << answer.body.toStdString();
    EXPECT_EQ(answer.json().value("error", ""), GetParam().error);
    // The refused request must leave the turn open; otherwise the finalization that follows would
    // have nothing to end.
    EXPECT_EQ(turnState(json::text(command["params"], "turn_id")), QStringLiteral("running"));
    // The right finalization is still taken afterwards.
    EXPECT_EQ(finalize(command, finalization(command, QStringLiteral("done"))).status, 200);
}

// Each case changes a single value. A lease, generation or worker that is not the current one is
// answered with 409, content that does not hold together with 400. Generation 2 is wrong here
// because the command has been assigned just once and carries 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevCloudRefusedFinalization,
    ::testing::Values(
        RefusedFinalization{"staleLease", [](Json &r, QString &) { r["lease_token"] = "lease_old"; }, 409, "lease superseded"},
        RefusedFinalization{"otherGeneration", [](Json &r, QString &) { r["assignment_generation"] = 2; }, 409,
                            "assignment generation superseded"},
        RefusedFinalization{"tamperedText", [](Json &r, QString &) { r["final_text"] = "changed on the way"; }, 400,
                            "payload hash mismatch"},
        RefusedFinalization{"otherWorker", [](Json &, QString &w) { w = QStringLiteral("local_desktop_other"); }, 409,
                            "command is assigned to another worker"},
        RefusedFinalization{"notAState", [](Json &r, QString &) { r["state"] = "executed"; }, 400,
                            "invalid finalization state"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DevCloudTurnsTest, AnInterruptNamesTheRunningCommandAndTheInterruptedFinalizationEndsTheTurn)
{
    const Json command = runningCommand(QStringLiteral("s2"));
    // The request names the session alone; the cloud finds the running command itself and adds its
    // identity to the frame for the worker.
    const DevCloudAnswer answer = cloud.sendAs(token, "POST", QStringLiteral("/api/sessions/s2/interrupt"));
    ASSERT_EQ(answer.status, 200);
    ASSERT_TRUE(worker->waitFor("worker_interrupt"));
    const Json interrupt = worker->last("worker_interrupt");
    // The identity the worker matches against its execution.
    const Json identity = {{"session_id", command["session_id"]}, {"command_id", command["id"]},
                           {"turn_id", command["params"]["turn_id"]},
                           {"assignment_generation", command["execution_assignment_generation"]}};
    // Comparing whole objects also rules out extra fields in the target. The loop then checks that
    // the same four values stand at the top level of the frame too.
    EXPECT_EQ(interrupt["target"], identity);
    for (const auto &[key, value] : identity.items())
        EXPECT_EQ(interrupt[key], value) << key;
    EXPECT_EQ(interrupt["kernel_type"], command["kernel_type"]);

    worker->send({{"type", "worker_interrupt_result"},
                  {"data", {{"request_id", interrupt["request_id"]}, {"session_id", "s2"}, {"accepted", true}}}});
    // Until the worker's answer has been recorded, accepted reads as null or something else that
    // is not true, so the condition keeps polling. The answer is sent over the socket and has no
    // reply of its own to wait for.
    ASSERT_TRUE(waitUntil([&] { return cloud.state()["interrupts"][0].value("accepted", Json()) == true; }));
    // The turn is ended by the worker's finalization, here with the interrupted state and no text,
    // and not by the accepted interrupt.
    ASSERT_EQ(finalize(command, finalization(command, QString(), ExecutionHostCommandState::interrupted)).status, 200);
    EXPECT_EQ(turnState(json::text(command["params"], "turn_id")), QStringLiteral("interrupted"));
}

// An edit of an earlier message replaces it and everything after it: the
// replaced messages are deleted in the account's stream, and the new turn's
// agent gets the conversation as it stood before the replaced message.
TEST_F(DevCloudTurnsTest, AnEditReplacesTheMessageAndWhatFollowedAndGivesTheAgentTheTranscriptBeforeIt)
{
    const QString session = QStringLiteral("s-edit");
    QStringList userIds;
    for (const QString &word : {QStringLiteral("one"), QStringLiteral("two")}) {
        // Counted anew in each round, so the wait is for this round's command: one on the first
        // pass, two on the second.
        const int sent = int(worker->ofType("worker_command").size());
        ASSERT_EQ(postTurn(session, QStringLiteral("client-") + word, QStringLiteral("Say ") + word).status, 202);
        ASSERT_TRUE(worker->waitFor("worker_command", sent + 1));
        const Json command = worker->last("worker_command");
        worker->ack(command);
        // Each turn is finished before the next is posted, so the conversation is stored as Say
        // one, Said one, Say two, Said two.
        ASSERT_EQ(finalize(command, finalization(command, QStringLiteral("Said ") + word)).status, 200);
    }
    const Json before = cloud.state();
    for (const Json &message : before["messages"]) {
        if (json::text(message, "sender") == QLatin1String("user"))
            userIds.append(json::text(message, "message_id"));
    }
    // Exactly two user messages are needed, since the edit below takes the second, Say two, by its
    // index.
    ASSERT_EQ(userIds.size(), 2);

    const int sent = int(worker->ofType("worker_command").size());
    // Written out here because postTurn has no place for edited_from_message_id; the other fields
    // are the ones it sends.
    Json body = {{"client_turn_id", "client-edit"}, {"text", "Say three"}, {"attachment_ids", Json::array()},
                 {"agent_profile_revision", 1}, {"kernel_type", "codex"}, {"model_source", "codex"},
                 {"model_id", ""}, {"reasoning_effort", ""}, {"client_created_at", "2024-05-06T07:08:09Z"},
                 {"edited_from_message_id", userIds[1].toStdString()}};
    ASSERT_EQ(cloud.send("POST", QStringLiteral("/api/v1/sessions/%1/turns").arg(session), body,
                         {{"Authorization", "Bearer " + token.toUtf8()}, {"Idempotency-Key", "client-edit"}})
                  .status,
              202);
    ASSERT_TRUE(worker->waitFor("worker_command", sent + 1));
    const Json params = worker->last("worker_command")["params"];
    EXPECT_EQ(params["edited_from_message_id"], userIds[1].toStdString());
    const Json transcript = Json::array({Json{{"role", "user"}, {"content", "Say one"}},
                                         Json{{"role", "assistant"}, {"content", "Said one"}}});
    // The edit points at Say two, so the transcript stops after Said one. Neither the replaced
    // pair nor the new text belongs to it; the new text travels as the turn's own.
    EXPECT_EQ(params["edited_context"], transcript);

    QStringList kept;
    QStringList deleted;
    const Json after = cloud.state();
    // Deleted messages stay in the cloud's state with a flag, so one pass can sort them into two
    // lists. Their order is kept, and the comparisons below depend on it.
    for (const Json &message : after["messages"])
        (message.value("deleted", false) ? deleted : kept).append(json::text(message, "content"));
    EXPECT_EQ(kept, (QStringList{QStringLiteral("Say one"), QStringLiteral("Said one"), QStringLiteral("Say three")}));
    EXPECT_EQ(deleted, (QStringList{QStringLiteral("Say two"), QStringLiteral("Said two")}));
    QStringList deletedEvents;
    for (const Json &event : events()) {
        if (event["event_type"] == "message.deleted")
            deletedEvents.append(json::text(event["payload"], "content"));
    }
    // The stream must report one deletion for each replaced message, in the order of the
    // conversation, so that devices which already have them can drop them.
    EXPECT_EQ(deletedEvents, deleted);
    // The session's pages no longer hold them either.
    const Json page = cloud.sendAs(token, "GET", QStringLiteral("/api/messages?session_id=") + session).json();
    QStringList paged;
    for (const Json &message : page.value("messages", Json::array()))
        paged.append(json::text(message, "content"));
    EXPECT_EQ(paged, kept);
}

TEST_F(DevCloudTurnsTest, AnUnacknowledgedCommandGoesOutAgainWithANewLeaseUnderTheSameGeneration)
{
    ASSERT_EQ(postTurn(QStringLiteral("s3"), QStringLiteral("ct-3"), QStringLiteral("hi")).status, 202);
    ASSERT_TRUE(worker->waitFor("worker_command"));
    const Json first = worker->last("worker_command");

    // Ends the leases on request, so the test need not wait for them to run out.
    ASSERT_EQ(cloud.admin("POST", QStringLiteral("/devcloud/expire-leases")).status, 200);
    // Two counts the first dispatch as well: the wait ends when the command has arrived for the
    // second time.
    ASSERT_TRUE(worker->waitFor("worker_command", 2));
    const Json second = worker->last("worker_command");
    EXPECT_EQ(second["id"], first["id"]);
    // A fresh lease tells the two dispatches apart, while the unchanged id and generation say that
    // it is still the same work for the same worker.
    EXPECT_NE(second["lease_token"], first["lease_token"]);
    EXPECT_EQ(second["execution_assignment_generation"], first["execution_assignment_generation"]);

    // A worker that comes back holding the command under its current lease
    // is not sent it again (the cloud has reconciled when it acknowledges
    // the ready frame); one that does not hold it is.
    const QString commandId = json::text(first, "id");
    // The outermost braces make an array and the next ones its single object, so the worker
    // reports a list with one held command.
    const Json held = {{{"command_id", second["id"]}, {"lease_token", second["lease_token"]}, {"session_id", "s3"}}};
    ASSERT_TRUE(worker->connect(held));
    ASSERT_TRUE(worker->waitFor("worker_heartbeat_ack"));
    // The count follows the dispatches: 1 for the first, 2 after the leases ran out. It stays at 2
    // here because the worker reported the command with its current lease, and goes to 3 once the
    // worker connects with nothing in hand.
    EXPECT_EQ(command(commandId)["dispatch_count"], 2);
    ASSERT_TRUE(worker->connect());
    ASSERT_TRUE(worker->waitFor("worker_command"));
    EXPECT_EQ(command(commandId)["dispatch_count"], 3);
    // The lease changes with this dispatch too, so the token the worker held before the reconnect
    // is no longer the current one.
    EXPECT_NE(worker->last("worker_command")["lease_token"], second["lease_token"]);
}

TEST_F(DevCloudTurnsTest, ACommandMovesToAnotherWorkerUnderANewGeneration)
{
    ASSERT_EQ(postTurn(QStringLiteral("s4"), QStringLiteral("ct-4"), QStringLiteral("hi")).status, 202);
    ASSERT_TRUE(worker->waitFor("worker_command"));
    const Json first = worker->last("worker_command");
    // Closed before the other worker appears, so the first one is no longer there to be given the
    // command again.
    worker->close();

    // The lease of the gone worker runs out while another worker is there.
    ScriptedWorker other(cloud, token, QStringLiteral("local_desktop_other"));
    ASSERT_TRUE(other.registerWorker());
    ASSERT_TRUE(other.connect());
    // The acknowledgement shows that the cloud has taken notice of the new worker. If the leases
    // ended sooner, there might be nobody to move the command to.
    ASSERT_TRUE(other.waitFor("worker_heartbeat_ack"));
    ASSERT_EQ(cloud.admin("POST", QStringLiteral("/devcloud/expire-leases")).status, 200);
    ASSERT_TRUE(other.waitFor("worker_command"));
    const Json moved = other.last("worker_command");
    EXPECT_EQ(moved["id"], first["id"]);
    // The first assignment was generation 1, so the move to another worker makes it 2, although
    // the command keeps its id.
    EXPECT_EQ(moved["execution_assignment_generation"], 2);
    // The first worker's late finalization no longer counts.
    EXPECT_EQ(finalize(first, finalization(first, QStringLiteral("late"))).status, 409);
}

TEST_F(DevCloudTurnsTest, InputIntoARunningTurnIsASteerOnceAndAfterTheTurnANewTurn)
{
    const Json command = runningCommand(QStringLiteral("s5"));
    const QString turnId = json::text(command["params"], "turn_id");
    const QString inputs = QStringLiteral("/api/v1/sessions/s5/turns/%1/inputs").arg(turnId);
    // All posts below share this idempotency key. Since the input in-2 is still taken as new, it
    // is the client_input_id in the body that tells a retry from a new input.
    const QList<std::pair<QByteArray, QByteArray>> headers{{"Authorization", "Bearer " + token.toUtf8()},
                                                           {"Idempotency-Key", turnId.toUtf8()}};
    const Json input = {{"client_input_id", "in-1"}, {"text", "also this"}, {"attachment_ids", Json::array()},
                        {"client_created_at", "2024-05-06T07:08:09Z"}};
    // The first post is accepted as new and the second, with the same in-1, is marked as a
    // duplicate. The worker must therefore see one steer.
    ASSERT_EQ(cloud.send("POST", inputs, input, headers).status, 202);
    ASSERT_EQ(cloud.send("POST", inputs, input, headers).json().value("deduplicated", false), true);
    ASSERT_TRUE(worker->waitFor("worker_steer"));
    const Json steer = worker->last("worker_steer");
    EXPECT_EQ(steer["params"]["text"], "also this");
    EXPECT_EQ(steer["params"]["turn_id"], json::fromString(turnId));
    // The steer carries the generation of the running command, so the worker can tell that it
    // belongs to the execution it has.
    EXPECT_EQ(steer["execution_assignment_generation"], command["execution_assignment_generation"]);

    ASSERT_EQ(finalize(command, finalization(command, QStringLiteral("done"))).status, 200);
    Json later = input;
    later["client_input_id"] = "in-2";
    // Sent to the path of the finished turn. The cloud accepts it all the same and answers with
    // the id of the new turn it started.
    const DevCloudAnswer afterwards = cloud.send("POST", inputs, later, headers);
    ASSERT_EQ(afterwards.status, 202);
    EXPECT_NE(json::text(afterwards.json(), "turn_id"), turnId);
    // The first command is the one from runningCommand, so the second is the turn made from the
    // late input.
    ASSERT_TRUE(worker->waitFor("worker_command", 2));
    EXPECT_EQ(worker->last("worker_command")["params"]["text"], "also this");
    // Still one steer at the end: neither the repeated post nor the input after the turn added
    // another.
    EXPECT_EQ(worker->ofType("worker_steer").size(), 1);
}

TEST_F(DevCloudTurnsTest, ApprovalsTravelFromTheWorkerToTheSessionLinkAndTheDecisionBack)
{
    const Json command = runningCommand(QStringLiteral("s6"));
    // The session link is opened with a ticket in its URL instead of the bearer token, and the
    // ticket is asked for beforehand for one session.
    const QString ticket = json::text(
        cloud.sendAs(token, "POST", QStringLiteral("/api/auth/ws-ticket"), Json{{"session_id", "s6"}, {"role", "mobile"}}).json(),
        "ticket");
    QWebSocket link;
    QList<Json> linkFrames;
    // Connected before the link is opened, so the first frame cannot slip past the list.
    QObject::connect(&link, &QWebSocket::textMessageReceived,
                     [&](const QString &text) { linkFrames.push_back(json::parse(text.toUtf8()).value_or(Json())); });
    QUrl url(cloud.url());
    // The socket is on the cloud's own host and port, so the URL is reused with another scheme and
    // path.
    url.setScheme(QStringLiteral("ws"));
    url.setPath(QStringLiteral("/ws"));
    url.setQuery(QStringLiteral("ticket=") + ticket);
    link.open(url);
    // The approval is created after the link has greeted; made earlier, its frame might go out
    // before anyone was listening.
    ASSERT_TRUE(waitUntil([&] { return !linkFrames.isEmpty(); }));
    EXPECT_EQ(linkFrames.front()["type"], "connected");

    // The worker shows its right to ask with the command's id and current lease token, the same
    // pair it needs for a finalization.
    const Json request = {{"worker_id", kWorker.toStdString()}, {"command_id", command["id"]},
                          {"lease_token", command["lease_token"]}, {"session_id", "s6"},
                          {"engine_request_key", "k1"}, {"request_type", "commandExecution"},
                          {"title", "Run ls"}, {"detail", "ls -la"}, {"payload", Json::object()}};
    const DevCloudAnswer created = cloud.sendAs(token, "POST", QStringLiteral("/api/workers/agent-approvals"), request);
    ASSERT_EQ(created.status, 200);
    const QString approvalId = json::text(created.json()["approval"], "id");
    // Gives the data of the first frame of a type, or null when none has come yet. The waits below
    // use that null as their sign to go on polling.
    const auto linkFrame = [&](const char *type) {
        for (const Json &frame : linkFrames) {
            if (frame["type"] == type)
                return frame["data"];
        }
        return Json();
    };
    // The HTTP answer and the link's frame come over different connections, so the frame may still
    // be on its way when the approval is already known.
    ASSERT_TRUE(waitUntil([&] { return !linkFrame("agent_approval_required").is_null(); }));
    EXPECT_EQ(linkFrame("agent_approval_required")["title"], "Run ls");

    ASSERT_EQ(cloud.sendAs(token, "POST", QStringLiteral("/api/agent-approvals/%1/decision").arg(approvalId),
                           Json{{"decision", "approved"}, {"result", Json::object()}})
                  .status,
              200);
    // One decision goes two ways: to the worker that asked, and to the session's link so that open
    // views can close the request.
    ASSERT_TRUE(worker->waitFor("worker_approval_decision"));
    EXPECT_EQ(worker->last("worker_approval_decision")["approval_id"], json::fromString(approvalId));
    EXPECT_EQ(worker->last("worker_approval_decision")["status"], "approved");
    ASSERT_TRUE(waitUntil([&] { return !linkFrame("agent_approval_resolved").is_null(); }));
    EXPECT_EQ(linkFrame("agent_approval_resolved")["status"], "approved");
}

TEST_F(DevCloudTurnsTest, AComputerControlRunFollowsItsWorkersReportsAndAUsersStopGoesToTheWorker)
{
    const Json command = runningCommand(QStringLiteral("s9"));
    // The session's link sees every state of the run.
    const QString ticket = json::text(
        cloud.sendAs(token, "POST", QStringLiteral("/api/auth/ws-ticket"), Json{{"session_id", "s9"}, {"role", "mobile"}}).json(),
        "ticket");
    QWebSocket link;
    // Holds the greeting and the run's states in one list, so a single comparison at the end
    // covers both their number and their order.
    QStringList linkStatuses;
    QObject::connect(&link, &QWebSocket::textMessageReceived, [&](const QString &text) {
        const Json frame = json::parse(text.toUtf8()).value_or(Json());
        if (frame.value("type", "") == "computer_control_state")
            linkStatuses << json::text(frame["data"], "status");
        else if (frame.value("type", "") == "connected")
            linkStatuses << QStringLiteral("connected");
    });
    QUrl url(cloud.url());
    url.setScheme(QStringLiteral("ws"));
    url.setPath(QStringLiteral("/ws"));
    url.setQuery(QStringLiteral("ticket=") + ticket);
    link.open(url);
    // The first report waits for the greeting; otherwise the starting state could pass before the
    // link is there to record it.
    ASSERT_TRUE(waitUntil([&] { return linkStatuses.contains(QStringLiteral("connected")); }));
    // The lease is a parameter of its own so that a report can also be sent under a lease that is
    // not the command's.
    const auto report = [&](const QString &status, const Json &lease) {
        const Json body = {{"worker_id", kWorker.toStdString()}, {"command_id", command["id"]}, {"lease_token", lease},
                           {"status", status.toStdString()}, {"detail", ""}};
        return cloud.sendAs(token, "POST", QStringLiteral("/api/workers/computer-control/state"), body);
    };
    // Asks for the account's active run. It is null before the first report and again after the
    // final one.
    const auto currentRun = [&] { return cloud.sendAs(token, "GET", QStringLiteral("/api/computer-control")).json()["run"]; };
    EXPECT_TRUE(currentRun().is_null());

    const DevCloudAnswer started = report(QStringLiteral("starting"), command["lease_token"]);
    ASSERT_EQ(started.status, 200) << started.body.toStdString();
    const DevCloudAnswer controlling = report(QStringLiteral("controlling"), command["lease_token"]);
    ASSERT_EQ(controlling.status, 200);
    const Json run = controlling.json()["run"];
    EXPECT_EQ(run["session_id"], "s9");
    EXPECT_EQ(run["status"], "controlling");
    // Two reports have been taken, starting and controlling, so the sequence stands at 2.
    EXPECT_EQ(run["state_seq"], 2);
    EXPECT_EQ(currentRun()["id"], run["id"]);
    // A report under an old lease is refused and moves nothing.
    EXPECT_EQ(report(QStringLiteral("completed"), "stale").status, 409);

    const QString runId = json::text(run, "id");
    // An unknown run is answered with 404 and an unknown action on a real run with 400. Neither
    // changes the run, as the list of states at the end confirms.
    EXPECT_EQ(cloud.sendAs(token, "POST", QStringLiteral("/api/computer-control/nope/action"), Json{{"action", "stop"}}).status,
              404);
    EXPECT_EQ(cloud.sendAs(token, "POST", QStringLiteral("/api/computer-control/%1/action").arg(runId),
                           Json{{"action", "dance"}})
                  .status,
              400);
    // The spaces and the capital letter are deliberate: the cloud trims and lowers the action, and
    // the worker receives plain stop.
    const DevCloudAnswer stopped =
        cloud.sendAs(token, "POST", QStringLiteral("/api/computer-control/%1/action").arg(runId), Json{{"action", " Stop "}});
    ASSERT_EQ(stopped.status, 200);
    // The user's stop brings the run only as far as stopping. It is over when the worker reports
    // interrupted, after which there is no current run.
    EXPECT_EQ(stopped.json()["run"]["status"], "stopping");
    ASSERT_TRUE(worker->waitFor("worker_computer_control_action"));
    const Json action = worker->last("worker_computer_control_action");
    EXPECT_EQ(action["run_id"], run["id"]);
    EXPECT_EQ(action["command_id"], command["id"]);
    EXPECT_EQ(action["action"], "stop");

    ASSERT_EQ(report(QStringLiteral("interrupted"), command["lease_token"]).status, 200);
    EXPECT_TRUE(currentRun().is_null());
    // Five entries are the greeting and four states. The stale report and the two refused actions
    // must not have added any.
    ASSERT_TRUE(waitUntil([&] { return linkStatuses.size() == 5; }));
    EXPECT_EQ(linkStatuses, (QStringList{QStringLiteral("connected"), QStringLiteral("starting"),
                                         QStringLiteral("controlling"), QStringLiteral("stopping"),
                                         QStringLiteral("interrupted")}));
}

TEST_F(DevCloudTurnsTest, AReliableOutboxCommandIsDeduplicatedByItsClientMessageIdAndReportsItsResult)
{
    const Json body = {{"session_id", "s7"}, {"command", "health_check"}, {"params", "{}"},
                       {"client_message_id", "event-1"}, {"attempt", 1}};
    const DevCloudAnswer sent = cloud.sendAs(token, "POST", QStringLiteral("/api/commands"), body);
    ASSERT_EQ(sent.status, 200);
    const QString commandId = json::text(sent.json(), "command_id");
    // The same body, with the same client_message_id, gives back the first command's id, so a
    // repeated post makes no second command.
    EXPECT_EQ(json::text(cloud.sendAs(token, "POST", QStringLiteral("/api/commands"), body).json(), "command_id"), commandId);

    ASSERT_TRUE(worker->waitFor("worker_command"));
    const Json command = worker->last("worker_command");
    EXPECT_EQ(command["command"], "health_check");
    worker->ack(command);
    // The result carries the lease token from the received command, and the worker's id goes into
    // the query of the URL.
    const Json result = {{"status", "executed"}, {"result", "ok"}, {"lease_token", command["lease_token"]}};
    ASSERT_EQ(cloud.sendAs(token, "POST", QStringLiteral("/api/workers/commands/%1/result?worker_id=%2").arg(commandId, kWorker),
                           result)
                  .status,
              200);
    const Json status = cloud.sendAs(token, "GET", QStringLiteral("/api/commands/") + commandId).json();
    // The sender learns the outcome by asking for the command under the id it was given when
    // posting.
    EXPECT_EQ(status["status"], "executed");
    EXPECT_EQ(status["result"], "ok");
}

} // namespace

// A desktop's worker id is the same for every account signed in on it: the
// account that registers it takes it over, and what the other account had
// given it fails with a reason instead of waiting for ever.
TEST_F(DevCloudTurnsTest, AnotherAccountSignedInOnTheDesktopTakesItsWorkerOver)
{
    // The first account's turn is running on the worker when the second account arrives, so there
    // is work for the takeover to end.
    const Json held = runningCommand(QStringLiteral("s9"));
    const QString heldTurn = json::text(held["params"], "turn_id");

    const Json registration = {{"email", "second@example.com"}, {"password", "long enough"},
                               {"invite_code", cloud.inviteCode().toStdString()}, {"device_id", "device-test"},
                               {"device_name", "Test"}, {"platform", "linux"}, {"device_kind", "desktop"}};
    const DevCloudAnswer signedUp = cloud.send("POST", QStringLiteral("/api/auth/register"), registration);
    ASSERT_EQ(signedUp.status, 200) << signedUp.body.toStdString();
    const QString secondToken = json::text(signedUp.json(), "token");
    // Same worker id as the fixture's worker, but under the second account's token.
    ScriptedWorker second(cloud, secondToken, kWorker);
    // Registering is enough for the takeover: the old turn is seen to fail below before this
    // worker has opened its connection.
    ASSERT_TRUE(second.registerWorker());

    EXPECT_TRUE(waitUntil([&] { return turnState(heldTurn) == QLatin1String("failed"); }));
    EXPECT_EQ(json::text(command(json::text(held, "id")), "status"), QStringLiteral("failed"));
    // The first account's late finalization no longer counts.
    EXPECT_NE(finalize(held, finalization(held, QStringLiteral("late"))).status, 200);

    // The second account's turns run on it.
    ASSERT_TRUE(second.connect());
    // Posted by hand because postTurn signs with the first account's token.
    const Json body = {{"client_turn_id", "second-1"}, {"text", "hi"}, {"attachment_ids", Json::array()},
                       {"agent_profile_revision", 1}, {"kernel_type", "codex"}, {"model_source", "codex"},
                       {"model_id", ""}, {"reasoning_effort", ""}, {"client_created_at", "2024-05-06T07:08:09Z"}};
    ASSERT_EQ(cloud.send("POST", QStringLiteral("/api/v1/sessions/second-s/turns"), body,
                         {{"Authorization", "Bearer " + secondToken.toUtf8()}, {"Idempotency-Key", "second-1"}})
                  .status,
              202);
    ASSERT_TRUE(second.waitFor("worker_command"));
    EXPECT_EQ(second.last("worker_command")["session_id"], "second-s");
}

// A turn no worker of the account can run fails with the reason once the
// cloud has waited long enough, instead of staying queued.
TEST(DevCloudWorkerWait, ATurnWithNoWorkerOnlineFailsWithTheReason)
{
    // Does without the fixture, which would register and connect a worker. The option cuts the
    // cloud's wait to one second so that the test ends soon.
    DevCloudProcess cloud({QStringLiteral("--worker-wait-seconds"), QStringLiteral("1")});
    ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
    const QString token = json::text(cloud.signIn(), "token");
    const Json body = {{"client_turn_id", "alone-1"}, {"text", "hi"}, {"attachment_ids", Json::array()},
                       {"agent_profile_revision", 1}, {"kernel_type", "codex"}, {"model_source", "codex"},
                       {"model_id", ""}, {"reasoning_effort", ""}, {"client_created_at", "2024-05-06T07:08:09Z"}};
    ASSERT_EQ(cloud.send("POST", QStringLiteral("/api/v1/sessions/alone/turns"), body,
                         {{"Authorization", "Bearer " + token.toUtf8()}, {"Idempotency-Key", "alone-1"}})
                  .status,
              202);
    // Lives outside the polling lambda so that the last copy fetched, the failed one, is still
    // there for the check of its reason.
    Json turn;
    ASSERT_TRUE(waitUntil([&] {
        const Json state = cloud.state();
        for (const Json &entry : state["turns"]) {
            if (json::text(entry, "session_id") == QLatin1String("alone"))
                turn = entry;
        }
        return json::text(turn, "state") == QLatin1String("failed");
    })) << cloud.state().dump();
    // Checks that a reason is given and leaves its wording open.
    EXPECT_FALSE(json::text(turn, "error_detail").isEmpty()) << turn.dump();
}
