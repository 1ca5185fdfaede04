/*
 * Follows a turn from startTurn() to its result: the thread is started or resumed, turn/start is
 * sent, and a later turn/completed settles the handle's completion. The scripts fix the order in
 * which answers and notifications arrive, including a completion that overtakes the answer naming
 * its turn and an interrupt sent before that answer. The tests compare the requests sent, the
 * events raised, the diagnostic records and the stored thread binding. Many also check that the
 * session no longer counts as working, because a session left busy would refuse its next turn.
 */
#include "agent_kernel/codex/codex_kernel_adapter.h"

#include "codex_kernel_adapter_fixture.h"
#include "codex_scenario.h"

#include "support/environment_override.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using codex_scenario::roundTrip;
using codex_scenario::step;

namespace {

// The complete thread/start request of a new session. create() replaces "@CWD@" with the test's
// working folder. The instructions name the tools by their exact names, so a renamed tool has to
// change both in the text and in the list. Each tool schema forbids extra properties and requires
// its main argument.
const char kThreadStartExpected[] = R"({"expect": "thread/start", "params": {
  "cwd": "@CWD@",
  "model": "gpt-5",
  "approvalPolicy": "never",
  "sandbox": "danger-full-access",
  "ephemeral": false,
  "developerInstructions": "You are the AI engine inside Tovira, a cross-device computer assistant. Use kelvra_send_file whenever the user asks to receive a generated or existing file. It accepts every regular file type, including APKs, archives, documents, images, audio, video, and binaries. Use kelvra_delete for every file or directory deletion; do not run rm, del, rmdir, Remove-Item, git clean, or scripts that delete files directly. When the user asks you to find and bind a local project folder, call kelvra_find_projects first, then pass one returned candidate_id to kelvra_propose_project_binding. Never invent or submit a project path. The user must confirm the proposal in Tovira before the binding changes. Do not invent session, account, command, worker, or device identifiers; Tovira supplies them in code.",
  "dynamicTools": [
    {"type": "function", "name": "kelvra_send_file",
     "description": "Send one existing local file of any type, including APKs and other binaries, to the user in the current Tovira conversation.",
     "inputSchema": {"type": "object", "additionalProperties": false, "required": ["path"],
                     "properties": {"path": {"type": "string"}, "caption": {"type": "string"}}}},
    {"type": "function", "name": "kelvra_delete",
     "description": "Move one or more files or directories into Tovira Trash so the operation can be restored.",
     "inputSchema": {"type": "object", "additionalProperties": false, "required": ["paths"],
                     "properties": {"paths": {"type": "array", "items": {"type": "string"}, "minItems": 1},
                                    "recursive": {"type": "boolean"}, "reason": {"type": "string"}}}},
    {"type": "function", "name": "kelvra_find_projects",
     "description": "Search approved local roots for project folders and return short-lived candidate IDs. Use this before proposing a project binding.",
     "inputSchema": {"type": "object", "additionalProperties": false, "required": ["query"],
                     "properties": {"query": {"type": "string"}}}},
    {"type": "function", "name": "kelvra_propose_project_binding",
     "description": "Ask the user to bind the current Tovira conversation to one short-lived project candidate returned by kelvra_find_projects. This only creates a confirmation proposal.",
     "inputSchema": {"type": "object", "additionalProperties": false, "required": ["candidate_id"],
                     "properties": {"candidate_id": {"type": "string"}}}}
  ]}})";

// A resume names the stored thread and repeats the folder, the policies and the instructions, but
// this expectation lists no model and no tools. "excludeTurns" goes with the "metadata_only" field
// that the resume test checks in its record.
const char kThreadResumeExpected[] = R"({"expect": "thread/resume", "params": {
  "threadId": "thread-old",
  "excludeTurns": true,
  "cwd": "@CWD@",
  "approvalPolicy": "never",
  "sandbox": "danger-full-access",
  "developerInstructions": "You are the AI engine inside Tovira, a cross-device computer assistant. Use kelvra_send_file whenever the user asks to receive a generated or existing file. It accepts every regular file type, including APKs, archives, documents, images, audio, video, and binaries. Use kelvra_delete for every file or directory deletion; do not run rm, del, rmdir, Remove-Item, git clean, or scripts that delete files directly. When the user asks you to find and bind a local project folder, call kelvra_find_projects first, then pass one returned candidate_id to kelvra_propose_project_binding. Never invent or submit a project path. The user must confirm the proposal in Tovira before the binding changes. Do not invent session, account, command, worker, or device identifiers; Tovira supplies them in code."
  }})";

// A binding as an earlier run would have left it. The default version 3 is the one the adapter
// itself writes, as the first-turn test checks; passing 2 gives a binding too old to resume.
CodexThreadBinding storedBinding(qint64 protocolVersion = 3)
{
    CodexThreadBinding binding;
    binding.sessionId = QStringLiteral("session-1");
    binding.threadId = QStringLiteral("thread-old");
    binding.protocolVersion = protocolVersion;
    return binding;
}

} // namespace

// Goes through the whole path with padded and blank input, so the script shows what is cleaned up
// before sending and the store shows what is kept afterwards.
TEST_F(CodexKernelAdapterTest, FirstTurnShakesHandsStartsTheThreadAndCompletesOnce)
{
    // The file path is appended to the text while the image becomes an input item of its own. The
    // completion is sent twice on purpose, and roundTrip() at the end serves the settle() call
    // below.
    create(step(kThreadStartExpected) + step(R"({"reply": {"result": {"thread": {"id": "thread-1"}}}})")
           + step(R"({"expect": "turn/start", "params": {"threadId": "thread-1",
                 "input": [{"type": "text", "text": "Hello\n\nThe user attached these local files:\n- /tmp/a.txt"},
                           {"type": "localImage", "path": "/tmp/b.png"}],
                 "cwd": "@CWD@", "model": "gpt-5", "effort": "high", "clientUserMessageId": "cmd-1"}})")
           + step(R"({"reply": {"result": {"turn": {"id": "turn-1", "status": "inProgress"}}}})")
           + step(R"({"send": {"method": "turn/completed", "params": {"threadId": "thread-1", "turn": {"id": "turn-1", "status": "completed"}}}})")
           + step(R"({"send": {"method": "turn/completed", "params": {"threadId": "thread-1", "turn": {"id": "turn-1", "status": "completed"}}}})")
           + roundTrip());

    // Two starts at once launch one app server.
    auto first = startTask(adapter->start());
    // Begun before the first start has been waited for, so it has to share that start's process.
    auto second = startTask(adapter->start());
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    ASSERT_FALSE(first->error);
    ASSERT_FALSE(second->error);

    KernelTurnRequest turn = request();
    // The padding must not survive: thread/start, turn/start and the stored binding all hold
    // "gpt-5".
    turn.model = QStringLiteral(" gpt-5 ");
    turn.reasoningEffort = QStringLiteral("high");
    // The first path is trimmed to "/tmp/a.txt"; the second is blank and is dropped, so the prompt
    // lists one file, not an empty bullet.
    turn.filePaths = {QStringLiteral(" /tmp/a.txt "), QStringLiteral(" ")};
    turn.imagePaths = {QStringLiteral("/tmp/b.png")};
    const KernelTurnHandle handle = waitForTask(adapter->startTurn(turn));
    EXPECT_EQ(handle.threadId, "thread-1");
    EXPECT_EQ(handle.turnId, "turn-1");

    // The handle is returned once the turn is accepted; its end arrives separately through this
    // completion.
    const KernelTurnResult result = waitForTask(handle.completion.task());
    EXPECT_EQ(result, (KernelTurnResult{QStringLiteral("completed"), QString(), KernelFailureKind::none}));
    // The session is already free when the completion is delivered, so a caller may start the next
    // turn at once.
    EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));
    // The second turn/completed of the same turn is ignored.
    settle();
    ASSERT_EQ(eventsOf(KernelEventKind::turnStarted).size(), 1u);
    // The status matches the one in the turn/start answer.
    EXPECT_EQ(eventsOf(KernelEventKind::turnStarted)[0].status, "inProgress");
    const auto completed = eventsOf(KernelEventKind::turnCompleted);
    // Checked after settle(), when the duplicate has been handled too, so a second event would be
    // visible by now.
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].turnId, "turn-1");
    EXPECT_EQ(completed[0].sessionId, "session-1");
    EXPECT_EQ(completed[0].status, "completed");
    // Two explicit starts and one turn together used a single process.
    EXPECT_EQ(server->launches(), 1);

    const auto binding = waitForTask(store->read(QStringLiteral("session-1")));
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->threadId, "thread-1");
    // The folder is stored in its cleaned form, so a comparison with the raw path could fail on a
    // redundant separator.
    EXPECT_EQ(binding->cwd, QDir::cleanPath(cwd()));
    EXPECT_EQ(binding->modelId, "gpt-5");
    EXPECT_EQ(binding->protocolVersion, 3);
    EXPECT_EQ(recordsOf("kernel_started").size(), 1u);
}

// A stored thread has to be resumed once in a new process; after that the adapter treats it as
// loaded.
TEST_F(CodexKernelAdapterTest, ResumesAStoredThreadOnceThenSendsNoThreadRequest)
{
    create(step(kThreadResumeExpected) + step(R"({"reply": {"result": {"thread": {"id": "thread-old"}}}})")
           + step(R"({"expect": "turn/start"})") + step(R"({"reply": {"result": {"turn": {"id": "turn-1"}}}})")
           + step(R"({"send": {"method": "turn/completed", "params": {"threadId": "thread-old", "turn": {"id": "turn-1"}}}})")
           // The second turn goes straight to turn/start: the thread is loaded.
           + step(R"({"expect": "turn/start"})") + step(R"({"reply": {"result": {"turn": {"id": "turn-2"}}}})"));
    // The binding has to be in the store before the first turn, which looks there for a thread to
    // resume.
    waitForTask(store->write(storedBinding()));

    const KernelTurnHandle first = waitForTask(adapter->startTurn(request()));
    // The scripted notification has no status; the result still reads "completed". Waiting for it
    // also frees the session for the second turn.
    EXPECT_EQ(waitForTask(first.completion.task()).status, "completed");
    const KernelTurnHandle second = waitForTask(adapter->startTurn(request()));
    EXPECT_EQ(second.threadId, "thread-old");
    EXPECT_EQ(second.turnId, "turn-2");
    // The script would not fit a second resume, and the counts make the reason plain if one is
    // ever sent.
    EXPECT_EQ(received("thread/resume").size(), 1u);
    EXPECT_TRUE(received("thread/start").empty());
    const auto resumed = recordsOf("thread_resume_completed");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0]["fields"]["metadata_only"], true);
}

// An error saying that the thread does not exist is not fatal: the turn moves to a new thread, and
// the caller sees only the new id.
TEST_F(CodexKernelAdapterTest, UnresumableThreadStartsANewOneAndOverwritesTheBinding)
{
    create(step(R"({"expect": "thread/resume"})")
           + step(R"({"reply": {"error": {"code": -32600, "message": "no rollout found for thread"}}})")
           + step(R"({"expect": "thread/start"})") + step(R"({"reply": {"result": {"thread": {"id": "thread-new"}}}})")
           + step(R"({"expect": "turn/start"})") + step(R"({"reply": {"result": {"turn": {"id": "turn-1"}}}})"));
    waitForTask(store->write(storedBinding()));

    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    EXPECT_EQ(handle.threadId, "thread-new");
    // The store has to follow, or the next run would try to resume the missing thread again.
    EXPECT_EQ(waitForTask(store->read(QStringLiteral("session-1")))->threadId, "thread-new");
    const auto unrecoverable = recordsOf("thread_resume_unrecoverable");
    ASSERT_EQ(unrecoverable.size(), 1u);
    // The turn goes on, so the lost thread is logged as a warning and not as an error.
    EXPECT_EQ(unrecoverable[0]["level"], "warning");
    EXPECT_EQ(unrecoverable[0]["fields"]["rpc_code"], -32600);
}

// Unlike a missing thread, a thread held by another writer still exists. Starting a new one would
// abandon its conversation, so the turn fails and the binding is not replaced by a new thread.
TEST_F(CodexKernelAdapterTest, ActiveWriterConflictWithNothingToCleanUpFailsTheTurn)
{
    create(step(R"({"expect": "thread/resume"})")
           + step(R"({"reply": {"error": {"code": -32603, "message": "Thread thread-old already has an active writer"}}})"));
    waitForTask(store->write(storedBinding()));

    // The server's message reaches the caller unchanged.
    EXPECT_EQ(waitForError(adapter->startTurn(request())), "Thread thread-old already has an active writer");
    // With nothing to clean up there is no second attempt, and so no recovery record either.
    EXPECT_EQ(received("thread/resume").size(), 1u);
    EXPECT_TRUE(recordsOf("thread_writer_conflict_recovered").empty());
    ASSERT_EQ(recordsOf("thread_resume_failed").size(), 1u);
    // A start that fails while resuming must release the session it had claimed.
    EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));
}

// The version decides before any request is made: a binding of version 2 goes straight to
// thread/start, without a failed resume first.
TEST_F(CodexKernelAdapterTest, OldProtocolBindingIsNotResumed)
{
    create(step(R"({"expect": "thread/start"})") + step(R"({"reply": {"result": {"thread": {"id": "thread-new"}}}})")
           + step(R"({"expect": "turn/start"})") + step(R"({"reply": {"result": {"turn": {"id": "turn-1"}}}})"));
    // The thread id is the same as in the resume tests; only the version differs.
    waitForTask(store->write(storedBinding(2)));

    EXPECT_EQ(waitForTask(adapter->startTurn(request())).threadId, "thread-new");
    EXPECT_TRUE(received("thread/resume").empty());
}

// The server may report the end of a turn before it answers turn/start. At that moment the adapter
// cannot match turn-1 to a session's turn, so it has to keep the completion and apply it later.
TEST_F(CodexKernelAdapterTest, CompletionBeforeTheTurnStartAnswerIsAppliedOnceTheTurnIsBound)
{
    // The completion is sent ahead of the gate and the answer after it, which forces the unusual
    // order on every run.
    create(step(R"({"expect": "thread/start"})") + step(R"({"reply": {"result": {"thread": {"id": "thread-1"}}}})")
           + step(R"({"expect": "turn/start"})")
           + step(R"({"send": {"method": "turn/completed", "params": {"threadId": "thread-1", "turn": {"id": "turn-1", "status": "failed", "error": {"message": "boom"}}}}})")
           + step(R"({"waitFor": "turn-start-answer"})") + step(R"({"reply": {"result": {"turn": {"id": "turn-1"}}}})"));

    // Started without waiting, because the start cannot finish until the test opens the gate.
    auto started = startTask(adapter->startTurn(request()));
    // The completion is in hand before the answer that names its turn.
    ASSERT_TRUE(waitUntil([&] { return !recordsOf("turn_completed_received").empty(); }));
    // The completion alone must not finish the start: the turn id still has to come from the
    // answer.
    EXPECT_FALSE(started->done);
    server->release(QStringLiteral("turn-start-answer"));
    ASSERT_TRUE(waitUntil([&] { return started->done; }));
    ASSERT_FALSE(started->error);
    const KernelTurnHandle &handle = *started->value;
    // The kept completion has been applied by the time the caller gets the handle, so nothing more
    // needs to be awaited.
    ASSERT_TRUE(handle.completion.isCompleted());
    EXPECT_EQ(handle.completion.result(),
              (KernelTurnResult{QStringLiteral("failed"), QStringLiteral("boom"), KernelFailureKind::none}));
    // Listeners still see the natural order, started and then completed, although the messages
    // arrived the other way round.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, KernelEventKind::turnStarted);
    EXPECT_EQ(events[1].kind, KernelEventKind::turnCompleted);
    EXPECT_EQ(events[1].text, "boom");
    const auto accepted = recordsOf("turn_start_accepted");
    ASSERT_EQ(accepted.size(), 1u);
    // The record notes that the end came first, which explains a turn that seems to finish the
    // moment it is accepted.
    EXPECT_EQ(accepted[0]["fields"]["early_completion_received"], true);
    EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));
}

// An interrupt that comes too early to name a turn is remembered. When the answer brings turn-1,
// the adapter interrupts that turn and fails the start.
TEST_F(CodexKernelAdapterTest, InterruptWhileTurnStartIsInFlightInterruptsTheReportedTurn)
{
    create(step(R"({"expect": "thread/start"})") + step(R"({"reply": {"result": {"thread": {"id": "thread-1"}}}})")
           + step(R"({"expect": "turn/start"})") + step(R"({"waitFor": "turn-start-answer"})")
           + step(R"({"reply": {"result": {"turn": {"id": "turn-1"}}}})")
           + step(R"({"expect": "turn/interrupt", "params": {"threadId": "thread-1", "turnId": "turn-1"}})")
           + step(R"({"reply": {"result": {}}})"));

    auto started = startTask(adapter->startTurn(request()));
    // The server has read turn/start but is held at the gate, so the interrupt below falls exactly
    // between request and answer.
    ASSERT_TRUE(waitForReceived("turn/start", 1));
    // No physical turn is known yet: nothing to interrupt now.
    EXPECT_FALSE(waitForTask(adapter->interruptSession(QStringLiteral("session-1"))));
    server->release(QStringLiteral("turn-start-answer"));
    ASSERT_TRUE(waitUntil([&] { return started->done; }));
    // The server accepted the turn, yet the caller gets an error: otherwise it would hold a handle
    // to a turn it had already cancelled.
    ASSERT_TRUE(started->error);
    // The cancellation has its own exception type, so callers can tell it from a real failure.
    EXPECT_THROW(std::rethrow_exception(started->error), CodexTurnStartCancelled);
    // Awaited rather than checked at once, since the request may reach the server after the start
    // has failed.
    EXPECT_TRUE(waitForReceived("turn/interrupt", 1));
    EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));
    EXPECT_EQ(recordsOf("late_turn_start_interrupted").size(), 1u);
    // Listeners never hear of the turn, so they are not left waiting for its end.
    EXPECT_TRUE(eventsOf(KernelEventKind::turnStarted).empty());
}

// The session is claimed as soon as a start begins, not when the turn exists. The gate holds the
// first start at thread/start, before any turn has an id.
TEST_F(CodexKernelAdapterTest, SecondTurnOfABusySessionIsRefused)
{
    create(step(R"({"expect": "thread/start"})") + step(R"({"waitFor": "thread-start-answer"})")
           + step(R"({"reply": {"result": {"thread": {"id": "thread-1"}}}})") + step(R"({"expect": "turn/start"})")
           + step(R"({"reply": {"result": {"turn": {"id": "turn-1"}}}})"));

    auto first = startTask(adapter->startTurn(request()));
    ASSERT_TRUE(waitForReceived("thread/start", 1));
    // Refused inside the adapter: the script has one thread/start, which the first turn is using.
    EXPECT_EQ(waitForError(adapter->startTurn(request())), "This session already has an active Codex turn");
    server->release(QStringLiteral("thread-start-answer"));
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    // The refusal must not disturb the first start, which goes on to finish normally.
    EXPECT_FALSE(first->error);
}

// The script never ends the turn, so stop() has to settle it or the caller would wait forever.
TEST_F(CodexKernelAdapterTest, StopFailsRunningTurnsWithoutACompletionEvent)
{
    create(step(R"({"expect": "thread/start"})") + step(R"({"reply": {"result": {"thread": {"id": "thread-1"}}}})")
           + step(R"({"expect": "turn/start"})") + step(R"({"reply": {"result": {"turn": {"id": "turn-1"}}}})"));

    const KernelTurnHandle handle = waitForTask(adapter->startTurn(request()));
    waitForTask(adapter->stop());
    // Already settled when stop() returns, so no further waiting is needed.
    ASSERT_TRUE(handle.completion.isCompleted());
    EXPECT_EQ(handle.completion.result(), (KernelTurnResult{QStringLiteral("failed"),
                                                            QStringLiteral("Codex App Server stopped"),
                                                            KernelFailureKind::none}));
    // The turn's failure is reported through the handle only; code that listens for events alone
    // does not learn of it here.
    EXPECT_TRUE(eventsOf(KernelEventKind::turnCompleted).empty());
    EXPECT_FALSE(adapter->isSessionWorking(QStringLiteral("session-1")));
    const auto stopRequested = recordsOf("kernel_stop_requested");
    ASSERT_EQ(stopRequested.size(), 1u);
    // The turn is counted before it is failed, so the record shows how much work the stop cut
    // short.
    EXPECT_EQ(stopRequested[0]["fields"]["active_turns"], 1);
}

// Without a working folder the adapter derives one from the session id. An id such as "../escape"
// would then lead out of the intended place, so ids that are not a plain folder name are refused.
TEST_F(CodexKernelAdapterTest, SessionIdThatIsNotOneFolderNameFailsATurnWithoutWorkingFolder)
{
    // The folder of a turn without one lies under the temporary folder: here
    // the test's own.
    const QByteArray temp = folder.path().toUtf8();
    // All three variables are set because platforms differ in which one they read: TMPDIR on Unix,
    // TMP and TEMP on Windows. The objects live to the end of the test, so the override covers
    // every turn below.
    const EnvironmentOverride tmpdir("TMPDIR", temp);
    const EnvironmentOverride tmp("TMP", temp);
    const EnvironmentOverride tempVariable("TEMP", temp);
    // Stops the test if the override has no effect; otherwise the final check would look in the
    // wrong folder and pass for no reason.
    ASSERT_EQ(QDir::tempPath(), QDir(folder.path()).canonicalPath());
    create(QString());
    // Covers the two dot names, both kinds of separator, a colon, which marks a drive or a stream
    // on Windows, and a control character.
    for (const QString &sessionId :
         {QStringLiteral(".."), QStringLiteral("."), QStringLiteral("../escape"), QStringLiteral("a/b"),
          QStringLiteral("a\\b"), QStringLiteral("c:stream"), QStringLiteral("tab\tname")}) {
        SCOPED_TRACE(sessionId.toStdString());
        KernelTurnRequest turn = request(sessionId);
        // Clearing the folder that request() fills in is what makes the session id matter.
        turn.workingDirectory.clear();
        // Caught by hand because the type of the error matters as well as its text, and only the
        // start of the message is fixed.
        try {
            waitForTask(adapter->startTurn(turn));
            ADD_FAILURE() << "the turn started";
        } catch (const ArgumentError &error) {
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("sessionId cannot name a Codex working folder")));
        }
        // The refusal comes with the session released, as with other failed starts.
        EXPECT_FALSE(adapter->isSessionWorking(sessionId));
    }
    // No folder at all: neither one of the refused names nor one outside.
    EXPECT_FALSE(folder.exists(QStringLiteral("kelvra")));
    // The ids are refused before any thread is requested, so the server never sees them.
    EXPECT_TRUE(received("thread/start").empty());
}
