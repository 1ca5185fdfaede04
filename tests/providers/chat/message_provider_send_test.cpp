/*
 * Checks the way out of the provider: replies, inputs into a running turn, attachments and files,
 * and the approvals, proposals and computer control runs the user answers. A send shows its local
 * messages at once and is queued with the fake account sync under a client id; a test then
 * accepts, rejects or delays that id and looks at the status, the error and the working flag.
 * Files take a separate path, a recorded task whose callbacks report the outcome. What the user
 * must decide comes from two sources, the fake link and the lists in the fake cloud, and the last
 * tests check how the two are combined. Fakes that start-up reads are filled before the provider
 * is built.
 */
#include "message_provider_fixture.h"

#include "services/chat/reliable_send_coordinator.h"

#include <QtCore/QRegularExpression>

namespace {

class MessageProviderSendTest : public MessageProviderFixture {
protected:
    // Fills the ids and the descriptions from the same list, so an index means the same attachment
    // in both. The positions later become part of the message ids.
    MessageSendOptions withAttachments(QList<OutgoingAttachment> outgoing)
    {
        MessageSendOptions options;
        for (const OutgoingAttachment &attachment : outgoing)
            options.attachmentIds.push_back(attachment.attachmentId);
        options.outgoingAttachments = outgoing;
        return options;
    }

    static OutgoingAttachment attachment(const QString &id)
    {
        OutgoingAttachment attachment;
        attachment.attachmentId = id;
        attachment.fileName = id + QStringLiteral(".txt");
        attachment.byteSize = 3;
        return attachment;
    }

    // The provider waits for the acceptance of what it sent, and that wait holds the new client
    // id. With no send, value(0) gives an empty string, so the test fails at the expectation and
    // does not crash here.
    QString onlyClientId() const
    {
        EXPECT_EQ(sync.acceptanceWaits.size(), 1);
        return sync.acceptanceWaits.value(0);
    }

    // Needs a provider that was already created. An id that is not in the timeline fails the test,
    // so a missing message cannot pass for one without a status.
    SendStatus statusOf(const QString &id) const
    {
        for (const PushMessage &message : provider->timelineMessages()) {
            if (message.id == id)
                return message.sendStatus;
        }
        ADD_FAILURE() << "no message " << id.toStdString();
        return SendStatus::none;
    }
};

TEST_F(MessageProviderSendTest, BlankTextWithoutAttachmentsSendsNothing)
{
    MessageProvider &chat = create();
    const int before = notifications;
    // Only white space, which is trimmed before the check. Steering goes through the same check
    // with a null string.
    waitForTask(chat.sendReply(QStringLiteral("  \n"), 1, QStringLiteral("m")));
    waitForTask(chat.steerActiveTurn(QString(), 1, QStringLiteral("m")));

    EXPECT_TRUE(chat.timelineMessages().isEmpty());
    EXPECT_TRUE(sync.turns.empty());
    EXPECT_TRUE(sync.turnInputs.empty());
    EXPECT_EQ(notifications, before);
    EXPECT_FALSE(chat.pcTyping());
}

TEST_F(MessageProviderSendTest, AReplyShowsItsTextAtOnceAndQueuesATurn)
{
    MessageProvider &chat = create();
    MessageSendOptions options;
    options.kernel = AiKernel::codex;
    options.modelSource = QStringLiteral("user_api");
    // The blanks around the effort, the text and the model are there to be trimmed; the request
    // below must hold "high", "hello" and "gpt".
    options.reasoningEffort = QStringLiteral(" high ");
    options.editedFromMessageId = QStringLiteral("m9");
    waitForTask(chat.sendReply(QStringLiteral(" hello "), 4, QStringLiteral(" gpt "), options));

    const QList<PushMessage> shown = chat.timelineMessages();
    ASSERT_EQ(shown.size(), 1);
    const QString clientId = onlyClientId();
    // The local message is named after the client id, which also travels in the request as the
    // turn's id. That shared id is how a later answer finds its messages.
    EXPECT_EQ(shown.front().id, QStringLiteral("local_") + clientId);
    EXPECT_EQ(shown.front().content, QStringLiteral("hello"));
    EXPECT_EQ(shown.front().sendStatus, SendStatus::sending);
    EXPECT_EQ(messageRenderIdentity(shown.front()), QStringLiteral("chat:client:user:s1:") + clientId);
    // The session shows itself working as soon as the turn is queued, before the cloud has
    // answered.
    EXPECT_TRUE(chat.pcTyping());

    ASSERT_EQ(sync.turns.size(), 1u);
    const AccountTurnRequest &turn = sync.turns.front();
    EXPECT_EQ(turn.clientTurnId, clientId);
    EXPECT_EQ(turn.text, QStringLiteral("hello"));
    EXPECT_EQ(turn.kernelType, QStringLiteral("codex"));
    EXPECT_EQ(turn.modelId, QStringLiteral("gpt"));
    EXPECT_EQ(turn.modelSource, QStringLiteral("user_api"));
    EXPECT_EQ(turn.reasoningEffort, QStringLiteral("high"));
    EXPECT_EQ(turn.editedFromMessageId, QStringLiteral("m9"));
    EXPECT_EQ(turn.agentProfileRevision, 4);
    // The virtual clock did not move during the send, so the times can be compared exactly.
    EXPECT_EQ(turn.clientCreatedAt, clock.nowUtc());
}

TEST_F(MessageProviderSendTest, AttachmentsOnlyFollowTheSendTimeByMicrosecondsAndKeepTheirPositions)
{
    MessageProvider &chat = create();
    const DateTime sentAt = clock.nowUtc();
    // The second attachment has a blank id. It gets no message but still uses up position 1, so
    // the shown ones end in 0 and 2 and follow the send time by 1 and 3 microseconds.
    waitForTask(chat.sendReply(QString(), 1, QStringLiteral("m"),
                               withAttachments({attachment("a1"), attachment(" "), attachment("a/3")})));

    const QList<PushMessage> shown = chat.timelineMessages();
    ASSERT_EQ(shown.size(), 2);
    const QString clientId = onlyClientId();
    EXPECT_EQ(shown.at(0).id, QStringLiteral("local_%1_attachment_0").arg(clientId));
    EXPECT_EQ(shown.at(0).createdAt, sentAt.plus(std::chrono::microseconds(1)));
    EXPECT_EQ(shown.at(1).id, QStringLiteral("local_%1_attachment_2").arg(clientId));
    EXPECT_EQ(shown.at(1).createdAt, sentAt.plus(std::chrono::microseconds(3)));
    // The slash inside the id is encoded; left as it is, it would split the id into two parts of
    // the path.
    EXPECT_EQ(shown.at(1).downloadUrl, QStringLiteral("/api/v1/attachments/a%2F3"));
    EXPECT_EQ(shown.at(1).clientMessageId, QStringLiteral("attachment:a/3"));

    ASSERT_EQ(sync.turns.size(), 1u);
    EXPECT_TRUE(sync.turns.front().text.isEmpty());
    // The request keeps all three ids as they were given, the blank one included; only the display
    // leaves it out.
    EXPECT_EQ(sync.turns.front().attachmentIds, (QStringList{"a1", " ", "a/3"}));
}

// One way of sending, the turn the session holds at that moment, if any, and whether the text
// should go into that turn or start a new one.
struct SendRouteCase {
    const char *name;
    bool steer;
    std::optional<AgentTurnState> held;
    bool expectInput;
};

AgentTurnState heldTurn(const char *turnId, const char *state)
{
    return AgentTurnState::fromJson(
        Json::object({{"session_id", "s1"}, {"turn_id", turnId}, {"state", state}, {"state_seq", 1}}));
}

class SendRoute : public MessageProviderFixture, public ::testing::WithParamInterface<SendRouteCase> {};

TEST_P(SendRoute, ChoosesBetweenANewTurnAndAnInputIntoTheHeldTurn)
{
    if (const auto &held = GetParam().held) {
        // Set before the provider is built, so that it knows the held turn once start-up is over.
        sync.turnRow = Json::object({{"turn_id", held->turnId.toStdString()},
                                     {"state", held->state.toStdString()},
                                     {"state_seq", held->stateSeq}});
    }
    MessageProvider &chat = create();
    if (GetParam().steer)
        waitForTask(chat.steerActiveTurn(QStringLiteral("go"), 1, QStringLiteral("m")));
    else
        waitForTask(chat.sendReply(QStringLiteral("go"), 1, QStringLiteral("m")));

    // Exactly one of the two lists gets the text, so a send that went both ways or neither would
    // be noticed.
    EXPECT_EQ(sync.turnInputs.size(), GetParam().expectInput ? 1u : 0u);
    EXPECT_EQ(sync.turns.size(), GetParam().expectInput ? 0u : 1u);
    if (GetParam().expectInput) {
        EXPECT_EQ(sync.turnInputs.front().turnId, GetParam().held->turnId);
        EXPECT_TRUE(sync.turnInputs.front().startNewTurnOnSelectionChange);
    }
}

// Steering looks only for a turn id: a finished "t1" still gets the input, while an empty id leads
// to a new turn. A plain reply looks at the state and joins the turn only while it works.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendRoute,
    ::testing::Values(SendRouteCase{"SteerWithoutTurn", true, std::nullopt, false},
                      SendRouteCase{"SteerWithoutTurnId", true, heldTurn("", "running"), false},
                      SendRouteCase{"SteerIntoAFinishedTurn", true, heldTurn("t1", "completed"), true},
                      SendRouteCase{"ReplyWhileWorking", false, heldTurn("t1", "running"), true},
                      SendRouteCase{"ReplyAfterTheTurn", false, heldTurn("t1", "completed"), false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MessageProviderSendTest, AcceptanceMarksTheSendsMessagesSent)
{
    MessageProvider &chat = create();
    waitForTask(chat.sendReply(QStringLiteral("hi"), 1, QStringLiteral("m"), withAttachments({attachment("a1")})));
    const QString clientId = onlyClientId();

    // One acceptance covers the whole send: the text and its attachment share the client id and
    // are both marked. The answer arrives through the event loop, hence the drain.
    sync.accept(clientId);
    drainEvents();
    EXPECT_EQ(statusOf(QStringLiteral("local_") + clientId), SendStatus::sent);
    EXPECT_EQ(statusOf(QStringLiteral("local_%1_attachment_0").arg(clientId)), SendStatus::sent);
    EXPECT_EQ(chat.error(), std::nullopt);
}

TEST_F(MessageProviderSendTest, NoAnswerIn15SecondsShowsTheRetryNoticeAndKeepsSending)
{
    MessageProvider &chat = create();
    waitForTask(chat.sendReply(QStringLiteral("hi"), 1, QStringLiteral("m")));
    const QString clientId = onlyClientId();

    clock.advance(std::chrono::seconds(14));
    EXPECT_EQ(chat.error(), std::nullopt);
    EXPECT_TRUE(chat.pcTyping());
    // The fifteenth second. The notice appears and the working flag goes, but the message stays
    // "sending", because it is still queued and may yet be accepted.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(chat.error(), QStringLiteral("消息尚未得到服务端确认，正在自动重试"));
    EXPECT_EQ(statusOf(QStringLiteral("local_") + clientId), SendStatus::sending);
    EXPECT_FALSE(chat.pcTyping());

    // The cloud takes it at 20 s; the provider learns it from the next page.
    clock.advance(std::chrono::seconds(5));
    sync.accept(clientId);
    drainEvents();
    // The wait for the answer ended with the notice, so this acceptance no longer reaches the
    // message directly.
    EXPECT_EQ(statusOf(QStringLiteral("local_") + clientId), SendStatus::sending);
}

TEST_F(MessageProviderSendTest, AWaitingSendTellsWhyOnItsMessagesAndAReconnectedLinkSendsItNow)
{
    MessageProvider &chat = create();
    waitForTask(chat.sendReply(QStringLiteral("hi"), 1, QStringLiteral("m"), withAttachments({attachment("a1")})));
    const QString clientId = onlyClientId();
    // The last return keeps a message that is missing apart from one that has nothing to explain,
    // which gives an empty string.
    const auto reasonOf = [&](const QString &id) {
        for (const PushMessage &message : chat.timelineMessages()) {
            if (message.id == id)
                return chat.pendingSendReason(message);
        }
        return QStringLiteral("(not shown)");
    };
    const QString text = QStringLiteral("local_") + clientId;
    const QString file = QStringLiteral("local_%1_attachment_0").arg(clientId);
    EXPECT_EQ(reasonOf(text), QString());

    // The delay is kept per client id, and the attachment belongs to the same send, so it shows
    // the same reason as the text. The reason is looked up on each call, so no event has to run
    // first.
    sync.delays[clientId] = AccountOutboxDelay::unreachable;
    EXPECT_EQ(reasonOf(text), QStringLiteral("未发送：无法连接服务器，连接恢复后将自动发送"));
    EXPECT_EQ(reasonOf(file), reasonOf(text));
    sync.delays[clientId] = AccountOutboxDelay::serverBusy;
    EXPECT_EQ(reasonOf(text), QStringLiteral("未发送：服务器暂时无法接收，正在自动重试"));

    // Only a connection after a loss tells account sync the cloud is back.
    link->status().publish(WsStatus::connected);
    drainEvents();
    EXPECT_EQ(sync.connectionRestoredCount, 0);
    // One loss followed by one return. The passing "connecting" must not hide the loss, and the
    // second "connected" further down must not count as another return.
    link->status().publish(WsStatus::error);
    link->status().publish(WsStatus::connecting);
    link->status().publish(WsStatus::connected);
    drainEvents();
    EXPECT_EQ(sync.connectionRestoredCount, 1);
    link->status().publish(WsStatus::connected);
    drainEvents();
    EXPECT_EQ(sync.connectionRestoredCount, 1);

    sync.delays.clear();
    sync.accept(clientId);
    drainEvents();
    EXPECT_EQ(reasonOf(text), QString());
}

TEST_F(MessageProviderSendTest, ARejectionFailsTheMessagesWithItsText)
{
    MessageProvider &chat = create();
    waitForTask(chat.sendReply(QStringLiteral("hi"), 1, QStringLiteral("m")));
    const QString clientId = onlyClientId();

    // A rejection is final, unlike a delay: the message fails, the cloud's text becomes the error,
    // and the flag is cleared as no turn will run.
    sync.reject(clientId, QStringLiteral("quota exceeded"));
    drainEvents();
    EXPECT_EQ(statusOf(QStringLiteral("local_") + clientId), SendStatus::failed);
    EXPECT_EQ(chat.error(), QStringLiteral("quota exceeded"));
    EXPECT_FALSE(chat.pcTyping());
}

TEST_F(MessageProviderSendTest, AQueuingFailureIntoAWorkingTurnKeepsTheFlag)
{
    // The turn "t1" is already running before the send. The failed input never reached it, so the
    // turn goes on and the flag must stay, although the message itself fails.
    sync.turnRow = Json::object({{"turn_id", "t1"}, {"state", "running"}, {"state_seq", 1}});
    MessageProvider &chat = create();
    sync.failNextEnqueue = QStringLiteral("database is locked");
    waitForTask(chat.sendReply(QStringLiteral("more"), 1, QStringLiteral("m")));
    drainEvents();

    EXPECT_EQ(chat.error(), QStringLiteral("database is locked"));
    EXPECT_EQ(chat.timelineMessages().front().sendStatus, SendStatus::failed);
    EXPECT_TRUE(chat.pcTyping());
}

TEST_F(MessageProviderSendTest, AFileWhoseCloudCopyArrivedFirstLeavesOneMessage)
{
    MessageProvider &chat = create();
    // No value means the file was handed over; a failure would return its text.
    EXPECT_EQ(waitForTask(chat.sendFilePath(QStringLiteral("a.txt"), QStringLiteral("/tmp/a.txt"))), std::nullopt);
    ASSERT_EQ(fileSends.size(), 1);
    EXPECT_TRUE(fileSends.front().uploadId.startsWith(QStringLiteral("file_mobile_s1_")));
    EXPECT_EQ(chat.timelineMessages().front().content, QStringLiteral("正在发送 a.txt"));

    PushMessage cloudCopy = PushMessage::fromJson(Json::object({{"id", "f1"},
                                                                {"session_id", "s1"},
                                                                {"msg_type", "file"},
                                                                {"file_id", "f1"},
                                                                {"file_name", "a.txt"},
                                                                {"sender", "mobile"}}));
    // The cloud's copy comes before the upload reports success, so for a moment the file is held
    // under two ids. The success names the same file "f1", and the local message must then give
    // way to the copy.
    chat.addLocalMessage(cloudCopy);
    fileSends.front().onSuccess(Json::object({{"file_id", "f1"}}));

    ASSERT_EQ(chat.timelineMessages().size(), 1);
    EXPECT_EQ(chat.timelineMessages().front().id, QStringLiteral("f1"));
}

TEST_F(MessageProviderSendTest, ADeliveredFileTakesTheCloudsIdAndAFailedOneShowsTheError)
{
    MessageProvider &chat = create();
    waitForTask(chat.sendFilePath(QStringLiteral("a.txt"), QStringLiteral("/tmp/a.txt")));
    // A file starts no turn: the session does not show itself working.
    EXPECT_FALSE(chat.pcTyping());
    // No cloud copy was seen here, so the local message stays and takes over the id "f1".
    fileSends.front().onSuccess(Json::object({{"file_id", "f1"}}));
    EXPECT_EQ(statusOf(QStringLiteral("f1")), SendStatus::sent);
    EXPECT_FALSE(chat.pcTyping());

    // Fails the task during the hand-over itself, so the failure is already known when the call
    // returns. The caller gets the bare text, while the error shown in the chat has a prefix.
    onSendFile = [](FileSendTask &task) {
        task.onFailed(std::make_exception_ptr(FileSystemError(QStringLiteral("source file does not exist"), {})));
    };
    EXPECT_EQ(waitForTask(chat.sendFilePath(QStringLiteral("b.txt"), QStringLiteral("/gone"))),
              QStringLiteral("source file does not exist"));
    EXPECT_EQ(chat.error(), QStringLiteral("文件上传失败: source file does not exist"));
    EXPECT_EQ(chat.timelineMessages().last().sendStatus, SendStatus::failed);
    EXPECT_FALSE(chat.pcTyping());
}

// A file sent while a turn runs leaves the turn's working flag as it is,
// whether the file goes or fails.
TEST_F(MessageProviderSendTest, AFileSentDuringATurnLeavesTheTurnWorking)
{
    MessageProvider &chat = create();
    waitForTask(chat.sendReply(QStringLiteral("Work on it"), 1, QStringLiteral("m")));
    // Makes sure the reply did set the flag; otherwise the last check could not show that the
    // failed file left it alone.
    ASSERT_TRUE(chat.pcTyping());
    onSendFile = [](FileSendTask &task) {
        task.onFailed(std::make_exception_ptr(FileSystemError(QStringLiteral("source file does not exist"), {})));
    };
    waitForTask(chat.sendFilePath(QStringLiteral("b.txt"), QStringLiteral("/gone")));
    EXPECT_TRUE(chat.pcTyping());
}

TEST(ClientMessageId, ReplacesUnsafeCharactersAndEndsInBase36)
{
    VirtualClock clock;
    const QString id = MessageProvider::generateClientMessageId(QStringLiteral("a b/c_d-é"), clock);
    // The space, the slash and the "é" each become an underscore, while the "_" and "-" stay: "a
    // b/c_d-é" gives "a_b_c_d-_". The second underscore in a row is the separator before the
    // milliseconds.
    const QString prefix = QStringLiteral("mobile_a_b_c_d-__%1_").arg(clock.nowUtc().millisecondsSinceEpoch());
    ASSERT_TRUE(id.startsWith(prefix)) << id.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-z]+$")).match(id.mid(prefix.size())).hasMatch());
}

AgentApprovalItem approval(const char *id, const char *status, const char *session = "s1")
{
    return AgentApprovalItem::fromJson(Json::object({{"id", id}, {"session_id", session}, {"status", status}}));
}

TEST_F(MessageProviderSendTest, ApprovalsFromTheLinkAreHeldWhilePending)
{
    // Present before start-up, so it is found in the cloud's list without any word from the link.
    cloud->approvals = {approval("ap0", "pending")};
    MessageProvider &chat = create();
    ASSERT_EQ(chat.pendingApprovals().size(), 1);
    waitForTask(chat.decideApproval(chat.pendingApprovals().front(), true));
    EXPECT_TRUE(chat.pendingApprovals().isEmpty());
    // The decision is recorded as "1" for an approval, and the item leaves the list without
    // waiting for news from the link.
    EXPECT_TRUE(cloud->calls.contains(QStringLiteral("decideAgentApproval ap0 1")));

    link->approvals().publish(approval("ap1", "pending"));
    // An approval of another session, which this provider must not take in.
    link->approvals().publish(approval("ap2", "pending", "s2"));
    ASSERT_EQ(chat.pendingApprovals().size(), 1);

    const int before = notifications;
    // Never held and already decided, so there is nothing to remove and nobody is told. The
    // decision on "ap1" below does remove one and is told once.
    link->approvals().publish(approval("ap9", "approved"));
    EXPECT_EQ(notifications, before);
    link->approvals().publish(approval("ap1", "approved"));
    EXPECT_TRUE(chat.pendingApprovals().isEmpty());
    EXPECT_EQ(notifications, before + 1);
}

// A list read that was asked before the link told of an approval or a
// proposal answers without it: it is read again, never left to wipe out what
// the user must answer.
TEST_F(MessageProviderSendTest, AListReadTakenBeforeTheLinksNewsDoesNotHideThem)
{
    // The fake keeps a copy, and completing this one has to release the reads that wait on that
    // copy.
    const Completer<void> held;
    cloud->listsHeld = held;
    // Built without waiting, because the list reads of start-up stay unanswered until the
    // completer is completed.
    MessageProvider &chat = createOnly();
    // Both reads must be under way before the link speaks; otherwise they would simply be asked
    // after the news, and the order under test would not occur.
    ASSERT_TRUE(waitUntil([&] {
        return cloud->calls.contains(QStringLiteral("listAgentApprovals"))
               && cloud->calls.contains(QStringLiteral("listProjectBindingProposals"));
    }));
    const AgentApprovalItem asked = approval("ap1", "pending");
    const auto proposed =
        ProjectBindingProposalItem::fromJson(Json::object({{"id", "p1"}, {"session_id", "s1"}, {"status", "pending"}}));
    link->approvals().publish(asked);
    link->projectBindingProposals().publish(proposed);
    cloud->approvals = {asked};
    cloud->proposals = {proposed};
    held.complete();
    settle();
    EXPECT_EQ(chat.pendingApprovals().size(), 1);
    EXPECT_EQ(chat.bindingProposals().size(), 1);
}

// The link tells "connected" when its socket opens and again when the
// cloud has joined it to the session: a proposal made in between came over
// no link, and each time the pending ones are read again.
TEST_F(MessageProviderSendTest, EachConnectedOfTheLinkReadsTheProposalsAgain)
{
    MessageProvider &chat = create();
    // Start-up reads the proposals too, so only the reads added after this point are counted.
    const auto reads = [&] { return cloud->calls.count(QStringLiteral("listProjectBindingProposals")); };
    const qsizetype before = reads();
    link->status().publish(WsStatus::connected);
    // Added between the two "connected" states, so only the second read can be sure to find it.
    cloud->proposals = {
        ProjectBindingProposalItem::fromJson(Json::object({{"id", "p1"}, {"session_id", "s1"}, {"status", "pending"}}))};
    link->status().publish(WsStatus::connected);
    settle();
    EXPECT_EQ(reads(), before + 2);
    EXPECT_EQ(chat.bindingProposals().size(), 1);
}

TEST_F(MessageProviderSendTest, ComputerControlAndProposalsFollowTheLink)
{
    MessageProvider &chat = create();
    auto run = ComputerControlRunState::fromJson(
        Json::object({{"id", "r1"}, {"session_id", "s1"}, {"status", "completed"}, {"state_seq", 2}}));
    link->computerControlStates().publish(run);
    ASSERT_TRUE(chat.computerControlRun());
    // An older state of the same run is ignored; an inactive run posts nothing.
    run.stateSeq = 1;
    // Sequence 1 is older than the held 2, so "controlling" is not taken over. The run stays
    // completed, which is why the "stop" that follows is not sent to the cloud.
    run.status = QStringLiteral("controlling");
    link->computerControlStates().publish(run);
    EXPECT_EQ(chat.computerControlRun()->status, QStringLiteral("completed"));
    waitForTask(chat.sendComputerControlAction(QStringLiteral("stop")));
    // Searches the joined text, so an entry with arguments after the name would be found as well.
    EXPECT_FALSE(cloud->calls.join(u'\n').contains(QStringLiteral("sendComputerControlAction")));

    // Both states use the id "p1", so the accepted one settles the pending one instead of adding a
    // second proposal.
    const auto proposal = [](const char *status) {
        return ProjectBindingProposalItem::fromJson(Json::object({{"id", "p1"}, {"session_id", "s1"}, {"status", status}}));
    };
    link->projectBindingProposals().publish(proposal("pending"));
    EXPECT_EQ(chat.bindingProposals().size(), 1);
    link->projectBindingProposals().publish(proposal("accepted"));
    EXPECT_TRUE(chat.bindingProposals().isEmpty());
}

} // namespace
