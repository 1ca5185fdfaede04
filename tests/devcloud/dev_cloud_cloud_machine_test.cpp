/*
 * Checks the cloud machine that runs turns of sessions bound to a cloud project. The fixture
 * starts a cloud with the arguments a test chooses, signs in, and offers helpers that create
 * sessions, send reply commands, and poll a command's status and messages over HTTP. A test
 * typically sends a prompt, waits for the command to reach a status, and then looks at what was
 * left under the command's id. Other tests cover sessions the machine must leave alone, injected
 * faults, recovery of a stuck turn, and turns that wait for an approval.
 */
#include "scripted_worker.h"
#include "support/dev_cloud_process.h"
#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The tests look for the pieces of this prompt in the results: the file name, the marker as file
// content, the caption as the file message's content, and the final reply. Changing the wording
// here means changing those expectations too.
const QString kMachinePrompt = QStringLiteral(
    "Create a UTF-8 text file named notes-probe.txt in the current project directory. Its content must include "
    "exactly this marker: FILE_MARK_7 Call kelvra_send_file with that file and caption \"probe caption\". "
    "After kelvra_send_file confirms the file is queued, reply with exactly REPLY_MARK_7");

// One message per line, for the text shown when a count of messages is wrong.
std::string machineMessagesText(const QList<Json> &messages)
{
    std::string text;
    for (const Json &message : messages)
        text += message.dump() + "\n";
    return text;
}

// The cloud isn't started in SetUp, because the fault tests need arguments of their own: a test
// calls start first, and the other helpers rely on the process and token it sets.
class DevCloudCloudMachineTest : public ::testing::Test {
protected:
    void start(const QStringList &arguments = {})
    {
        cloud = std::make_unique<DevCloudProcess>(arguments);
        ASSERT_TRUE(cloud->start()) << cloud->error().toStdString();
        token = json::text(cloud->signIn(), "token");
    }

    DevCloudAnswer as(const QByteArray &method, const QString &path, const Json &body = Json())
    {
        return cloud->sendAs(token, method, path, body);
    }

    // A new session with this binding (none when empty) and these meta
    // fields.
    QString session(const QString &id, const QString &binding, Json meta = Json::object())
    {
        // EXPECT rather than ASSERT: a fatal assertion needs a function that returns void, and
        // this one gives back the id.
        EXPECT_EQ(as("POST", QStringLiteral("/api/sessions"), Json{{"session_id", id.toStdString()}}).status, 200);
        // The meta fields are posted only together with a binding; with an empty binding the
        // argument has no effect.
        if (!binding.isEmpty()) {
            // meta is taken by value, so the id and binding are added to a copy and the caller's
            // fields stay as they were.
            meta["session_id"] = id.toStdString();
            meta["binding_type"] = binding.toStdString();
            EXPECT_EQ(as("POST", QStringLiteral("/api/sessions/meta"), meta).status, 200);
        }
        return id;
    }

    // Sends a "reply" the way the reliable outbox does; gives the answer.
    Json reply(const QString &sessionId, const QString &clientMessageId, const QString &text = kMachinePrompt)
    {
        // The parameters travel as JSON text inside the body, not as a nested object, so they are
        // dumped once here and again with the body.
        const Json params{{"text", text.toStdString()}, {"kernel_type", "kelvra"}, {"model_source", "kelvra"}};
        const Json body{{"session_id", sessionId.toStdString()},
                        {"command", "reply"},
                        {"params", json::dump(params).toStdString()},
                        {"client_message_id", clientMessageId.toStdString()}};
        // Gives the parsed answer without checking the status, so callers look at its fields, such
        // as success or command_id.
        return as("POST", QStringLiteral("/api/commands"), body).json();
    }

    QString status(const QString &commandId)
    {
        // Asks the cloud anew on each call, which is what lets waitForStatus poll it.
        return json::text(as("GET", QStringLiteral("/api/commands/") + commandId).json(), "status");
    }

    bool waitForStatus(const QString &commandId, const QString &expected)
    {
        // Waits for exactly this status, so a command that ends in another one shows up as a
        // timeout, reported as false.
        return waitUntil([&] { return status(commandId) == expected; });
    }

    // The messages of the session that belong to the command.
    QList<Json> messagesOf(const QString &sessionId, const QString &commandId)
    {
        // One page of up to 100 messages is enough for these short sessions. The order of the page
        // is kept, and the tests rely on it for file before reply.
        const Json page = as("GET", QStringLiteral("/api/messages?session_id=%1&limit=100").arg(sessionId)).json();
        QList<Json> found;
        for (const Json &message : page["messages"]) {
            // The conversation id of a message is the id of the command it answers, which keeps
            // the messages of other turns out of the result.
            if (json::text(message, "conversation_id") == commandId)
                found.push_back(message);
        }
        return found;
    }

    Json listed(const QString &sessionId)
    {
        const Json sessions = as("GET", QStringLiteral("/api/sessions")).json();
        for (const Json &entry : sessions["sessions"]) {
            if (json::text(entry, "id") == sessionId)
                return entry;
        }
        // A null value means that the session isn't listed.
        return Json();
    }

    std::unique_ptr<DevCloudProcess> cloud;
    QString token;
};

TEST_F(DevCloudCloudMachineTest, RunsACloudBoundTurnLeavingTheFileAndTheReplyUnderTheCommand)
{
    start();
    // An online worker of the account must not get the cloud project's turn.
    ScriptedWorker worker(*cloud, token, QStringLiteral("local_desktop_device-test"));
    ASSERT_TRUE(worker.registerWorker());
    ASSERT_TRUE(worker.connect());
    const QString sessionId = session(QStringLiteral("session_cloud_a"), QStringLiteral("cloud_project"));

    // The same client message id is sent twice, as after a lost answer. The second answer must be
    // marked as a duplicate and name the first command, so the turn runs once.
    const Json first = reply(sessionId, QStringLiteral("cm-1"));
    ASSERT_TRUE(json::booleanOr(first, "success", false)) << first.dump();
    const QString commandId = json::text(first, "command_id");
    const Json again = reply(sessionId, QStringLiteral("cm-1"));
    EXPECT_TRUE(json::booleanOr(again, "deduplicated", false));
    EXPECT_EQ(json::text(again, "command_id"), commandId);

    ASSERT_TRUE(waitForStatus(commandId, QStringLiteral("executed")));
    const QList<Json> messages = messagesOf(sessionId, commandId);
    // Exactly two, so a second run of the repeated command would show up here as extra messages.
    ASSERT_EQ(messages.size(), 2) << machineMessagesText(messages);
    // The file first, as the prompt orders: the reply follows its sending.
    EXPECT_EQ(json::text(messages[0], "msg_type"), QStringLiteral("file"));
    EXPECT_EQ(json::text(messages[0], "file_name"), QStringLiteral("notes-probe.txt"));
    EXPECT_EQ(json::text(messages[0], "content"), QStringLiteral("probe caption"));
    EXPECT_EQ(json::text(messages[1], "msg_type"), QStringLiteral("text"));
    EXPECT_EQ(json::text(messages[1], "sender"), QStringLiteral("pc"));
    EXPECT_EQ(json::text(messages[1], "content"), QStringLiteral("REPLY_MARK_7"));

    // The file message carries only an id; the bytes are fetched separately, and they are the
    // prompt's marker with a line feed after it.
    const DevCloudAnswer file = as("GET", QStringLiteral("/api/files/") + json::text(messages[0], "file_id"));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, QByteArray("FILE_MARK_7\n"));
    // The size given in the message must agree with the bytes actually served.
    EXPECT_EQ(json::integerOr(messages[0], "file_size", 0), file.body.size());

    const Json entry = listed(sessionId);
    EXPECT_EQ(json::text(entry, "binding_type"), QStringLiteral("cloud_project"));
    EXPECT_EQ(json::text(entry, "assigned_worker_kind"), QStringLiteral("cloud_vm"));
    // The test asked only for the binding; the worker kind and the workspace were filled in by the
    // cloud when its machine took the session.
    EXPECT_TRUE(json::text(entry, "workspace_id").startsWith(QStringLiteral("cloud_workspace_")));
    // Looked at after the turn has finished, so the connected worker had its chance to be given
    // the command wrongly.
    EXPECT_TRUE(worker.ofType("worker_command").isEmpty());

    // The machine's messages are the session's incoming ones: read through
    // its reply, nothing is left unread.
    const qint64 replySeq = json::integerOr(messages[1], "server_seq", 0);
    // A missing sequence number would read as 0, and marking as read through 0 would prove nothing
    // about the reply.
    ASSERT_GT(replySeq, 0);
    const Json read = as("POST", QStringLiteral("/api/sessions/mark_read"),
                         Json{{"session_id", sessionId.toStdString()}, {"read_through_seq", replySeq}})
                          .json();
    // The fallback of -1 can't be mistaken for a real answer, which matters most for unread_count:
    // a missing field must not pass as 0.
    EXPECT_EQ(json::integerOr(read, "read_through_seq", -1), replySeq) << read.dump();
    EXPECT_EQ(json::integerOr(read, "latest_incoming_seq", -1), replySeq);
    EXPECT_EQ(json::integerOr(read, "unread_count", -1), 0);
    // The turn is over: the probe can go.
    EXPECT_EQ(as("DELETE", QStringLiteral("/api/sessions/") + sessionId).status, 200);

    // A session of the desktop still goes to the worker, untouched by the
    // machine.
    const QString local = session(QStringLiteral("session_local_b"), QString());
    const QString localCommand = json::text(reply(local, QStringLiteral("cm-2")), "command_id");
    ASSERT_TRUE(worker.waitFor("worker_command"));
    // Comparing the ids shows that the worker got this command and not the earlier one of the
    // cloud project.
    EXPECT_EQ(json::text(worker.last("worker_command"), "id"), localCommand);
    EXPECT_TRUE(json::text(listed(local), "assigned_worker_kind").isEmpty());
}

TEST_F(DevCloudCloudMachineTest, LeavesACloudSessionAssignedToAWorkerAndSpokenRepliesAlone)
{
    start();
    // Bound to a cloud project like the others, but already assigned to a named worker, which is
    // the one difference that should keep the machine away.
    const QString assigned = session(QStringLiteral("session_assigned"), QStringLiteral("cloud_project"),
                                     Json{{"assigned_worker_id", "worker-1"}, {"assignment_status", "assigned"}});
    const QString assignedCommand = json::text(reply(assigned, QStringLiteral("cm-a")), "command_id");
    const QString voiced = session(QStringLiteral("session_voiced"), QStringLiteral("cloud_project"));
    // Here the parameters go in as an object, not as text, and voice_mode marks the reply as
    // spoken.
    const Json params{{"text", "hello"}, {"voice_mode", true}};
    const Json body{{"session_id", voiced.toStdString()}, {"command", "reply"}, {"params", params},
                    {"client_message_id", "cm-v"}};
    const QString voicedCommand = json::text(as("POST", QStringLiteral("/api/commands"), body).json(), "command_id");

    // A later command on the machine runs through: by then the two above
    // would have been taken.
    const QString probe = session(QStringLiteral("session_probe"), QStringLiteral("cloud_project"));
    // Waiting for a later command is what gives the checks below their weight: right after
    // sending, a command would be queued in any case.
    ASSERT_TRUE(waitForStatus(json::text(reply(probe, QStringLiteral("cm-p")), "command_id"), QStringLiteral("executed")));
    EXPECT_EQ(status(assignedCommand), QStringLiteral("queued"));
    // The earlier assignment must survive, not merely the command's status.
    EXPECT_EQ(json::text(listed(assigned), "assigned_worker_id"), QStringLiteral("worker-1"));
    EXPECT_TRUE(json::text(listed(voiced), "assigned_worker_kind").isEmpty());
    // The spoken turn may have messages of its own, so only the machine's standard text is ruled
    // out, not messages as such.
    for (const Json &message : messagesOf(voiced, voicedCommand))
        EXPECT_NE(json::text(message, "content"), QStringLiteral("The cloud machine ran this turn."));
}

TEST_F(DevCloudCloudMachineTest, PublishesASignedInCodexCatalogueWhenNoWorkerHasOne)
{
    start();
    // No worker is registered in this test, so the catalogue can't have come from one.
    const Json answer = as("GET", QStringLiteral("/api/agent-default")).json();
    const Json &codex = answer["catalogs"]["codex"];
    EXPECT_EQ(json::text(codex, "auth_state"), QStringLiteral("logged_in"));
    // Fatal when the size is wrong, because the next line reads the first entry.
    ASSERT_EQ(codex["catalog"].size(), 1u);
    EXPECT_TRUE(json::booleanOr(codex["catalog"][0], "is_default", false));
}

// One injected fault and what the machine should leave behind. The message types are compared in
// order and in number, and a null fileBytes means that no file is expected.
struct MachineFaultCase {
    const char *name;
    const char *fault;
    // The command's status once the machine is done with it.
    const char *status;
    // What the machine leaves under the command, in order.
    std::vector<const char *> messageTypes;
    // The returned file's bytes, when there is one.
    const char *fileBytes;
};

// Takes the helpers from the fixture and the table row from WithParamInterface, since a class
// built on Test can't use TestWithParam as well.
class DevCloudCloudMachineFaults : public DevCloudCloudMachineTest,
                                   public ::testing::WithParamInterface<MachineFaultCase> {};

TEST_P(DevCloudCloudMachineFaults, ChangeWhatTheMachineLeaves)
{
    const MachineFaultCase &c = GetParam();
    // The fault is handed over when the cloud starts, so it is in force before the first command
    // is sent.
    start({QStringLiteral("--fault"), QString::fromLatin1(c.fault)});
    const QString sessionId = session(QStringLiteral("session_fault"), QStringLiteral("cloud_project"));
    const QString commandId = json::text(reply(sessionId, QStringLiteral("cm-f")), "command_id");
    ASSERT_TRUE(waitForStatus(commandId, QString::fromLatin1(c.status)));

    const QList<Json> messages = messagesOf(sessionId, commandId);
    // Fatal on purpose: the loop and the checks below index into the list by the expected count.
    ASSERT_EQ(messages.size(), c.messageTypes.size()) << machineMessagesText(messages);
    for (std::size_t i = 0; i < c.messageTypes.size(); ++i)
        EXPECT_EQ(json::text(messages[qsizetype(i)], "msg_type"), QString::fromLatin1(c.messageTypes[i]));
    // Rows with a file list it first, so messages[0] is the file message here.
    if (c.fileBytes) {
        const DevCloudAnswer file = as("GET", QStringLiteral("/api/files/") + json::text(messages[0], "file_id"));
        EXPECT_EQ(file.body, QByteArray(c.fileBytes));
    }
    // string_view compares the characters; comparing the two char pointers would compare
    // addresses.
    if (std::string_view(c.status) == "failed") {
        EXPECT_EQ(json::text(messages[0], "content"),
                  QStringLiteral("the agent on the cloud machine stopped: injected failure (status 503)"));
    }
    // A finished turn, failed or executed, no longer holds its session, so deleting it works in
    // each of these cases.
    EXPECT_EQ(as("DELETE", QStringLiteral("/api/sessions/") + sessionId).status, 200);
}

// A failed reply leaves a single stream_error whose text names status 503. The malformed fault
// still ends as executed with a file and a reply, but the file holds other bytes than the prompt
// asked for. A delay changes nothing in the outcome: the same messages and the same marker as
// without a fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevCloudCloudMachineFaults,
    ::testing::Values(MachineFaultCase{"fail", "VM /cloud-vm/reply=fail:503", "failed", {"stream_error"}, nullptr},
                      MachineFaultCase{"malformed", "VM /cloud-vm/reply=malformed", "executed", {"file", "text"},
                                       "written on the cloud machine\n"},
                      MachineFaultCase{"delay", "VM /cloud-vm/reply=delay:200", "executed", {"file", "text"},
                                       "FILE_MARK_7\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DevCloudCloudMachineTest, RecoveryStopsAStuckTurnAndRefusesAnUnknownAction)
{
    // With this fault the turn starts but doesn't finish, which gives the recovery something to
    // stop.
    start({QStringLiteral("--fault"), QStringLiteral("VM /cloud-vm/reply=drop@1")});
    const QString sessionId = session(QStringLiteral("session_stuck"), QStringLiteral("cloud_project"));
    const QString stuck = json::text(reply(sessionId, QStringLiteral("cm-s")), "command_id");
    // Has to come before the deletion below: the 409 is meant to show that a running turn holds
    // its session, so the turn must really be running.
    ASSERT_TRUE(waitForStatus(stuck, QStringLiteral("running")));
    EXPECT_EQ(as("DELETE", QStringLiteral("/api/sessions/") + sessionId).status, 409);

    // Sends a recovery request and gives back the id of the command made for it, so that recovery
    // can be followed with the same status helpers as a turn. The request id is built from the
    // action, such as req-stop_active, and so differs between the two calls.
    const auto recover = [&](const char *action) {
        const Json body{{"action", action}, {"request_id", std::string("req-") + action}};
        return json::text(as("POST", QStringLiteral("/api/cloud/recovery"), body).json(), "command_id");
    };
    // An action the cloud doesn't know is still accepted as a command; the refusal shows in its
    // failed status and its result text.
    const QString unknown = recover("reformat_disk");
    ASSERT_TRUE(waitForStatus(unknown, QStringLiteral("failed")));
    EXPECT_EQ(json::text(as("GET", QStringLiteral("/api/commands/") + unknown).json(), "result"),
              QStringLiteral("unsupported cloud recovery action"));
    // The refused action must not have touched the stuck turn.
    EXPECT_EQ(status(stuck), QStringLiteral("running"));

    const QString stop = recover("stop_active");
    ASSERT_TRUE(waitForStatus(stop, QStringLiteral("executed")));
    // Read once, without waiting: by the time the stop command counts as executed, the turn must
    // already be cancelled.
    EXPECT_EQ(status(stuck), QStringLiteral("cancelled"));
    // The same request got a 409 while the turn was running, so this shows that the stop released
    // the session.
    EXPECT_EQ(as("DELETE", QStringLiteral("/api/sessions/") + sessionId).status, 200);
}

} // namespace

namespace {

// The decision sent to the cloud, and the text the turn then ends with.
struct ApprovalCase {
    const char *name;
    const char *decision;
    const char *reply;
};

class DevCloudCloudMachineApprovals : public DevCloudCloudMachineTest,
                                      public ::testing::WithParamInterface<ApprovalCase> {};

// A step the prompt asks approval for waits in the cloud for the user's
// decision, then the turn goes on with it.
TEST_P(DevCloudCloudMachineApprovals, ATurnWaitsForTheUsersDecisionAndGoesOnWithIt)
{
    const ApprovalCase &c = GetParam();
    start();
    const QString sessionId = session(QStringLiteral("session_cloud_approval"), QStringLiteral("cloud_project"));
    // Replaces the default prompt. The quoted words become the title of the approval, and the
    // final word is the reply expected when the step is approved.
    const Json sent = reply(sessionId, QStringLiteral("cm-approval"),
                            QStringLiteral("Please ask approval to \"drop the cache\", then reply with exactly DROPPED"));
    const QString commandId = json::text(sent, "command_id");
    // An empty id would make the later status and message requests ask about nothing, so the test
    // stops here and shows the answer.
    ASSERT_FALSE(commandId.isEmpty()) << sent.dump();

    // Declared outside the wait because the lambda overwrites it on each poll; after success it
    // holds the list that ended the wait.
    Json pending;
    ASSERT_TRUE(waitUntil([&] {
        const Json list = as("GET", QStringLiteral("/api/agent-approvals?session_id=") + sessionId).json();
        pending = list.value("approvals", Json::array());
        return !pending.empty();
    }));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(json::text(pending[0], "title"), QStringLiteral("drop the cache"));
    // While the decision is open the command counts as running and has no messages, so the turn is
    // really held and hasn't just been announced.
    EXPECT_EQ(status(commandId), QStringLiteral("running"));
    EXPECT_TRUE(messagesOf(sessionId, commandId).isEmpty());

    const QString approvalId = json::text(pending[0], "id");
    // The approval is addressed by its own id, not by the command's; the command goes on as a
    // consequence.
    const DevCloudAnswer decided = as("POST", QStringLiteral("/api/agent-approvals/%1/decision").arg(approvalId),
                                      Json{{"decision", c.decision}});
    ASSERT_EQ(decided.status, 200) << decided.body.toStdString();
    ASSERT_TRUE(waitForStatus(commandId, QStringLiteral("executed")));
    const QList<Json> messages = messagesOf(sessionId, commandId);
    // This prompt asks for no file, so the reply is the only message, unlike the two of the file
    // prompt.
    ASSERT_EQ(messages.size(), 1) << machineMessagesText(messages);
    EXPECT_EQ(json::text(messages[0], "content"), QString::fromUtf8(c.reply));
    // Decided once only.
    EXPECT_EQ(as("POST", QStringLiteral("/api/agent-approvals/%1/decision").arg(approvalId), Json{{"decision", "approved"}})
                  .status,
              409);
}

// A rejection isn't a failure: the command still ends as executed, and its reply says which step
// was not approved. The test then sends "approved" in both cases, so it covers repeating a
// decision as well as trying to reverse one; each gets a 409.
INSTANTIATE_TEST_SUITE_P(Decisions, DevCloudCloudMachineApprovals,
                         ::testing::Values(ApprovalCase{"Approved", "approved", "DROPPED"},
                                           ApprovalCase{"Rejected", "rejected",
                                                        "The step was not approved: drop the cache"}),
                         [](const ::testing::TestParamInfo<ApprovalCase> &info) { return std::string(info.param.name); });

} // namespace
