/*
 * Runs the recovery coordinator against scripted callbacks and compares the exact order of its
 * calls. RecoveryScript says what the callbacks answer, RecoveryRun collects what they were asked,
 * and runRecovery wires the two together and waits for the end. An attempt's result is a single
 * word, so overflow, completion and interruption are plain text comparisons. The table covers the
 * ways a run can end, and a separate test covers the prompts and a first attempt that raises.
 */
#include "services/execution_host/replies/context_recovery_coordinator.h"

#include "core/errors.h"

#include "support/event_loop.h"
#include "support/text_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

// The result of an attempt: its status word alone.
using RecoveryWord = QString;

// What the scripted callbacks answer, and the journal of every call.
struct RecoveryScript {
    // Used up from the front, one word for each attempt that returns. A script needs as many words
    // as attempts, because takeFirst() must not be called on an empty list.
    QStringList attemptWords;
    bool canRecover = true;
    // Must be set whenever beginRecovery is reached without beginFailure, since scriptedBegin
    // dereferences it unchecked.
    std::optional<ContextRecoveryRecord> record;
    // beginRecovery raises this instead.
    std::optional<QString> beginFailure;
    bool stopDuringReset = false;
    bool firstAttemptRaises = false;
};

// What one run left behind. Either result or error is set: a raised AppError leaves result empty.
struct RecoveryRun {
    QStringList journal;
    std::optional<RecoveryWord> result;
    std::optional<QString> error;
    QStringList prompts;
};

// The script and run come in by value, so the coroutine frame holds its own shared pointers for as
// long as the task lives.
QCoro::Task<RecoveryWord> scriptedAttempt(std::shared_ptr<RecoveryScript> script, std::shared_ptr<RecoveryRun> run,
                                  QString prompt, QString attemptId)
{
    // Journalled before the possible throw, so a failed start still shows up as "run c1".
    run->journal.append(QStringLiteral("run ") + attemptId);
    run->prompts.append(prompt);
    if (script->firstAttemptRaises)
        throw StateError(QStringLiteral("agent failed to start"));
    co_return script->attemptWords.takeFirst();
}

QCoro::Task<void> journalled(std::shared_ptr<RecoveryRun> run, QString line)
{
    run->journal.append(line);
    co_return;
}

QCoro::Task<ContextRecoveryRecord> scriptedBegin(std::shared_ptr<RecoveryScript> script,
                                                 std::shared_ptr<RecoveryRun> run)
{
    // Written before the failure is raised, so a refused snapshot still leaves "begin" in the
    // journal.
    run->journal.append(QStringLiteral("begin"));
    if (script->beginFailure)
        throw FormatError(*script->beginFailure);
    co_return *script->record;
}

// The one combination that lets recovery go ahead: newly created and still in snapshot_created.
// The AlreadyAttempted and RecordInAnotherState rows each change one half of it and are turned
// away.
ContextRecoveryRecord freshRecord()
{
    ContextRecoveryRecord record;
    record.recoveryId = QStringLiteral("r1");
    record.state = QStringLiteral("snapshot_created");
    record.snapshotJson = QStringLiteral(R"({"session_id":"s1","version":1,"turns":[]})");
    record.created = true;
    return record;
}

RecoveryRun runRecovery(RecoveryScript given)
{
    // Shared because the callbacks move into the coordinator while this function still reads the
    // run. The script is changed too, as attempts take their words from it.
    auto script = std::make_shared<RecoveryScript>(std::move(given));
    auto run = std::make_shared<RecoveryRun>();
    // Read by shouldStop and set only from resetRuntime, which lets a row cancel in the middle of
    // the sequence instead of before it.
    auto stop = std::make_shared<bool>(false);
    ContextRecoveryCallbacks<RecoveryWord> callbacks;
    callbacks.runAttempt = [script, run](QString prompt, QString id) { return scriptedAttempt(script, run, prompt, id); };
    callbacks.shouldStop = [stop] { return *stop; };
    callbacks.stoppedResult = [] { return QStringLiteral("stopped"); };
    // The reason is handed back unchanged as the result, so a row can compare it directly with
    // texts such as "context_recovery_exhausted".
    callbacks.failureResult = [](QString reason) { return reason; };
    callbacks.isContextOverflow = [](const RecoveryWord &w) { return w == u"overflow"; };
    callbacks.isCompleted = [](const RecoveryWord &w) { return w == u"completed"; };
    callbacks.isInterrupted = [](const RecoveryWord &w) { return w == u"interrupted"; };
    callbacks.canRecover = [script, run](QString id) {
        run->journal.append(QStringLiteral("canRecover ") + id);
        return script->canRecover;
    };
    // The flag becomes a word in the journal: true gives "discard c1", false gives "commit c1".
    callbacks.finishAttempt = [run](QString id, bool discard) {
        return journalled(run, (discard ? QStringLiteral("discard ") : QStringLiteral("commit ")) + id);
    };
    callbacks.beginRecovery = [script, run] { return scriptedBegin(script, run); };
    callbacks.advanceRecovery = [run](QString from, QString to) {
        return journalled(run, QStringLiteral("move ") + from + QStringLiteral(">") + to);
    };
    callbacks.resetRuntime = [script, run, stop] {
        // The cancel request arrives while the native session closes.
        if (script->stopDuringReset)
            *stop = true;
        return journalled(run, QStringLiteral("reset"));
    };
    callbacks.startRuntime = [run] { return journalled(run, QStringLiteral("start")); };

    const ContextRecoveryCoordinator<RecoveryWord> coordinator(std::move(callbacks));
    // Only AppError is recorded as an outcome. Another exception type leaves this function and
    // fails the test.
    try {
        run->result = waitForTask(coordinator.run(QStringLiteral("c1"), QStringLiteral("Fix the build")));
    } catch (const AppError &error) {
        run->error = error.message();
    }
    return *run;
}

struct RecoveryCase {
    const char *name;
    RecoveryScript script;
    const char *result;
    QStringList journal;
};

class ContextRecoveryTable : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(ContextRecoveryTable, RunsTheFixedSequenceAndEndsWithTheRightResult)
{
    const RecoveryRun run = runRecovery(GetParam().script);
    // The message after << is evaluated only when the assertion fails, so the empty optional is
    // not dereferenced on a good run.
    ASSERT_FALSE(run.error) << str(*run.error);
    EXPECT_EQ(run.result.value_or(QString()), q(GetParam().result));
    EXPECT_EQ(run.journal, GetParam().journal);
}

// The calls shared by the rows that get as far as a second attempt. Its id joins the command and
// the record: "c1" and "r1" give "c1-recovery-r1".
const QStringList kRecoveredPrefix{"run c1",
                                   "canRecover c1",
                                   "begin",
                                   "discard c1",
                                   "reset",
                                   "move snapshot_created>runtime_killed",
                                   "start",
                                   "move runtime_killed>runtime_started",
                                   "move runtime_started>replaying",
                                   "run c1-recovery-r1"};

// Passing only words gives the record that permits recovery, so a row names a record only when the
// record is what it varies.
RecoveryScript words(QStringList attemptWords, std::optional<ContextRecoveryRecord> record = freshRecord())
{
    RecoveryScript script;
    script.attemptWords = std::move(attemptWords);
    script.record = std::move(record);
    return script;
}

ContextRecoveryRecord withRecord(bool created, const char *state)
{
    ContextRecoveryRecord record = freshRecord();
    record.created = created;
    record.state = q(state);
    return record;
}

// The last journal lines show how an attempt is closed. The first attempt is committed when its
// outcome stands or recovery is turned away, and discarded when it was interrupted, replaced or
// the snapshot was refused. After a second attempt the record first leaves "replaying" for
// completed, failed or cancelled, and then the attempt is committed or discarded.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContextRecoveryTable,
    ::testing::Values(
        RecoveryCase{"NotAnOverflow", words({"failed"}), "failed", {"run c1", "commit c1"}},
        RecoveryCase{"Interrupted", words({"interrupted"}), "stopped", {"run c1", "discard c1"}},
        RecoveryCase{"StateUncertain",
                     [] {
                         // The overflow is seen, but canRecover answers no, so beginRecovery is
                         // not called and no record changes state.
                         RecoveryScript script = words({"overflow"});
                         script.canRecover = false;
                         return script;
                     }(),
                     "context_recovery_action_state_uncertain",
                     {"run c1", "canRecover c1", "commit c1"}},
        RecoveryCase{"AlreadyAttempted", words({"overflow"}, withRecord(false, "snapshot_created")),
                     "context_recovery_already_attempted", {"run c1", "canRecover c1", "begin", "commit c1"}},
        RecoveryCase{"RecordInAnotherState", words({"overflow"}, withRecord(true, "replaying")),
                     "context_recovery_already_attempted", {"run c1", "canRecover c1", "begin", "commit c1"}},
        RecoveryCase{"Success", words({"overflow", "completed"}), "completed",
                     kRecoveredPrefix + QStringList{"move replaying>completed", "commit c1-recovery-r1"}},
        RecoveryCase{"Exhausted", words({"overflow", "overflow"}), "context_recovery_exhausted",
                     kRecoveredPrefix + QStringList{"move replaying>failed", "discard c1-recovery-r1"}},
        RecoveryCase{"RecoveryAttemptInterrupted", words({"overflow", "interrupted"}), "stopped",
                     kRecoveredPrefix + QStringList{"move replaying>cancelled", "discard c1-recovery-r1"}},
        RecoveryCase{"CancelDuringReset",
                     [] {
                         // One word is enough, because the stop is noticed before a second
                         // attempt. The move to runtime_killed is still recorded after the reset;
                         // then c1 is discarded a second time and the record goes from
                         // runtime_killed to cancelled, without "start".
                         RecoveryScript script = words({"overflow"});
                         script.stopDuringReset = true;
                         return script;
                     }(),
                     "stopped",
                     {"run c1", "canRecover c1", "begin", "discard c1", "reset",
                      "move snapshot_created>runtime_killed", "discard c1", "move runtime_killed>cancelled"}},
        RecoveryCase{"SnapshotRefused",
                     [] {
                         // The raised text does not come through: the run ends with the result
                         // "context_recovery_failed", not with an error. With no record to
                         // advance, the journal has no "move" line.
                         RecoveryScript script = words({"overflow"});
                         script.beginFailure = QStringLiteral("Invalid context recovery snapshot");
                         return script;
                     }(),
                     "context_recovery_failed", {"run c1", "canRecover c1", "begin", "discard c1"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ContextRecoveryCoordinatorTest, TheRecoveryAttemptGetsTheSnapshotPromptAndAFirstAttemptFailureIsRaised)
{
    const RecoveryRun recovered = runRecovery(words({"overflow", "completed"}));
    // Stops the test here if an attempt is missing, because the next lines index both prompts.
    ASSERT_EQ(recovered.prompts.size(), 2);
    EXPECT_EQ(recovered.prompts[0], q("Fix the build"));
    EXPECT_EQ(recovered.prompts[1], freshRecord().prompt(QStringLiteral("Fix the build")));

    // No words are needed, as the attempt raises before it would take one. Unlike a failure in
    // beginRecovery, this one reaches the caller as an exception, after the attempt has been
    // discarded.
    RecoveryScript raising = words({});
    raising.firstAttemptRaises = true;
    const RecoveryRun failed = runRecovery(raising);
    EXPECT_EQ(failed.error.value_or(QString()), q("agent failed to start"));
    EXPECT_EQ(failed.journal, QStringList({"run c1", "discard c1"}));
}

} // namespace
