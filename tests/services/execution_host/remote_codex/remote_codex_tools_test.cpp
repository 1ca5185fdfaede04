/*
 * Exercises the Codex dynamic tools through a reply dispatch wired into a host that is never
 * started. Local calls end in a journalling fake of the desktop services. Remote ones are posted
 * to a fake cloud as a child command, which is polled until it ends and whose status and result
 * become the tool's answer. The host's registries of active commands and executions tell a pending
 * tool whether its parent still runs, so tests fill and clear them by hand. Poll waits pass on the
 * virtual clock, so a test has to advance it for a delegation to finish.
 */
#include "services/execution_host/remote_codex/remote_codex_tools.h"

#include "core/errors.h"
#include "core/preference_store.h"
#include "services/chat/reply_archive_service.h"
#include "services/execution_host/remote_codex/codex_tool_workspace.h"
#include "services/execution_host/opencode_execution_host_service.h"
#include "services/execution_host/replies/reply_dispatch_service.h"

#include "support/event_loop.h"
#include "support/worker_command_frames.h"
#include "support/execution_host_test_options.h"
#include "support/fake_execution_host_neighbours.h"
#include "support/fake_reply_neighbours.h"
#include "support/text_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The desktop services of the local tools, journalling every call.
class FakeCodexToolWorkspace final : public CodexToolWorkspace {
public:
    // One entry per call, in call order, with the fields joined by blanks. resolveCandidate()
    // leaves no entry.
    QStringList journal;
    // Handed out by every moveToTrash() call until a test replaces it.
    CodexToolTrashResult trashResult;
    QList<CodexToolProjectCandidate> candidates;

    QCoro::Task<void> uploadWorkerFile(QString sessionId, QString filePath, QString caption) override
    {
        journal.append(QStringLiteral("upload ") + sessionId + u' ' + filePath + u' ' + caption);
        co_return;
    }
    QCoro::Task<CodexToolTrashResult> moveToTrash(QStringList paths, QString reason, bool recursive) override
    {
        // Several paths become one entry, joined by commas. The word `recursive` is added only
        // when the flag is true, so its absence in an expected entry is a check too.
        journal.append(QStringLiteral("trash ") + paths.join(u',') + u' ' + reason
                       + (recursive ? QStringLiteral(" recursive") : QString()));
        // A copy: co_return would move a member away.
        const CodexToolTrashResult result = trashResult;
        co_return result;
    }
    QCoro::Task<QList<CodexToolProjectCandidate>> findProjects(QString query, QString sessionId) override
    {
        journal.append(QStringLiteral("find ") + query + u' ' + sessionId);
        // Copied so that the list survives a search: a later proposal in the same test still
        // resolves its id from it.
        const QList<CodexToolProjectCandidate> found = candidates;
        co_return found;
    }
    // Looks the id up in the scripted list and ignores the session. An unknown id gives nullopt,
    // which the proposal tool reports as a missing or expired candidate.
    std::optional<CodexToolProjectCandidate> resolveCandidate(const QString &candidateId,
                                                              const QString &) override
    {
        for (const CodexToolProjectCandidate &candidate : candidates) {
            if (candidate.candidateId == candidateId)
                return candidate;
        }
        return std::nullopt;
    }
    // Only journals the call; the candidate stays in the list.
    void consumeCandidate(const QString &candidateId, const QString &) override
    {
        journal.append(QStringLiteral("consume ") + candidateId);
    }
    QCoro::Task<void> createProjectBindingProposal(QString candidateId, QString pathFingerprint, QString projectName,
                                                   QString displayPath, QString sessionId) override
    {
        journal.append(QStringLiteral("propose ") + candidateId + u' ' + pathFingerprint + u' ' + projectName + u' '
                       + displayPath + u' ' + sessionId);
        co_return;
    }
};

// A missing or non-boolean flag counts as failure. A malformed response would therefore pass as an
// expected failure, which is why the tests compare the text as well.
bool toolSucceeded(const JsonObject &response)
{
    const Json *success = response.value("success");
    return success && success->is_boolean() && success->get<bool>();
}

// Reads the first content item, so the response must hold at least one item with a text.
QString responseText(const JsonObject &response)
{
    return qs(response.json()["contentItems"][0]["text"]);
}

// The values are the environment id, the server URL, the working directory and the workspace
// roots, in that order.
KernelExecutionEnvironment remoteEnvironment()
{
    return {q("env-1"), q("ws://vm:4611"), q(R"(C:\work\repo)"), {q("repo")}};
}

// A host whose reply dispatch owns the tools under test; the host is not
// started: its registries are filled in by each test.
class RemoteCodexToolsTest : public ::testing::Test, public WorkerReceiptFixture {
public:
    RemoteCodexToolsTest()
    {
        ReplyDispatchServices services;
        services.codex = codex;
        services.workspace = workspace;
        services.preferences = &preferences;
        services.archiveFolders = &archiveFolders;
        services.codexToolWorkspace = tools;
        // Built before the host because the host receives it as its reply neighbour. The tools
        // under test belong to this dispatch and are reached through it.
        dispatch = std::make_shared<ReplyDispatchService>(services);
        ExecutionHostNeighbours neighbours = fakes.neighbours();
        neighbours.replies = dispatch;
        host = std::make_unique<OpenCodeExecutionHostService>(*api, ExecutionHostConfig{}, log, neighbours,
                                                               executionHostTestOptions(*this, &clock));
        // Keeps the host's console output out of the test run.
        host->state().consoleWriter = [](const QString &) {};
        // Set by hand since no start takes place; delegated requests carry it in their worker id
        // header.
        host->state().workerId = q("w1");
    }

    RemoteCodexTools &remote() { return dispatch->remoteCodexTools(); }

    // Makes the command the session's active command and its execution.
    void runCommand(const QString &commandId, const QString &leaseToken = q("lease-1"))
    {
        // Both registries are needed. A delegation without a given context follows the session's
        // active command, and one with a context follows the lease of the execution stored under
        // the command id.
        host->state().activateSessionCommand(q("s1"), ActiveCommandContext{commandId, leaseToken});
        auto execution = std::make_shared<WorkerCommandExecution>();
        execution->commandId = commandId;
        execution->leaseToken = leaseToken;
        execution->sessionId = q("s1");
        // Stored as a shared pointer, so a test can change the lease of a running execution in
        // place.
        host->state().executions.insert(commandId, execution);
    }

    // The delegated command answers each poll with the next status.
    void scriptDelegation(const QByteArray &commandId, QList<FakeResponse> polls)
    {
        // Any parent command is accepted. Calling this again sets both routes anew, so a test can
        // script one case after another.
        cloud.on("POST", q("/api/workers/commands/*/execution-tool"),
                 FakeResponse::json(200, R"({"command_id":")" + commandId + R"("})"));
        cloud.onSequence("GET", q("/api/commands/*"), std::move(polls));
    }

    static FakeResponse status(const char *status, const char *result = "")
    {
        // The result is pasted into the JSON text without escaping, so a result that is itself
        // JSON must arrive escaped. In the raw strings of the tests `\"` becomes a quote, and four
        // backslashes become two after the outer parse and one after the inner.
        return FakeResponse::json(200, QByteArray(R"({"status":")") + status + R"(","result":")" + result + R"("})");
    }

    CodexDynamicToolCall call(const char *tool, const Json &arguments) const
    {
        // Session and call id are fixed; they return in the journal entries and in the posted
        // body.
        return {.sessionId = q("s1"), .callId = q("call-1"), .tool = q(tool), .arguments = JsonObject(arguments)};
    }

    // Runs the task, moving the virtual clock past the poll waits.
    template<typename T>
    T drive(QCoro::Task<T> task)
    {
        const auto outcome = startTask(std::move(task));
        // Throws because gtest's fatal assertions cannot be used in a function that returns a
        // value.
        if (!advanceUntil([&] { return outcome->done; }, 100ms, 1min))
            throw WatchdogExpired();
        // Checked before the value is read, since a failed task has none. Tests that expect an
        // error therefore use startTask() and look at the outcome themselves.
        if (outcome->error)
            std::rethrow_exception(outcome->error);
        return std::move(*outcome->value);
    }

    // In the order they were posted, which the checks on call ids and on the last request rely on.
    QList<FakeRequest> toolRequests() const
    {
        return cloud.requests("POST", q("/api/workers/commands/*/execution-tool"));
    }

    std::shared_ptr<FakeReplyCodexKernel> codex = std::make_shared<FakeReplyCodexKernel>();
    std::shared_ptr<FakeReplyWorkspace> workspace =
        std::make_shared<FakeReplyWorkspace>(dir.filePath(QStringLiteral("projects")));
    std::shared_ptr<FakeCodexToolWorkspace> tools = std::make_shared<FakeCodexToolWorkspace>();
    // Handed to the dispatch by address, as are the archive folders, so both are declared before
    // it and destroyed after it.
    MemoryPreferenceStore preferences;
    ReplyArchiveFolders archiveFolders{clock};
    std::shared_ptr<ReplyDispatchService> dispatch;
    FakeExecutionHostNeighbours fakes;
    // Declared last and so destroyed first, while the dispatch and the fakes it was wired to still
    // exist.
    std::unique_ptr<OpenCodeExecutionHostService> host;
};

} // namespace

TEST_F(RemoteCodexToolsTest, DelegatesAToolAndPollsItsCommandUntilItEnds)
{
    // The blank in this id and the slash in the next one make the percent-encoding visible:
    // `parent%201` and `tool%2F1`.
    runCommand(q("parent 1"));
    // The statuses also show that blanks and letter case are ignored: ` Running ` keeps the
    // polling going, and `EXECUTED` ends it at the third poll.
    scriptDelegation("tool/1", {status("queued"), status(" Running "), status("EXECUTED", "sent a.txt")});

    Json arguments{{"file_path", "a.txt"}};
    // The tool name and arguments that are posted come from the separate parameters. The call
    // itself, here named `x`, supplies only the session and the call id.
    const JsonObject response =
        drive(remote().delegateCodexExecutionTool(call("x", {}), arguments, q("send_file"), std::nullopt));
    EXPECT_TRUE(toolSucceeded(response));
    EXPECT_EQ(responseText(response), q("sent a.txt"));

    ASSERT_EQ(toolRequests().size(), 1);
    const FakeRequest posted = toolRequests()[0];
    // Both ids travel as one segment each.
    EXPECT_EQ(posted.path, QByteArray("/api/workers/commands/parent%201/execution-tool"));
    EXPECT_EQ(posted.header("X-Kelvra-Worker-ID"), std::optional<QByteArray>("w1"));
    // Compared byte for byte, so the order of the keys is part of the check.
    EXPECT_EQ(posted.body, QByteArray(R"({"lease_token":"lease-1","call_id":"call-1","tool":"send_file",)"
                                      R"("arguments":{"file_path":"a.txt"}})"));
    const QList<FakeRequest> polls = cloud.requests("GET", q("/api/commands/*"));
    ASSERT_EQ(polls.size(), 3);
    EXPECT_EQ(polls[0].path, QByteArray("/api/commands/tool%2F1"));
}

TEST_F(RemoteCodexToolsTest, DelegationAnswersEveryRefusalAsAFailure)
{
    // Only `executed` counts as success. A result text replaces the default text for success and
    // failure alike, as `disk full` does. An empty `accepted` keeps the normal answer to the POST,
    // and a blank command id is treated like a missing one.
    const struct {
        const char *name;
        std::optional<FakeResponse> accepted;
        FakeResponse poll;
        const char *text;
        bool success;
    } cases[] = {
        {"executed without result", std::nullopt, status("executed"), "Tovira execution tool completed", true},
        {"expired without result", std::nullopt, status("expired"), "Tovira execution tool failed", false},
        {"failed with result", std::nullopt, status("failed", "disk full"), "disk full", false},
        {"cancelled", std::nullopt, status("cancelled"), "Tovira execution tool failed", false},
        {"status refused", std::nullopt, FakeResponse::json(404, "{}"), "Tovira execution tool status failed: HTTP 404",
         false},
        {"delegation refused", FakeResponse::json(500, R"({"error":"x"})"), status("executed"),
         "Tovira execution tool delegation failed: HTTP 500", false},
        {"no command id", FakeResponse::json(200, R"({"command_id":"  "})"), status("executed"),
         "Tovira execution tool returned no command id", false},
        {"not an object", FakeResponse::json(200, R"(["c"])"), status("executed"),
         "Tovira execution tool returned no command id", false},
    };
    runCommand(q("c1"));
    for (const auto &c : cases) {
        // Must come before the override below, because it sets the accepting answer for the same
        // route. It also removes the refusal left by the case before.
        scriptDelegation("d1", {c.poll});
        if (c.accepted)
            cloud.on("POST", q("/api/workers/commands/*/execution-tool"), *c.accepted);
        const JsonObject response =
            drive(remote().delegateCodexExecutionTool(call("x", {}), Json::object(), q("safe_delete"), std::nullopt));
        EXPECT_EQ(toolSucceeded(response), c.success) << c.name;
        EXPECT_EQ(responseText(response), q(c.text)) << c.name;
    }

    cloud.clearRequests();
    // The execution stays registered and only the session's active command goes. That alone is
    // enough for a call without a context to be refused before anything is posted.
    host->state().clearSessionCommand(q("s1"), q("c1"));
    const JsonObject orphan =
        drive(remote().delegateCodexExecutionTool(call("x", {}), Json::object(), q("safe_delete"), std::nullopt));
    EXPECT_EQ(responseText(orphan), q("The parent Tovira command is no longer active"));
    EXPECT_EQ(cloud.requestCount(), 0);
}

TEST_F(RemoteCodexToolsTest, APendingDelegationEndsWhenItsParentCommandStops)
{
    // One pass for each way a delegation can recognise its parent.
    for (const bool contextGiven : {false, true}) {
        cloud.clearRequests();
        runCommand(q("c1"));
        // A single scripted status has to answer three polls or more, so the child command never
        // ends by itself.
        scriptDelegation("d1", {status("running")});
        const std::optional<ActiveCommandContext> context =
            contextGiven ? std::optional(ActiveCommandContext{q("c1"), q("lease-1")}) : std::nullopt;
        const auto outcome = startTask(
            remote().delegateCodexExecutionTool(call("x", {}), Json::object(), q("stage_uploaded_file"), context));
        // Several polls prove that the tool is waiting, so the stop arrives in the middle of a
        // delegation and not before it.
        ASSERT_TRUE(advanceUntil([&] { return cloud.requests("GET", q("/api/commands/*")).size() >= 3; }));
        EXPECT_FALSE(outcome->done);

        // A given context follows the execution's lease; otherwise the
        // session's active command.
        if (contextGiven)
            (*host->state().executions.find(q("c1")))->leaseToken = q("lease-2");
        else
            host->state().clearSessionCommand(q("s1"), q("c1"));
        // The cloud still answers `running`, so only the parent's end can finish the tool.
        ASSERT_TRUE(advanceUntil([&] { return outcome->done; }));
        EXPECT_EQ(responseText(*outcome->value), q("The parent Tovira command stopped before the tool completed"));
        // Each pass leaves one registry filled, the active command or the execution, so both are
        // cleared before the next.
        host->state().executions.take(q("c1"));
        host->state().clearSessionCommand(q("s1"), q("c1"));
    }
}

TEST_F(RemoteCodexToolsTest, StagesAnAttachmentIntoTheRemoteEnvironment)
{
    runCommand(q("c1"));
    // After the outer parse the result reads `C:\\work\\in\\Photo.PNG`, and parsing that as JSON
    // gives `C:\work\in\Photo.PNG`.
    scriptDelegation("d1", {status("executed", R"({\"local_path\":\"C:\\\\work\\\\in\\\\Photo.PNG\",\"sha256\":\" AB12 \"})")});
    const MaterializedCommandAttachment staged =
        drive(remote().stageRemoteTurnAttachment(q("s1"), q("att-1"), q("c1"), 2, q("lease-1")));
    // The name is the last segment of the remote path with its case kept, and the hash is trimmed
    // and lowered from ` AB12 ` to `ab12`. No MIME type is known, so the image flag has to come
    // from the `.PNG` ending.
    EXPECT_EQ(staged, (MaterializedCommandAttachment{q("att-1"), q("Photo.PNG"), q(R"(C:\work\in\Photo.PNG)"), {},
                                                      q("ab12"), true}));
    // Built from the command id and the attachment's index: `c1` and 2 give `stage-c1-2`.
    EXPECT_EQ(toolRequests()[0].json()["call_id"], "stage-c1-2");
    EXPECT_EQ(toolRequests()[0].json()["arguments"], Json({{"attachment_id", "att-1"}}));

    // Unlike a tool call, which answers a refusal with a failed response, staging throws. A turn
    // cannot go on without the path of its file.
    const struct {
        FakeResponse poll;
        const char *error;
    } refused[] = {
        {status("failed"), "Tovira execution tool failed"},
        {status("executed", "not json"), "Remote attachment staging returned invalid metadata"},
        {status("executed", R"({\"local_path\":\" \"})"), "Remote attachment staging returned no file path"},
    };
    for (const auto &c : refused) {
        scriptDelegation("d1", {c.poll});
        const auto outcome = startTask(remote().stageRemoteTurnAttachment(q("s1"), q("att-1"), q("c1"), 0, q("lease-1")));
        ASSERT_TRUE(advanceUntil([&] { return outcome->done; }));
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(errorMessage(outcome->error), q(c.error));
    }
}

TEST_F(RemoteCodexToolsTest, ARemoteReplyPreparesTheWorkspaceAndStagesItsAttachments)
{
    // Completes each turn as soon as it begins, so the reply can run to its end inside drive().
    codex->scripted.script = [](ScriptedAgentKernel &, const ScriptedAgentKernel::Turn &turn) {
        turn.handle.completion.complete(KernelTurnResult{q("completed"), {}, KernelFailureKind::none});
    };
    cloud.on("POST", q("/api/workers/commands/*/execution-tool"), FakeResponse::json(200, R"({"command_id":"d1"})"));
    // The polls are answered in the order of the delegated commands: the workspace preparation
    // first, then one attachment after the other. Each command ends at its first poll, so they can
    // share the id `d1`.
    cloud.onSequence("GET", q("/api/commands/*"),
                     {status("executed"), status("executed", R"({\"local_path\":\"C:\\\\work\\\\a.pdf\"})"),
                      status("executed", R"({\"local_path\":\"C:\\\\work\\\\b.png\"})")});
    // The local copies have paths under `/local`, so a turn that was given them in place of the
    // staged files would fail the comparison below.
    workspace->attachments.insert(q("att-a"), {q("att-a"), q("a.pdf"), q("/local/a.pdf"), q("application/pdf"), {}, false});
    workspace->attachments.insert(q("att-b"), {q("att-b"), q("b.png"), q("/local/b.png"), q("image/png"), {}, true});
    Json params{{"kernel_type", "codex"},
                {"text", "Summarise"},
                {"attachment_ids", {"att-a", "att-b"}},
                {"execution_environment",
                 {{"environment_id", "env-1"}, {"exec_server_url", "ws://vm:4611"}, {"cwd", "C:\\work"}}}};
    // The command protocol records the execution whose lease the staging
    // follows.
    runCommand(q("c1"));
    const ExecutionHostCommandOutcome outcome = drive(
        dispatch->runReply(HostReplyCommand{workerCommand(std::move(params), q("c1"))}));
    EXPECT_EQ(outcome.state, ExecutionHostCommandState::completed);

    QStringList calls;
    for (const FakeRequest &request : toolRequests())
        calls.append(qs(request.json()["call_id"]) + u' ' + qs(request.json()["tool"]));
    // Preparation comes first, and the stagings are numbered from 0 in the order of
    // `attachment_ids`.
    EXPECT_EQ(calls, (QStringList{q("prepare-c1 prepare_workspace"), q("stage-c1-0 stage_uploaded_file"),
                                  q("stage-c1-1 stage_uploaded_file")}));
    ASSERT_EQ(codex->scripted.turns.size(), 1);
    const KernelTurnRequest &request = codex->scripted.turns[0].request;
    // The order follows the attachments, and the image is listed among the files as well.
    EXPECT_EQ(request.filePaths, (QStringList{q(R"(C:\work\a.pdf)"), q(R"(C:\work\b.png)")}));
    EXPECT_EQ(request.workingDirectory, q(R"(C:\work)"));
    ASSERT_TRUE(request.executionEnvironment);
    EXPECT_EQ(request.executionEnvironment->environmentId, q("env-1"));
    // The tools go with the turn.
    EXPECT_TRUE(codex->toolHandlers.isEmpty());
}

TEST_F(RemoteCodexToolsTest, ASteerIntoARemoteTurnStagesItsAttachmentsThere)
{
    // The reply's turn runs until the test ends it.
    cloud.on("POST", q("/api/workers/commands/*/execution-tool"), FakeResponse::json(200, R"({"command_id":"d1"})"));
    // One answer for the reply's preparation and one for the steer's attachment.
    cloud.onSequence("GET", q("/api/commands/*"),
                     {status("executed"), status("executed", R"({\"local_path\":\"C:\\\\work\\\\b.png\"})")});
    workspace->attachments.insert(q("att-b"), {q("att-b"), q("b.png"), q("/local/b.png"), q("image/png"), {}, true});
    Json params{{"kernel_type", "codex"},
                {"text", "Summarise"},
                {"execution_environment",
                 {{"environment_id", "env-1"}, {"exec_server_url", "ws://vm:4611"}, {"cwd", "C:\\work"}}}};
    runCommand(q("c1"));
    const auto replying =
        startTask(dispatch->runReply(HostReplyCommand{workerCommand(params, q("c1"))}));
    // The turn begins only after the preparation has ended, so from here on the next poll belongs
    // to the steer.
    ASSERT_TRUE(advanceUntil([&] { return !codex->scripted.turns.isEmpty(); }, 100ms, 1min));

    // Marks the session as busy before the steer is delivered, so that it meets a running turn.
    codex->workingSessions.insert(q("s1"));
    // The steer is a command of its own, not the session's active one.
    auto steering = std::make_shared<WorkerCommandExecution>();
    steering->commandId = q("st1");
    steering->leaseToken = q("lease-1");
    steering->sessionId = q("s1");
    // The staging follows the execution recorded under the steer's own id, so this entry has to
    // hold a matching lease.
    host->state().executions.insert(q("st1"), steering);
    HostSteerInput steer{
        workerSteer(Json{{"kernel_type", "codex"}, {"text", "Look at this"}, {"attachment_ids", {"att-b"}}})};
    const auto delivered = drive(dispatch->deliverSteerInput(std::move(steer)));
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->state, ExecutionHostCommandState::completed);

    QStringList calls;
    for (const FakeRequest &request : toolRequests())
        calls.append(qs(request.json()["call_id"]) + u' ' + qs(request.json()["tool"]));
    // The second call id names `st1`, not the reply's `c1`: the attachment belongs to the steer's
    // command. The workspace is not prepared a second time.
    EXPECT_EQ(calls, (QStringList{q("prepare-c1 prepare_workspace"), q("stage-st1-0 stage_uploaded_file")}));
    // The agent is given the remote copy, not the local download.
    ASSERT_FALSE(codex->journal.isEmpty());
    EXPECT_TRUE(codex->journal.last().endsWith(q(R"( images=C:\work\b.png)"))) << str(codex->journal.last());

    // Ends the reply that was held open, so no coroutine is still waiting when the fixture is
    // destroyed.
    codex->scripted.turns[0].handle.completion.complete(KernelTurnResult{q("completed"), {}, KernelFailureKind::none});
    ASSERT_TRUE(advanceUntil([&] { return replying->done; }, 100ms, 1min));
}

TEST_F(RemoteCodexToolsTest, AFailedPreparationFailsTheReplyAndCleansUp)
{
    cloud.on("POST", q("/api/workers/commands/*/execution-tool"), FakeResponse::json(200, R"({"command_id":"d1"})"));
    // Every poll reports a failure, so the reply already stops at its first delegated step, the
    // preparation.
    cloud.on("GET", q("/api/commands/*"), status("failed"));
    Json params{{"kernel_type", "codex"},
                {"text", "Go"},
                {"execution_environment", {{"environment_id", "e"}, {"exec_server_url", "u"}, {"cwd", "C:\\w"}}}};
    // No runCommand() comes before this, so a session command found afterwards could only have
    // been left by the reply itself.
    const auto outcome = startTask(
        dispatch->runReply(HostReplyCommand{workerCommand(std::move(params), q("c1"))}));
    ASSERT_TRUE(advanceUntil([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(errorTextForm(outcome->error), q("Tovira execution tool failed"));
    // No turn was handed to the kernel, and what the reply had registered for the session is gone:
    // the active command, the remote session and the tool handler.
    EXPECT_TRUE(codex->scripted.turns.isEmpty());
    EXPECT_FALSE(host->state().activeCommands.contains(q("s1")));
    EXPECT_TRUE(codex->remoteSessions.isEmpty());
    EXPECT_TRUE(codex->toolHandlers.isEmpty());

    // Without an id and a URL the environment is refused while it is read. No poll is involved, so
    // the error arrives without moving the clock.
    Json invalid{{"kernel_type", "codex"}, {"text", "Go"}, {"execution_environment", {{"cwd", "C:\\w"}}}};
    EXPECT_EQ(waitForError(dispatch->runReply(
                  HostReplyCommand{workerCommand(std::move(invalid), q("c2"))})),
              q("Codex execution environment metadata is incomplete"));
}

TEST_F(RemoteCodexToolsTest, ARemoteUploadIsStagedAndHandedToACodexTurn)
{
    codex->scripted.script = [](ScriptedAgentKernel &, const ScriptedAgentKernel::Turn &turn) {
        turn.handle.completion.complete(KernelTurnResult{q("completed"), {}, KernelFailureKind::none});
    };
    // An image is recognised by its ending or by its MIME type: `shot.jpg` has no type, and
    // `notes` has no ending but carries ` IMAGE/PNG `, which is trimmed and compared without case.
    // A caption equal to the file name `shot.jpg` adds nothing to the prompt, nor does an empty
    // one, while `Please review` becomes its first line.
    const struct {
        const char *remotePath;
        const char *mime;
        const char *caption;
        bool image;
        const char *prompt;
    } cases[] = {
        {R"(C:\\\\work\\\\in\\\\shot.jpg)", "", "shot.jpg", true,
         "The user uploaded a file for this task. The verified remote file is:\n" R"(C:\work\in\shot.jpg)"},
        {R"(C:\\\\work\\\\in\\\\notes)", " IMAGE/PNG ", "", true,
         "The user uploaded a file for this task. The verified remote file is:\n" R"(C:\work\in\notes)"},
        {R"(C:\\\\work\\\\in\\\\report.docx)", "application/msword", "Please review", false,
         "Please review\nThe user uploaded a file for this task. The verified remote file is:\n"
         R"(C:\work\in\report.docx)"},
    };
    cloud.on("POST", q("/api/workers/commands/*/execution-tool"), FakeResponse::json(200, R"({"command_id":"d1"})"));
    for (const auto &c : cases) {
        const QByteArray staged =
            QByteArray(R"({\"local_path\":\")") + QByteArray(c.remotePath) + QByteArray(R"(\",\"sha256\":\"ff\"})");
        // Answers every poll of this case, both that of the staging and that of the preparation
        // after it.
        cloud.on("GET", q("/api/commands/*"), status("executed", staged.constData()));
        Json params{{"caption", c.caption}, {"mime", c.mime}, {"model_id", "gpt-x"}};
        const int turnsBefore = int(codex->scripted.turns.size());
        const ExecutionHostCommandOutcome outcome = drive(remote().stageRemoteCodexUploadedFile(
            q("s1"), params, q("up-1"), remoteEnvironment(), q("file-9"), q("lease-1"), q("shot.jpg")));
        // The fake keeps the turns of earlier cases, so the count is compared with the one taken
        // before the call.
        ASSERT_EQ(codex->scripted.turns.size(), turnsBefore + 1) << c.remotePath;
        const KernelTurnRequest &request = codex->scripted.turns.last().request;
        // Undoes the escaping in the table: four backslashes there stand for one in the path once
        // both JSON layers are parsed.
        const QString remotePath = QString(q(c.remotePath)).replace(q(R"(\\\\)"), q(R"(\)"));
        EXPECT_EQ(request.imagePaths, c.image ? QStringList{remotePath} : QStringList()) << c.remotePath;
        EXPECT_EQ(request.filePaths, c.image ? QStringList() : QStringList{remotePath}) << c.remotePath;
        EXPECT_EQ(request.text, q(c.prompt) + q("\nInspect the file and complete the user request. Do not claim the "
                                                "file was unavailable."));
        EXPECT_EQ(request.model, q("gpt-x"));
        // The final text is itself JSON, and its path must be the remote one the turn was given.
        EXPECT_EQ(outcome.finalText, json::dumpText(Json{{"file_id", "file-9"},
                                                         {"remote_path", str(remotePath)},
                                                         {"sha256", "ff"}}));
        // Checked in every case, since a command left active would carry over into the next one.
        EXPECT_FALSE(host->state().activeCommands.contains(q("s1")));
    }
    // The upload is staged first; the turn then prepares the workspace.
    const QList<FakeRequest> requests = toolRequests();
    ASSERT_GE(requests.size(), 2);
    // An upload is a single file, so its call id is `stage-up-1` without an index, and its
    // arguments are empty: the file id is not sent along.
    EXPECT_EQ(requests[requests.size() - 2].json()["call_id"], "stage-up-1");
    EXPECT_EQ(requests[requests.size() - 2].json()["arguments"], Json::object());
    EXPECT_EQ(requests.last().json()["call_id"], "prepare-up-1");
}

TEST_F(RemoteCodexToolsTest, LocalToolsActOnTheProjectFolder)
{
    const QString folder = workspace->projectPathForSession(q("s1"));
    QDir(folder).mkpath(q("out"));
    QFile file(QDir(folder).filePath(q("out/r.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The link points to the same regular file that the first case sends. It is still refused, so
    // the check looks at the link itself and not at its target.
    ASSERT_TRUE(QFile::link(QDir(folder).filePath(q("out/r.txt")), QDir(folder).filePath(q("link.txt"))));
    // The operation id, the number of targets moved and the failures. Two moved and one failed
    // make up the three paths of the delete case.
    tools->trashResult = {q("op-7"), 2, {q("c.txt: in use")}};
    // The search prints only the JSON at the end; the proposal uses the name, the display path and
    // the fingerprint.
    tools->candidates = {{q("cand-1"), q("Shop"), q("~/shop"), q("fp1"), Json{{"candidate_id", "cand-1"}}}};

    // Arguments are trimmed, and blank paths are dropped, so `kelvra_delete` passes on three of
    // its four entries and still succeeds when one of them fails. `recursive` is the string `true`
    // here, not a boolean, and is not taken as set: the journal entry lacks the word.
    const struct {
        const char *tool;
        const char *arguments;
        bool success;
        const char *text;
    } cases[] = {
        {"kelvra_send_file", R"({"path":" out/r.txt ","caption":" Report "})", true,
         "File sent to the current Tovira conversation"},
        {"kelvra_send_file", R"({"path":"link.txt"})", false, "Only an existing regular file can be sent"},
        {"kelvra_send_file", R"({"path":"out"})", false, "Only an existing regular file can be sent"},
        {"kelvra_send_file", R"({"path":"  "})", false, "path is required"},
        {"kelvra_delete", R"({"paths":["a.txt"," ","b.txt","c.txt"],"recursive":"true","reason":"old"})", true,
         "2 target(s) moved to Tovira Trash; operation op-7; 1 target(s) failed"},
        {"kelvra_delete", R"({"paths":[" "]})", false, "paths is required"},
        {"kelvra_find_projects", R"({"query":" shop "})", true, R"({"candidates":[{"candidate_id":"cand-1"}]})"},
        {"kelvra_find_projects", R"({})", false, "query is required"},
        {"kelvra_propose_project_binding", R"({"candidate_id":"cand-1"})", true,
         "Project binding proposal sent to the user for confirmation"},
        {"kelvra_propose_project_binding", R"({"candidate_id":"gone"})", false,
         "candidate is missing, expired, or no longer valid; search again"},
        {"kelvra_propose_project_binding", R"({})", false, "candidate_id is required; call kelvra_find_projects first"},
        {"kelvra_other", R"({})", false, "Unknown Tovira tool"},
    };
    for (const auto &c : cases) {
        // Local tools do not poll, so the clock need not move.
        const JsonObject response =
            waitForTask(remote().handleRemoteCodexDynamicTool(call(c.tool, Json::parse(c.arguments))));
        EXPECT_EQ(toolSucceeded(response), c.success) << c.tool << ' ' << c.arguments;
        EXPECT_EQ(responseText(response), q(c.text)) << c.tool << ' ' << c.arguments;
    }
    const QString root = folder + u'/';
    // Only the accepted calls reach the desktop services, with paths made absolute under the
    // project folder. The candidate is consumed after its proposal has been created.
    EXPECT_EQ(tools->journal,
              (QStringList{q("upload s1 ") + root + q("out/r.txt Report"),
                           q("trash ") + root + q("a.txt,") + root + q("b.txt,") + root + q("c.txt old"),
                           q("find shop s1"), q("propose cand-1 fp1 Shop ~/shop s1"), q("consume cand-1")}));

    // With nothing moved and no failure reported, the answer is a text of its own, without a count
    // or operation id.
    tools->trashResult = {q("op-8"), 0, {}};
    const JsonObject none =
        waitForTask(remote().handleRemoteCodexDynamicTool(call("kelvra_delete", Json{{"paths", {"x"}}})));
    EXPECT_EQ(responseText(none), q("No files were moved"));
}

TEST_F(RemoteCodexToolsTest, RemoteToolsDelegateWithWorkspaceRelativePaths)
{
    // Leaves the turn open on purpose: the tool handler is registered only while the turn runs.
    codex->scripted.script = [](ScriptedAgentKernel &, const ScriptedAgentKernel::Turn &) {};
    // The same answer serves the preparation and both tool calls that follow.
    scriptDelegation("d1", {status("executed", "ok")});
    Json params{{"kernel_type", "codex"},
                {"text", "Go"},
                {"execution_environment",
                 {{"environment_id", "e"}, {"exec_server_url", "u"}, {"cwd", "C:\\work\\repo"}}}};
    const auto reply = startTask(
        dispatch->runReply(HostReplyCommand{workerCommand(std::move(params), q("c1"))}));
    ASSERT_TRUE(advanceUntil([&] { return codex->scripted.turns.size() == 1; }));
    // The handler is fetched the way the kernel would use it, by session. A session without one
    // gives an empty handler, hence the check before the first call.
    const CodexDynamicToolHandler handler = codex->toolHandlers.value(q("s1"));
    ASSERT_TRUE(handler);

    const JsonObject sent = drive(handler(call("kelvra_send_file", Json{{"path", "out\\sub/chart.png"}, {"caption", " c "}})));
    EXPECT_EQ(responseText(sent), q("ok"));
    // `path` is posted as `file_path` with forward slashes, and the caption is trimmed from ` c `
    // to `c`.
    EXPECT_EQ(toolRequests().last().json()["arguments"], Json({{"file_path", "out/sub/chart.png"}, {"caption", "c"}}));
    // `C:\WORK\repo\old.txt` lies under the working directory `C:\work\repo` when case is ignored,
    // so it is sent as `old.txt`; the relative `tmp` stays as it is.
    const JsonObject deleted = drive(handler(
        call("kelvra_delete", Json{{"paths", {"C:\\WORK\\repo\\old.txt", "tmp"}}, {"recursive", true}, {"reason", "r"}})));
    EXPECT_TRUE(toolSucceeded(deleted));
    EXPECT_EQ(toolRequests().last().json()["arguments"],
              Json({{"paths", {"old.txt", "tmp"}}, {"recursive", true}, {"reason", "r"}}));

    // Taken before the refused calls; the same count after them shows that none of them reached
    // the cloud.
    const int delegated = int(toolRequests().size());
    // A parent folder, the workspace root itself and another drive. These calls end with an
    // exception, not a failed response, and before any poll, so real time is enough to wait for
    // them.
    for (const char *escape : {"..\\secret.txt", "C:\\work\\repo", "D:\\elsewhere\\x"}) {
        const auto refused = startTask(handler(call("kelvra_send_file", Json{{"path", escape}})));
        ASSERT_TRUE(waitUntil([&] { return refused->done; }));
        ASSERT_TRUE(refused->error) << escape;
        EXPECT_EQ(errorMessage(refused->error), q("Remote Tovira tool path must stay inside the assigned workspace"));
    }
    // Project search and binding belong to the desktop. In a remote turn they answer with a text
    // and touch neither the cloud nor the desktop services, as the two checks after the loop show.
    for (const char *tool : {"kelvra_find_projects", "kelvra_propose_project_binding"}) {
        const JsonObject local = waitForTask(handler(call(tool, Json{{"query", "x"}, {"candidate_id", "y"}})));
        EXPECT_TRUE(responseText(local).endsWith(q("only available on a local desktop"))) << tool;
    }
    EXPECT_EQ(toolRequests().size(), delegated);
    EXPECT_TRUE(tools->journal.isEmpty());

    // Ends the open turn so that the reply finishes before the fixture is destroyed.
    codex->scripted.turns[0].handle.completion.complete(KernelTurnResult{q("completed"), {}, KernelFailureKind::none});
    ASSERT_TRUE(advanceUntil([&] { return reply->done; }));
}
