/*
 * Runs reply and upload commands through a ReplyDispatchService inside a real host, with fakes for
 * the kernels, the workspace, the OpenCode server and the cloud. A command goes in as a frame over
 * the worker link and ends in a posted finalization, or goes straight to runReply or
 * runUploadedFile and ends in an outcome or an error. The kernel type picks the path: Codex uses
 * one scripted kernel, the platform the fake server, and the ACP kinds a scripted kernel made per
 * session. The fakes note their calls in journals, which together with activeCommands and the
 * remote-session marks show whether a run has tidied up.
 */
#include "services/execution_host/replies/reply_dispatch_service.h"

#include "core/errors.h"
#include "core/preference_store.h"
#include "memory/session_memory_service.h"
#include "services/execution_host/replies/acp_reply_kernel.h"
#include "services/chat/reply_archive_service.h"
#include "services/execution_host/opencode_execution_host_service.h"
#include "services/execution_host/replies/tovira_file_delivery_contract.h"
#include "core/sha256.h"
#include "services/skills/skill_runtime_material_service.h"

#include "support/agent_event_fixture.h"
#include "support/fake_context_recovery_cloud.h"
#include "support/event_loop.h"
#include "support/worker_command_frames.h"
#include "support/fake_execution_host_neighbours.h"
#include "support/fake_opencode_server.h"
#include "support/fake_reply_neighbours.h"
#include "support/execution_host_test_options.h"
#include "devcloud/fake_web_socket_endpoint.h"
#include "support/file_lines.h"
#include "support/golden_text.h"
#include "support/scripted_session_kernel.h"
#include "support/text_fixture.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using EventKind = KernelEventKind;

QString replyGolden(const char *name)
{
    return goldenText(QStringLiteral("services/execution_host/replies/golden/") + q(name));
}

// Streams two deltas and a closing message of one item, then completes the
// turn with the given status.
ScriptedAgentKernel::TurnScript answeringWith(const char *status)
{
    // The script keeps the pointer, not a copy of the text, so `status` has to outlive it; a
    // string literal does.
    return [status](ScriptedAgentKernel &kernel, const ScriptedAgentKernel::Turn &turn) {
        const QString session = turn.request.sessionId;
        const QString turnId = turn.handle.turnId;
        // Deltas and closing message share one item id. The pieces "Hello " and "world." add up to
        // the closing text, so the relay has to see them as one message: the tests expect the
        // final text to be "Hello world." once, not twice.
        const KernelEvent::Details item{.threadId = turn.handle.threadId, .itemId = QStringLiteral("msg-1")};
        KernelEvent::Details first = item;
        first.text = QStringLiteral("Hello ");
        KernelEvent::Details second = item;
        second.text = QStringLiteral("world.");
        KernelEvent::Details whole = item;
        whole.text = QStringLiteral("Hello world.");
        kernel.publish(kernel.event(EventKind::turnStarted, session, turnId, {.threadId = turn.handle.threadId}));
        kernel.publish(kernel.event(EventKind::agentDelta, session, turnId, first));
        kernel.publish(kernel.event(EventKind::agentDelta, session, turnId, second));
        kernel.publish(kernel.event(EventKind::agentMessage, session, turnId, whole));
        // The status goes out in this event and again in the result below, made from the same
        // word, so that the relay and whoever waits for the turn agree.
        kernel.publish(kernel.event(EventKind::turnCompleted, session, turnId,
                                    {.threadId = turn.handle.threadId, .status = q(status)}));
        // The failure kind is none whatever the status, so a turn that fails here is not taken for
        // a context overflow.
        turn.handle.completion.complete(KernelTurnResult{q(status), {}, KernelFailureKind::none});
    };
}

// Holds the fakes a host works with. A test may make a second host with another config; it gets
// the same kernels, workspace, preferences and skills, so journals and stored keys carry over from
// one host to the next.
class ReplyDispatchServiceTest : public ::testing::Test, public WorkerReceiptFixture {
public:
    ReplyDispatchServiceTest()
    {
        // Registering the worker and reporting its kernel catalogs are requests to the cloud, so
        // their answers stand ready before a test starts the host.
        cloud.on("POST", QStringLiteral("/api/workers/register"), FakeResponse::json(200, R"({"ok":true})"));
        cloud.on("POST", QStringLiteral("/api/workers/kernel-catalogs"), FakeResponse::json(200, R"({"ok":true})"));
        host = makeHost();
        // The subscription is to the host made here. After a test has replaced it by another
        // makeHost(), `local` gets nothing from the new one.
        m_messages = host->localAgentMessages().listen([this](const PushMessage &m) { local.append(m); });
    }

    // The destructor's body runs while the members still exist, so the host can be asked here. It
    // is the host held at the end of the test, also when the test made it itself; a receipt left
    // unsettled fails the test.
    ~ReplyDispatchServiceTest() override { EXPECT_TRUE(waitForReceiptsSettled(host->receipts())); }

    // Makes a new dispatcher along with each host and stores it in `dispatch`. The result
    // therefore has to replace `host`, as in host = makeHost(config); otherwise `dispatch` and
    // `host` would not belong together.
    std::unique_ptr<OpenCodeExecutionHostService> makeHost(ExecutionHostConfig config = {})
    {
        ReplyDispatchServices services;
        services.codex = codex;
        services.workspace = workspace;
        services.preferences = &preferences;
        services.archiveFolders = &archiveFolders;
        services.openCode = openCode;
        // A test's own materials win over the fake's, but only if they are set before makeHost()
        // is called. The cast gives both arms of the choice one type. Computer control stays with
        // the fake in either case.
        services.skillMaterials = skillMaterials ? skillMaterials : std::static_pointer_cast<OpenCodeSkillMaterials>(skills);
        services.computerControl = skills;
        services.devin = devin;
        services.claude = claude;
        services.antigravity = antigravity;
        // The service gets the fixture's own memory, the one whose file rememberedTurns() reads.
        services.sessionMemory = [this] { return &memory; };
        dispatch = std::make_shared<ReplyDispatchService>(services);
        ExecutionHostNeighbours neighbours = fakes.neighbours();
        neighbours.replies = dispatch;
        auto made = std::make_unique<OpenCodeExecutionHostService>(*api, std::move(config), log, neighbours,
                                                                   executionHostTestOptions(*this, &clock));
        made->state().consoleWriter = [](const QString &) {};
        return made;
    }

    // Goes to Codex unless the test names a kernel. The session is the default of workerCommand,
    // s1. Two commands of one test take different ids, since a relay does not reopen a turn it has
    // closed.
    static HostReplyCommand reply(Json params, const char *commandId = "c1")
    {
        if (!params.contains("kernel_type"))
            params["kernel_type"] = "codex";
        return HostReplyCommand{workerCommand(std::move(params), q(commandId))};
    }

    // Needs at least one Codex turn. The reference points into the list of turns, so it is good
    // only until the next turn is added.
    const KernelTurnRequest &lastRequest() const { return codex->scripted.turns.last().request; }

    // Starts the host, sends reply command c1 of session s1 over the worker
    // link and gives the body of its one finalization ({} when there is not
    // exactly one).
    Json replyOverTheLink(const char *kernel, const char *text, Json frame = Json::object())
    {
        waitForTask(host->start());
        // Waits for the host's first frame on connection 0, so that the command goes out on a link
        // the host is already using.
        if (!endpoint.waitForReceived(0, 1))
            return Json::object();
        // The test's extra fields are in `frame` first and update() writes over them. A test can
        // add model_id in this way, but cannot change the id, the session, the lease or the
        // params, which are replaced as a whole.
        frame.update(Json{{"id", "c1"},
                          {"session_id", "s1"},
                          {"command", "reply"},
                          {"lease_token", "l1"},
                          {"kernel_type", kernel},
                          {"execution_assignment_generation", 1},
                          {"params", {{"turn_id", "t1"}, {"text", text}}}});
        endpoint.sendJson(0, Json{{"type", "worker_command"}, {"data", frame}});
        if (!waitForPosted(1))
            return Json::object();
        const QList<PostedReceipt> finals = posted(QStringLiteral("finalize"));
        return finals.size() == 1 ? finals[0].body : Json::object();
    }

    // An ACP kind over scripted session kernels that all play acpScript;
    // every kernel made is kept in sessionKernels.
    std::shared_ptr<AcpReplyKernel> scriptedAcp(AiKernel kind)
    {
        // Runs when a session needs a kernel of its own. The script is looked up at each turn, so
        // a new acpScript also reaches kernels already made; the start failure is copied once, so
        // a new acpStartFailure reaches only kernels made after it.
        SessionScopedKernel::SessionKernelFactory create = [this, kind](QString) {
            auto made = std::make_shared<ScriptedSessionKernel>(
                kind, [this](ScriptedAgentKernel &k, const ScriptedAgentKernel::Turn &turn) { acpScript(k, turn); });
            made->scripted.startFailure = acpStartFailure;
            sessionKernels.append(made);
            return made;
        };
        SessionScopedKernel::DisposeKernel dispose = [](SessionScopedKernel::KernelPointer k) { return k->dispose(); };
        SessionScopedKernel::ForgetSession forget = [](SessionScopedKernel::KernelPointer k, QString id) {
            return k->forgetSession(id);
        };
        // The binding lies in the preferences and not in a kernel, so it can be removed for a
        // session that has no kernel running.
        SessionScopedKernel::RemoveBinding remove = [this, kind](QString id) {
            return AcpReplyKernel::removeScopedBinding(preferences, kind, id);
        };
        // The kernel made here is not put in sessionKernels, so a turn that ran on it, and not on
        // a session's kernel, would be missed by lastAcpRequest().
        auto scoped = std::make_shared<SessionScopedKernel>(std::make_shared<ScriptedAgentKernel>(kind), create,
                                                            dispose, forget, remove, log);
        return std::make_shared<AcpReplyKernel>(kind, scoped);
    }

    std::shared_ptr<AcpReplyKernel> scriptedAcpFor(AiKernel kind) const
    {
        // Every kind other than Devin and Claude gives Antigravity, so this is to be asked for the
        // three ACP kinds only.
        return kind == AiKernel::devin ? devin : kind == AiKernel::claudeCode ? claude : antigravity;
    }

    // Looks at the kernel made last, not at the turn run last. A later turn on an older session
    // kernel would not be found here, and there must be a kernel with at least one turn.
    const KernelTurnRequest &lastAcpRequest() const { return sessionKernels.last()->scripted.turns.last().request; }

    // The kernel words and turn ids of the session's remembered turns.
    QStringList rememberedTurns(const QString &sessionId) const
    {
        QStringList turns;
        // The file holds one JSON object per line. A Devin turn of command c1 comes out as "devin
        // c1"; a field that is absent leaves its word empty.
        for (const QByteArray &line : fileLines(memory.recentTurnsPath(sessionId))) {
            const Json turn = Json::parse(line.toStdString());
            turns.append(q(turn.value("kernel", "").c_str()) + u' ' + q(turn.value("turn_id", "").c_str()));
        }
        return turns;
    }

    std::shared_ptr<FakeReplyCodexKernel> codex = std::make_shared<FakeReplyCodexKernel>();
    std::shared_ptr<FakeOpenCodeRuntimeServices> openCode = std::make_shared<FakeOpenCodeRuntimeServices>();
    std::shared_ptr<FakeReplyWorkspace> workspace = std::make_shared<FakeReplyWorkspace>(dir.filePath(QStringLiteral("projects")));
    std::shared_ptr<FakeSkillRuntime> skills = std::make_shared<FakeSkillRuntime>();
    // The materials the next host is made with in place of the fake's.
    std::shared_ptr<OpenCodeSkillMaterials> skillMaterials;
    MemoryPreferenceStore preferences;
    ReplyArchiveFolders archiveFolders{clock};
    // An error the memory service reports through its callback fails the test at once, even if the
    // reply itself ended well.
    SessionMemoryService memory{dir.filePath(QStringLiteral("memory")), clock,
                                [](QString event, std::exception_ptr) { ADD_FAILURE() << str(event); }};
    ScriptedAgentKernel::TurnScript acpScript = answeringWith("completed");
    // Refuses the turns of the session kernels made from now on.
    std::optional<QString> acpStartFailure;
    QList<std::shared_ptr<ScriptedSessionKernel>> sessionKernels;
    std::shared_ptr<AcpReplyKernel> devin = scriptedAcp(AiKernel::devin);
    std::shared_ptr<AcpReplyKernel> claude = scriptedAcp(AiKernel::claudeCode);
    std::shared_ptr<AcpReplyKernel> antigravity = scriptedAcp(AiKernel::antigravity);
    // Dispatcher and host are declared after the preferences, the archive folders and the memory,
    // which they are given by address, and so are destroyed before them.
    std::shared_ptr<ReplyDispatchService> dispatch;
    FakeWebSocketEndpoint endpoint{cloud, "/ws/worker"};
    FakeExecutionHostNeighbours fakes;
    std::unique_ptr<OpenCodeExecutionHostService> host;
    QList<PushMessage> local;

private:
    // Declared last, so that the subscription ends before the host and before `local`, which its
    // callback writes to.
    BroadcastSubscription m_messages;
};

} // namespace

TEST_F(ReplyDispatchServiceTest, AReplyFromTheWorkerLinkStreamsLiveAndFinalizesWithTheRelaysText)
{
    codex->scripted.script = answeringWith("completed");
    const Json finalization = replyOverTheLink("codex", "  Say hello  ", {{"model_id", "gpt-test"}});
    EXPECT_EQ(finalization["state"], "completed");
    EXPECT_EQ(finalization["final_text"], "Hello world.");

    ASSERT_EQ(codex->scripted.turns.size(), 1);
    // The frame held "  Say hello  "; the blanks around the text are cut before the kernel gets
    // it.
    EXPECT_EQ(lastRequest().text, q("Say hello"));
    EXPECT_EQ(lastRequest().model, q("gpt-test"));
    EXPECT_EQ(lastRequest().workingDirectory, workspace->projectPathForSession(QStringLiteral("s1")));

    QStringList shown;
    for (const PushMessage &m : local) {
        // Keeps the relay's messages apart from others the host may put out while it runs a
        // command from the link.
        if (m.commandName.startsWith(u"codex"))
            shown.append(m.msgType + u' ' + m.content);
    }
    // The deltas go out as they come, and the closing message follows as a text of its own. The
    // final text above still holds the answer once.
    EXPECT_EQ(shown, QStringList({q("stream Hello "), q("stream world."), q("text Hello world.")}));
    // The marks are nested: the remote session is begun first and ended last, with the tools set
    // up and taken down inside it.
    EXPECT_EQ(codex->journal, QStringList({q("begin s1"), q("tools s1"), q("untools s1"), q("end s1")}));
    EXPECT_EQ(workspace->journal, QStringList{q("outbox s1")});
    EXPECT_TRUE(codex->remoteSessions.isEmpty());
    EXPECT_FALSE(host->state().activeCommands.contains(QStringLiteral("s1")));

    // The final reply is in the session's archive.
    QDirIterator files(workspace->projectPathForSession(QStringLiteral("s1")) + QStringLiteral("/data/replies"),
                       {QStringLiteral("*.md")}, QDir::Files, QDirIterator::Subdirectories);
    // The archive's folder and file names are left open; the first Markdown file found at any
    // depth is taken.
    ASSERT_TRUE(files.hasNext());
    QFile archived(files.next());
    ASSERT_TRUE(archived.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(archived.readAll()).contains(u"Hello world."));
}

TEST_F(ReplyDispatchServiceTest, TwoRepliesOfASessionArrivingTogetherShareOneRelay)
{
    codex->scripted.script = answeringWith("completed");
    // Neither call is waited for, so both replies are under way before the loop runs on.
    auto first = startTask(dispatch->runReply(reply({{"text", "one"}}, "c1")));
    auto second = startTask(dispatch->runReply(reply({{"text", "two"}}, "c2")));
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(dispatch->codexRelayCount(), 1);
    ASSERT_FALSE(first->error);
    EXPECT_EQ(first->value->finalText, q("Hello world."));
    ASSERT_TRUE(second->error);
    // The session belongs to the reply that took it first. The later one is refused and not
    // queued.
    EXPECT_EQ(errorMessage(second->error), q("This session already has an active agent command"));
    // One relay: every live message of the turn appears once.
    int deltas = 0;
    for (const PushMessage &m : local)
        deltas += m.msgType == u"stream" ? 1 : 0;
    // The script publishes two deltas. A second relay listening for the same session would pass
    // them on again and make it four.
    EXPECT_EQ(deltas, 2);
}

TEST_F(ReplyDispatchServiceTest, AnInterruptedTurnEndsInterruptedWithoutTheOutboxOrAWatermark)
{
    codex->scripted.script = answeringWith("interrupted");
    // A known thread and an input_message_seq are both there, as in the next test, where values
    // are stored. What keeps the preferences empty here is the interrupted status.
    codex->threads.insert(QStringLiteral("s1"), QStringLiteral("thread-1"));
    const ExecutionHostCommandOutcome outcome =
        waitForTask(dispatch->runReply(reply({{"text", "go"}, {"input_message_seq", 4}})));
    EXPECT_EQ(outcome.state, ExecutionHostCommandState::interrupted);
    // Text that came before the interruption is kept as the final text.
    EXPECT_EQ(outcome.finalText, q("Hello world."));
    EXPECT_TRUE(workspace->journal.isEmpty());
    EXPECT_TRUE(preferences.keys().isEmpty());
}

TEST_F(ReplyDispatchServiceTest, ACompletedTurnAdvancesTheWatermarkOfItsThread)
{
    codex->scripted.script = answeringWith("completed");
    codex->threads.insert(QStringLiteral("s1"), QStringLiteral("thread-1"));
    waitForTask(dispatch->runReply(reply({{"text", "go"}, {"input_message_seq", 4}, {"kernel_branch_seq", 2}})));
    QStringList values;
    for (const QString &key : preferences.keys())
        values.append(QString::number(preferences.integer(key).value_or(-1)));
    // Only the numbers are checked: 4 from input_message_seq and 2 from kernel_branch_seq. A key
    // without an integer would show as -1. They are sorted so that the order of the keys does not
    // matter.
    values.sort();
    EXPECT_EQ(values, QStringList({q("2"), q("4")}));
}

TEST_F(ReplyDispatchServiceTest, FailuresBeforeAndDuringTheTurnLeaveNothingBehind)
{
    struct Case {
        const char *name;
        std::function<void(ReplyDispatchServiceTest &)> arrange;
        const char *error;
    };
    const Case cases[] = {
        {"start refused",
         [](ReplyDispatchServiceTest &t) {
             t.codex->scripted.startFailure = QStringLiteral("This session already has an active Codex turn");
         },
         "This session already has an active Codex turn"},
        {"cancelled before the start",
         [](ReplyDispatchServiceTest &t) {
             // A cancel that came before the reply began: the execution is already listed under c1
             // with its flag set.
             auto execution = std::make_shared<WorkerCommandExecution>();
             execution->commandId = QStringLiteral("c1");
             execution->cancelRequested = true;
             t.host->state().executions.insert(QStringLiteral("c1"), execution);
         },
         "Agent task cancelled before model execution"},
        {"a failed attachment",
         [](ReplyDispatchServiceTest &) {},
         "attachment missing failed verification"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Host and kernel are shared by the cases, so what the case before arranged is taken back
        // first.
        codex->scripted.startFailure.reset();
        host->state().executions.remove(QStringLiteral("c1"));
        c.arrange(*this);
        Json params = {{"text", "go"}};
        // The attachment belongs in the params, which arrange() cannot reach. The workspace knows
        // no attachment "missing", so its check fails.
        if (std::string(c.name) == "a failed attachment")
            params["attachment_ids"] = Json::array({"missing"});
        const std::optional<QString> error = waitForError(dispatch->runReply(reply(params)));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->contains(q(c.error))) << str(*error);
        // Both marks may be taken before the turn begins, so each way of failing has to give them
        // back, or the session would stay closed to later replies.
        EXPECT_TRUE(codex->remoteSessions.isEmpty());
        EXPECT_FALSE(host->state().activeCommands.contains(QStringLiteral("s1")));
    }
    // No case reached a turn; a start the kernel refuses is not listed as one either.
    EXPECT_TRUE(codex->scripted.turns.isEmpty());
}

TEST_F(ReplyDispatchServiceTest, ACodexReplyOnACloudMachinePreparesNothing)
{
    ExecutionHostConfig config;
    config.kind = QStringLiteral("cloud_vm");
    config.workerId = QStringLiteral("w1");
    config.workerToken = QStringLiteral("secret");
    host = makeHost(config);
    // The kind of host decides alone. The refusal comes before a relay is made or the session is
    // marked, so there is nothing to undo.
    EXPECT_EQ(waitForError(dispatch->runReply(reply({{"text", "go"}}))),
              q("Codex account execution is only available on a local desktop"));
    EXPECT_EQ(dispatch->codexRelayCount(), 0);
    EXPECT_TRUE(codex->journal.isEmpty());
}

TEST_F(ReplyDispatchServiceTest, AnEmptyReplyRunsNothing)
{
    // Text made of blanks counts as empty. The command still ends as completed, with a fixed text
    // and no error.
    const ExecutionHostCommandOutcome outcome = waitForTask(dispatch->runReply(reply({{"text", "   "}})));
    EXPECT_EQ(outcome.finalText, q("empty reply"));
    EXPECT_EQ(outcome.state, ExecutionHostCommandState::completed);
    EXPECT_TRUE(codex->scripted.turns.isEmpty());
}

TEST_F(ReplyDispatchServiceTest, PromptsCarryTheEditedBranchAndTheAttachmentsInThatOrder)
{
    codex->scripted.script = answeringWith("completed");
    workspace->attachments.insert(QStringLiteral("a1"),
                                  {QStringLiteral("a1"), QStringLiteral("notes.txt"), QStringLiteral("/w/notes.txt"),
                                   QStringLiteral("text/plain"), {}, false});
    // The stored type says nothing of an image, so the ending decides, and ".PNG" counts although
    // it is in capitals.
    workspace->attachments.insert(QStringLiteral("a2"),
                                  {QStringLiteral("a2"), QStringLiteral("shot.PNG"), QStringLiteral("/w/shot.PNG"),
                                   QStringLiteral("application/octet-stream"), {}, false});
    // The lists are untidy on purpose: a1 comes twice and one id is empty, the roles are in mixed
    // case, and one message holds only blanks. The request below has each file once.
    const Json params = {{"text", "Fix it"},
                         {"attachment_ids", {"a1", "a2", "a1", ""}},
                         {"edited_from_message_id", "m9"},
                         {"edited_context", {{{"role", "ASSISTANT"}, {"content", "Earlier answer"}},
                                             {{"role", "system"}, {"content", "Earlier question"}},
                                             {{"role", "user"}, {"content", "  "}}}}};
    waitForTask(dispatch->runReply(reply(params)));
    EXPECT_EQ(lastRequest().text, replyGolden("reply_edited_with_attachments"));
    EXPECT_EQ(lastRequest().filePaths, QStringList{q("/w/notes.txt")});
    EXPECT_EQ(lastRequest().imagePaths, QStringList{q("/w/shot.PNG")});
    // The kernel forgets the session before anything else happens, so the edited branch does not
    // run on in the thread that still knows the old messages.
    EXPECT_EQ(codex->journal.first(), q("forget s1"));

    // An edited-from id whose context key is absent resets nothing; an empty
    // context list resets and leaves the prompt as it is.
    codex->journal.clear();
    waitForTask(dispatch->runReply(reply({{"text", "Plain"}, {"edited_from_message_id", "m9"}}, "c2")));
    EXPECT_FALSE(codex->journal.contains(q("forget s1")));
    waitForTask(dispatch->runReply(
        reply({{"text", "Plain"}, {"edited_from_message_id", "m9"}, {"edited_context", Json::array()}}, "c3")));
    // It is the presence of the context key that resets the session, not what it holds.
    EXPECT_TRUE(codex->journal.contains(q("forget s1")));
    EXPECT_EQ(lastRequest().text, q("Plain"));
}

TEST_F(ReplyDispatchServiceTest, AHandoffGivesTheTurnItsContextBuilder)
{
    codex->scripted.script = answeringWith("completed");
    // through_seq is the number of the last message in the history: the user's is 1 and the
    // answer's is 2.
    const Json handoff = {{"version", 1},
                          {"session_id", "s1"},
                          {"target_kernel", "codex"},
                          {"source_kernel", "claude_code"},
                          {"history", {{{"user_seq", 1}, {"user", "Make a page"}, {"assistant_seq", 2},
                                        {"assistant", "Made it."}}}},
                          {"through_seq", 2}};
    waitForTask(dispatch->runReply(reply({{"text", "Now style it"}, {"kernel_handoff", handoff}})));
    // What the kernel is told depends on the native session it ends up with, so the request
    // carries a function for the text. The test calls it with thread-1, in the kernel's place.
    ASSERT_TRUE(lastRequest().contextTextBuilder);
    // The replies folder lies in a temporary folder; the golden text names
    // it by a placeholder.
    const QString project = workspace->projectPathForSession(QStringLiteral("s1"));
    const auto placed = [&](QString text) { return text.replace(project, QStringLiteral("<project>")); };
    EXPECT_EQ(placed(waitForTask(lastRequest().textForNativeSession(QStringLiteral("thread-1")))),
              replyGolden("reply_handoff_context"));
    // The first turn's reply is archived by now, so the records exist.
    const std::optional<KernelContextTextBuilders> builders = waitForTask(dispatch->kernelContextTextBuilder(
        QStringLiteral("s1"), AiKernel::codex, Json{{"kernel_handoff", handoff}}, std::nullopt));
    ASSERT_TRUE(builders);
    // The recovery's text is built for another thread and another prompt than the turn above, from
    // the same hand-off.
    EXPECT_EQ(placed(waitForTask(builders->recoveryTextBuilder(QStringLiteral("thread-2"), QStringLiteral("Again")))),
              replyGolden("reply_handoff_recovery"));

    // A hand-off meant for another kernel fails the reply.
    Json wrong = handoff;
    // Only the target differs. The command runs on Codex, so a hand-off for "devin" does not fit
    // it.
    wrong["target_kernel"] = "devin";
    EXPECT_EQ(waitForError(dispatch->runReply(reply({{"text", "x"}, {"kernel_handoff", wrong}}, "c2"))),
              q("Invalid kernel handoff identity"));
}

// ---- The platform kernel on OpenCode ------------------------------------------------

TEST_F(ReplyDispatchServiceTest, APlatformReplyRunsOnTheOpenCodeServerAndReturnsTheRelaysText)
{
    const ExecutionHostCommandOutcome outcome = waitForTask(
        dispatch->runReply(reply({{"text", "Hi"}, {"kernel_type", "kelvra"}, {"model_id", "m1"}})));
    EXPECT_EQ(outcome.state, ExecutionHostCommandState::completed);
    EXPECT_EQ(outcome.finalText, q("Answer to Hi"));
    ASSERT_EQ(openCode->server.prompts().size(), 1);
    // A bare platform model id goes out under the platform's provider.
    EXPECT_EQ(openCode->server.prompts()[0]["model"], "kelvra/m1");
    // The server is up before the command's context is set, and the context is cleared when the
    // turn is over.
    EXPECT_EQ(openCode->journal, QStringList({q("ensureStarted m1 kelvraCloud"), q("context c1"), q("clear")}));
    // The context is that of the session's own server.
    const QString folder = dispatch->openCodeRunner().sessionBinding(q("s1"))->projectPath;
    // One entry for setting the context and one for clearing it, both on the same folder.
    EXPECT_EQ(openCode->contextFolders, QStringList({folder, folder}));
    QStringList shown;
    for (const PushMessage &m : local)
        shown.append(m.msgType + u' ' + m.content);
    // On this path the answer is shown as a stream message alone; no closing text message follows
    // it.
    EXPECT_EQ(shown, QStringList{q("stream Answer to Hi")});
    EXPECT_EQ(workspace->journal, QStringList{q("outbox s1")});
    EXPECT_FALSE(host->state().activeCommands.contains(QStringLiteral("s1")));
}

TEST_F(ReplyDispatchServiceTest, ASecondPlatformReplyWithAnotherModelLeavesTheFirstUntouched)
{
    // The first turn stays open until release(), so the second reply is sure to arrive while it
    // runs.
    openCode->server.holdAnswers = true;
    auto first = startTask(
        dispatch->runReply(reply({{"text", "one"}, {"kernel_type", "kelvra"}, {"model_id", "m1"}}, "c1")));
    ASSERT_TRUE(waitUntil([&] { return openCode->server.prompts().size() == 1; }));
    const std::optional<QString> refused = waitForError(
        dispatch->runReply(reply({{"text", "two"}, {"kernel_type", "kelvra"}, {"model_id", "m2"}}, "c2")));
    EXPECT_EQ(refused, q("This session already has an active agent command"));

    openCode->server.release();
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    ASSERT_FALSE(first->error) << str(errorMessage(first->error));
    EXPECT_EQ(first->value->finalText, q("Answer to one"));
    // Another model would call for a new binding, which disposes the old relay. The refusal comes
    // before that: there is still one session and one relay, nothing was stopped, and the context
    // was cleared once, by the first reply.
    EXPECT_EQ(openCode->server.sessionsCreated, 1);
    ASSERT_EQ(openCode->relays.size(), 1);
    EXPECT_FALSE(openCode->relays[0]->disposed);
    EXPECT_EQ(openCode->relays[0]->cancelled, 0);
    EXPECT_FALSE(openCode->journal.contains(q("stop")));
    EXPECT_EQ(openCode->journal.count(q("clear")), 1);
}

TEST_F(ReplyDispatchServiceTest, ThePlatformBindingIsReusedWhileHealthyAndReplacedOnAnyChange)
{
    // All runs use the user's own models; the journal names this route deviceApi.
    const auto run = [&](const char *commandId, const char *model) {
        return waitForTask(dispatch->runReply(reply(
            {{"text", "x"}, {"kernel_type", "kelvra"}, {"model_id", model}, {"model_source", "user_api"}}, commandId)));
    };
    run("c1", "claude-x");
    run("c2", "claude-x");
    EXPECT_EQ(openCode->server.sessionsCreated, 1);
    // A bare model id of the user's API goes to the anthropic provider here, while an id that
    // names a provider, as vendor/m2 below, is sent as it is.
    EXPECT_EQ(openCode->server.prompts()[1]["model"], "anthropic/claude-x");

    run("c3", "vendor/m2");
    EXPECT_EQ(openCode->server.sessionsCreated, 2);
    // The new model gets a binding and a session of its own, and the relay of the old binding is
    // closed.
    EXPECT_TRUE(openCode->relays[0]->disposed);
    EXPECT_EQ(openCode->server.prompts()[2]["model"], "vendor/m2");

    // The model stays the same from here on, so only the server's health can be the reason for the
    // third session.
    openCode->server.healthy = false;
    run("c4", "vendor/m2");
    EXPECT_EQ(openCode->server.sessionsCreated, 3);
    // Two replacements, two stops: one at c3 for the model and one at c4 for the health. vendor/m2
    // was therefore started twice.
    EXPECT_EQ(openCode->journal.count(q("stop")), 2);
    EXPECT_EQ(openCode->journal.count(q("ensureStarted vendor/m2 deviceApi")), 2);
    // A replaced binding is dropped, so three sessions in a row still leave one.
    EXPECT_EQ(dispatch->openCodeBindingCount(), 1);
}

TEST_F(ReplyDispatchServiceTest, UserApiPlatformRepliesAreRefusedOnACloudMachine)
{
    ExecutionHostConfig config;
    config.kind = QStringLiteral("cloud_vm");
    config.workerId = QStringLiteral("w1");
    config.workerToken = QStringLiteral("secret");
    host = makeHost(config);
    // The source is compared without its blanks and capitals, so " USER_API " counts as user_api.
    // Nothing was started when the refusal came.
    EXPECT_EQ(waitForError(dispatch->runReply(
                  reply({{"text", "x"}, {"kernel_type", "kelvra"}, {"model_source", " USER_API "}}))),
              q("user API credentials are available only on the user desktop"));
    EXPECT_TRUE(openCode->journal.isEmpty());
}

TEST_F(ReplyDispatchServiceTest, ACodexReplyInsideRecoveryPassesThroughAndItsOverflowIsNeverRecovered)
{
    // A plain pointer is enough, because the fixture keeps the dispatcher and the test waits for
    // each run.
    ReplyDispatchService *replies = dispatch.get();
    const KernelAttemptRunner codexAttempt = [replies](QString prompt, QString attemptId) {
        return replies->runCodexReply(QStringLiteral("s1"), prompt, attemptId, {}, QStringLiteral("lease-1"), {}, {},
                                      {}, {});
    };
    // Fetched first, so that the recovery is given the session's one relay, the same that the
    // Codex attempts use.
    const std::shared_ptr<CodexEventRelayService> relay = waitForTask(dispatch->codexRelayFor(QStringLiteral("s1")));

    codex->scripted.script = answeringWith("completed");
    EXPECT_EQ(waitForTask(dispatch->runRecoverableKernelReply(1, QStringLiteral("c1"), AiKernel::codex,
                                                              QStringLiteral("lease-1"), codexAttempt,
                                                              QStringLiteral("s1"), QStringLiteral("Say hello"), relay)),
              (ExecutionHostCommandOutcome{ExecutionHostCommandState::completed, QStringLiteral("Hello world."), {},
                                           KernelFailureKind::none}));

    // The Codex relay holds nothing back, so its answer is already shown and
    // an overflow cannot be run again.
    codex->scripted.script = [](ScriptedAgentKernel &kernel, const ScriptedAgentKernel::Turn &turn) {
        // "Par" is already on show when the context runs out. A second run could show or do things
        // twice, so the command ends with the uncertain state as its error.
        kernel.publish(kernel.event(EventKind::agentDelta, turn.request.sessionId, turn.handle.turnId,
                                    {.threadId = turn.handle.threadId, .itemId = q("m"), .text = q("Par")}));
        turn.handle.completion.complete(
            KernelTurnResult{QStringLiteral("failed"), QStringLiteral("context full"), KernelFailureKind::contextOverflow});
    };
    EXPECT_EQ(waitForTask(dispatch->runRecoverableKernelReply(1, QStringLiteral("c2"), AiKernel::codex,
                                                              QStringLiteral("lease-1"), codexAttempt,
                                                              QStringLiteral("s1"), QStringLiteral("Go on"), relay)),
              (ExecutionHostCommandOutcome{ExecutionHostCommandState::failed, {},
                                           QStringLiteral("context_recovery_action_state_uncertain"),
                                           KernelFailureKind::contextOverflow}));
    // Two commands and two turns: no recovery attempt was started, and the loop below finds no
    // request for one either.
    EXPECT_EQ(codex->scripted.turns.size(), 2);
    for (const FakeRequest &request : cloud.requests())
        EXPECT_FALSE(request.path.contains("context-recovery")) << request.path.toStdString();
}

TEST_F(ReplyDispatchServiceTest, PlatformRepliesPrepareTheirSkillMaterialsAndComputerControlRun)
{
    struct Case {
        const char *name;
        std::function<void(ReplyDispatchServiceTest &)> arrange;
        const char *modelSource;
        // The final text, or the error.
        const char *result;
        QStringList journal;
    };
    // The journals fix the order: materialize, start, finish, cleanup, so what was taken is given
    // back in reverse. A step that failed has nothing to give back: without the component there is
    // no start and no finish, and materials that were not made are not cleaned up.
    const Case cases[] = {
        {"materials put their block in front of the prompt",
         [](ReplyDispatchServiceTest &t) { t.skills->runtimeBlock = QStringLiteral("[skills]"); }, "kelvra",
         "Answer to [skills]\nHi", {q("materialize c1 lease-1 "), q("cleanup c1")}},
        {"the user's own models ask for none", [](ReplyDispatchServiceTest &) {}, "user_api", "Answer to Hi", {}},
        {"a computer-control skill runs inside a broker run",
         [](ReplyDispatchServiceTest &t) {
             t.skills->usesComputerControl = true;
             // The run is started with /skills/cc/run.js; the other entrypoint does not appear in
             // the journal.
             t.skills->entrypoints = {q("/skills/cc/run.js"), q("/skills/other.js")};
         },
         "kelvra", "Answer to Hi",
         {q("materialize c1 lease-1 "), q("start c1 /skills/cc/run.js"), q("finish c1 true"), q("cleanup c1")}},
        {"a failed turn ends the run as interrupted",
         [](ReplyDispatchServiceTest &t) {
             t.skills->usesComputerControl = true;
             t.skills->entrypoints = {q("/skills/cc/run.js")};
             auto execution = std::make_shared<WorkerCommandExecution>();
             execution->commandId = QStringLiteral("c1");
             // The cancel is noticed only when the materials and the broker run are ready, so both
             // are still closed, the run with false.
             execution->cancelRequested = true;
             t.host->state().executions.insert(QStringLiteral("c1"), execution);
         },
         "kelvra", "Agent task cancelled before model execution",
         {q("materialize c1 lease-1 "), q("start c1 /skills/cc/run.js"), q("finish c1 false"), q("cleanup c1")}},
        {"a computer-control skill without its component",
         [](ReplyDispatchServiceTest &t) { t.skills->usesComputerControl = true; }, "kelvra",
         "computer control component is unavailable", {q("materialize c1 lease-1 "), q("cleanup c1")}},
        {"materials that cannot be made",
         [](ReplyDispatchServiceTest &t) { t.skills->materializeFailure = QStringLiteral("skill hash mismatch"); },
         "kelvra", "skill hash mismatch", {q("materialize c1 lease-1 ")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fake is shared by all cases, so each of its switches is set back before the next one
        // is arranged.
        skills->journal.clear();
        skills->usesComputerControl = false;
        skills->entrypoints.clear();
        skills->runtimeBlock.clear();
        skills->materializeFailure.reset();
        host->state().executions.remove(QStringLiteral("c1"));
        // The server keeps its prompts over all cases, so a failed case is measured against the
        // count before it.
        const int promptsBefore = int(openCode->server.prompts().size());
        c.arrange(*this);
        auto run = startTask(dispatch->runReply(
            reply({{"text", "Hi"}, {"kernel_type", "kelvra"}, {"model_source", c.modelSource}})));
        ASSERT_TRUE(waitUntil([&] { return run->done; }));
        // A case names one expected text, which is looked for in the error if the reply failed and
        // in the final text otherwise.
        const QString result = run->error ? errorMessage(run->error) : run->value->finalText;
        EXPECT_TRUE(result.contains(q(c.result))) << str(result);
        EXPECT_EQ(skills->journal, c.journal);
        if (run->error) {
            EXPECT_EQ(int(openCode->server.prompts().size()), promptsBefore);
        }
        EXPECT_FALSE(host->state().activeCommands.contains(QStringLiteral("s1")));
    }
}

TEST_F(ReplyDispatchServiceTest, APlatformReplyRunsWithTheCommandsSkillFilesFromTheCloud)
{
    SkillRuntimeMaterialServiceOptions options;
    options.root = dir.filePath(QStringLiteral("Runtime/Skills"));
    options.clock = &clock;
    options.components.root = dir.filePath(QStringLiteral("Components"));
    // The real service takes the fake's place here and fetches the files from the fake cloud. It
    // has to be set before makeHost(), which reads it.
    skillMaterials = std::make_shared<SkillRuntimeMaterialService>(*api, ExecutionHostConfig{}, options);
    host = makeHost();
    // Set by hand because the test does not start the host; the request for the materials names
    // the worker by it.
    host->state().workerId = QStringLiteral("w1");
    const QByteArray script = "echo hi\n";
    Json material = Json::object();
    material["skill_id"] = "skill_a";
    material["file_name"] = "run.sh";
    material["content"] = script.toStdString();
    // Taken from the same bytes as the content, so that the two agree.
    material["content_sha256"] = json::fromString(sha256Hex(script));
    material["entrypoint"] = true;
    cloud.on("POST", QStringLiteral("/api/workers/commands/c1/skills/materialize"),
             FakeResponse::json(200, json::dump(Json{{"materials", Json::array({material})}, {"components", Json::array()}})));

    auto run = startTask(dispatch->runReply(reply({{"text", "Hi"}, {"kernel_type", "kelvra"}, {"model_source", "kelvra"}})));
    ASSERT_TRUE(waitUntil([&] { return run->done; }));
    ASSERT_TRUE(run->value) << str(errorMessage(run->error));
    const QString folder = dir.filePath(QStringLiteral("Runtime/Skills/c1"));
    // The fake server answers with "Answer to " and the prompt it got, so the final text shows the
    // whole prompt.
    const QString finalText = run->value->finalText;
    EXPECT_TRUE(finalText.startsWith(QStringLiteral("Answer to <kelvra-runtime>\n"))) << str(finalText);
    // The skill's folder is named by its place, skill_01, below the command's own folder, and not
    // by its id skill_a.
    EXPECT_TRUE(finalText.contains(QStringLiteral("Approved skill entrypoints for this turn:\n- ") + folder
                                   + QStringLiteral("/skill_01/run.sh\n")))
        << str(finalText);
    EXPECT_TRUE(finalText.endsWith(QStringLiteral("</kelvra-runtime>\n\nHi"))) << str(finalText);
    // The turn's end removed its files.
    EXPECT_FALSE(QFileInfo::exists(folder));
    const FakeRequest asked = cloud.requests("POST", QStringLiteral("/api/workers/commands/c1/skills/materialize")).first();
    EXPECT_EQ(asked.query(QStringLiteral("worker_id")), QStringLiteral("w1"));
    EXPECT_EQ(asked.json(), (Json{{"lease_token", "lease-1"}}));
}

// ---- The ACP kernels --------------------------------------------------------------

namespace {

// One row for each ACP kind. wireName is the kernel_type of a command, label opens the error a
// user reads, and stagePrefix opens the names of the log events: "claude_code" goes with "Claude"
// and with claude_turn_completion_wait_completed.
struct AcpKindCase {
    const char *wireName;
    AiKernel kind;
    const char *label;
    const char *stagePrefix;
};

const AcpKindCase kAcpKinds[] = {
    {"claude_code", AiKernel::claudeCode, "Claude", "claude"},
    {"antigravity", AiKernel::antigravity, "Antigravity", "antigravity"},
    {"devin", AiKernel::devin, "Devin", "devin"},
};

} // namespace

TEST_F(ReplyDispatchServiceTest, AnAcpReplyFromTheWorkerLinkStreamsLiveAndFinalizesWithTheRelaysText)
{
    const Json finalization = replyOverTheLink("devin", "Say hello");
    EXPECT_EQ(finalization["state"], "completed");
    EXPECT_EQ(finalization["final_text"], "Hello world.");
    QStringList shown;
    for (const PushMessage &m : local)
        shown.append(m.msgType + u' ' + m.content);
    // The host may show other messages as well, so the two are looked for and the list is not
    // compared as a whole.
    EXPECT_TRUE(shown.contains(q("stream Hello "))) << str(shown.join(u'|'));
    EXPECT_TRUE(shown.contains(q("text Hello world."))) << str(shown.join(u'|'));
    // The turn may be written to the memory after the reply has been finalized, so it is waited
    // for.
    ASSERT_TRUE(waitUntil([&] { return !rememberedTurns(QStringLiteral("s1")).isEmpty(); }));
    EXPECT_EQ(rememberedTurns(QStringLiteral("s1")), QStringList{q("devin c1")});
}

TEST_F(ReplyDispatchServiceTest, AnAcpReplyThatRunsOutOfContextIsRecoveredOnceThroughTheCloudsRecord)
{
    FakeContextRecoveryCloud recoveries{cloud};
    // The first attempt streams half an answer and runs out of context; the
    // recovery attempt answers.
    acpScript = [](ScriptedAgentKernel &kernel, const ScriptedAgentKernel::Turn &turn) {
        const QString session = turn.request.sessionId;
        // The events go out under the command id of the request, which for the recovery is an id
        // of its own, c1-recovery-r1.
        const QString attempt = turn.request.commandId;
        KernelEvent::Details text{.threadId = turn.handle.threadId, .itemId = QStringLiteral("m1")};
        const KernelEvent::Details closing{.threadId = turn.handle.threadId, .status = QStringLiteral("completed")};
        if (!attempt.contains(u"-recovery-")) {
            text.text = QStringLiteral("Half an answer");
            kernel.publish(kernel.event(EventKind::agentDelta, session, attempt, text));
            // No turnCompleted event is published before this; the result alone ends the attempt.
            turn.handle.completion.complete(KernelTurnResult{QStringLiteral("failed"),
                                                             QStringLiteral("prompt is too long"),
                                                             KernelFailureKind::contextOverflow});
            return;
        }
        text.text = QStringLiteral("The whole answer.");
        kernel.publish(kernel.event(EventKind::agentMessage, session, attempt, text));
        kernel.publish(kernel.event(EventKind::turnCompleted, session, attempt, closing));
        turn.handle.completion.complete(KernelTurnResult{QStringLiteral("completed"), {}, KernelFailureKind::none});
    };
    const Json finalization = replyOverTheLink("claude_code", "Write the summary");
    // There were two attempts but one finalization, and it is that of command c1: the helper gives
    // a body only when exactly one was posted.
    EXPECT_EQ(finalization["state"], "completed");
    EXPECT_EQ(finalization["final_text"], "The whole answer.");
    EXPECT_EQ(recoveries.states(QStringLiteral("c1")),
              QStringList({"snapshot_created", "runtime_killed", "runtime_started", "replaying", "completed"}));
    // The kernel made last is the one that ran the recovery, under the attempt's own id.
    EXPECT_EQ(lastAcpRequest().commandId, q("c1-recovery-r1"));
    // The held half answer of the first attempt never reached the chat.
    for (const PushMessage &m : local)
        EXPECT_FALSE(m.content.contains(u"Half an answer")) << str(m.content);
    EXPECT_FALSE(host->state().activeCommands.contains(QStringLiteral("s1")));
}

TEST_F(ReplyDispatchServiceTest, EachAcpKernelRunsOneAttemptOnItsOwnScopedKernel)
{
    for (const AcpKindCase &kind : kAcpKinds) {
        SCOPED_TRACE(kind.wireName);
        // A session for each kind, such as claude_code-s, keeps kernels, relays and remembered
        // turns apart, so that c1 can serve as the command id every time.
        const QString session = q(kind.wireName) + QStringLiteral("-s");
        const HostReplyCommand command{
            workerCommand(Json{{"text", "Say hello"}, {"kernel_type", kind.wireName}}, q("c1"), q("reply"), session)};
        const ExecutionHostCommandOutcome outcome = waitForTask(dispatch->runReply(command));
        EXPECT_EQ(outcome.state, ExecutionHostCommandState::completed);
        EXPECT_EQ(outcome.finalText, q("Hello world."));

        // The kernel made last has to be of this kind, which shows that the kind did not run on a
        // kernel of the one before.
        ASSERT_EQ(sessionKernels.last()->scripted.kind, kind.kind);
        const KernelTurnRequest &request = lastAcpRequest();
        EXPECT_EQ(request.commandId, q("c1"));
        // The prompt reaches an ACP kernel wrapped in the file delivery contract, whereas the
        // Codex test above finds the plain text.
        EXPECT_EQ(request.text, ToviraFileDeliveryContract::compose(QStringLiteral("Say hello")));
        EXPECT_EQ(request.workingDirectory, workspace->projectPathForSession(session));
        EXPECT_EQ(dispatch->acpRelayCount(kind.kind), 1);
        EXPECT_FALSE(host->state().activeCommands.contains(session));
        EXPECT_FALSE(scriptedAcpFor(kind.kind)->isRemoteSession(session));
        EXPECT_EQ(diagnostics(q(kind.stagePrefix) + QStringLiteral("_turn_completion_wait_completed")).size(), 1);
        ASSERT_TRUE(waitUntil([&] { return !rememberedTurns(session).isEmpty(); }));
        EXPECT_EQ(rememberedTurns(session), QStringList{AiKernelLabel::wireName(kind.kind) + QStringLiteral(" c1")});
    }
    // The agent's outbox went out after every turn.
    EXPECT_EQ(workspace->journal.size(), 3);
}

TEST_F(ReplyDispatchServiceTest, AcpRepliesThatDoNotCompleteAreNotRemembered)
{
    struct Case {
        const char *name;
        std::function<void(ReplyDispatchServiceTest &)> arrange;
        // Set when the reply ends with an outcome; nothing when it ends with the error named next.
        std::optional<ExecutionHostCommandState> state;
        const char *error;
        // A relay never reopens a turn id it has closed.
        const char *commandId;
    };
    const Case cases[] = {
        {"failed turn", [](ReplyDispatchServiceTest &t) { t.acpScript = answeringWith("failed"); },
         ExecutionHostCommandState::failed, "", "c1"},
        {"refused start",
         [](ReplyDispatchServiceTest &t) {
             t.acpScript = [](ScriptedAgentKernel &, const ScriptedAgentKernel::Turn &) {};
             // A new failure reaches only kernels made after it, and the case before has already
             // made one for s1. So it is set on the existing kernels as well.
             t.acpStartFailure = QStringLiteral("Session already has an active turn: czE");
             for (const std::shared_ptr<ScriptedSessionKernel> &made : t.sessionKernels)
                 made->scripted.startFailure = t.acpStartFailure;
         },
         std::nullopt, "Session already has an active turn: czE", "c2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        auto run = startTask(dispatch->runReply(reply({{"text", "go"}, {"kernel_type", "devin"}}, c.commandId)));
        ASSERT_TRUE(waitUntil([&] { return run->done; }));
        if (c.state) {
            ASSERT_FALSE(run->error) << str(errorMessage(run->error));
            EXPECT_EQ(run->value->state, *c.state);
        } else {
            ASSERT_TRUE(run->error);
            EXPECT_EQ(errorMessage(run->error), q(c.error));
        }
        // Whether the reply ended with an outcome or an error, the session is free again for the
        // next command.
        EXPECT_FALSE(devin->isRemoteSession(QStringLiteral("s1")));
        EXPECT_FALSE(host->state().activeCommands.contains(QStringLiteral("s1")));
        acpStartFailure.reset();
    }
    // The failed turn's outbox still went out; the refused one reached no
    // completion.
    EXPECT_EQ(workspace->journal, QStringList{q("outbox s1")});
    waitForTask(memory.readRecentTurns(QStringLiteral("s1")));
    EXPECT_TRUE(rememberedTurns(QStringLiteral("s1")).isEmpty());
}

TEST_F(ReplyDispatchServiceTest, AcpRepliesOnACloudMachineFailWithTheKernelsLabel)
{
    ExecutionHostConfig config;
    config.kind = QStringLiteral("cloud_vm");
    config.workerId = QStringLiteral("w1");
    config.workerToken = QStringLiteral("secret");
    host = makeHost(config);
    for (const AcpKindCase &kind : kAcpKinds) {
        SCOPED_TRACE(kind.wireName);
        // Each kind opens the message with its own label, as "Claude account execution is only
        // available on a local desktop".
        EXPECT_EQ(waitForError(dispatch->runReply(reply({{"text", "go"}, {"kernel_type", kind.wireName}}))),
                  q(kind.label) + QStringLiteral(" account execution is only available on a local desktop"));
    }
    // The refusal came before any agent was made for the session.
    EXPECT_TRUE(sessionKernels.isEmpty());
    EXPECT_FALSE(host->state().activeCommands.contains(QStringLiteral("s1")));
}

TEST_F(ReplyDispatchServiceTest, ACancelThatArrivesWhileTheAcpTurnStartsInterruptsIt)
{
    // The script leaves the turn open, so it lasts until the test completes it by hand.
    acpScript = [](ScriptedAgentKernel &, const ScriptedAgentKernel::Turn &) {};
    auto execution = std::make_shared<WorkerCommandExecution>();
    execution->commandId = QStringLiteral("c1");
    host->state().executions.insert(QStringLiteral("c1"), execution);
    // The log record serves as the moment to act: the flag is set when the start begins, too late
    // for the check before the start and too early for a turn handle to exist. The runner has to
    // look at the flag again once it has the handle.
    const BroadcastSubscription cancelling = log.records().listen([&](const JsonObject &record) {
        if (record.json().value("event", "") == "claude_turn_start_started")
            execution->cancelRequested = true;
    });
    auto run = startTask(dispatch->runReply(reply({{"text", "go"}, {"kernel_type", "claude_code"}})));
    // The session's kernel is made only when the turn starts, so the list may still be empty at
    // first.
    ASSERT_TRUE(waitUntil([&] { return !sessionKernels.isEmpty() && !sessionKernels.last()->scripted.interrupted.isEmpty(); }));
    const ScriptedAgentKernel::Turn turn = sessionKernels.last()->scripted.turns.last();
    EXPECT_EQ(sessionKernels.last()->scripted.interrupted, QStringList{turn.handle.threadId + u'/' + turn.handle.turnId});
    // The interrupt only asks the kernel to stop. The reply ends when the turn completes, here
    // with the interrupted status.
    turn.handle.completion.complete(KernelTurnResult{QStringLiteral("interrupted"), {}, KernelFailureKind::none});
    ASSERT_TRUE(waitUntil([&] { return run->done; }));
    ASSERT_FALSE(run->error) << str(errorMessage(run->error));
    EXPECT_EQ(run->value->state, ExecutionHostCommandState::interrupted);
    // The handle is taken back at the end, so that a later cancel does not reach for a turn that
    // is over.
    EXPECT_FALSE(execution->turnHandle);
}

TEST_F(ReplyDispatchServiceTest, AcpNativeSessionsAreReadFromTheirScopedKeysAndResetThroughTheScopedKernel)
{
    // The keys under which each kind keeps its bindings. They are written out in full, because a
    // change to them would lose the sessions already stored.
    const struct {
        AiKernel kind;
        const char *key;
    } rows[] = {
        {AiKernel::claudeCode, "tovira.claude_session_bindings.czE"},
        {AiKernel::antigravity, "tovira.antigravity_session_bindings.czE"},
        {AiKernel::devin, "tovira.devin_session_bindings.czE"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.key);
        ASSERT_TRUE(preferences.setString(
            q(row.key), QStringLiteral(R"({"s1":{"session_id":"s1","acp_session_id":"acp-7","cwd":"/w"}})")));
        // The answer is the acp_session_id of the stored binding, and blanks around the session id
        // are ignored.
        EXPECT_EQ(waitForTask(dispatch->nativeSessionIdentityFor(QStringLiteral(" s1 "), row.kind)), q("acp-7"));
        // Without a live runtime the reset clears the stored binding.
        waitForTask(dispatch->resetAgentSessionForEdit(QStringLiteral("s1"), row.kind));
        EXPECT_EQ(waitForTask(dispatch->nativeSessionIdentityFor(QStringLiteral("s1"), row.kind)), QString());
    }

    // With a live runtime the reset closes it and makes it forget the
    // session; the next turn gets a new one.
    waitForTask(dispatch->runReply(reply({{"text", "one"}, {"kernel_type", "devin"}})));
    // Reading and resetting the three bindings above made no kernel; the one here comes from the
    // reply.
    ASSERT_EQ(sessionKernels.size(), 1);
    waitForTask(dispatch->resetAgentSessionForEdit(QStringLiteral("s1"), AiKernel::devin));
    // The runtime is closed first and then made to forget the session.
    EXPECT_EQ(sessionKernels[0]->journal, QStringList({q("dispose"), q("forget s1")}));
    waitForTask(dispatch->runReply(reply({{"text", "two"}, {"kernel_type", "devin"}}, "c2")));
    EXPECT_EQ(sessionKernels.size(), 2);
}

TEST_F(ReplyDispatchServiceTest, DisposingTheRelaysEmptiesEveryAcpMapAndEndsTheRemoteMarks)
{
    for (const AcpKindCase &kind : kAcpKinds)
        waitForTask(dispatch->runReply(reply({{"text", "go"}, {"kernel_type", kind.wireName}})));
    // The replies above have ended and taken their marks away. An active command and new marks are
    // put in by hand, so that the relays are disposed while the session still looks busy.
    host->state().activeCommands.insert(QStringLiteral("s1"), ActiveCommandContext{q("c9"), q("l9")});
    for (const AcpKindCase &kind : kAcpKinds)
        scriptedAcpFor(kind.kind)->beginRemoteSession(QStringLiteral("s1"));
    waitForTask(dispatch->disposeRelays());
    for (const AcpKindCase &kind : kAcpKinds) {
        SCOPED_TRACE(kind.wireName);
        EXPECT_EQ(dispatch->acpRelayCount(kind.kind), 0);
        // The marks begun by hand are gone as well, although no reply was there to end them.
        EXPECT_FALSE(scriptedAcpFor(kind.kind)->isRemoteSession(QStringLiteral("s1")));
    }
}

// ---- Uploaded files ----------------------------------------------------------------

namespace {

// One upload and what its turn should look like. The params leave out file_id and sha256, which
// the loop adds for every case.
struct UploadCase {
    const char *name;
    Json params;
    // The kernel's prompt holds this line first when not empty.
    const char *captionLine;
    bool asImage;
};

} // namespace

TEST_F(ReplyDispatchServiceTest, AnUploadedFileRunsATurnOnItsKernelAsAFileOrAnImage)
{
    codex->scripted.script = answeringWith("completed");
    const UploadCase cases[] = {
        {"codex file with caption", {{"kernel_type", "codex"}, {"file_name", "notes.txt"}, {"caption", " Sum it up "}},
         "Sum it up", false},
        {"codex image by mime", {{"kernel_type", "codex"}, {"file_name", "shot"}, {"mime", " IMAGE/PNG "}}, "", true},
        {"caption equal to the name is left out",
         {{"kernel_type", "devin"}, {"file_name", "a/b/report.pdf"}, {"caption", "a/b/report.pdf"}}, "", false},
        {"claude image by ending", {{"kernel_type", "claude_code"}, {"file_name", "Photo.PNG"}}, "", true},
    };
    int index = 0;
    for (const UploadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each case, u1 to u4, since a relay does not reopen a turn it has closed.
        const QString commandId = QStringLiteral("u") + QString::number(++index);
        Json params = c.params;
        params["file_id"] = "f1";
        // Sent with blanks and in capitals; the outcome has to give it back as "abcd".
        params["sha256"] = " ABCD ";
        const HostReplyCommand command{workerCommand(params, commandId, q("file_uploaded"))};
        const ExecutionHostCommandOutcome outcome = waitForTask(dispatch->runUploadedFile(command));
        ASSERT_EQ(outcome.state, ExecutionHostCommandState::completed) << str(outcome.error);

        // Only the last part of the name is used: a/b/report.pdf lands in the inbox as report.pdf.
        const QString baseName = QFileInfo(QString::fromStdString(params["file_name"].get<std::string>())).fileName();
        const QString local = QDir(workspace->projectPathForSession(q("s1"))).filePath(q("inbox/") + baseName);
        EXPECT_EQ(Json::parse(outcome.finalText.toStdString()),
                  Json({{"file_id", "f1"}, {"local_path", local.toStdString()}, {"sha256", "abcd"}}));

        // Codex has one kernel for all its turns. The Devin and the Claude case each make a new
        // session kernel, so the kernel made last is the right one.
        const bool codexTurn = params["kernel_type"] == "codex";
        const KernelTurnRequest &request = codexTurn ? lastRequest() : lastAcpRequest();
        QStringList lines;
        // Tests the first character, so an empty caption adds no line, not even a blank one.
        if (*c.captionLine)
            lines.append(q(c.captionLine));
        lines << q("The user uploaded a file for this task. The verified local file is:") << local
              << q("Inspect the file and complete the user request. Do not claim the file was unavailable.");
        const QString prompt = lines.join(u'\n');
        // The same prompt goes plain to Codex and inside the file delivery contract to the ACP
        // kernels.
        EXPECT_EQ(request.text, codexTurn ? prompt : ToviraFileDeliveryContract::compose(prompt));
        EXPECT_EQ(request.commandId, commandId);
        // The file goes into exactly one of the two lists, so the kernel does not get it twice.
        EXPECT_EQ(request.imagePaths, c.asImage ? QStringList{local} : QStringList());
        EXPECT_EQ(request.filePaths, c.asImage ? QStringList() : QStringList{local});
        EXPECT_FALSE(host->state().activeCommands.contains(q("s1")));
    }
}

TEST_F(ReplyDispatchServiceTest, AnUploadedFileOnThePlatformKernelGoesAsAnImageOrOnlyInThePrompt)
{
    const Json params{{"kernel_type", "kelvra"}, {"file_id", "f1"}, {"file_name", "pic.webp"},
                      {"model_id", "m1"},        {"skill_ids", Json::array()}};
    const ExecutionHostCommandOutcome image =
        waitForTask(dispatch->runUploadedFile(HostReplyCommand{workerCommand(params, q("u1"), q("file_uploaded"))}));
    ASSERT_EQ(image.state, ExecutionHostCommandState::completed) << str(image.error);
    Json other = params;
    // Only the name changes, so its ending alone decides between image and file.
    other["file_name"] = "data.csv";
    const ExecutionHostCommandOutcome file =
        waitForTask(dispatch->runUploadedFile(HostReplyCommand{workerCommand(other, q("u2"), q("file_uploaded"))}));
    ASSERT_EQ(file.state, ExecutionHostCommandState::completed) << str(file.error);

    ASSERT_EQ(openCode->server.prompts().size(), 2);
    const QString inbox = QDir(workspace->projectPathForSession(q("s1"))).filePath(q("inbox/"));
    // The picture travels by its path in the images. The CSV file has no such place, so the
    // prompt's text has to name its path.
    EXPECT_EQ(openCode->server.prompts()[0]["images"], Json::array({QString(inbox + q("pic.webp")).toStdString()}));
    EXPECT_EQ(openCode->server.prompts()[1]["images"], Json::array());
    EXPECT_TRUE(q(openCode->server.prompts()[1]["text"].get<std::string>().c_str()).contains(QString(inbox + q("data.csv"))));
    // An empty skill list prepares no materials.
    EXPECT_TRUE(skills->journal.isEmpty()) << str(skills->journal.join(u'|'));
}

TEST_F(ReplyDispatchServiceTest, AStagedOnlyUploadDownloadsWithoutATurn)
{
    const Json params{{"kernel_type", "codex"}, {"file_id", "f1"}, {"file_name", "a.txt"}, {"stage_only", true}};
    const ExecutionHostCommandOutcome outcome =
        waitForTask(dispatch->runUploadedFile(HostReplyCommand{workerCommand(params, q("u1"), q("file_uploaded"))}));
    EXPECT_EQ(outcome.state, ExecutionHostCommandState::completed);
    EXPECT_TRUE(outcome.finalText.contains(u"a.txt"));
    EXPECT_TRUE(codex->scripted.turns.isEmpty());
    // The download is the only entry: without a turn no outbox is sent.
    EXPECT_EQ(workspace->journal, QStringList{q("download s1 f1")});
}

TEST_F(ReplyDispatchServiceTest, UploadedFilesAreRefusedBeforeAnythingIsFetched)
{
    const auto cloudConfig = [] {
        ExecutionHostConfig config;
        config.kind = QString::fromLatin1(ExecutionHostConfig::kCloudVm);
        config.workerId = QStringLiteral("w1");
        config.workerToken = QStringLiteral("wt");
        return config;
    };
    // Each case breaks one rule. The name " / " counts as blank, since nothing is left of it
    // without its folder and blanks. The storage mode stands beside the params because it is
    // handed over with the command and not inside it.
    const struct {
        const char *name;
        Json params;
        QString storageMode;
        ExecutionHostConfig config;
        const char *error;
    } cases[] = {
        {"storage over quota", {{"file_id", "f1"}, {"file_name", "a.txt"}}, q("cleanup_only"), {},
         "Cloud storage is over the active capacity. Delete files before adding new data."},
        {"no file id", {{"file_id", " "}, {"file_name", "a.txt"}}, {}, {}, "uploaded file metadata is incomplete"},
        {"blank name", {{"file_id", "f1"}, {"file_name", " / "}}, {}, {}, "uploaded file metadata is incomplete"},
        {"remote environment on another kernel",
         {{"file_id", "f1"},
          {"kernel_type", "devin"},
          {"execution_environment", {{"environment_id", "e"}, {"exec_server_url", "ws://x"}, {"cwd", "/w"}}}},
         {}, {}, "Remote execution attachments require the Codex kernel"},
        {"user api on a cloud machine",
         {{"file_id", "f1"}, {"file_name", "a.txt"}, {"kernel_type", "kelvra"}, {"model_source", "user_api"}},
         {}, cloudConfig(),
         "user API credentials are available only on the user desktop"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A host keeps the config it was made with, so every case needs its own. The workspace is
        // shared between them, hence the cleared journal.
        host = makeHost(c.config);
        workspace->journal.clear();
        const HostReplyCommand command{workerCommand(c.params, q("u1"), q("file_uploaded")), c.storageMode};
        auto run = startTask(dispatch->runUploadedFile(command));
        ASSERT_TRUE(waitUntil([&] { return run->done; }));
        ASSERT_TRUE(run->error);
        EXPECT_EQ(errorMessage(run->error), q(c.error));
        // Only the user-API refusal comes after the download.
        EXPECT_EQ(workspace->journal.isEmpty(), !c.config.isCloudMachine());
        EXPECT_TRUE(codex->scripted.turns.isEmpty());
    }
}
