/*
 * Drives the worker command protocol through whole deliveries against fake neighbours and checks
 * what leaves it: acknowledgements in the sink, receipts posted to the finalize and result routes,
 * and the registry kept in the execution state. A test builds a JSON frame, deliver starts
 * handling it as a task, and settle runs the loop and the clock until the tasks are done. Tables
 * cover redelivery under the same or a new lease, unusable assignment generations and replacement
 * targets. Single tests cover the replacement deadline, an interrupt during the wait and
 * overlapping commands. The last test maps exceptions to command outcomes without the fixture.
 */
#include "services/execution_host/worker/worker_command_protocol.h"

#include "services/execution_host/worker/worker_interrupts.h"

#include "agent_kernel/kernel_turn.h"
#include "models/turn_failure_reason.h"
#include "services/codex_runtime/codex_runtime_unavailable_error.h"
#include "services/workspace/project_folder_unavailable_error.h"

#include "support/event_loop.h"
#include "support/execution_host_fixture.h"
#include "support/worker_command_frames.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The turn is written over whatever the caller put into params, and the session is fixed to s1. A
// null generation leaves its key out of the frame, so passing "t1" with nullptr gives a turn reply
// without a generation, while an empty turn with nullptr gives a reply that belongs to no turn.
Json replyFrame(const char *id, const char *lease, const char *turn = "t1", Json generation = 1,
                Json params = Json::object())
{
    params["turn_id"] = turn;
    Json frame{{"id", id}, {"session_id", "s1"}, {"command", "reply"}, {"lease_token", lease}, {"kernel_type", "codex"}};
    if (!generation.is_null())
        frame["execution_assignment_generation"] = std::move(generation);
    frame["params"] = std::move(params);
    return frame;
}

Json namedFrame(const char *id, const char *lease, const char *command)
{
    return Json{{"id", id}, {"session_id", "s1"}, {"command", command}, {"lease_token", lease}};
}

class WorkerCommandProtocolTest : public ExecutionHostFixture {
protected:
    WorkerCommandProtocolTest() { startReceipts(); }

    // Does not wait for the handling to end. The outcome is kept in handling, so a test can
    // deliver a second frame while the first is still under way.
    void deliver(const Json &frame) { handling.push_back(startTask(protocol.handleWorkerCommand(readFrame(frame)))); }
    bool allHandled() const
    {
        // True for an empty list, so settle passes at once when nothing was delivered. Outcomes
        // stay in the list, so a later settle covers the earlier frames too.
        return std::all_of(handling.begin(), handling.end(), [](const auto &task) { return task->done; });
    }
    // Runs the loop and the clock until every frame has been handled.
    bool settle() { return advanceUntil([&] { return allHandled(); }); }
    // Until the cloud has answered every post so far and no delivery is
    // under way.
    bool waitForAnswered(int posts)
    {
        // The number of posts alone is too early a signal, as a row may still be marked sending
        // then. Once no row is, a receipt answered 503 is waiting in the queue, which is the state
        // the new-lease cases need before their second frame.
        return waitForPosted(posts) && waitUntil([&] {
                   const auto stored = rows();
                   return std::none_of(stored.begin(), stored.end(),
                                       [](const Row &row) { return row.state == QLatin1String("sending"); });
               });
    }

    // Entries keep the order in which the sink received them. A frame refused without an
    // acknowledgement shows up as a missing entry: c1 under l1, then refused under l2, leaves just
    // "c1 l1".
    QStringList acks() const
    {
        QStringList found;
        for (const Json &ack : sink.ofType(QStringLiteral("worker_command_ack")))
            found.append(json::text(ack, "command_id") + QLatin1Char(' ') + json::text(ack, "lease_token"));
        return found;
    }
    // "finalize <id> <lease> <state> <final text or error>" or
    // "result <id> <lease> <status> <result>".
    QStringList postsSummary() const
    {
        QStringList found;
        for (const PostedReceipt &receipt : posted()) {
            const Json &body = receipt.body;
            const bool finalize = receipt.kind == QLatin1String("finalize");
            // Joining the two texts shows whichever one the body fills: a completed turn gives
            // "done", a failed one its error. If a body carried both, the joined text would no
            // longer match the expected line.
            QString detail = finalize ? json::text(body, "final_text") + json::text(body, "error_detail")
                                      : json::text(body, "result");
            found.append(receipt.kind + QLatin1Char(' ') + receipt.commandId + QLatin1Char(' ')
                         + json::text(body, "lease_token") + QLatin1Char(' ')
                         + json::text(body, finalize ? "state" : "status") + QLatin1Char(' ') + detail);
        }
        return found;
    }
    // Counts the replies that reached the fake commands. A health check or an unknown command
    // posts a result but leaves this at 0.
    int runs() const { return int(fakes.commands->replies.size()); }

    // The order of these members matters: protocol is built with a reference to interrupts, so
    // interrupts has to come first and is destroyed after it. The outcomes in handling are
    // destroyed before both.
    WorkerInterrupts interrupts{*state, sink, fakes.neighbours()};
    WorkerCommandProtocol protocol{*state, sink, interrupts, fakes.neighbours()};
    std::vector<std::shared_ptr<detail::TaskOutcome<void>>> handling;
};

// One action of a sequence, where kind decides which other field is read: deliver uses frame,
// release uses commandId, answered uses posts and settle uses none of them.
struct Step {
    enum Kind { deliver, release, answered, settle } kind;
    Json frame = {};
    const char *commandId = "";
    int posts = 0;
};

Step frame(Json frame)
{
    return {Step::deliver, std::move(frame)};
}
Step release(const char *commandId)
{
    return {Step::release, {}, commandId};
}
Step answered(int posts)
{
    return {Step::answered, {}, "", posts};
}
Step settled()
{
    return {Step::settle};
}

// Inputs come first, up to steps, and expectations follow. An empty logLine skips the log check,
// while empty acks or posts are still compared and mean that nothing was sent.
struct SequenceCase {
    const char *name;
    // Commands whose reply waits for a release step.
    QStringList gated;
    // The finalize route's answers, in order.
    QList<int> finalizeAnswers;
    // The result route's answers, in order.
    QList<int> resultAnswers;
    std::vector<Step> steps;
    QStringList acks;
    int runs;
    QStringList posts;
    QString logLine;
};

class CommandSequences : public ::testing::Test,
                         public WorkerCommandProtocolTest,
                         public ::testing::WithParamInterface<SequenceCase> {};

} // namespace

TEST_P(CommandSequences, AcknowledgeRunAndPostAsTheRegistryDecides)
{
    const SequenceCase &sequence = GetParam();
    // The gates have to be in place before the first delivery, or the reply could finish at once
    // and the in-flight cases would meet a command that has already ended.
    for (const QString &id : sequence.gated)
        fakes.commands->gate(id);
    // Turns statuses into scripted replies: {503, 200} makes the first post fail as busy and the
    // second one succeed.
    const auto answers = [](const QList<int> &statuses) {
        QList<FakeResponse> scripted;
        for (int status : statuses)
            scripted.append(FakeResponse::json(status, status < 300 ? R"({"ok":true})" : R"({"error":"busy"})"));
        return scripted;
    };
    scriptFinalize(answers(sequence.finalizeAnswers));
    scriptResult(answers(sequence.resultAnswers));

    for (const Step &step : sequence.steps) {
        switch (step.kind) {
        case Step::deliver:
            deliver(step.frame);
            break;
        case Step::release:
            // Asking for the gate by id again reaches the one set up before the steps. Completing
            // it lets the held reply end with the fake's usual outcome.
            fakes.commands->gate(QString::fromLatin1(step.commandId)).complete(fakes.commands->replyOutcome);
            break;
        case Step::answered:
            ASSERT_TRUE(waitForAnswered(step.posts));
            break;
        case Step::settle:
            ASSERT_TRUE(settle());
            break;
        }
    }
    // Cases that end on a delivery or a release still have work under way here. The comparisons
    // below also expect the second post that follows a 503.
    ASSERT_TRUE(settle());

    EXPECT_EQ(acks(), sequence.acks);
    EXPECT_EQ(runs(), sequence.runs);
    EXPECT_EQ(postsSummary(), sequence.posts);
    if (!sequence.logLine.isEmpty()) {
        EXPECT_TRUE(logLines().contains(sequence.logLine)) << logLines().join('\n').toStdString();
    }
    // A finalization posted again under another lease keeps its payload hash.
    QHash<QString, Json> hashes;
    for (const PostedReceipt &receipt : posted(QStringLiteral("finalize"))) {
        const Json hash = receipt.body["payload_sha256"];
        // The first post of a command finds no stored hash and is compared with its own, so it
        // passes; a later one is compared with the post before it. When l1 is followed by l2,
        // lease_token differs between the two bodies but the hash may not.
        EXPECT_EQ(hashes.value(receipt.commandId, hash), hash);
        hashes.insert(receipt.commandId, hash);
    }
}

// What a redelivery gets depends on how far the first delivery came. Take c1 under l1, answered
// 503, then c1 under l2: the reply is not run again, the second frame is acknowledged and the
// queued finalization goes out with l2. If that frame also changes the turn or the generation, it
// is logged without an acknowledgement and the second post keeps l1. While the reply is still
// running, a new lease is refused as well, but the same lease is acknowledged again. After the
// commit a new lease is acknowledged and nothing more is posted.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandSequences,
    ::testing::Values(
        SequenceCase{"same_frame_twice_in_flight",
                     {"c1"},
                     {},
                     {},
                     {frame(replyFrame("c1", "l1")), frame(replyFrame("c1", "l1")), release("c1")},
                     {"c1 l1", "c1 l1"},
                     1,
                     {"finalize c1 l1 completed done"},
                     "duplicate in-flight worker command acknowledged command_id=c1"},
        SequenceCase{"new_lease_while_the_finalization_is_queued",
                     {},
                     {503, 200},
                     {},
                     {frame(replyFrame("c1", "l1")), answered(1), frame(replyFrame("c1", "l2"))},
                     {"c1 l1", "c1 l2"},
                     1,
                     {"finalize c1 l1 completed done", "finalize c1 l2 completed done"},
                     {}},
        SequenceCase{"after_the_commit",
                     {},
                     {},
                     {},
                     {frame(replyFrame("c1", "l1")), settled(), frame(replyFrame("c1", "l2"))},
                     {"c1 l1", "c1 l2"},
                     1,
                     {"finalize c1 l1 completed done"},
                     {}},
        SequenceCase{"new_lease_while_running",
                     {"c1"},
                     {},
                     {},
                     {frame(replyFrame("c1", "l1")), frame(replyFrame("c1", "l2")), release("c1")},
                     {"c1 l1"},
                     1,
                     {"finalize c1 l1 completed done"},
                     "worker command rejected because its lease token changed command_id=c1"},
        SequenceCase{"changed_turn_id",
                     {},
                     {503, 200},
                     {},
                     {frame(replyFrame("c1", "l1")), answered(1), frame(replyFrame("c1", "l2", "t2"))},
                     {"c1 l1"},
                     1,
                     {"finalize c1 l1 completed done", "finalize c1 l1 completed done"},
                     "worker command receipt identity changed command_id=c1"},
        SequenceCase{"changed_generation",
                     {},
                     {503, 200},
                     {},
                     {frame(replyFrame("c1", "l1")), answered(1), frame(replyFrame("c1", "l2", "t1", 2))},
                     {"c1 l1"},
                     1,
                     {"finalize c1 l1 completed done", "finalize c1 l1 completed done"},
                     "worker command receipt identity changed command_id=c1"},
        SequenceCase{"unknown_command",
                     {},
                     {},
                     {},
                     {frame(namedFrame("c1", "l1", "frobnicate"))},
                     {"c1 l1"},
                     0,
                     {"result c1 l1 failed Unsupported operation: Unsupported execution command: frobnicate"},
                     {}},
        SequenceCase{"health_check",
                     {},
                     {},
                     {},
                     {frame(namedFrame("c1", "l1", "health_check"))},
                     {"c1 l1"},
                     0,
                     {"result c1 l1 executed ok"},
                     "worker command accepted command_id=c1 command=health_check"},
        // A turn reply whose finalization could never be built is refused
        // before it runs; the redelivery replays the refusal's result.
        SequenceCase{"turn_reply_without_generation_redelivered_while_its_result_is_queued",
                     {},
                     {},
                     {503, 200},
                     {frame(replyFrame("c1", "l1", "t1", nullptr)), answered(1),
                      frame(replyFrame("c1", "l2", "t1", nullptr))},
                     {"c1 l1", "c1 l2"},
                     0,
                     {"result c1 l1 failed FormatException: worker turn finalization is missing assignment generation",
                      "result c1 l2 failed FormatException: worker turn finalization is missing assignment generation"},
                     "worker command refused because its assignment generation is invalid command_id=c1"},
        // Without a turn a reply ends in a command result, which needs no
        // generation.
        SequenceCase{"reply_without_turn_or_generation_runs",
                     {},
                     {},
                     {},
                     {frame(replyFrame("c1", "l1", "", nullptr))},
                     {"c1 l1"},
                     1,
                     {"result c1 l1 executed done"},
                     {}},
        SequenceCase{"replacement_without_replaced_turn",
                     {},
                     {},
                     {},
                     {frame(replyFrame("c1", "l1", "t1", 1,
                                       Json{{"replaced_commands", Json::array({Json{{"command_id", "c0"},
                                                                                    {"session_id", "s1"},
                                                                                    {"turn_id", "t0"},
                                                                                    {"worker_id", "w1"}}})}}))},
                     {"c1 l1"},
                     0,
                     {"finalize c1 l1 failed FormatException: replacement target identity mismatch"},
                     {}},
        SequenceCase{"replacement_entry_not_an_object",
                     {},
                     {},
                     {},
                     {frame(replyFrame("c1", "l1", "t1", 1,
                                       Json{{"replaces_turn_id", "t0"}, {"replaced_commands", Json::array({"c0"})}}))},
                     {"c1 l1"},
                     0,
                     {"finalize c1 l1 failed FormatException: invalid replacement target"},
                     {}},
        SequenceCase{"replacement_of_another_worker_waits_for_nothing",
                     {},
                     {},
                     {},
                     {frame(replyFrame("c1", "l1", "t1", 1,
                                       Json{{"replaces_turn_id", "t0"},
                                            {"replaced_commands", Json::array({Json{{"command_id", "c0"},
                                                                                    {"session_id", "s1"},
                                                                                    {"turn_id", "t0"},
                                                                                    {"worker_id", "w2"}}})}}))},
                     {"c1 l1"},
                     1,
                     {"finalize c1 l1 completed done"},
                     {}}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

class RefusedGenerations : public ::testing::Test,
                           public WorkerCommandProtocolTest,
                           public ::testing::WithParamInterface<const char *> {};

} // namespace

TEST_P(RefusedGenerations, ATurnReplyThatCouldNeverBeFinalizedIsRefusedWithAResultOnEveryDelivery)
{
    // Parsing keeps the JSON kind, so the quoted "-5" stays a text and null makes replyFrame drop
    // the key. The values fail in different ways: 0.5 is cut to 0, 1e308 fits no integer and reads
    // as 0, and -5 is read as it stands but cannot serve as a generation.
    const Json generation = Json::parse(GetParam());
    deliver(replyFrame("c1", "l1", "t1", generation));
    // The first refusal has to be committed before l2 arrives. A redelivery while the result is
    // still queued would post it again under the new lease, as the sequence with {503, 200} on the
    // result route shows.
    ASSERT_TRUE(settle());
    deliver(replyFrame("c1", "l2", "t1", generation));
    ASSERT_TRUE(settle());

    EXPECT_EQ(runs(), 0);
    EXPECT_EQ(acks(), (QStringList{QStringLiteral("c1 l1"), QStringLiteral("c1 l2")}));
    // The cloud committed the refusal; the redelivery is acknowledged and
    // nothing is posted again.
    EXPECT_EQ(postsSummary(), QStringList{QStringLiteral(
                                  "result c1 l1 failed FormatException: worker turn finalization is missing "
                                  "assignment generation")});
    EXPECT_TRUE(posted(QStringLiteral("finalize")).isEmpty());
    // A refused command may leave nothing registered, or the session would go on showing as
    // working for a reply that did not run.
    EXPECT_FALSE(state->isSessionWorking(QStringLiteral("s1")));
    EXPECT_TRUE(state->executions.isEmpty());
}

// null stands for a frame without one.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedGenerations,
                         ::testing::Values("null", "0", "-5", "\"-5\"", "1e308", "\"abc\"", "0.5", "[1]"));

namespace {

class CommandProtocol : public ::testing::Test, public WorkerCommandProtocolTest {
protected:
    // A running Codex command c0 whose kernel turn the agent has not
    // accepted yet, so an interrupt cannot stop it.
    void runStubbornCommand()
    {
        // Registered by hand under both the command id and the session, since no frame started it.
        // Nothing in these tests clears running, so a command that replaces c0 waits until the
        // deadline passes or it is interrupted itself.
        auto target = std::make_shared<WorkerCommandExecution>();
        target->commandId = QStringLiteral("c0");
        target->leaseToken = QStringLiteral("l0");
        target->sessionId = QStringLiteral("s1");
        target->turnId = QStringLiteral("t0");
        target->kernelType = QStringLiteral("codex");
        target->running = true;
        target->kernelStarted = true;
        state->executions.insert(QStringLiteral("c0"), target);
        state->activeCommands.insert(QStringLiteral("s1"), {QStringLiteral("c0"), QStringLiteral("l0")});
    }
    static Json replacing()
    {
        // The entry agrees with c0 as registered above and names w1, the worker under test. An
        // entry for w2 would not be waited for.
        return Json{{"replaces_turn_id", "t0"},
                    {"replaced_commands", Json::array({Json{{"command_id", "c0"},
                                                            {"session_id", "s1"},
                                                            {"turn_id", "t0"},
                                                            {"kernel_type", "codex"},
                                                            {"worker_id", "w1"}}})}};
    }
};

} // namespace

TEST_F(CommandProtocol, AReplacedCommandThatIgnoresItsInterruptFailsTheNewOneAfterThirtySeconds)
{
    runStubbornCommand();
    deliver(replyFrame("c1", "l1", "t1", 1, replacing()));

    // Read straight after deliver, with no turn of the loop in between, so the interrupt has to go
    // out while the frame is first being handled. Its request id is built from the replacing
    // command c1, not from c0.
    const QList<Json> results = sink.ofType(QStringLiteral("worker_interrupt_result"));
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0]["request_id"], "replace_c1");
    EXPECT_EQ(results[0]["accepted"], false);
    // The interrupt was not accepted, yet the request to cancel is still recorded on c0.
    EXPECT_TRUE((*state->executions.find(QStringLiteral("c0")))->cancelRequested);

    // One second short of the deadline the new command must still be waiting; settle then moves
    // the clock past it. Using the constant keeps this check right if the deadline changes.
    clock.advance(WorkerCommandProtocol::kReplacementDeadline - std::chrono::seconds(1));
    drainEvents();
    EXPECT_FALSE(allHandled());
    ASSERT_TRUE(settle());
    EXPECT_EQ(runs(), 0);
    // "Bad state: " is how a StateError begins as text. The Chinese message says that the previous
    // model task could not be stopped, that the new message was not run and that the state of the
    // executing side should be checked.
    EXPECT_EQ(postsSummary(), QStringList{QStringLiteral(
                                  "finalize c1 l1 failed Bad state: 上一模型任务未能停止，新消息未执行，请检查执行端状态。")});
    // The reason goes with it, for the chat to explain.
    EXPECT_EQ(json::text(posted().front().body, "error_code"), QStringLiteral("previous_turn_still_running"));
    // The interrupt went out once for the target's one turn.
    EXPECT_EQ(sink.ofType(QStringLiteral("worker_interrupt_result")).size(), 1);
}

TEST_F(CommandProtocol, ACommandInterruptedWhileWaitingForReplacedOnesEndsWithoutRunning)
{
    runStubbornCommand();
    deliver(replyFrame("c1", "l1", "t1", 1, replacing()));
    // Names the waiting command c1 with the turn, kernel and generation its own frame carried. c0
    // stays running throughout, so the wait cannot end because the target stopped.
    waitForTask(interrupts.handleWorkerInterrupt(WorkerInterruptRequest::fromJson(Json{{"request_id", "r1"},
                                                                                       {"session_id", "s1"},
                                                                                       {"kernel_type", "codex"},
                                                                                       {"command_id", "c1"},
                                                                                       {"turn_id", "t1"},
                                                                                       {"assignment_generation", 1}})));
    EXPECT_EQ(sink.ofType(QStringLiteral("worker_interrupt_result")).back()["accepted"], true);

    ASSERT_TRUE(settle());
    EXPECT_EQ(runs(), 0);
    // The state interrupted shows that the request ended the wait. Had the deadline done so, the
    // post would be a failure with the error of the test above.
    EXPECT_EQ(postsSummary(), QStringList{QStringLiteral("finalize c1 l1 interrupted replaced before kernel startup")});
}

TEST_F(CommandProtocol, OverlappingCommandsOfASessionEndTheirWorkStateInTurn)
{
    QList<LocalAgentWorkState> published;
    const BroadcastSubscription subscription =
        state->localAgentWorkStates().listen([&](const LocalAgentWorkState &s) { published.append(s); });
    fakes.commands->gate(QStringLiteral("c1"));
    fakes.commands->gate(QStringLiteral("c2"));
    deliver(replyFrame("c1", "l1", "t1"));
    deliver(replyFrame("c2", "l2", "t2"));
    EXPECT_TRUE(state->isSessionWorking(QStringLiteral("s1")));

    fakes.commands->gate(QStringLiteral("c1")).complete(fakes.commands->replyOutcome);
    // Waits for a published state and not with settle, because c2 is still held by its gate. The
    // end of c1 brings the third state: the session keeps working, t2 is its turn and t1 appears
    // in the last field.
    ASSERT_TRUE(waitUntil([&] { return published.size() == 3; }));
    EXPECT_EQ(published[2], (LocalAgentWorkState{QStringLiteral("s1"), true, QStringLiteral("t2"), QStringLiteral("t1")}));
    fakes.commands->gate(QStringLiteral("c2")).complete(fakes.commands->replyOutcome);
    ASSERT_TRUE(settle());
    EXPECT_EQ(published.back(), (LocalAgentWorkState{QStringLiteral("s1"), false, QStringLiteral("t2"), {}}));
    EXPECT_FALSE(state->isSessionWorking(QStringLiteral("s1")));
    // Both receipts committed: nothing of either stays registered.
    EXPECT_TRUE(state->executions.isEmpty());
    EXPECT_TRUE(state->activeReplyTurns.isEmpty());
}

// A command's failure becomes its outcome: a failure with a reason the
// screens explain sends the reason and what it names beside the technical
// detail; any other failure sends the detail alone.
TEST(CommandFailureOutcome, AFailureWithAReasonSendsItBesideItsDetail)
{
    // An empty code with an empty object stands for a failure without a reason. The detail also
    // labels the case in the test output.
    struct Case {
        std::exception_ptr failure;
        ExecutionHostCommandState state;
        const char *detail;
        const char *code;
        Json parameters;
    };
    // The expected detail is the text form of the exception. Missing runtimes, agents and models
    // read "Bad state: " plus their message, just as a plain StateError does, while the folder
    // error is its bare message. Cancellation is the one case here that ends as interrupted.
    const Case cases[] = {
        {std::make_exception_ptr(ProjectFolderUnavailableError(QStringLiteral("gone"), QStringLiteral("/home/u/p"))),
         ExecutionHostCommandState::failed, "gone", "project_folder_unavailable",
         Json{{"path", "/home/u/p"}}},
        {std::make_exception_ptr(CodexRuntimeUnavailableError(QStringLiteral("no codex"))),
         ExecutionHostCommandState::failed, "Bad state: no codex", "codex_unavailable", Json::object()},
        {std::make_exception_ptr(agentUnavailableError(QStringLiteral("no node"), QStringLiteral("Claude Code"))),
         ExecutionHostCommandState::failed, "Bad state: no node", "agent_unavailable", Json{{"agent", "Claude Code"}}},
        {std::make_exception_ptr(modelUnavailableError(QStringLiteral("no such model"), QStringLiteral("m-9"))),
         ExecutionHostCommandState::failed, "Bad state: no such model", "model_unavailable", Json{{"model", "m-9"}}},
        {std::make_exception_ptr(StateError(QStringLiteral("something else"))), ExecutionHostCommandState::failed,
         "Bad state: something else", "", Json::object()},
        {std::make_exception_ptr(KernelTurnCancelledException()), ExecutionHostCommandState::interrupted,
         "Agent task cancelled before model execution", "", Json::object()},
    };
    for (const Case &failed : cases) {
        SCOPED_TRACE(failed.detail);
        // The outcome has to come from the type or data of the exception, not from its text: "Bad
        // state: no codex" gets a code, while "Bad state: something else" gets none.
        const ExecutionHostCommandOutcome outcome = WorkerCommandProtocol::failedOutcome(failed.failure);
        EXPECT_EQ(outcome.state, failed.state);
        EXPECT_EQ(outcome.error, QString::fromUtf8(failed.detail));
        EXPECT_EQ(outcome.errorCode, QString::fromUtf8(failed.code));
        EXPECT_EQ(outcome.errorParameters.json(), failed.parameters);
    }
}
