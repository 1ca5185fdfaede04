/*
 * Checks how an interrupt request is matched to a running command, and how it is then passed to
 * that command's kernel and answered. The first tests cover the plain functions that compare a
 * target with an identity, merge the request's two levels into one target, and build the identity
 * sent back. The later ones run WorkerInterrupts against a shared state, fake kernels and a
 * recording sink. They compare the kernel call, the cancel flag and the worker_interrupt_result
 * frame.
 */
#include "services/execution_host/worker/worker_interrupts.h"

#include "core/errors.h"

#include "support/event_loop.h"
#include "support/execution_host_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// One target to compare with kIdentity, and whether the two must match.
struct MatchCase {
    const char *name;
    Json target;
    bool matches;
};

// The identity of the execution. Its generation is a number, whereas some targets below send it as
// text.
const Json kIdentity{{"session_id", "s1"}, {"command_id", "c1"}, {"turn_id", "t1"}, {"assignment_generation", 2}};

class InterruptMatching : public ::testing::TestWithParam<MatchCase> {};

} // namespace

TEST_P(InterruptMatching, NamesAnExecutionOnlyByEveryKeyItHas)
{
    EXPECT_EQ(executionHostInterruptMatches(GetParam().target, kIdentity), GetParam().matches);
}

// A match needs the four keys, with equal values after trimming: " s1 " equals "s1", and the text
// "2" equals the number 2. A key that is absent or blank is a mismatch rather than a wildcard, so
// a target without turn_id cannot stop whichever turn happens to run.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptMatching,
    ::testing::Values(
        MatchCase{"all_keys", Json{{"session_id", "s1"}, {"command_id", "c1"}, {"turn_id", "t1"}, {"assignment_generation", 2}},
                  true},
        MatchCase{"generation_as_text_and_blanks",
                  Json{{"session_id", " s1 "}, {"command_id", "c1"}, {"turn_id", "t1"}, {"assignment_generation", "2"}},
                  true},
        MatchCase{"without_turn", Json{{"session_id", "s1"}, {"command_id", "c1"}, {"assignment_generation", 2}}, false},
        MatchCase{"without_generation", Json{{"session_id", "s1"}, {"command_id", "c1"}, {"turn_id", "t1"}}, false},
        MatchCase{"other_turn",
                  Json{{"session_id", "s1"}, {"command_id", "c1"}, {"turn_id", "t2"}, {"assignment_generation", 2}},
                  false},
        MatchCase{"without_session", Json{{"command_id", "c1"}, {"turn_id", "t1"}, {"assignment_generation", 2}}, false},
        MatchCase{"blank_command",
                  Json{{"session_id", "s1"}, {"command_id", " "}, {"turn_id", "t1"}, {"assignment_generation", 2}},
                  false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(InterruptTargetTest, MergesTheTopLevelUnderTheTargetAndRefusesConflicts)
{
    // Only the identifying keys survive the merge: request_id from the top level and "other" from
    // the target are dropped. command_id stands on both levels as " c1" and "c1", which agree once
    // trimmed, and the result holds the trimmed form.
    EXPECT_EQ(executionHostInterruptTarget(Json{{"request_id", "r1"},
                                                {"session_id", "s1"},
                                                {"command_id", " c1"},
                                                {"target", {{"command_id", "c1"}, {"turn_id", "t1"}, {"other", 1}}}}),
              (Json{{"session_id", "s1"}, {"command_id", "c1"}, {"turn_id", "t1"}}));

    struct Case {
        Json request;
        const char *error;
    };
    // A key sent as null still counts as sent, so null against "t1" is a conflict, while a key
    // absent from one level is simply taken from the other. A target that is not an object is
    // refused as a whole.
    const Case refused[] = {
        {Json{{"command_id", "c1"}, {"target", {{"command_id", "c2"}}}}, "interrupt target conflicts with command_id"},
        {Json{{"turn_id", nullptr}, {"target", {{"turn_id", "t1"}}}}, "interrupt target conflicts with turn_id"},
        {Json{{"target", "c1"}}, "interrupt target must be an object"},
    };
    for (const Case &c : refused) {
        try {
            executionHostInterruptTarget(c.request);
            // Reached only when nothing was thrown, so a request accepted by mistake fails the
            // test and is printed.
            ADD_FAILURE() << c.request.dump();
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), QString::fromLatin1(c.error));
        }
    }
    // The same null on both sides is no conflict.
    EXPECT_NO_THROW(executionHostInterruptTarget(Json{{"turn_id", nullptr}, {"target", {{"turn_id", nullptr}}}}));
}

TEST(InterruptIdentityTest, TakesTheSessionOnlyFromAMatchedCommandAndTheRestAsSent)
{
    // The generation is text here and a number in kIdentity, which shows whose value ends up in
    // the answer. Without a matched identity session_id is left out, although the target names
    // one. With it the session is added, and the generation stays "2" as the sender wrote it.
    const Json target{{"session_id", "s1"}, {"command_id", "c1"}, {"turn_id", "t1"}, {"assignment_generation", "2"}};
    EXPECT_EQ(executionHostInterruptIdentity(target),
              (Json{{"command_id", "c1"}, {"turn_id", "t1"}, {"assignment_generation", "2"}}));
    EXPECT_EQ(executionHostInterruptIdentity(target, kIdentity),
              (Json{{"session_id", "s1"}, {"command_id", "c1"}, {"turn_id", "t1"}, {"assignment_generation", "2"}}));
}

namespace {

// One execution, one request and the expected answer. An empty requestKernel leaves kernel_type
// out of the request, an empty error means the answer must have no error key, and activeIsAnother
// makes c9 the active command of s1 in place of c1.
struct KernelCase {
    const char *name;
    const char *executionKernel;
    const char *requestKernel;
    bool kernelStarted;
    bool hasHandle;
    bool activeIsAnother;
    bool openCodeBinding;
    bool accepted;
    const char *error;
    // The call the kernel got, if any.
    const char *call;
};

class InterruptKernels : public ::testing::Test,
                         public ExecutionHostFixture,
                         public ::testing::WithParamInterface<KernelCase> {
protected:
    // Built from the state, sink and fakes of the base fixture, which exist before this member
    // does.
    WorkerInterrupts interrupts{*state, sink, fakes.neighbours()};
};

} // namespace

TEST_P(InterruptKernels, SetTheCancelFlagAndAnswerOnce)
{
    const KernelCase &c = GetParam();
    auto execution = std::make_shared<WorkerCommandExecution>();
    execution->commandId = QStringLiteral("c1");
    execution->sessionId = QStringLiteral("s1");
    execution->turnId = QStringLiteral("t1");
    execution->assignmentGeneration = 2;
    execution->kernelType = QString::fromLatin1(c.executionKernel);
    execution->running = true;
    execution->kernelStarted = c.kernelStarted;
    // Without a handle the execution has no thread or turn id by which a kernel could be told what
    // to interrupt.
    if (c.hasHandle)
        execution->turnHandle = KernelTurnHandle{QStringLiteral("th1"), QStringLiteral("tu1"), {}};
    state->executions.insert(QStringLiteral("c1"), execution);
    state->activeCommands.insert(QStringLiteral("s1"),
                                 {c.activeIsAnother ? QStringLiteral("c9") : QStringLiteral("c1"), QStringLiteral("l")});
    if (c.openCodeBinding)
        fakes.openCode->bindings.insert(QStringLiteral("s1"));
    // Set for each case, but only the one that calls interruptTurn on this fake runs into it.
    fakes.claude->interruptFailure = QStringLiteral("Unknown or ambiguous active kernel turn");

    // The blanks around r1 and the generation as text must not prevent a match; the answer is
    // expected to carry the trimmed "r1".
    Json request{{"request_id", " r1 "}, {"session_id", "s1"}, {"command_id", "c1"}, {"turn_id", "t1"},
                 {"assignment_generation", "2"}};
    if (*c.requestKernel)
        request["kernel_type"] = c.requestKernel;
    waitForTask(interrupts.handleWorkerInterrupt(WorkerInterruptRequest::fromJson(request)));

    // Exactly one answer is due, whether the interrupt was accepted, declined or failed.
    const QList<Json> results = sink.ofType(QStringLiteral("worker_interrupt_result"));
    ASSERT_EQ(results.size(), 1);
    const Json &result = results[0];
    EXPECT_EQ(result["request_id"], "r1");
    EXPECT_EQ(result["accepted"], c.accepted);
    if (*c.error) {
        EXPECT_EQ(result["error"], c.error);
    } else {
        EXPECT_FALSE(result.contains("error"));
    }
    // A matched command names its session; the rest is the request's own.
    const bool matched = std::string(c.executionKernel) == (*c.requestKernel ? c.requestKernel : "kelvra");
    const Json identity = matched ? Json{{"session_id", "s1"}, {"command_id", "c1"}, {"turn_id", "t1"},
                                         {"assignment_generation", "2"}}
                                  : Json{{"command_id", "c1"}, {"turn_id", "t1"}, {"assignment_generation", "2"}};
    EXPECT_EQ(result["target"], identity);
    EXPECT_EQ(result["session_id"], "s1");
    // The flag follows the match alone, not the outcome. In another_native_command the request
    // ends in an error, yet the flag is set, because c1 itself was found.
    EXPECT_EQ(execution->cancelRequested, matched);
    // The whole journal is compared, so an extra call to another neighbour fails the case too.
    const QStringList calls = *fakes.journal;
    EXPECT_EQ(calls, *c.call ? QStringList{QString::fromLatin1(c.call)} : QStringList{});
}

// Before the kernel has started, the flag alone is enough and the request is accepted without a
// call. The same holds for still_preparing_its_turn, where c9 is active and aborting the session
// would hit the wrong command. Afterwards the kernel decides: some need a handle, one gets only
// the session, others the handle's two ids. A refusal may come without an error, as when
// abortSession finds no binding, while a thrown failure is reported with its type as a prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptKernels,
    ::testing::Values(
        KernelCase{"before_the_kernel_started", "codex", "codex", false, false, false, false, true, "", ""},
        KernelCase{"codex_without_a_handle", "codex", "codex", true, false, false, false, false, "", ""},
        KernelCase{"still_preparing_its_turn", "kelvra", "kelvra", true, false, true, true, true, "", ""},
        KernelCase{"codex_with_a_handle", "codex", "codex", true, true, false, false, true, "",
                   "codex.interruptSession s1"},
        KernelCase{"claude_without_a_handle", "claude_code", "claude_code", true, false, false, false, true, "", ""},
        KernelCase{"devin_with_a_handle", "devin", "devin", true, true, false, false, true, "",
                   "devin.interruptTurn th1 tu1"},
        KernelCase{"scoped_kernel_without_that_turn", "claude_code", "claude_code", true, true, false, false, false,
                   "Bad state: Unknown or ambiguous active kernel turn", "claude.interruptTurn th1 tu1"},
        KernelCase{"opencode_without_a_binding", "kelvra", "", true, false, false, false, false, "",
                   "openCode.abortSession s1"},
        KernelCase{"opencode_with_a_binding", "kelvra", "kelvra", true, false, false, true, true, "",
                   "openCode.abortSession s1"},
        KernelCase{"kernel_type_absent_for_codex", "codex", "", true, true, false, false, false,
                   "FormatException: interrupt target is not an active command", ""},
        KernelCase{"another_native_command", "codex", "codex", true, true, true, false, false,
                   "FormatException: interrupt target is not the native command", ""}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

class InterruptRequests : public ::testing::Test, public ExecutionHostFixture {
protected:
    WorkerInterrupts interrupts{*state, sink, fakes.neighbours()};
};

} // namespace

TEST_F(InterruptRequests, RefusedRequestsAreAnsweredWithTheirError)
{
    struct Case {
        Json request;
        const char *error;
    };
    // No execution is registered in this fixture, so the last request is well formed and still
    // finds no command. The others fail earlier, on a missing session and on a target that is a
    // number.
    const Case cases[] = {
        {Json{{"request_id", "r1"}, {"command_id", "c1"}}, "FormatException: interrupt session and request id required"},
        {Json{{"request_id", "r1"}, {"session_id", "s1"}, {"target", 3}},
         "FormatException: interrupt target must be an object"},
        {Json{{"request_id", "r1"}, {"session_id", "s1"}, {"command_id", "gone"}},
         "FormatException: interrupt target is not an active command"},
    };
    for (const Case &c : cases) {
        waitForTask(interrupts.handleWorkerInterrupt(WorkerInterruptRequest::fromJson(c.request)));
        // Results pile up in the sink over the loop, so the newest one belongs to this case.
        const Json result = sink.ofType(QStringLiteral("worker_interrupt_result")).back();
        EXPECT_EQ(result["accepted"], false);
        EXPECT_EQ(result["error"], c.error);
    }
    // Three requests give three answers: even the one without a session is answered.
    EXPECT_EQ(sink.ofType(QStringLiteral("worker_interrupt_result")).size(), 3);
    EXPECT_TRUE(logLines().back().startsWith(QStringLiteral("worker interrupt failed session_id=s1 error=")));
}
